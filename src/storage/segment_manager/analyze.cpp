#include "storage/segment_manager/analyze.h"

#include <limits>
#include <numeric>
#include <shared_mutex>

#include "sql/execution/ddl/column_stats.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager::analyze {

using sql::execution::ddl::ColumnStatsAccumulator;
using sql::execution::ddl::CompositeStatsAccumulator;

namespace {

std::uint64_t analyze_group_start(const segment::SegmentReader& reader, std::size_t g) {
    const std::vector<std::uint64_t>& starts = reader.row_group_starts();
    if (starts.empty()) return 0;
    return g < starts.size() ? starts[g] : starts.back();
}

// Column name -> its statistics; a later column of the same name replaces an earlier one.
std::unordered_map<std::string, catalog::schema::ColumnStatisticsMeta> collect_column_statistics(
    std::span<const types::ColumnDef> columns, const std::vector<ColumnStatsAccumulator>& accs) {
    std::unordered_map<std::string, catalog::schema::ColumnStatisticsMeta> out;
    for (std::size_t k = 0; k < columns.size(); ++k) out.insert_or_assign(columns[k].name, accs[k].finish());
    return out;
}

std::vector<catalog::schema::CompositeStatisticsMeta> collect_composite_statistics(
    const std::vector<CompositeStatsAccumulator>& accs) {
    std::vector<catalog::schema::CompositeStatisticsMeta> out;
    out.reserve(accs.size());
    for (const CompositeStatsAccumulator& acc : accs) out.push_back(acc.finish());
    return out;
}

}  // namespace

SegmentStatistics segment_statistics_pass(SegmentManager& manager, const fs::path& table_dir,
                                          std::span<const types::ColumnDef> columns,
                                          std::span<const CompositeGroup> groups) {
    const std::vector<fs::path> segments = segment::snapshot::list_segments(manager.ctx(), table_dir);
    std::vector<ColumnStatsAccumulator> column_accs(columns.size());
    std::vector<CompositeStatsAccumulator> group_accs;
    group_accs.reserve(groups.size());
    for (const CompositeGroup& g : groups) group_accs.emplace_back(g.columns, g.positions, g.unique);

    std::uint64_t rows = 0;
    std::vector<std::size_t> positions;
    for (const fs::path& path : segments) {
        const std::shared_ptr<const segment::SegmentReader> reader = manager.cached_segment_reader(path);
        positions.resize(reader->columns().size());
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            types::RecordBatch batch = reader->read_row_group(g, positions, /*keep_dictionary=*/true,
                                                              /*keep_runs=*/false);
            if (!bitmap.empty()) {
                batch = segment::delete_bitmap::filter_deleted_rows(std::move(batch), analyze_group_start(*reader, g),
                                                                    bitmap);
            }
            const std::uint64_t n = batch.num_rows();
            rows = n > std::numeric_limits<std::uint64_t>::max() - rows ? std::numeric_limits<std::uint64_t>::max()
                                                                         : rows + n;
            const std::size_t present = std::min(column_accs.size(), batch.columns().size());
            for (std::size_t k = 0; k < present; ++k) column_accs[k].update(batch.columns()[k]);
            for (CompositeStatsAccumulator& acc : group_accs) acc.update(batch);
        }
    }

    SegmentStatistics out;
    out.columns = collect_column_statistics(columns, column_accs);
    out.composite_columns = collect_composite_statistics(group_accs);
    out.row_count = rows;
    return out;
}

SegmentStatistics analyze_table(SegmentManager& manager, std::string_view database, std::string_view table,
                                std::span<const types::ColumnDef> columns, std::span<const CompositeGroup> groups) {
    const std::shared_ptr<TableState> state = manager.table_state(SegmentManager::table_key(database, table));
    const fs::path dir = manager.data_dir() / fs::path(std::string(database)) / fs::path(std::string(table));
    std::shared_lock gate(state->content_gate());
    const auto pin = segment::snapshot::pin_directory(manager.ctx(), dir);
    return segment_statistics_pass(manager, dir, columns, groups);
}

}  // namespace korvel::storage::segment_manager::analyze
