#pragma once
// The change an UPDATE makes to one sealed segment: the delete bitmap that hides the old versions of its
// rewritten rows, and what it had before, so that a statement failing later can put the segment back.
// A plain value record owned by the statement; not synchronised.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <vector>

namespace korvel::sql::execution::dml_update {

// One per segment with at least one newly matched row.
struct StagedSegmentDelete {
    // As the directory listing named it.
    std::filesystem::path path;
    // ceil(rows / 8) bytes: the previous bits with the matched rows added (bit r mod 8 of byte r / 8).
    std::vector<std::uint8_t> new_bitmap;
    // deleted_before plus the rows newly marked.
    std::uint64_t deleted_after = 0;
    // As the reader had it, unresized (rows past its end are live).
    std::vector<std::uint8_t> previous_bitmap;
    std::uint64_t deleted_before = 0;

    friend bool operator==(const StagedSegmentDelete&, const StagedSegmentDelete&) = default;
};

// A segment's path to its new bitmap: the rows set there are being rewritten, so their old versions are
// no longer the table's. The spans point into the staged records, which must outlive the map.
using StagedBitmaps = std::map<std::filesystem::path, std::span<const std::uint8_t>>;

StagedBitmaps staged_bitmaps(std::span<const StagedSegmentDelete> staged);

}  // namespace korvel::sql::execution::dml_update
