/*
 * Reads the row groups of sealed segments on the shared pool, in three ways. `read_row_groups`
 * takes one segment in chunks and pushes batches in order, `parallel_materialize` takes chunks of
 * segments whose tasks fan out again over their row groups, and `feed_row_groups` flattens all
 * segments into one task list that feeds a sink's states. They share the CPU and I/O permits, the
 * read hook and the query's cancel flag. Tasks that see the flag return without reading, so the
 * calling thread must afterwards either raise the cancellation or read the skipped part again.
 */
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
using storage::segment::SegmentReader;
using types::RecordBatch;

constexpr std::string_view kParallelTarget = "korvel::sql::execution::scan::executor";

// Lets row-group reads skip the mutex while no hook is set.
std::atomic<bool> g_pm_hook_set{false};
std::mutex g_pm_hook_mu;
std::function<void(std::uint64_t)> g_pm_hook;

void pm_row_group_hook(std::uint64_t row_group) {
    if (!g_pm_hook_set.load(std::memory_order_acquire)) return;
    // The hook is copied under the lock and called outside it, so a slow hook does not hold up
    // other readers and a hook may itself call `set_row_group_read_hook`.
    std::function<void(std::uint64_t)> hook;
    {
        std::lock_guard lock(g_pm_hook_mu);
        hook = g_pm_hook;
    }
    if (hook) hook(row_group);
}

// A null flag means the task does not look for cancellation at all.
bool pm_cancelled(const std::shared_ptr<std::atomic<bool>>& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

// After a chunk whose tasks may have seen the flag and read nothing: the token's error, or, when the token
// no longer honours cancellation (its check passes), true so the chunk is read again without the flag
// instead of losing its rows.
bool pm_reread_after_flag(std::shared_ptr<std::atomic<bool>>& flag) {
    if (!pm_cancelled(flag)) return false;
    query_cancel::check_current();
    // The flag is the caller's own, taken by reference, so the later chunks of the same read also
    // run without it.
    flag.reset();
    return true;
}

// A row-group task's outcome as the road keeps it: errors are held so the first in position order wins,
// whichever task failed first in time.
struct PmRowGroupOutcome {
    // Empty both for a task that was skipped and for one that found no rows; the two cannot be
    // told apart here.
    std::optional<PositionedBatch> batch;
    std::exception_ptr error;
};

// `first` is the place of the chunk in the whole list: with `first` 8, the chunk's third group
// gets position 10.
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

// The index passed on is relative to the chunk; `parallel_segment_task` adds `ctx.base` to it.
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

// Both permits are held for the whole read and given back on return. The CPU permit is taken
// before the I/O permit, the same order as in `feed_row_groups`.
types::RecordBatch read_row_group_permitted(const RowGroupTaskContext& ctx, std::uint64_t row_group) {
    ExecPermits::Permit cpu = ExecPermits::cpu();
    ExecPermits::Permit io = ExecPermits::io();
    pm_row_group_hook(row_group);
    return strategy::execute_segment_strategy(*ctx.spec, *ctx.plan, ctx.schema, *ctx.reader, row_group);
}

// An empty optional means only that the task was cancelled; a row group without matching rows
// comes back as an empty batch.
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
    // At least 1, since the loop below advances by this amount and would never end with 0.
    const std::size_t chunk = std::max<std::uint64_t>(limits.max_parallel_row_groups, 1);
    const std::size_t threshold = std::max<std::uint64_t>(limits.parallel_scan_min_row_groups, 2);
    RowGroupTaskContext ctx{nullptr, &spec, &plan, schema, &reader};
    // One row group is read serially whatever the settings, as the threshold is at least 2. With 4
    // parallel row groups and a threshold of 2, a list of 10 is read in chunks of 4, 4 and 2.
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
        // The whole chunk is read again, not just its skipped groups. Nothing has been pushed yet
        // and the new outcomes replace the old, so no row is delivered twice.
        if (pm_reread_after_flag(ctx.cancelled)) outcomes = pm_read_chunk(ctx, part, first);
        // Pushed before the next chunk is read, so a sink that is full or over budget stops the reading.
        for (PmRowGroupOutcome& o : outcomes) {
            // Batches ahead of the failed group have already been pushed, and if the sink stops at
            // one of them the error is never raised.
            if (o.error) std::rethrow_exception(o.error);
            if (o.batch && !push(std::move(o.batch->batch))) return false;
        }
    }
    return true;
}

// Expiry is applied after the read, so a row group whose rows have all expired yields nothing,
// just like one without matches.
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
    // A failed open is judged by whether the segment still exists: a vanished one is logged and
    // passed over, while for any other `DbError` the exception is kept in the result, to be
    // rethrown on the calling thread.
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
    // Still an Ok result, only without batches, so it adds nothing to the output.
    if (!read || read->row_groups.empty()) return result;

    // Holds a plain pointer to the reader, which `read` owns; `read` outlives the pool call below.
    const RowGroupTaskContext rg{ctx.cancelled, &scan.spec, ctx.plan, scan.schema, read->reader.get()};
    const std::vector<std::uint64_t>& groups = read->row_groups;
    scan_stats::count_segment(scan.storage, scan.spec, *ctx.plan, scan.schema, *read->reader, groups,
                              read->probed_bytes);
    // This runs inside a pool task and waits for further ones, which take their own permits.
    // Exceptions are caught per row group, so the choice between several failures is made by
    // row-group order below.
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
        // One failed row group fails the whole segment, and the batches gathered before it are
        // dropped with `result`.
        if (o.error) return pm_failed(o.error);
        if (o.batch) {
            scan_stats::count_rows(scan.storage, scan.spec, o.batch->batch.num_rows(), false);
            result.batches.push_back(std::move(o.batch->batch));
        }
    }
    return result;
}

// Returns the batches in the order of `segments`, and within a segment in row-group order. Unlike
// `read_row_groups` it has no way to stop early except by an error.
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
        // With chunks of 4, the second segment of the second chunk gets position 4 + 1 = 5.
        ctx.base = first;
        std::vector<SegmentResult> results = pm_read_segments(ctx, part);
        // Runs before anything is appended to `out`, so reading the chunk again cannot duplicate
        // rows.
        if (pm_reread_after_flag(ctx.cancelled)) results = pm_read_segments(ctx, part);
        std::erase_if(results, [](const SegmentResult& r) { return r.kind == SegmentResult::Kind::Skipped; });
        std::stable_sort(results.begin(), results.end(),
                         [](const SegmentResult& a, const SegmentResult& b) { return a.position < b.position; });
        for (SegmentResult& r : results) {
            if (r.kind == SegmentResult::Kind::Failed) std::rethrow_exception(r.error);
            for (RecordBatch& b : r.batches) {
                // The sum runs over all chunks and is checked before the batch is kept. A chunk is
                // already decoded when it is charged, so the budget bounds what is collected, not
                // the memory of the chunk being read. Saturating keeps the sum from wrapping to a
                // small value.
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

namespace {

constexpr std::string_view kSinkTarget = "korvel::sql::execution::scan::cursor";

// The states of a sink road: one per task running at once, taken from and given back to a free list.
class PmSinkStates {
  public:
    explicit PmSinkStates(RowGroupSink& sink) : sink_(sink) {}
    // Reuses the state given back last and makes a new one only when none is free, so there are
    // never more states than tasks feeding at once, plus those lost to failures. `make_state` is
    // called under the lock, so calls from here do not overlap.
    RowGroupSinkState* take() {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            RowGroupSinkState* s = free_.back();
            free_.pop_back();
            return s;
        }
        all_.push_back(sink_.make_state());
        return all_.back().get();
    }
    void give_back(RowGroupSinkState* s) {
        std::lock_guard lock(mu_);
        free_.push_back(s);
    }
    // Hands over all states, including those not given back after a failure. It takes no lock and
    // leaves the pointers in `free_` unusable, so no task may still be running.
    void finish() { sink_.finish(std::move(all_)); }

  private:
    RowGroupSink& sink_;
    std::mutex mu_;
    // Owns the states; `free_` only borrows them. Growing this vector moves the owners, not the
    // states, so pointers already handed out stay valid.
    std::vector<std::unique_ptr<RowGroupSinkState>> all_;
    std::vector<RowGroupSinkState*> free_;
};

// `reader` is an index into the list of opened segments.
struct PmSinkTask {
    std::size_t reader = 0;
    std::uint64_t row_group = 0;
};

}  // namespace

// Opens all segments, lists their row groups as tasks, runs the tasks, and then settles errors and
// cancellation. Batches reach the sink in no fixed order, so each is fed with its task number,
// from which the sink can restore the scan order.
void feed_row_groups(const SinkRead& read, storage::segment_manager::SegmentManager& manager,
                     std::span<const std::filesystem::path> segments, RowGroupSink& sink) {
    PmSinkStates states(sink);
    // Whatever ends the road, the sink has its states back first.
    struct Finish {
        // A destructor does this so that it also happens when an exception leaves the function. If
        // opening fails, the sink gets an empty list.
        PmSinkStates& states;
        ~Finish() { states.finish(); }
    } finish{states};

    // The readers, opened on the pool; outcomes kept by position so the first error in segment order wins.
    struct Opened {
        std::optional<SegmentRead> read;
        std::exception_ptr error;
    };
    std::vector<Opened> opened = common::exec_pool::map(segments.size(), [&](std::size_t i) {
        Opened out;
        try {
            before_segment_read(segments[i]);
            // Covers the open only and is given back before any row group is read.
            ExecPermits::Permit io = ExecPermits::io();
            out.read = scan_segment(manager, segments[i], *read.spec);
        } catch (const DbError&) {
            if (!segment_vanished(manager, segments[i])) {
                out.error = std::current_exception();
            } else {
                log::warn(kSinkTarget, "cursor scan: segment vanished mid-scan; skipping",
                          {{"segment", segments[i].string()}});
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    // Filled in segment order and then row-group order: segments with groups {0, 2} and {1} give
    // tasks (0, 0), (0, 2), (1, 1), numbered 0 to 2.
    std::vector<PmSinkTask> tasks;
    for (std::size_t i = 0; i != opened.size(); ++i) {
        // Raised before any row group has been read or fed.
        if (opened[i].error) std::rethrow_exception(opened[i].error);
        const std::optional<SegmentRead>& r = opened[i].read;
        if (!r) continue;
        scan_stats::count_segment(*read.storage, *read.spec, *read.plan, read.schema, *r->reader, r->row_groups,
                                  r->probed_bytes);
        for (const std::uint64_t g : r->row_groups) tasks.push_back({i, g});
    }

    std::shared_ptr<std::atomic<bool>> cancelled = query_cancel::current_cancel_flag();
    // Each task writes only its own slot here and in `done`, so no lock is needed. `done` holds
    // bytes because the packed bits of a `vector<bool>` would be shared between tasks.
    std::vector<std::exception_ptr> errors(tasks.size());
    // 1: read and fed; 0: skipped (cancelled, or after another task failed).
    std::vector<std::uint8_t> done(tasks.size(), 0);
    // Only a hint to start no more work, so relaxed order is enough; the errors themselves are
    // read after the pool has finished.
    std::atomic<bool> failed{false};
    const auto run_task = [&](std::size_t t) {
        if (failed.load(std::memory_order_relaxed) || pm_cancelled(cancelled)) return;
        RowGroupSinkState* state = nullptr;
        try {
            const PmSinkTask& task = tasks[t];
            const SegmentReader& reader = *opened[task.reader].read->reader;
            ExecPermits::Permit cpu = ExecPermits::cpu();
            std::optional<RecordBatch> batch;
            {
                // The inner scope gives the I/O permit back once the row group is decoded; expiry
                // and feeding go on under the CPU permit alone.
                ExecPermits::Permit io = ExecPermits::io();
                pm_row_group_hook(task.row_group);
                batch.emplace(
                    strategy::execute_segment_strategy(*read.spec, *read.plan, read.schema, reader, task.row_group));
            }
            scan_stats::count_rows(*read.storage, *read.spec, batch->num_rows(), false);
            RecordBatch kept = strategy::apply_ttl(std::move(*batch), *read.meta, read.plan->read_set,
                                                   read.plan->ttl_column_added);
            // A state is taken only when there are rows to feed, so a scan that keeps nothing
            // makes no states. The task still counts as done.
            if (kept.num_rows() > 0) {
                state = states.take();
                state->consume_at(t, std::move(kept));
                states.give_back(state);
            }
            done[t] = 1;
        } catch (...) {
            // A state whose feeding failed is not given back: no later batch goes into what it half took.
            errors[t] = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    common::exec_pool::run(tasks.size(), run_task);
    // Picks the failure with the lowest task number among those recorded, not the first in time.
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    // No error was recorded if this point is reached, so a 0 can only come from the cancel flag.
    if (std::find(done.begin(), done.end(), 0) == done.end()) return;
    // Tasks saw the flag: the token's error, or, when it no longer honours cancellation, the skipped row
    // groups read now without the flag instead of lost.
    query_cancel::check_current();
    // `run_task` captures the flag by reference, so clearing it here lets the skipped tasks run.
    cancelled.reset();
    for (std::size_t t = 0; t != tasks.size(); ++t) {
        // Only skipped tasks run again, one by one on this thread. A finished task has already fed
        // its batch to a state, and a second run would feed the same rows twice.
        if (done[t] == 0) run_task(t);
        if (errors[t]) std::rethrow_exception(errors[t]);
    }
}

// An empty function removes the hook. A reader may still be running a copy of the previous one
// after this returns, so what that hook refers to must outlive the reads in progress.
void set_row_group_read_hook(std::function<void(std::uint64_t row_group)> hook) {
    std::lock_guard lock(g_pm_hook_mu);
    // The flag is raised before the hook is stored, but both happen under the mutex: a reader that
    // sees it early waits for the lock and then copies the new hook.
    g_pm_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    g_pm_hook = std::move(hook);
}

}  // namespace korvel::sql::execution::scan::scan_executor
