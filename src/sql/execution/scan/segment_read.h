#pragma once
// One sealed segment made ready for reading: the row groups that can match are chosen from the
// segment's cached footer (its meta snapshot) before the file is opened, so a segment whose statistics
// exclude the conditions is never opened; the reader comes from the segment manager, and inside a
// transaction that deleted rows of the segment it is a fresh reader hiding them. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sql/execution/scan/scan_spec.h"
#include "storage/segment/snapshot.h"

namespace korvel::storage::segment {
class SegmentReader;
struct SegmentFooter;
}  // namespace korvel::storage::segment
namespace korvel::storage::segment_manager {
class SegmentManager;
}

namespace korvel::sql::execution::scan {

namespace row_filter {

// The row groups of the snapshot's segment that can hold rows matching the `ScanSpec`'s conditions, ascending
// (empty: none can); none when the snapshot cannot decide. Never fails.
std::optional<std::vector<std::uint64_t>> meta_snapshot_prune(const storage::segment::SegmentFooter& snapshot,
                                                              const ScanSpec& spec);

}  // namespace row_filter

namespace scan_executor {

struct SegmentRead {
    std::vector<std::uint64_t> row_groups;
    std::shared_ptr<const storage::segment::SegmentReader> reader;
    // Stored bytes of the equality column chunks read to rule candidates out (`narrow_by_equality_chunks`).
    std::uint64_t probed_bytes = 0;
};

// Past this many candidates a lookup is a scan: probing their key chunks would only add a pass.
inline constexpr std::size_t kMostProbedRowGroups = 64;

// Row groups whose zones hold an equality's constant can still lack it: a group spanning the end of one
// load and the start of another has a zone as wide as the gap. When a few such candidates are left, the
// equality column's chunk of each (shared with the block cache, so the read that follows reuses it) decides
// before any other column is read. Returns the stored bytes of the chunks read. Decode errors pass through.
std::uint64_t narrow_by_equality_chunks(const ScanSpec& spec, const storage::segment::SegmentReader& reader,
                                        std::vector<std::uint64_t>& groups);

// The segment's reader: the cached one, or for a transaction (`txn_id` not 0) that deleted rows of it a
// reader of its own carrying those deletions, never cached. Open errors pass through.
std::shared_ptr<const storage::segment::SegmentReader> open_segment_reader(
    storage::segment_manager::SegmentManager& manager, const std::filesystem::path& segment, std::uint64_t txn_id);

// After a failed open of `segment`: true when the file is gone (its metadata look-up finds no such file or
// directory: retired by compaction or a drop since it was listed), so the scan skips it with a warning.
// Any other outcome (the file is there, or the look-up itself failed, EACCES or EMFILE) is a read error
// the scan returns.
bool segment_vanished(const storage::segment_manager::SegmentManager& manager, const std::filesystem::path& segment);

// The pinned listing of a table directory; none when the directory is not there (never made, or dropped
// since the scan looked), so the table reads as having no segments. Other errors pass through.
std::optional<storage::segment::snapshot::SegmentPin> pin_table_segments(const storage::segment::StorageContext& ctx,
                                                                         const std::filesystem::path& directory);

// Every road calls this with a segment's path just before it opens the segment for reading. Tests install
// a hook (an empty function removes it) to make a segment vanish or fail at that moment; none by default.
void before_segment_read(const std::filesystem::path& segment);
void set_segment_read_hook(std::function<void(const std::filesystem::path&)> hook);

// The segment's selected row groups and reader; none when its snapshot rules out every row group (the
// file is not opened). Open errors pass through; the caller tells a vanished file from a failed read.
std::optional<SegmentRead> scan_segment(storage::segment_manager::SegmentManager& manager,
                                        const std::filesystem::path& segment, const ScanSpec& spec);

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
