#include "storage/segment_manager/analyze.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "base/saturating.h"
#include "common/exec_pool.h"
#include "sql/execution/ddl/column_stats.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager::analyze {

using sql::execution::ddl::ColumnStatsAccumulator;
using sql::execution::ddl::CompositeStatsAccumulator;
using ReaderPtr = std::shared_ptr<const segment::SegmentReader>;

namespace {

// Row groups of one segment read by one task; priorities start from the column's non-NULL values before it.
struct AnalyzeUnit {
    std::size_t segment = 0;
    std::size_t first_group = 0;
    std::size_t end_group = 0;
    std::vector<std::uint64_t> non_null_before;  // per table column
};

struct AnalyzeUnitResult {
    std::vector<ColumnStatsAccumulator> columns;
    std::vector<CompositeStatsAccumulator> groups;
    std::uint64_t rows = 0;
};

std::uint64_t analyze_group_start(const segment::SegmentReader& reader, std::size_t g) {
    const std::vector<std::uint64_t>& starts = reader.row_group_starts();
    if (starts.empty()) return 0;
    return g < starts.size() ? starts[g] : starts.back();
}

bool analyze_has_deletes(const segment::SegmentReader& reader) {
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    return std::any_of(bitmap.begin(), bitmap.end(), [](std::uint8_t b) { return b != 0; });
}

// The live non-NULL values of each table column in row group g, from the footer's NULL counts; none when
// the footer lacks them.
std::optional<std::vector<std::uint64_t>> analyze_footer_non_nulls(const segment::SegmentReader& reader,
                                                                   std::size_t g, std::size_t columns) {
    const segment::RowGroupMeta& meta = reader.row_group(g);
    const std::size_t present = std::min(columns, reader.columns().size());
    if (meta.stats.size() < present) return std::nullopt;
    std::vector<std::uint64_t> out(columns, 0);
    const std::uint64_t rows = reader.row_group_rows(g);
    for (std::size_t k = 0; k < present; ++k) {
        const std::uint64_t nulls = meta.stats[k].null_count;
        out[k] = nulls < rows ? rows - nulls : 0;
    }
    return out;
}

// The same for row groups [first, end), from their columns' NULL bits and the delete bitmap: for a segment
// with deletes, or a footer without NULL counts.
std::vector<std::uint64_t> analyze_live_non_nulls(const segment::SegmentReader& reader, std::size_t first,
                                                  std::size_t end, std::size_t columns) {
    std::vector<std::uint64_t> out(columns, 0);
    const std::size_t present = std::min(columns, reader.columns().size());
    for (std::size_t g = first; g < end; ++g) {
        const std::uint64_t start = analyze_group_start(reader, g);
        for (std::size_t k = 0; k < present; ++k) {
            const types::ColumnArray column = reader.decode_column(g, k, /*keep_dictionary=*/true, /*keep_runs=*/true);
            const types::Bitmap& nulls = column.null_bitmap();
            for (std::size_t row = 0; row < column.len(); ++row) {
                if (!nulls.is_set(row) && !reader.is_deleted(start + row)) out[k] = base::saturating_add(out[k], 1);
            }
        }
    }
    return out;
}

// Which pieces the pass reads in parallel: a row group of a segment without deletes, else the whole
// segment; each with the non-NULL counts before it, so its sample priorities are the sequential ones.
std::vector<AnalyzeUnit> analyze_units(std::span<const ReaderPtr> readers, std::size_t columns) {
    std::vector<std::size_t> deleted;
    for (std::size_t s = 0; s < readers.size(); ++s) {
        if (analyze_has_deletes(*readers[s])) deleted.push_back(s);
    }
    const std::vector<std::vector<std::uint64_t>> deleted_counts = common::exec_pool::map(
        deleted.size(), [&](std::size_t i) {
            const segment::SegmentReader& reader = *readers[deleted[i]];
            return analyze_live_non_nulls(reader, 0, reader.row_group_count(), columns);
        });

    std::vector<AnalyzeUnit> units;
    std::vector<std::uint64_t> before(columns, 0);
    const auto advance = [&](const std::vector<std::uint64_t>& counts) {
        for (std::size_t k = 0; k < columns; ++k) before[k] = base::saturating_add(before[k], counts[k]);
    };
    std::size_t next_deleted = 0;
    for (std::size_t s = 0; s < readers.size(); ++s) {
        const segment::SegmentReader& reader = *readers[s];
        if (next_deleted < deleted.size() && deleted[next_deleted] == s) {
            units.push_back({s, 0, reader.row_group_count(), before});
            advance(deleted_counts[next_deleted++]);
            continue;
        }
        for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
            std::optional<std::vector<std::uint64_t>> counts = analyze_footer_non_nulls(reader, g, columns);
            if (!counts) {
                // A footer without NULL counts: the rest of the segment is read as one piece.
                units.push_back({s, g, reader.row_group_count(), before});
                advance(analyze_live_non_nulls(reader, g, reader.row_group_count(), columns));
                break;
            }
            units.push_back({s, g, g + 1, before});
            advance(*counts);
        }
    }
    return units;
}

AnalyzeUnitResult analyze_read_unit(const segment::SegmentReader& reader, const AnalyzeUnit& unit,
                                    std::size_t columns, std::span<const CompositeGroup> groups) {
    AnalyzeUnitResult out;
    out.columns.reserve(columns);
    for (std::size_t k = 0; k < columns; ++k) out.columns.emplace_back(unit.non_null_before[k]);
    out.groups.reserve(groups.size());
    for (const CompositeGroup& g : groups) out.groups.emplace_back(g.columns, g.positions, g.unique);
    std::vector<std::size_t> positions(reader.columns().size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    for (std::size_t g = unit.first_group; g < unit.end_group; ++g) {
        types::RecordBatch batch = reader.read_row_group(g, positions, /*keep_dictionary=*/true, /*keep_runs=*/false);
        if (!bitmap.empty()) {
            batch = segment::delete_bitmap::filter_deleted_rows(std::move(batch), analyze_group_start(reader, g), bitmap);
        }
        out.rows = base::saturating_add(out.rows, batch.num_rows());
        const std::size_t present = std::min(columns, batch.columns().size());
        for (std::size_t k = 0; k < present; ++k) out.columns[k].update(batch.columns()[k]);
        for (CompositeStatsAccumulator& acc : out.groups) acc.update(batch);
    }
    return out;
}

}  // namespace

SegmentStatistics segment_statistics_pass(SegmentManager& manager, const fs::path& table_dir,
                                          std::span<const types::ColumnDef> columns,
                                          std::span<const CompositeGroup> groups) {
    const std::vector<fs::path> segments = segment::snapshot::list_segments(manager.ctx(), table_dir);
    std::vector<ReaderPtr> readers;
    readers.reserve(segments.size());
    for (const fs::path& path : segments) readers.push_back(manager.cached_segment_reader(path));
    const std::vector<AnalyzeUnit> units = analyze_units(readers, columns.size());

    AnalyzeUnitResult total;
    total.columns.resize(columns.size());
    for (const CompositeGroup& g : groups) total.groups.emplace_back(g.columns, g.positions, g.unique);
    // Pieces are read a wave at a time and merged in table order, so at most a wave's sketches are held.
    const std::size_t wave = std::max<std::size_t>(2 * common::exec_pool::concurrency(), 1);
    for (std::size_t first = 0; first < units.size(); first += wave) {
        const std::size_t n = std::min(wave, units.size() - first);
        std::vector<AnalyzeUnitResult> results = common::exec_pool::map(n, [&](std::size_t i) {
            const AnalyzeUnit& unit = units[first + i];
            return analyze_read_unit(*readers[unit.segment], unit, columns.size(), groups);
        });
        for (AnalyzeUnitResult& r : results) {
            total.rows = base::saturating_add(total.rows, r.rows);
            for (std::size_t k = 0; k < columns.size(); ++k) total.columns[k].merge(std::move(r.columns[k]));
            for (std::size_t k = 0; k < groups.size(); ++k) total.groups[k].merge(r.groups[k]);
        }
    }

    SegmentStatistics out;
    // A later column of the same name replaces an earlier one.
    for (std::size_t k = 0; k < columns.size(); ++k) out.columns.insert_or_assign(columns[k].name, total.columns[k].finish());
    out.composite_columns.reserve(total.groups.size());
    for (const CompositeStatsAccumulator& acc : total.groups) out.composite_columns.push_back(acc.finish());
    out.row_count = total.rows;
    return out;
}

SegmentStatistics analyze_table(SegmentManager& manager, std::string_view database, std::string_view table,
                                std::span<const types::ColumnDef> columns, std::span<const CompositeGroup> groups) {
    const fs::path dir = manager.data_dir() / fs::path(std::string(database)) / fs::path(std::string(table));
    return manager.with_table_read_gate(database, table, [&] {
        const auto pin = segment::snapshot::pin_directory(manager.ctx(), dir);
        return segment_statistics_pass(manager, dir, columns, groups);
    });
}

}  // namespace korvel::storage::segment_manager::analyze
