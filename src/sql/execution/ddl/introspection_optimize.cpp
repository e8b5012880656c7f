/*
 * Compacts a table or one partition of it and brings everything derived from the old segments back
 * in line. The order is fixed: flush, compact, drop cached sums, correct the row count, then see
 * to the indexes. A compaction error is held back until those steps are through, because segments
 * rewritten before the error have already changed the table.
 */
#include "sql/execution/ddl/introspection_optimize.h"

#include <exception>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/ddl/table/index_rebuild.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "sql/execution/services/services.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/records.h"
#include "storage/index/index_manager.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::sql::execution::ddl::introspection {

namespace log = common::log;
namespace schema = storage::catalog::schema;
namespace compactor = storage::compaction::compactor;
using storage::compaction::CompactionContext;
using storage::compaction::CompactionStats;

namespace {

constexpr std::string_view kOptimizeTarget = "korvel::sql::execution::introspection";


}  // namespace

std::uint64_t optimize_table(engine::EngineServices& engine, const std::string& database,
                             const std::string& table, const std::optional<std::string>& partition) {
    // A copy taken once: compaction and index upkeep both work from this same metadata, and a
    // missing table ends the statement before anything is flushed.
    const schema::TableMeta meta = *engine.existing_table_meta(database, table);
    if (partition) {
        // The selector may stand for several keys, and each is flushed before the compaction reads
        // the segments.
        for (const std::string& key : compactor::partition_selector(*partition)) {
            engine.optimize_flush_table(database, table, key);
        }
    } else {
        engine.flush_table_buffers(database, table);
    }

    CompactionContext ctx(engine.data_dir(), engine.segment_manager());
    // What the run did complete is accounted for before its error is returned.
    std::exception_ptr failure;
    // Only a `DbError` is held back; another exception leaves the function at once and skips the
    // upkeep below.
    try {
        if (partition) {
            compactor::optimize_partition(ctx, database, table, meta, *partition);
        } else {
            compactor::optimize_table(ctx, database, table, meta, /*sort_by_cluster_key=*/true,
                                      /*seal_active_segments=*/true);
        }
    } catch (const DbError&) {
        failure = std::current_exception();
    }
    const CompactionStats stats = ctx.take_stats();
    // Done whatever the statistics say, also after a failure, so that no sum computed from
    // replaced segments is served.
    scan::aggregate_meta::sum_cache::invalidate_prefix(
        storage::segment_manager::join_table_dir(engine.data_dir(), database, table));
    // Takes the rows dropped by TTL, not the wider `rows_dropped`, off the table's row count.
    engine::EngineServices::retract_table_rows(*engine.catalogs(), engine.files(), engine.data_dir(),
                                               database, table, stats.rows_dropped_ttl);

    // A run that writes no segment can still drop rows: 0 segments and 5 dropped rows need index
    // upkeep too. With both at zero the indexes still fit and are left alone.
    if (stats.segments_written != 0 || stats.rows_dropped != 0) {
        storage::index::IndexManager& indexes = *engine.index_manager();
        if (partition) {
            // Only part of the table was rewritten: the indexes wait for REBUILD UNIQUE INDEX.
            table::invalidate_indexes(indexes, database, table, meta);
        } else {
            try {
                table::compact_and_rebuild_indexes(indexes, *engine.segment_manager(), *engine.memtables(),
                                                   engine.data_dir(), database, table, meta, meta.columns);
            } catch (const DbError& e) {
                log::warn(kOptimizeTarget, "OPTIMIZE TABLE index auto-rebuild failed; falling back to snapshot invalidation",
                          {{"db", database}, {"table", table}, {"error", e.display()}});
                table::invalidate_indexes(indexes, database, table, meta);
            }
        }
    }
    // Comes before the INFO line, so a failed run is not logged as executed even though its upkeep
    // is done.
    if (failure) std::rethrow_exception(failure);
    log::info(kOptimizeTarget, "OPTIMIZE TABLE executed",
              {{"db", database},
               {"table", table},
               {"table_full_name", fmt::format("{}.{}", database, table)},
               {"partition_key", partition ? *partition : std::string("<all>")},
               {"rows_written", stats.rows_written},
               {"rows_dropped", stats.rows_dropped}});
    return stats.rows_written;
}

}  // namespace korvel::sql::execution::ddl::introspection
