/*
 * Collects a table's statistics and puts them into its catalog record. `analyze_table` flushes
 * first, then copies the table's metadata, derives the multi-column keys from it through
 * `analyze_composite_groups` and reads the segments without the catalogs lock. Only the finished
 * result is stored, under the write lock and after a second look-up of the table.
 */
#include "sql/execution/ddl/introspection_analyze.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/services/services.h"
#include "storage/segment_manager/analyze.h"

namespace korvel::sql::execution::ddl::introspection {

namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

constexpr std::string_view kAnalyzeTarget = "korvel::sql::execution::introspection";


}  // namespace

// The flag beside each candidate says whether the key is unique. A primary key on (a) alone is
// passed over, one on (a, b) becomes a candidate.
std::vector<engine::CompositeGroup> analyze_composite_groups(const schema::TableMeta& meta) {
    std::vector<engine::CompositeCandidate> candidates;
    if (std::vector<std::string> pk = schema::primary_key_names(meta.columns); pk.size() >= 2) {
        candidates.push_back({std::move(pk), true});
    }
    for (const auto& index : meta.unique_indexes) {
        if (index.columns.size() >= 2) candidates.push_back({index.columns, true});
    }
    if (meta.cluster_key.size() >= 2) candidates.push_back({meta.cluster_key, false});
    return engine::resolve_composite_groups(meta.columns, std::move(candidates));
}

// The cast cuts towards zero, so 1.9 s gives 1 and -0.5 s gives 0; -3 s gives -3 and is then
// raised to 0.
std::int64_t analyze_seconds_since_epoch(std::chrono::system_clock::time_point t) {
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : secs;
}

std::uint64_t analyze_table(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const AnalyzeClock& clock) {
    // A missing table is refused before the flush, which would save the database's catalog.
    (void)engine.existing_table_meta(database, table);
    engine.flush_table_buffers(database, table);
    // Read again after the flush and copied, so the pass works on one fixed set of columns while
    // other statements may change the catalog.
    const schema::TableMeta meta = *engine.existing_table_meta(database, table);
    const std::vector<engine::CompositeGroup> groups = analyze_composite_groups(meta);
    storage::segment_manager::analyze::SegmentStatistics pass = storage::segment_manager::analyze::analyze_table(
        *engine.segment_manager(), database, table, meta.columns, groups);

    schema::TableStatisticsMeta stats;
    stats.columns = std::move(pass.columns);
    stats.composite_columns = std::move(pass.composite_columns);
    constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The catalog field is signed: a count above the int64 maximum is stored as that maximum,
    // while the caller gets the count as read.
    stats.row_count = static_cast<std::int64_t>(std::min(pass.row_count, kMaxCount));
    // The version belongs to the columns the pass used, even if the table has been altered since.
    stats.schema_version = meta.schema_version;
    stats.collected_at = analyze_seconds_since_epoch(clock ? clock() : std::chrono::system_clock::now());

    {
        engine::Catalogs& catalogs = *engine.catalogs();
        std::unique_lock write(catalogs.lock);
        // The table may have been dropped during the pass, when no lock was held, so it is looked
        // up anew.
        schema::TableMeta* target = engine::catalog::require_database(catalogs.map, database).table_mut(table);
        if (!target) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
        target->statistics = std::move(stats);
        // A failed save keeps the statistics in memory; the next save of the database writes them.
        engine.save_catalog_locked(database);
    }
    log::info(kAnalyzeTarget, "ANALYZE TABLE completed",
              {{"db", database}, {"table", table}, {"row_count", pass.row_count}});
    return pass.row_count;
}

}  // namespace korvel::sql::execution::ddl::introspection
