/*
 * Checks that the rows a table already holds have distinct keys in the given columns. One sink
 * collects the key bytes from the segment files first and the memtables second, and throws at the
 * first real duplicate; a normal return means that none was found.
 */
#include "sql/execution/ddl/table/stored_keys.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "sql/execution/services/services.h"
#include "storage/index/rebuild_scan.h"
#include "storage/index/unique_key.h"
#include "storage/memtable/store.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/row_keys.h"

namespace korvel::sql::execution::ddl::table {

namespace {

namespace scan = storage::index::constraints;

// Remembers every key's bytes; equal bytes are equal values of one type.
class DistinctKeysSink final : public scan::KeysSink {
  public:
    // Keeps views only, so the caller's strings must outlive the sink.
    DistinctKeysSink(std::string_view table, std::string_view index) : table_(table), index_(index) {}

    // With keys 7, 9, 7 the third insert fails and the values are compared with themselves: 7
    // collides, so it throws. A second NaN also fails to insert but does not collide, and the scan
    // goes on.
    void take(const scan::ScannedKeys& keys) override {
        for (const std::uint32_t i : keys.taken) {
            if (seen_.emplace(keys.keys.key(i)).second) continue;
            const storage::index::KeyTuple values = keys.values(i);
            // A NaN equals nothing, itself included.
            if (storage::index::keys_collide(values, values)) {
                throw storage::index::duplicate_unique_key_error(table_, index_, values);
            }
        }
    }

  private:
    std::string_view table_;
    std::string_view index_;
    // Holds a copy of each distinct key, so memory grows with their number.
    std::unordered_set<std::string> seen_;
};

}  // namespace

void check_stored_keys_distinct(engine::EngineServices& engine, std::string_view database,
                                std::string_view table, std::span<const types::ColumnDef> columns,
                                std::span<const std::size_t> positions, std::string_view index) {
    storage::segment_manager::SegmentManager& segments = *engine.segment_manager();
    const std::vector<std::uint64_t> at(positions.begin(), positions.end());
    const scan::ScanKeys keys = scan::ScanKeys::of_positions(columns, at);
    const std::filesystem::path dir = storage::segment_manager::join_table_dir(engine.data_dir(), database, table);
    std::vector<std::filesystem::path> listed;
    // A table without a directory has no segments to list; its memtables are still checked.
    if (segments.ctx().files().stat(dir)) listed = storage::segment::snapshot::list_segments(segments.ctx(), dir);
    // Shared by both scans, so a key stored in a segment and again in a memtable is caught.
    DistinctKeysSink sink(table, index);
    scan::validate_keys_by_scan(segments, listed, keys, sink);
    const std::vector<storage::memtable::MemtablePtr> memtables =
        engine.memtables()->table_memtables(std::string(database), std::string(table));
    scan::validate_keys_in_memtables(segments, memtables, keys, sink);
}

}  // namespace korvel::sql::execution::ddl::table
