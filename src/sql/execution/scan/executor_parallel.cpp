#include "sql/execution/scan/executor_parallel.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/strategy.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan::scan_executor {

namespace {

namespace log = common::log;
namespace query_cancel = common::query_cancel;
using common::ExecPermits;
using types::RecordBatch;

constexpr std::string_view kParallelTarget = "korvel::sql::execution::scan::executor";

std::atomic<bool> g_pm_hook_set{false};
std::mutex g_pm_hook_mu;
std::function<void(std::uint64_t)> g_pm_hook;

void pm_row_group_hook(std::uint64_t row_group) {
    if (!g_pm_hook_set.load(std::memory_order_acquire)) return;
    std::function<void(std::uint64_t)> hook;
    {
        std::lock_guard lock(g_pm_hook_mu);
        hook = g_pm_hook;
    }
    if (hook) hook(row_group);
}

bool pm_cancelled(const std::shared_ptr<std::atomic<bool>>& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

// After a chunk whose tasks may have seen the flag and read nothing: the token's error, or, when the token
// no longer honours cancellation (its check passes), true so the chunk is read again without the flag
// instead of losing its rows.
bool pm_reread_after_flag(std::shared_ptr<std::atomic<bool>>& flag) {
    if (!pm_cancelled(flag)) return false;
    query_cancel::check_current();
    flag.reset();
    return true;
}

// A row-group task's outcome as the road keeps it: errors are held so the first in position order wins,
// whichever task failed first in time.
struct PmRowGroupOutcome {
    std::optional<PositionedBatch> batch;
    std::exception_ptr error;
};

std::vector<PmRowGroupOutcome> pm_read_chunk(const RowGroupTaskContext& ctx, std::span<const std::uint64_t> groups,
                                             std::size_t first) {
    return common::exec_pool::map(groups.size(), [&](std::size_t i) {
        PmRowGroupOutcome out;
        try {
            out.batch = read_row_group_task(ctx, groups[i], first + i);
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
}

std::vector<SegmentResult> pm_read_segments(const SegmentTaskContext& ctx,
                                            std::span<const std::filesystem::path> segments) {
    return common::exec_pool::map(segments.size(),
                                  [&](std::size_t i) { return parallel_segment_task(ctx, i, segments[i]); });
}

SegmentResult pm_failed(std::exception_ptr error) {
    SegmentResult r;
    r.kind = SegmentResult::Kind::Failed;
    r.error = std::move(error);
    return r;
}

}  // namespace

types::RecordBatch read_row_group_permitted(const RowGroupTaskContext& ctx, std::uint64_t row_group) {
    ExecPermits::Permit cpu = ExecPermits::cpu();
    ExecPermits::Permit io = ExecPermits::io();
    pm_row_group_hook(row_group);
    return strategy::execute_segment_strategy(*ctx.spec, *ctx.plan, ctx.schema, *ctx.reader, row_group);
}

std::optional<types::RecordBatch> cursor_row_group_task(const RowGroupTaskContext& ctx, std::uint64_t row_group) {
    if (pm_cancelled(ctx.cancelled)) return std::nullopt;
    return read_row_group_permitted(ctx, row_group);
}

std::optional<PositionedBatch> read_row_group_task(const RowGroupTaskContext& ctx, std::uint64_t row_group,
                                                   std::size_t position) {
    if (pm_cancelled(ctx.cancelled)) return std::nullopt;
    RecordBatch batch = read_row_group_permitted(ctx, row_group);
    if (batch.num_rows() == 0) return std::nullopt;
    return PositionedBatch{position, std::move(batch)};
}

bool read_row_groups(const common::config::ExecutionLimits& limits, const ScanSpec& spec, const ReadPlan& plan,
                     std::span<const types::ColumnDef> schema, const storage::segment::SegmentReader& reader,
                     std::span<const std::uint64_t> row_groups, const std::function<bool(types::RecordBatch)>& push) {
    const std::size_t chunk = std::max<std::uint64_t>(limits.max_parallel_row_groups, 1);
    const std::size_t threshold = std::max<std::uint64_t>(limits.parallel_scan_min_row_groups, 2);
    RowGroupTaskContext ctx{nullptr, &spec, &plan, schema, &reader};
    if (limits.max_parallel_row_groups < 2 || row_groups.size() < threshold) {
        // The token was just checked, so the task need not look at the flag.
        for (std::size_t i = 0; i != row_groups.size(); ++i) {
            query_cancel::check_current();
            std::optional<PositionedBatch> r = read_row_group_task(ctx, row_groups[i], i);
            if (r && !push(std::move(r->batch))) return false;
        }
        return true;
    }
    ctx.cancelled = query_cancel::current_cancel_flag();
    for (std::size_t first = 0; first < row_groups.size(); first += chunk) {
        query_cancel::check_current();
        const std::span<const std::uint64_t> part = row_groups.subspan(first, std::min(chunk, row_groups.size() - first));
        std::vector<PmRowGroupOutcome> outcomes = pm_read_chunk(ctx, part, first);
        if (pm_reread_after_flag(ctx.cancelled)) outcomes = pm_read_chunk(ctx, part, first);
        // Pushed before the next chunk is read, so a sink that is full or over budget stops the reading.
        for (PmRowGroupOutcome& o : outcomes) {
            if (o.error) std::rethrow_exception(o.error);
            if (o.batch && !push(std::move(o.batch->batch))) return false;
        }
    }
    return true;
}

std::optional<types::RecordBatch> segment_row_group_task(const RowGroupTaskContext& ctx,
                                                         const storage::catalog::schema::TableMeta& meta,
                                                         std::uint64_t row_group) {
    if (pm_cancelled(ctx.cancelled)) return std::nullopt;
    RecordBatch kept = strategy::apply_ttl(read_row_group_permitted(ctx, row_group), meta, ctx.plan->read_set, ctx.plan->ttl_column_added);
    if (kept.num_rows() == 0) return std::nullopt;
    return kept;
}

SegmentResult parallel_segment_task(const SegmentTaskContext& ctx, std::size_t position,
                                    const std::filesystem::path& segment) {
    if (pm_cancelled(ctx.cancelled)) return {};
    const MaterializedScan& scan = *ctx.scan;
    std::optional<SegmentRead> read;
    before_segment_read(segment);
    try {
        // The permit covers the open only: the row-group tasks below take their own while this task waits.
        ExecPermits::Permit io = ExecPermits::io();
        read = scan_segment(*ctx.manager, segment, scan.spec);
    } catch (const DbError&) {
        if (!segment_vanished(*ctx.manager, segment)) return pm_failed(std::current_exception());
        log::warn(kParallelTarget, "parallel scan: segment vanished mid-scan; skipping", {{"segment", segment.string()}});
        return {};
    }
    SegmentResult result;
    result.kind = SegmentResult::Kind::Ok;
    result.position = ctx.base + position;
    if (!read || read->row_groups.empty()) return result;

    const RowGroupTaskContext rg{ctx.cancelled, &scan.spec, ctx.plan, scan.schema, read->reader.get()};
    const std::vector<std::uint64_t>& groups = read->row_groups;
    scan_stats::count_segment(scan.storage, scan.spec, *ctx.plan, scan.schema, *read->reader, groups,
                              read->probed_bytes);
    std::vector<PmRowGroupOutcome> outcomes = common::exec_pool::map(groups.size(), [&](std::size_t i) {
        PmRowGroupOutcome out;
        try {
            if (std::optional<RecordBatch> b = segment_row_group_task(rg, scan.table_meta, groups[i]))
                out.batch = PositionedBatch{i, std::move(*b)};
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    for (PmRowGroupOutcome& o : outcomes) {
        if (o.error) return pm_failed(o.error);
        if (o.batch) {
            scan_stats::count_rows(scan.storage, scan.spec, o.batch->batch.num_rows(), false);
            result.batches.push_back(std::move(o.batch->batch));
        }
    }
    return result;
}

std::vector<types::RecordBatch> parallel_materialize(const MaterializedScan& scan,
                                                     std::span<const std::filesystem::path> segments,
                                                     storage::segment_manager::SegmentManager& manager,
                                                     const ReadPlan& plan) {
    const common::config::ExecutionLimits& limits = manager.ctx().settings().limits;
    const std::size_t chunk = std::max<std::uint64_t>(limits.max_parallel_segments, 1);
    const std::uint64_t budget = common::QueryMemoryPool::limit_for(limits.query_memory_limit_mb);
    SegmentTaskContext ctx{query_cancel::current_cancel_flag(), &scan, &plan, &manager, 0};
    std::vector<RecordBatch> out;
    std::uint64_t bytes = 0;
    for (std::size_t first = 0; first < segments.size(); first += chunk) {
        query_cancel::check_current();
        const std::span<const std::filesystem::path> part =
            segments.subspan(first, std::min(chunk, segments.size() - first));
        ctx.base = first;
        std::vector<SegmentResult> results = pm_read_segments(ctx, part);
        if (pm_reread_after_flag(ctx.cancelled)) results = pm_read_segments(ctx, part);
        std::erase_if(results, [](const SegmentResult& r) { return r.kind == SegmentResult::Kind::Skipped; });
        std::stable_sort(results.begin(), results.end(),
                         [](const SegmentResult& a, const SegmentResult& b) { return a.position < b.position; });
        for (SegmentResult& r : results) {
            if (r.kind == SegmentResult::Kind::Failed) std::rethrow_exception(r.error);
            for (RecordBatch& b : r.batches) {
                bytes = base::saturating_add(bytes, batch_memory_size(b));
                if (bytes > budget) {
                    throw DbError::resource_busy(fmt::format(
                        "parallel scan materialization exceeded the query memory budget ({} > {} bytes); raise "
                        "query_memory_limit_mb",
                        bytes, budget));
                }
                out.push_back(std::move(b));
            }
        }
    }
    return out;
}

void set_row_group_read_hook(std::function<void(std::uint64_t row_group)> hook) {
    std::lock_guard lock(g_pm_hook_mu);
    g_pm_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    g_pm_hook = std::move(hook);
}

}  // namespace korvel::sql::execution::scan::scan_executor
