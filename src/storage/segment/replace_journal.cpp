/*
 * Writes, reads and checks the journal that lists the segment files a replacement retires. The
 * encoder lays out a magic, a path count, length-prefixed paths and a CRC, and the writer hands
 * those bytes to the file layer's atomic replace. Reading goes the other way and yields a path
 * list only when the bytes pass the decoder's checks. The defect check then compares a decoded
 * list with the directory the journal lies in. No state is kept between calls.
 */
#include "storage/segment/replace_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/fs.h"
#include "storage/segment/file_names.h"
#include "storage/segment/journal_bytes.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment::manager_core {

namespace {

using journal_bytes::crc32_ieee;
using journal_bytes::get_u32;
using journal_bytes::put_u32;

}  // namespace

std::vector<std::uint8_t> encode_replace_journal(std::span<const fs::path> paths) {
    std::vector<std::uint8_t> out(kReplaceJournalMagic.begin(), kReplaceJournalMagic.end());
    put_u32(out, static_cast<std::uint32_t>(paths.size()));
    for (const fs::path& p : paths) {
        std::string text = path_text::of(p);
        put_u32(out, static_cast<std::uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    // The sum covers the count and the entries but neither the magic nor itself, so it must be
    // taken before it is appended; the decoder checks the same range.
    std::uint32_t crc = crc32_ieee(std::span(out).subspan(kReplaceJournalMagic.size()));
    put_u32(out, crc);
    return out;
}

void write_replace_journal(const StorageContext& ctx, const fs::path& journal, std::span<const fs::path> paths) {
    platform::ReplaceOptions options;
    options.temp_path = path_text::with_suffix(journal, ".tmp");
    options.before_rename_step = "replace_journal.before_rename";
    ctx.files().replace_atomic(journal, encode_replace_journal(paths), options);
}

std::optional<std::vector<fs::path>> decode_replace_journal(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kReplaceJournalMinSize) return std::nullopt;
    if (std::memcmp(bytes.data(), kReplaceJournalMagic.data(), kReplaceJournalMagic.size()) != 0) {
        return std::nullopt;
    }
    // For one five-byte path the journal has 8 + 4 + 4 + 5 + 4 = 25 bytes: `end` is 21, the
    // entry's length lies at 12, its text at 16, and `pos` finishes at 21.
    std::size_t end = bytes.size() - 4;
    if (crc32_ieee(bytes.subspan(8, end - 8)) != get_u32(bytes, end)) return std::nullopt;
    std::uint32_t n = get_u32(bytes, 8);
    std::vector<fs::path> paths;
    // The count comes from the file, so the up-front allocation is capped; a longer list still
    // grows as entries are read.
    paths.reserve(std::min<std::uint32_t>(n, 4096));
    std::size_t pos = 12;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (end - pos < 4) return std::nullopt;
        std::uint32_t len = get_u32(bytes, pos);
        pos += 4;
        // Comparing against the bytes left, rather than adding `len` to `pos`, keeps a huge length
        // from overflowing the test.
        if (end - pos < len) return std::nullopt;
        paths.emplace_back(path_text::utf8_lossy(bytes.subspan(pos, len)));
        pos += len;
    }
    return paths;
}

// An empty result means no defect was found; otherwise the text gives the first one. The journal's
// name must be the target's name plus ".replace".
std::optional<std::string> committed_replace_journal_defect(const StorageContext& ctx,
                                                            const fs::path& journal,
                                                            const std::vector<fs::path>& listed) {
    const platform::FileLayer& files = ctx.files();
    const fs::path directory = journal.parent_path();
    const std::string name = journal.filename().native();
    const fs::path target = directory / name.substr(0, name.size() - std::string_view(".replace").size());
    const std::string target_name = target.filename().native();
    if (!file_names::is_segment_file_name(target_name)) {
        return fmt::format("its target {} is not a segment file", path_text::of(target));
    }
    if (auto st = files.stat(target); !st || st->is_directory) {
        return fmt::format("its target {} is not a file", path_text::of(target));
    }
    for (const fs::path& p : listed) {
        if (p.filename() == target.filename()) return std::string("it retires its own target");
        // Only the file name of a listed path counts: it is looked up beside the journal, whatever
        // directory was recorded.
        if (p.filename().empty() || !files.exists(directory / p.filename())) {
            return fmt::format("it retires {}, which is not in the directory", path_text::of(p));
        }
    }
    return std::nullopt;
}

// An empty optional stands for both a vanished journal and one that does not decode; a valid
// journal listing nothing gives an empty vector instead.
std::optional<std::vector<fs::path>> read_replace_journal(const StorageContext& ctx, const fs::path& journal) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = ctx.files().read_file(journal);
    } catch (const DbError& e) {
        // Gone since it was listed: its retirement finished. Any other failure proves nothing about the bytes.
        if (e.kind() == ErrorKind::Io && e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
    return decode_replace_journal(bytes);
}

}  // namespace korvel::storage::segment::manager_core
