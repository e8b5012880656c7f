/*
 * Collects the batches of a table scan under a row limit and a byte budget, and keeps the
 * per-table counters that EXPLAIN ANALYZE prints. `materialize` makes a `ScanSink`, passes it to
 * `execute`, and turns what is left in the sink and the scan into an error, a shortcut's answer or
 * the collected batches. Counters travel as `ScanStats` deltas, which `ScanStatsSink` merges into
 * one map under its mutex and `render` turns into text, one entry at a time.
 */
#include "sql/execution/scan/executor.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_memory.h"
#include "sql/execution/explain/format.h"
#include "sql/execution/scan/batch_helpers.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan {

// The reference stays valid while other tables are added, since a `std::map` does not move its
// entries.
ScanStats& ScanStats::entry(Map& stats, const std::string& table) {
    return stats[table];
}

namespace scan_stats {

std::string render(std::string_view table, const ScanStats& s) {
    // With all of these at zero only the fast_path lines can appear, and with no shortcut named
    // either the text is empty.
    const bool storage = s.segments != 0 || s.segments_pruned != 0 || s.row_groups_total != 0 ||
                         s.row_groups_read != 0 || s.row_groups_pruned != 0 || s.rows_scanned != 0 ||
                         s.rows_deleted != 0 || s.bytes_read != 0 || s.hot_mirror_rows != 0;
    if (!storage && !s.answered_by && s.declined_by.empty()) return {};
    std::string out = fmt::format("Scan {}:\n", table);
    if (s.answered_by) out += fmt::format("  fast_path     : answered by {}\n", *s.answered_by);
    if (!s.declined_by.empty())
        out += fmt::format("  fast_path     : declined by {}\n", fmt::join(s.declined_by, ", "));
    if (!storage) return out;
    out += fmt::format("  segments      : {}\n", s.segments);
    if (s.hot_mirror_rows != 0)
        out += fmt::format("  hot_mirror    : {} rows served by the hybrid resident mirror\n", s.hot_mirror_rows);
    if (s.segments_pruned != 0) out += fmt::format("  segment_prune : {} by cluster key\n", s.segments_pruned);
    // The zero case avoids dividing by zero; 3 pruned of 8 in total gives 37.5.
    const double pruned_pct = s.row_groups_total == 0 ? 0.0
                                                      : static_cast<double>(s.row_groups_pruned) /
                                                            static_cast<double>(s.row_groups_total) * 100.0;
    out += fmt::format("  row_groups    : {} total, {} read, {} pruned ({:.1f}%)\n", s.row_groups_total,
                       s.row_groups_read, s.row_groups_pruned, pruned_pct);
    out += fmt::format("  rows          : {} scanned, {} filtered by delete bitmap\n", s.rows_scanned,
                       s.rows_deleted);
    out += fmt::format("  bytes_read    : {}\n", explain::format_bytes(s.bytes_read));
    return out;
}

void merge(ScanStats& into, const ScanStats& from) {
    into.declined_by.insert(into.declined_by.end(), from.declined_by.begin(), from.declined_by.end());
    into.segments += from.segments;
    into.segments_pruned += from.segments_pruned;
    into.row_groups_total += from.row_groups_total;
    into.row_groups_read += from.row_groups_read;
    into.row_groups_pruned += from.row_groups_pruned;
    into.rows_scanned += from.rows_scanned;
    into.rows_deleted += from.rows_deleted;
    into.bytes_read += from.bytes_read;
    into.hot_mirror_rows += from.hot_mirror_rows;
    // An entry without an answer leaves the one already recorded in place.
    if (from.answered_by) into.answered_by = from.answered_by;
}

}  // namespace scan_stats

void ScanStatsSink::add(const std::string& table, const ScanStats& delta) {
    std::lock_guard lock(mu_);
    scan_stats::merge(ScanStats::entry(tables_, table), delta);
}

void ScanStatsSink::add_all(const ScanStats::Map& stats) {
    // Held over the whole map, so a snapshot sees either none or all of these entries.
    std::lock_guard lock(mu_);
    for (const auto& [table, s] : stats) scan_stats::merge(ScanStats::entry(tables_, table), s);
}

ScanStats::Map ScanStatsSink::snapshot() const {
    std::lock_guard lock(mu_);
    return tables_;
}

bool ScanSink::push(types::RecordBatch batch) {
    const std::uint64_t n = batch.num_rows();
    // An empty batch is not stored and asks for more, even when the limit has already been
    // reached.
    if (n == 0) return true;
    // The whole batch is charged before the limit is looked at, so a batch that would be cut can
    // still go over the budget. The sum saturates, as a wrapped one could fall back below the
    // budget.
    bytes = base::saturating_add(bytes, batch_memory_size(batch));
    if (bytes > budget) {
        exceeded = true;
        return false;
    }
    // Without a limit `rows` is not counted and stays 0.
    if (!limit) {
        batches.push_back(std::move(batch));
        return true;
    }
    if (rows >= *limit) return false;
    // With a limit of 10 and 8 rows held, room is 2: a batch of 5 is cut to its first 2 rows,
    // while a batch of 2 goes in whole and still returns false because the limit is met.
    const std::uint64_t room = *limit - rows;
    if (room >= n) {
        batches.push_back(std::move(batch));
        rows += n;
        return rows < *limit;
    }
    types::RecordBatch cut = batch.slice(0, room);
    rows += cut.num_rows();
    if (cut.num_rows() != 0) batches.push_back(std::move(cut));
    return false;
}

namespace scan_executor {

std::vector<types::RecordBatch> materialize(MaterializedScan& scan) {
    if (!scan.storage.segment_manager) throw InternalFault("materialized scan without a segment manager");
    const std::uint64_t limit_mb = scan.storage.segment_manager->ctx().settings().limits.query_memory_limit_mb;
    ScanSink sink(common::QueryMemoryPool::limit_for(limit_mb));
    execute(scan, sink);
    // Must come before the batches are used: `push` returns false both when full and when over
    // budget, and only this flag tells a finished result from a broken-off one.
    if (sink.exceeded) {
        throw DbError::resource_busy(
            fmt::format("scan input materialization exceeded the query memory budget ({} > {} bytes); raise "
                        "query_memory_limit_mb",
                        sink.bytes, sink.budget));
    }
    if (scan.shortcut_answer) {
        std::vector<types::RecordBatch> answer;
        answer.push_back(std::move(*scan.shortcut_answer));
        // Moving the batch out leaves the optional engaged, so it is emptied explicitly.
        scan.shortcut_answer.reset();
        return answer;
    }
    return std::move(sink.batches);
}

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
