#include "storage/segment_manager/analyze.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <optional>

#include "base/saturating.h"
#include "common/exec_pool.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/column_stats.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager::analyze {

using segment_manager::ColumnStatsAccumulator;
using segment_manager::CompositeStatsAccumulator;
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
    std::uint64_t total_rows = 0;
    for (const ReaderPtr& r : readers) total_rows = base::saturating_add(total_rows, r->total_rows());
    const std::uint64_t target_rows = std::clamp<std::uint64_t>(
        total_rows / std::max<std::uint64_t>(4 * common::exec_pool::concurrency(), 1), 16384, 262144);
    std::uint64_t open_rows = 0;
    bool open_whole = false;  // the last piece is a whole segment read as one
    std::size_t next_deleted = 0;
    for (std::size_t s = 0; s < readers.size(); ++s) {
        const segment::SegmentReader& reader = *readers[s];
        if (next_deleted < deleted.size() && deleted[next_deleted] == s) {
            units.push_back({s, 0, reader.row_group_count(), before});
            open_whole = true;
            advance(deleted_counts[next_deleted++]);
            continue;
        }
        for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
            std::optional<std::vector<std::uint64_t>> counts = analyze_footer_non_nulls(reader, g, columns);
            if (!counts) {
                // A footer without NULL counts: the rest of the segment is read as one piece.
                units.push_back({s, g, reader.row_group_count(), before});
                open_whole = true;
                advance(analyze_live_non_nulls(reader, g, reader.row_group_count(), columns));
                break;
            }
            // Consecutive row groups of one segment form a piece of about `target_rows`, so a piece's
            // sketches are worth their merge.
            AnalyzeUnit* open = units.empty() ? nullptr : &units.back();
            const bool extend = open != nullptr && open->segment == s && open->end_group == g &&
                                open_rows < target_rows && !open_whole;
            if (extend) {
                open->end_group = g + 1;
            } else {
                units.push_back({s, g, g + 1, before});
                open_rows = 0;
                open_whole = false;
            }
            open_rows += reader.row_group_rows(g);
            advance(*counts);
        }
    }
    return units;
}

// `thresholds`: per column, the sample threshold of the pieces merged so far.
AnalyzeUnitResult analyze_read_unit(const segment::SegmentReader& reader, const AnalyzeUnit& unit,
                                    std::span<const std::uint64_t> thresholds, std::span<const CompositeGroup> groups) {
    AnalyzeUnitResult out;
    const std::size_t columns = thresholds.size();
    out.columns.reserve(columns);
    for (std::size_t k = 0; k < columns; ++k) {
        out.columns.emplace_back(unit.non_null_before[k]);
        out.columns.back().set_sample_threshold(thresholds[k]);
    }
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

// `later` covers the rows after `earlier`'s.
void analyze_merge(AnalyzeUnitResult& earlier, AnalyzeUnitResult&& later) {
    earlier.rows = base::saturating_add(earlier.rows, later.rows);
    for (std::size_t k = 0; k < earlier.columns.size(); ++k) earlier.columns[k].merge(std::move(later.columns[k]));
    for (std::size_t k = 0; k < earlier.groups.size(); ++k) earlier.groups[k].merge(later.groups[k]);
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
    // Per column, the smallest sample threshold any finished piece reached: a value at or above it is not
    // among the sample's smallest priorities whichever piece it is in, so a piece starting now drops it.
    std::vector<std::atomic<std::uint64_t>> thresholds(columns.size());
    for (auto& t : thresholds) t.store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_relaxed);
    const auto lower = [](std::atomic<std::uint64_t>& t, std::uint64_t v) {
        std::uint64_t seen = t.load(std::memory_order_relaxed);
        while (v < seen && !t.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
        }
    };
    // Pieces are read a wave at a time and merged in table order, so at most a wave's sketches are held.
    const std::size_t wave = std::max<std::size_t>(8 * common::exec_pool::concurrency(), 1);
    for (std::size_t first = 0; first < units.size(); first += wave) {
        const std::size_t n = std::min(wave, units.size() - first);
        std::vector<AnalyzeUnitResult> results = common::exec_pool::map(n, [&](std::size_t i) {
            const AnalyzeUnit& unit = units[first + i];
            std::vector<std::uint64_t> start(thresholds.size());
            for (std::size_t k = 0; k < start.size(); ++k) start[k] = thresholds[k].load(std::memory_order_relaxed);
            AnalyzeUnitResult r = analyze_read_unit(*readers[unit.segment], unit, start, groups);
            for (std::size_t k = 0; k < r.columns.size(); ++k) lower(thresholds[k], r.columns[k].sample_threshold());
            return r;
        });
        // Neighbours merged pairwise on the pool, each earlier piece taking in the later one, until one is left.
        for (std::size_t step = 1; step < results.size(); step *= 2) {
            const std::size_t pairs = (results.size() + 2 * step - 1) / (2 * step);
            common::exec_pool::for_each(pairs, [&](std::size_t p) {
                const std::size_t left = 2 * step * p;
                if (left + step < results.size()) analyze_merge(results[left], std::move(results[left + step]));
            });
        }
        if (!results.empty()) analyze_merge(total, std::move(results.front()));
        for (std::size_t k = 0; k < columns.size(); ++k) lower(thresholds[k], total.columns[k].sample_threshold());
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
