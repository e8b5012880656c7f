#pragma once
// The full-table scan that feeds a unique-index build: every stored row with a complete key. Insert
// execution owns the scan; until it installs its own (`install_rebuild_scan`, once, at start-up), the
// storage layer's `scan_table_keys` serves, handing over the stored key bytes of up to 1024 rows at a time
// (`ScannedKeys`), so a row costs no `ScalarValue` and no call of its own. An installed scan hands one
// `stream_build::KeyEntry` at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index/stream_build_entry.h"

namespace korvel::types {
class ColumnArray;
class RowKeys;
}  // namespace korvel::types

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

// Consecutive rows of one segment row group or memtable: the key bytes of each (`index_codec::encode_key`
// of its values) and which of them to take, ascending: the live rows without a NULL key value. Valid for
// the call it is handed to.
struct ScannedKeys {
    const types::RowKeys& keys;  // key i is the row at `first_position + i`
    std::span<const std::uint32_t> taken;
    std::string_view source;  // segment file path; empty for a memtable
    std::uint64_t first_position = 0;
    std::span<const types::ColumnArray* const> columns;  // the key columns
    std::size_t first_row = 0;                          // of key 0 in `columns`

    // The values of key i, for where they are needed (an error text, a comparison as SQL compares).
    KeyTuple values(std::size_t i) const;
};

// Takes the keys of a run of rows; throws a DbError to end the scan.
class KeysSink {
  public:
    virtual void take(const ScannedKeys& keys) = 0;

  protected:
    ~KeysSink() = default;
};

// Runs the installed scan into `entries`, or `scan_table_keys` into `keys` without one. The first error of
// a read, of the sink or of the statement's cancellation check ends the scan with that error.
void rebuild_snapshot_by_scan(const SnapshotScan& scan, KeysSink& keys, const EntrySink& entries);
// The same with one entry at a time either way.
void rebuild_snapshot_by_scan(const SnapshotScan& scan, const EntrySink& sink);

// The storage layer's scan: the segments of an existing table directory in listing order, row group by
// row group, rows not marked deleted; then every memtable whose schema holds all key columns. Rows with a
// NULL key value are skipped. Segment rows carry (segment path text, row in the segment), memtable rows an
// empty path and the row's position. Checks cancellation every 1024 rows; logs a warning at the end.
void scan_table_keys(const SnapshotScan& scan, KeysSink& sink);
// The same rows as one entry each, with their values.
void scan_table_snapshot(const SnapshotScan& scan, const EntrySink& sink);

}  // namespace korvel::storage::index::constraints
