/*
 * Builds and reads the file names that order a memtable's files, and issues the numbers in them. A
 * listing passes each path to `parse_file_entry`, which cuts the name at its two dots and gives
 * the pieces to the id, number and kind parsers. These answer none rather than throw, so a foreign
 * file is skipped. Two process-wide atomics are the only mutable state here. Neither outlives the
 * process, so a number read from disk bounds later ones only once `raise_unique` has been given
 * it.
 */
#include "storage/durable_tail/names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/error.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// C: how many numbers were asked for; L: the last number issued.
std::atomic<std::uint64_t> g_issue_counter{0};
std::atomic<std::uint64_t> g_last_issued{0};

// -1 marks a non-digit; callers must test for it before combining digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<MemtableId> parse_hex32(std::string_view digits) {
    if (digits.size() != 32) return std::nullopt;
    MemtableId id{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit of a pair is the high half: "af" gives 10 * 16 + 15 = 175, the order
        // `id_hex` writes.
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

std::optional<MemtableId> parse_hyphenated(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Rejects both a missing dash and a dash anywhere else, so exactly 36 - 4 = 32 characters
        // reach `parse_hex32`.
        if (dash_place != (text[i] == '-')) return std::nullopt;
        if (!dash_place) digits.push_back(text[i]);
    }
    return parse_hex32(digits);
}

// The match is exact and case-sensitive: "Tail" or "tail2" gives none.
std::optional<TailFileKind> parse_kind(std::string_view text) {
    for (TailFileKind k : kAllTailFileKinds) {
        if (tail_file_kind_text(k) == text) return k;
    }
    return std::nullopt;
}

}  // namespace

std::string_view tail_file_kind_text(TailFileKind kind) {
    switch (kind) {
        case TailFileKind::Tail: return "tail";
        case TailFileKind::Clear: return "clear";
        case TailFileKind::Flush: return "flush";
        case TailFileKind::Del: return "del";
        case TailFileKind::Upd: return "upd";
    }
    common::unreachable("every tail file kind has a text");
}

fs::path tail_dir_of(const fs::path& table_dir) {
    return table_dir / kTailDirName;
}

std::string id_hex(const MemtableId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < id.size(); ++i) {
        out[2 * i] = kHex[id[i] >> 4];
        out[2 * i + 1] = kHex[id[i] & 0x0F];
    }
    return out;
}

// The length picks the form, and every form yields the same 16 bytes, so ids compare equal however
// they were spelled.
std::optional<MemtableId> parse_memtable_id(std::string_view text) {
    if (text.size() == 32) return parse_hex32(text);
    if (text.size() == 36) return parse_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) return parse_hyphenated(text.substr(kUrn.size()));
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unique(std::string_view text) {
    // "+7", "007" and "7" all give 7, so a name rebuilt with `file_base` can differ from the one
    // parsed.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161, a next digit 5 lands exactly on `kMax` and passes, while 6 is
        // refused.
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string file_base(const MemtableId& id, std::uint64_t unique) {
    return id_hex(id) + "." + std::to_string(unique);
}

std::uint64_t max_unique(const std::vector<TailFileEntry>& entries) {
    std::uint64_t m = 0;
    for (const TailFileEntry& e : entries) m = std::max(m, e.unique);
    return m;
}

namespace api {

std::uint64_t next_unique() {
    const std::uint64_t c = g_issue_counter.fetch_add(1, std::memory_order_relaxed);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Threads that read the same clock value still get different candidates, 0 to 65535 ns ahead
    // of it.
    const std::uint64_t spread = c % 65536;
    std::uint64_t candidate = spread;
    if (since_epoch.count() >= 0) {
        const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
        candidate = ns > kMax - spread ? kMax : ns + spread;
    }
    std::uint64_t last = g_last_issued.load(std::memory_order_relaxed);
    for (;;) {
        // The clock leads only while it is ahead: with last = 1000, a candidate of 5000 is issued
        // as is, but 900 gives 1001. At `kMax` the number stays put, as wrapping to 0 would sort
        // new files below old ones.
        const std::uint64_t next = std::max(candidate, last == kMax ? kMax : last + 1);
        // A failed exchange reloads `last`, so the next round computes from the number another
        // thread just issued.
        if (g_last_issued.compare_exchange_weak(last, next, std::memory_order_acq_rel)) return next;
    }
}

void raise_unique(std::uint64_t floor) {
    std::uint64_t last = g_last_issued.load(std::memory_order_relaxed);
    // Stops as soon as `last` reaches `floor`, by this thread or another, so the number is never
    // lowered.
    while (last < floor && !g_last_issued.compare_exchange_weak(last, floor, std::memory_order_acq_rel)) {
    }
}

}  // namespace api

namespace generations {

std::optional<TailFileEntry> parse_file_entry(const fs::path& path) {
    std::optional<std::string> name = segment::path_text::utf8_file_name(path);
    if (!name) return std::nullopt;
    const std::string_view text = *name;
    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('.', first + 1);
    // Exactly two dots are required; a name that begins with a dot fails later, on its empty id.
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto id = parse_memtable_id(text.substr(0, first));
    if (!id) return std::nullopt;
    auto unique = parse_unique(text.substr(first + 1, second - first - 1));
    if (!unique) return std::nullopt;
    auto kind = parse_kind(text.substr(second + 1));
    if (!kind) return std::nullopt;
    return TailFileEntry{*id, path, *unique, *kind};
}

std::vector<TailFileEntry> list_entries(const StorageContext& ctx, const fs::path& tail_dir) {
    std::vector<fs::path> names;
    try {
        names = ctx.files().list(tail_dir);
    } catch (const DbError& e) {
        // Only a missing directory counts as empty; other errors propagate, so an unreadable
        // directory is not mistaken for one without files.
        if (e.os_code() == ENOENT) return {};
        throw;
    }
    std::vector<TailFileEntry> out;
    out.reserve(names.size());
    for (const fs::path& p : names) {
        if (auto entry = parse_file_entry(p)) out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<TailFileEntry> list_memtable_files(const StorageContext& ctx, const fs::path& tail_dir,
                                               const MemtableId& id) {
    std::vector<TailFileEntry> out = list_entries(ctx, tail_dir);
    // Compares parsed bytes, not name text, so a file named with an upper-case or hyphenated id is
    // kept too.
    std::erase_if(out, [&id](const TailFileEntry& e) { return e.id != id; });
    return out;
}

void sort_newest_first(std::vector<TailFileEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TailFileEntry& a, const TailFileEntry& b) { return a.unique > b.unique; });
}

}  // namespace generations
}  // namespace korvel::storage::durable_tail
