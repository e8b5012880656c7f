/*
 * Tries to answer a scan from metadata or from rows held in memory. Each `run` checks what it
 * needs in the context, hands the work to one function elsewhere, and turns an empty optional from
 * it into a decline carrying the shortcut's name. A batch that comes back is moved out as `Answer`
 * on the two metadata roads and as `Rows` on the resident one. Nothing is kept between runs.
 */
#include "sql/execution/scan/shortcuts.h"

#include <optional>
#include <utility>
#include <vector>

#include "sql/execution/scan/aggregate_meta/distinct.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/memtable.h"
#include "sql/execution/scan/strategy.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan {

namespace {

using Outcome = ShortcutOutcome;

// Both pointers are tested together because each `run` dereferences both after this check.
bool sh_has_in_memory_stores(const ShortcutContext& ctx) {
    return ctx.memtables != nullptr && ctx.hot_stores != nullptr;
}

}  // namespace

ShortcutOutcome DistinctMetadataShortcut::run(const ShortcutContext& ctx) const {
    // Not a DISTINCT query: nothing to report.
    if (!ctx.spec.distinct_column) return {Outcome::NotApplicable{name(), false}};
    // The query is a DISTINCT from here on, so a decline is recorded, unlike the one above.
    if (!sh_has_in_memory_stores(ctx)) return {Outcome::NotApplicable{name(), true}};
    const aggregate_meta::DistinctSources sources{ctx.table_dir,   ctx.segments, *ctx.memtables,
                                                  *ctx.hot_stores, ctx.database, ctx.table};
    std::optional<types::RecordBatch> answer = aggregate_meta::distinct_from_metadata(
        ctx.spec, ctx.table_meta, ctx.columns, sources, *ctx.spec.distinct_column);
    if (!answer) return {Outcome::NotApplicable{name(), true}};
    return {Outcome::Answer{std::move(*answer)}};
}

ShortcutOutcome FoldedAggregateShortcut::run(const ShortcutContext& ctx) const {
    if (!sh_has_in_memory_stores(ctx)) return {Outcome::NotApplicable{name(), true}};
    // A directory that is not there folds as a table without segments. Any other failure to look keeps the
    // path, so the fold's listing reports it rather than answering without the segments.
    const bool absent = ctx.segments.ctx().files().stat_or_error(ctx.table_dir).absent();
    const std::filesystem::path dir = absent ? std::filesystem::path{} : ctx.table_dir;
    // The fold needs a counter to write to; when the context has none, the counts land in this
    // local and are dropped.
    aggregate_meta::FoldRoads unused;
    std::optional<types::RecordBatch> answer = aggregate_meta::fold_grouped(
        ctx.spec, shape_.group_by, shape_.aggregates, ctx.table_meta, ctx.columns, dir, ctx.segments,
        *ctx.memtables, *ctx.hot_stores, ctx.database, ctx.roads != nullptr ? *ctx.roads : unused);
    if (!answer) return {Outcome::NotApplicable{name(), true}};
    return {Outcome::Answer{std::move(*answer)}};
}

ShortcutOutcome ResidentHotShortcut::run(const ShortcutContext& ctx) const {
    if (!sh_has_in_memory_stores(ctx)) return {Outcome::NotApplicable{name(), true}};
    ScanSpec projected = ctx.spec;
    // The read set replaces the query's own projection, because `apply_ttl` below looks the TTL
    // column up by its position in the read set.
    projected.projection = std::vector<std::uint64_t>(read_set_.begin(), read_set_.end());
    std::optional<types::RecordBatch> rows =
        resident_rows_for_scan(*ctx.hot_stores, *ctx.memtables, ctx.database, ctx.table_meta, projected);
    if (!rows) return {Outcome::NotApplicable{name(), true}};
    return {
        Outcome::Rows{strategy::apply_ttl(std::move(*rows), ctx.table_meta, read_set_, ttl_column_added_)}};
}

}  // namespace korvel::sql::execution::scan
