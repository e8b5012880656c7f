#pragma once
// Where the rows of a PRIMARY KEY equality lie, from the primary-location index: of the segments a scan
// pinned, those that hold such a row, and the rows. The scan then reads only their row groups that hold one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::storage::index {
class IndexManager;
}
namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

struct ScanSpec;

struct LocatedRows {
    // Pinned segment path, rows within it ascending.
    std::vector<std::pair<std::filesystem::path, std::vector<std::uint64_t>>> segments;

    // None for a segment that holds no located row.
    const std::vector<std::uint64_t>* rows_of(const std::filesystem::path& segment) const;
};

namespace scan_executor {

// The rows of the key that the scan's equalities fix on every PRIMARY KEY column, when the index can
// answer for exactly the segments `pinned` lists. Null when the table has no such key, the equalities leave
// part of it open, a transaction or the hot store is involved, the index has no current state, or a
// location names a segment the pin does not hold (a compaction moved the rows meanwhile); null makes the
// scan read as it would without the index. I/O errors of the lookup also give null.
std::shared_ptr<const LocatedRows> locate_primary_key_rows(storage::index::IndexManager& indexes,
                                                           std::string_view database, std::string_view table,
                                                           const ScanSpec& spec,
                                                           std::span<const std::filesystem::path> pinned);

// The row groups of `segment` (ascending) that hold a located row; none when it holds none.
// `group_rows(g)` is the row count of group g of the segment's `group_count`.
std::vector<std::uint64_t> located_row_groups(const LocatedRows& located, const std::filesystem::path& segment,
                                              std::size_t group_count,
                                              const std::function<std::uint64_t(std::size_t)>& group_rows);
std::vector<std::uint64_t> located_row_groups(const LocatedRows& located, const std::filesystem::path& segment,
                                              const storage::segment::SegmentReader& reader);

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
