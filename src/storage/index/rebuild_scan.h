#pragma once
// The full-table scan that feeds a unique-index build: every stored row with a complete key, as one
// `stream_build::KeyEntry` at a time. Insert execution owns the scan; until it installs its own
// (`install_rebuild_scan`, once, at start-up), the storage layer's `scan_table_snapshot` serves.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "storage/index/stream_build_entry.h"

namespace korvel::storage::memtable {
class Memtable;
}  // namespace korvel::storage::memtable

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index::constraints {

namespace fs = std::filesystem;

// What one scan reads; the references must outlive the call.
struct SnapshotScan {
    segment_manager::SegmentManager& segments;
    std::span<const std::shared_ptr<memtable::Memtable>> memtables;  // the table's live memtables
    fs::path table_dir;
    std::string_view table;  // for the log line
    std::span<const std::string> key_columns;
    std::string_view reason;
};

// Takes one entry; throws a DbError to end the scan.
using EntrySink = std::function<void(stream_build::KeyEntry&&)>;
using RebuildScan = std::function<void(const SnapshotScan&, const EntrySink&)>;

// The first scan offered wins; later ones are dropped.
void install_rebuild_scan(RebuildScan scan);

// Runs the installed scan, or `scan_table_snapshot` without one. The first error of a read, of the sink or
// of the statement's cancellation check ends the scan with that error.
void rebuild_snapshot_by_scan(const SnapshotScan& scan, const EntrySink& sink);

// The storage layer's scan: the segments of an existing table directory in listing order, row group by
// row group, rows not marked deleted; then every memtable whose schema holds all key columns. Rows with a
// NULL key value are skipped. Segment rows carry (segment path text, row in the segment), memtable rows an
// empty path and the row's position. Checks cancellation every 1024 rows; logs a warning at the end.
void scan_table_snapshot(const SnapshotScan& scan, const EntrySink& sink);

}  // namespace korvel::storage::index::constraints
