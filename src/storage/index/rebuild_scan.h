#pragma once
// The full-table key scan behind every unique-index build and every unique-key check that no index can
// answer: the live rows of the table's segments, then its memtables, each row with a complete key handed
// on with where it lives. Keys go to a `KeysSink` as the stored key bytes of up to 1024 rows at a time
// (`ScannedKeys`), so a row costs no `ScalarValue` and no call of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index/stream_build_entry.h"

namespace korvel::types {
class ColumnArray;
struct ColumnDef;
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

// The key columns a scan reads, by name. With the table's column definitions beside them, an older segment
// finds a column under a former name and reads a column it lacks as the column's default; by names alone
// such a segment is a `Storage` error.
struct ScanKeys {
    std::vector<std::string> names;
    std::vector<const types::ColumnDef*> defs;  // empty, or one per name; borrowed

    static ScanKeys of_names(std::span<const std::string> names);
    // `Internal` for a position beyond the columns.
    static ScanKeys of_positions(std::span<const types::ColumnDef> columns, std::span<const std::uint64_t> positions);
};

// What one table scan reads; the references must outlive the call.
struct SnapshotScan {
    segment_manager::SegmentManager& segments;
    std::span<const std::shared_ptr<memtable::Memtable>> memtables;  // the table's live memtables
    fs::path table_dir;
    std::string_view table;  // for the log line
    const ScanKeys& keys;
    std::string_view reason;
};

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

// Hands every taken row on as one entry with its values.
class EntryKeysSink final : public KeysSink {
  public:
    explicit EntryKeysSink(const stream_build::NextStage& next) : next_(next) {}
    void take(const ScannedKeys& keys) override;

  private:
    const stream_build::NextStage& next_;
};

// The listed segments in order, row group by row group, rows not marked deleted (a bitmap too short for a
// row means live); each entry carries (segment path text, row in the segment). Checks the statement's
// cancellation every 1024 rows. The number of entries handed on; the first error of a read, of the sink
// or of the cancellation check ends it.
std::uint64_t validate_keys_by_scan(segment_manager::SegmentManager& segments, std::span<const fs::path> paths,
                                    const ScanKeys& keys, KeysSink& sink);
// Every memtable whose schema holds all key columns (a spilled one read back); entries carry an empty path
// and the row's position. As above otherwise.
std::uint64_t validate_keys_in_memtables(segment_manager::SegmentManager& segments,
                                         std::span<const std::shared_ptr<memtable::Memtable>> memtables,
                                         const ScanKeys& keys, KeysSink& sink);

// Reached once a full-table key scan holds what it reads, before it reads it.
inline constexpr std::string_view kRebuildAfterInputs = "unique_rebuild.after_inputs";

// The segments of the table directory (none when it does not exist), then its memtables; logs the WARN
// "unique index snapshot rebuild from full-table scan" at the end.
void rebuild_snapshot_by_scan(const SnapshotScan& scan, KeysSink& sink);

}  // namespace korvel::storage::index::constraints
