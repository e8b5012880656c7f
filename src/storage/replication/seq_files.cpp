/*
 * Keeps a sequence number as decimal text in a small file and reads it back. Reading goes through
 * `read_seq_file` into `parse_seq_text`; a file that can't be read or parsed comes out as none,
 * which `open` turns into 0. Writing goes from `record`, which raises the in-memory value under
 * the mutex, to `write`, which replaces the file by way of a temporary and then updates
 * `persisted_`. After a failed write the in-memory value can therefore be ahead of the file.
 */
#include "storage/replication/seq_files.h"

#include <algorithm>
#include <string>

#include "base/error.h"
#include "base/utf8.h"

namespace korvel::storage::replication {

namespace {

// The Unicode White_Space characters, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    " ",        "\t",       "\n",       "\v",       "\f",       "\r",       "\xC2\x85", "\xC2\xA0",
    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view s) {
    // Passes repeat because removing one character can expose another that stands earlier in the
    // table: with "\t x" the space test fails first, the tab goes, and the second pass removes the
    // space.
    for (bool more = true; more && !s.empty();) {
        more = false;
        for (std::string_view w : kWhiteSpace) {
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                more = true;
            }
            if (s.ends_with(w)) {
                s.remove_suffix(w.size());
                more = true;
            }
        }
    }
    return s;
}

}  // namespace

fs::path seq_file_path(const fs::path& data_dir) { return data_dir / "wal" / kSeqFileName; }

fs::path applied_file_path(const fs::path& data_dir) { return data_dir / "wal" / kAppliedFileName; }

std::optional<std::uint64_t> parse_seq_text(std::string_view text) {
    text = trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    // Blank text and a lone "+" end here; without this test they would skip the loop and read as
    // 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, so `v` can't wrap: at v = 1844674407370955161 a next digit of
        // 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160
        // and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint64_t> read_seq_file(const platform::FileLayer& files, const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = files.read_file(path);
    } catch (const DbError&) {
        return std::nullopt;
    }
    if (base::validate_utf8(bytes)) return std::nullopt;
    return parse_seq_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

AppliedSeqFile::AppliedSeqFile(fs::path path, platform::FileLayer files, std::uint64_t value)
    : path_(std::move(path)), files_(std::move(files)), applied_(value), persisted_(value) {}

// A mutex and an atomic can't be moved, so the new object gets its own mutex and loads the
// persisted value. `other` is read without its lock: no other thread may be using it.
AppliedSeqFile::AppliedSeqFile(AppliedSeqFile&& other) noexcept
    : path_(std::move(other.path_)),
      files_(std::move(other.files_)),
      applied_(other.applied_),
      persisted_(other.persisted_.load()) {}

AppliedSeqFile AppliedSeqFile::open(const fs::path& data_dir, platform::FileLayer files) {
    fs::path path = applied_file_path(data_dir);
    const std::uint64_t value = read_seq_file(files, path).value_or(0);
    return AppliedSeqFile(std::move(path), std::move(files), value);
}

void AppliedSeqFile::record(std::uint64_t seq) {
    std::uint64_t value = 0;
    {
        std::lock_guard lock(mu_);
        applied_ = std::max(applied_, seq);
        value = applied_;
    }
    write(value);
}

void AppliedSeqFile::write(std::uint64_t value) {
    const fs::path dir = path_.parent_path();
    const fs::path temp = dir / kAppliedTempName;
    files_.create_directories(dir);
    {
        platform::File f = files_.open(temp, platform::OpenMode::Truncate);
        const std::string text = std::to_string(value);
        f.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        f.sync_data();
    }
    files_.crash_point(kAppliedBeforeRename);
    files_.rename(temp, path_);
    persisted_.store(value, std::memory_order_relaxed);
}

}  // namespace korvel::storage::replication
