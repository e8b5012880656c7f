#pragma once
// The names of a table's `memtable_tail` directory: every file of a memtable is "<id>.<unique>.<kind>", the
// id in 32 lower-case hexadecimal digits, the unique number from one process-wide generator that follows the
// wall clock and only grows, so that a newer file sorts after every older one. Temporary names begin with a
// dot and never parse; statement guards end in "guard", which the parser refuses too.
//
//   fs::path dir = tail_dir_of(table_dir);
//   std::uint64_t u = api::next_unique();
//   fs::path tail = dir / (file_base(id, u) + ".tail");
//   for (TailFileEntry& e : generations::list_memtable_files(ctx, dir, id)) ...

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::durable_tail {

namespace fs = std::filesystem;
using segment::MemtableId;
using segment::StorageContext;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kTailDirName = "memtable_tail";

enum class TailFileKind : std::uint8_t { Tail = 0, Clear = 1, Flush = 2, Del = 3, Upd = 4 };

// "tail", "clear", "flush", "del", "upd".
std::string_view tail_file_kind_text(TailFileKind kind);
inline constexpr TailFileKind kAllTailFileKinds[] = {TailFileKind::Tail, TailFileKind::Clear, TailFileKind::Flush,
                                                     TailFileKind::Del, TailFileKind::Upd};

struct TailFileEntry {
    MemtableId id{};
    fs::path path;
    std::uint64_t unique = 0;
    TailFileKind kind = TailFileKind::Tail;
    friend bool operator==(const TailFileEntry&, const TailFileEntry&) = default;
};

// `<table directory>/memtable_tail`.
fs::path tail_dir_of(const fs::path& table_dir);
// 32 lower-case hexadecimal digits.
std::string id_hex(const MemtableId& id);
// The UUID text forms: 32 digits, hyphenated, braced or "urn:uuid:"; hexadecimal digits of either case.
std::optional<MemtableId> parse_memtable_id(std::string_view text);
// A decimal u64 with an optional leading "+": no other sign, no empty text, no overflow.
std::optional<std::uint64_t> parse_unique(std::string_view text);
// "<id>.<unique>".
std::string file_base(const MemtableId& id, std::uint64_t unique);
// The largest unique number among the entries, 0 for none.
std::uint64_t max_unique(const std::vector<TailFileEntry>& entries);

namespace api {

// A number above every one this process issued before and above every one `raise_unique` was given. Any
// thread; lock-free.
std::uint64_t next_unique();
// Later numbers are above `floor`.
void raise_unique(std::uint64_t floor);

}  // namespace api

namespace generations {

// None for a name that is not "<id>.<unique>.<kind>" with a kind of `TailFileKind`.
std::optional<TailFileEntry> parse_file_entry(const fs::path& path);
// The entries of one memtable in listing order; a missing directory has none. `Io` when the directory cannot
// be listed.
std::vector<TailFileEntry> list_memtable_files(const StorageContext& ctx, const fs::path& tail_dir,
                                               const MemtableId& id);
// Every parsable entry of the directory, in listing order; a missing directory has none.
std::vector<TailFileEntry> list_entries(const StorageContext& ctx, const fs::path& tail_dir);
// Largest unique first; equal numbers keep their order.
void sort_newest_first(std::vector<TailFileEntry>& entries);

}  // namespace generations
}  // namespace korvel::storage::durable_tail
