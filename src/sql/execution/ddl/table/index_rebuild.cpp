/*
 * Rebuilds a table's unique and primary-location indexes from its segments, or marks them unusable
 * when that is not possible. The long route does its scanning first, feeding one external sort per
 * index, and takes the table's mutation lock only for the last step, which receives the sorts and
 * the identities of the scanned files in one job. The short route expects the lock to be held
 * already and rebuilds directly from segments and memtables. Both reach the index layer through
 * the same adapter, `RebuildNeighbours`, so the segment manager's code calls back into it without
 * knowing the index manager.
 */
#include "sql/execution/ddl/table/index_rebuild.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/index/index_manager.h"
#include "storage/index/rebuild_scan.h"
#include "storage/index/stream_build.h"
#include "storage/memtable/store.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_manager/write_work.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::ddl::table {

namespace fs = std::filesystem;
namespace sm = storage::segment_manager;
namespace stream_build = storage::index::stream_build;
namespace constraints = storage::index::constraints;

namespace {

// One index's external sort, fed by the scan and consumed by the install.
class SorterIndexBuild final : public sm::optimize::IndexBuild {
  public:
    explicit SorterIndexBuild(stream_build::IndexBuildSorter sorter) : sorter_(std::move(sorter)) {}
    void push_entry(stream_build::KeyEntry entry) override { stream_build::push_entry(sorter_, std::move(entry)); }
    // Callable only on an expiring build, since it empties the sorter: after it the build can
    // neither take entries nor be installed a second time.
    stream_build::IndexBuildSorter take() && { return std::move(sorter_); }

  private:
    stream_build::IndexBuildSorter sorter_;
};

// The segment manager hands builds back through their abstract base, so the concrete type has to
// be recovered here. A mismatch is a programming error and not a user's, hence `InternalFault`
// instead of a `DbError`.
SorterIndexBuild& rebuild_sorter_of(sm::optimize::IndexBuild& build) {
    auto* sorter = dynamic_cast<SorterIndexBuild*>(&build);
    if (sorter == nullptr) throw InternalFault("index rebuild handed a build it did not make");
    return *sorter;
}

// What the locked step asks of the index layer; the transaction and DDL services are never reached from it.
class RebuildNeighbours final : public sm::WriteWorkNeighbours {
  public:
    RebuildNeighbours(storage::index::IndexManager& indexes, sm::SegmentManager& segments, std::string_view database,
                      std::string_view table)
        : indexes_(indexes), segments_(segments), database_(database), table_(table) {}

    // The call names no table, so the database and table given to the constructor are used; the
    // path is not needed. The memtables are copied into a list of shared pointers, which keeps
    // them alive while the build reads them.
    void build_for_segment_rewrite(const sm::dml_insert::UniqueKeySpec& index, const fs::path&,
                                   std::span<const storage::memtable::MemtablePtr> memtables) override {
        const stream_build::MemtableList list(memtables.begin(), memtables.end());
        stream_build::build_for_segment_rewrite(indexes_, segments_, list, database_, table_, index.name,
                                                index.columns);
    }
    // Here the names come with the call. The build is spent afterwards: its sorter moves into the
    // index build.
    void build_unique_index(std::string_view database, std::string_view table, std::string_view index,
                            std::span<const std::string> columns, sm::optimize::IndexBuild& build) override {
        stream_build::build_unique_index(indexes_, database, table, index,
                                         std::vector<std::string>(columns.begin(), columns.end()),
                                         std::move(rebuild_sorter_of(build)).take());
    }
    void evict_table_states(std::string_view database, std::string_view table) override {
        indexes_.evict_table_states(database, table);
    }

  private:
    // The two managers are held by reference and must outlive this object, while the names are
    // copied because the caller passes mere views.
    storage::index::IndexManager& indexes_;
    sm::SegmentManager& segments_;
    std::string database_;
    std::string table_;
};

}  // namespace

// Work is split by the lock: listing, opening, scanning and sorting happen before it, so writers
// are not held up by them, and only the finish runs inside. `meta` and `columns` must stay valid
// until the return, since the job keeps a pointer to the first.
void compact_and_rebuild_indexes(storage::index::IndexManager& indexes, sm::SegmentManager& segments,
                                 storage::memtable::MemtableStore& memtables, const fs::path& data_dir,
                                 std::string_view database, std::string_view table,
                                 const storage::catalog::schema::TableMeta& meta,
                                 const std::vector<types::ColumnDef>& columns) {
    const std::vector<sm::dml_insert::UniqueKeySpec> specs = sm::dml_insert::collect_primary_location_keys(meta, columns);
    // With no keys to index there is nothing to scan or install, and the table's lock is not taken
    // at all.
    if (specs.empty()) return;
    const fs::path table_dir = storage::segment_manager::join_table_dir(data_dir, database, table);
    // One listing serves all scans below, so every index is built over the same set of segments.
    const std::vector<fs::path> sealed = segments.list_sealed_segments(database, table, table_dir);

    // Held for the whole rebuild, so the locked step compares against the very files scanned.
    std::map<std::string, std::shared_ptr<const storage::segment::SegmentReader>> readers;
    sm::write_bodies::CompactionRebuild job;
    for (const fs::path& path : sealed) {
        std::shared_ptr<const storage::segment::SegmentReader> reader = segments.cached_segment_reader(path);
        std::string text = storage::segment::path_text::of(path);
        // The text is copied into `outputs` first and moved into `readers` after; swapping these
        // two lines would store the identity under a moved-from string.
        job.outputs.insert_or_assign(text, sm::write::output_identity(*reader));
        readers.insert_or_assign(std::move(text), std::move(reader));
    }

    // Each key takes its own pass over the segments: 3 keys over 4 segments mean 12 segment scans.
    // Sorts already filled stay in `job.builds` while later ones run, and an error in any scan
    // leaves before the lock is taken, with nothing installed.
    for (const sm::dml_insert::UniqueKeySpec& spec : specs) {
        auto build = std::make_unique<SorterIndexBuild>(stream_build::create_build_dir(indexes, database, table));
        // Refers to the object, not to the pointer, so the callback can feed the build while
        // `build` still owns it and is moved into the job only after the scan.
        SorterIndexBuild& target = *build;
        const stream_build::NextStage push = [&target](stream_build::KeyEntry&& entry) {
            target.push_entry(std::move(entry));
        };
        // The positions pick the key columns out of `columns`, so both must describe the same
        // schema version.
        const constraints::ScanKeys keys = constraints::ScanKeys::of_positions(columns, spec.positions);
        constraints::EntryKeysSink sink(push);
        constraints::validate_keys_by_scan(segments, sealed, keys, sink);
        job.builds.push_back({spec.name, spec.columns, spec.positions, std::move(build)});
    }

    job.database = std::string(database);
    job.table = std::string(table);
    job.table_dir = table_dir;
    job.data_dir = data_dir;
    job.flush_epoch = segments.flush_epoch(database, table);
    job.meta = &meta;
    job.schema = columns;
    // Outlives the locked call below, which uses it for each index it installs or builds anew.
    RebuildNeighbours neighbours(indexes, segments, database, table);
    segments.with_table_mutation_lock(database, table, [&] {
        sm::write_bodies::finish_index_rebuild_after_compaction(segments, neighbours, memtables, job);
    });
}

// Takes no lock and opens no scan of its own: the closure does the work through the adapter, over
// the memtables passed in, which the caller must keep alive until the return.
void rebuild_indexes_locked(storage::index::IndexManager& indexes, sm::SegmentManager& segments, const fs::path& data_dir,
                            std::string_view database, std::string_view table,
                            const storage::catalog::schema::TableMeta& meta, std::span<const types::ColumnDef> columns,
                            std::span<const storage::memtable::MemtablePtr> memtables) {
    RebuildNeighbours neighbours(indexes, segments, database, table);
    sm::optimize::index_rebuild_closure(neighbours, data_dir, database, table, meta, columns, memtables);
}

void invalidate_indexes(storage::index::IndexManager& indexes, std::string_view database, std::string_view table,
                        const storage::catalog::schema::TableMeta& meta) {
    indexes.evict_table_states(database, table);
    // The primary-location index is not listed among the record's unique indexes, so it has to be
    // named by its constant; the loop below would miss it.
    indexes.invalidate_snapshot(database, table, storage::index::index_manager::kPrimaryLocationIndex);
    for (const auto& index : meta.unique_indexes) indexes.mark_invalid(database, table, index.name);
}

}  // namespace korvel::sql::execution::ddl::table
