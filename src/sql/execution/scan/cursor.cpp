/*
 * Streams one table's rows as batches, pinned segments first and rows held in memory last. The
 * first pull runs the open under the table's read gate, which fixes the inputs and picks a road:
 * windows of row groups decoded on demand, or batches received from a detached thread over a
 * channel. Both roads apply the table's TTL, park what is left in `ready` and count it against one
 * shared `remaining`, so a limit spans segments and memory alike. A sink can take the segment row
 * groups instead, leaving the in-memory rows to be pulled. Filters must arrive before the open,
 * because the thread works on copies.
 */
#include "sql/execution/scan/cursor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/executor.h"
#include "sql/execution/scan/executor_parallel.h"
#include "sql/execution/scan/key_locations.h"
#include "sql/execution/scan/memtable.h"
#include "sql/execution/scan/partition_prune.h"
#include "sql/execution/scan/segment_read.h"
#include "sql/execution/scan/strategy.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan {

namespace {

namespace log = common::log;
namespace query_cancel = common::query_cancel;
using types::RecordBatch;

constexpr std::string_view kCursorTarget = "korvel::sql::execution::scan::cursor";
// A decode thread pays off only once the cached footers promise this many row groups.
constexpr std::uint64_t kDecodeAheadMinRowGroups = 4;
// Counts messages, not bytes; the memory held by undelivered batches is bounded separately through
// `bytes_in_flight` and the byte budget.
constexpr std::size_t kDecodeChannelCapacity = 64;

// The table's directory name as the catalog stores it (a query may spell it in another case).
const std::string& cu_table_name(const ScanCursor& c) {
    return scan_spec::stored_table_name(c.table_meta, c.spec);
}

// In-memory reads use this copy so their batches carry the same columns as decoded row groups,
// which lets one `apply_ttl` call shape serve every road. It copies the spec as it stands at the
// call, so a cut-off added during the open reaches later reads.
ScanSpec cu_read_set_spec(const ScanCursor& c) {
    ScanSpec s = c.spec;
    s.projection = c.read_plan.read_set;
    return s;
}

std::mutex g_inline_mu;
// Guarded by `g_inline_mu`. None defers to the environment, while a stored false is a real answer
// that allows decode threads even if the variable says "1".
std::optional<bool> g_inline_override;

bool cu_inline_from_environment() {
    // The static is initialised once per process, so changing the variable after the first call
    // has no effect. Anything but exactly "1", including an unset variable, gives false.
    static const bool value = [] {
        const char* v = std::getenv("KORVEL_INLINE_DECODE");
        return v != nullptr && std::string_view(v) == "1";
    }();
    return value;
}

// The order a removed Sort relied on, proven on what the cursor pinned: rows in memory come after the
// segments in no key order, and under a limit a scan with conditions reads its likeliest row groups first.
bool cu_order_proven(const ScanCursor& c, storage::segment_manager::SegmentManager& manager) {
    for (const auto& b : c.in_memory) {
        const std::size_t rows = std::visit(
            [](const auto& v) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, RecordBatch>) {
                    return v.num_rows();
                } else {
                    return v ? v->num_rows() : 0;
                }
            },
            b);
        // Empty batches cannot disturb the order, so just a batch with rows defeats the proof.
        if (rows != 0) return false;
    }
    if (c.spec.limit && c.spec.has_conditions()) return false;
    std::vector<types::ColumnDef> keys;
    // The assumed order is a list of column positions in the schema; one past its end cannot be
    // checked against the segments and leaves the order unproven.
    for (const std::uint64_t p : *c.spec.assumed_order) {
        if (p >= c.schema.size()) return false;
        keys.push_back(c.schema[p]);
    }
    return scan_executor::segments_prove_key_order(manager, c.segments, keys);
}

}  // namespace

namespace cursor {

std::uint64_t decode_depth(std::optional<std::uint64_t> limit) {
    if (!limit) return 32;
    // The integer division comes before the clamp: a limit of 10000 gives 2 and is raised to 4,
    // 50000 gives 12, and 1000000 gives 244 and is cut to 32.
    return std::clamp<std::uint64_t>(*limit / 4096, 4, 32);
}

std::uint64_t decode_budget(std::uint64_t query_memory_limit_mb) {
    const std::uint64_t limit = common::QueryMemoryPool::limit_for(query_memory_limit_mb);
    // The maximum value stands for "no limit" and must pass through whole: halved, it would become
    // an ordinary finite budget.
    return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit / 2;
}

bool inline_decode() {
    {
        std::lock_guard lock(g_inline_mu);
        if (g_inline_override) return *g_inline_override;
    }
    return cu_inline_from_environment();
}

void set_inline_decode_for_testing(std::optional<bool> value) {
    std::lock_guard lock(g_inline_mu);
    g_inline_override = value;
}

}  // namespace cursor

// ---- the operator's streaming mode

bool ScanCursor::add_in_list_filter(std::uint64_t column, std::vector<types::ScalarValue> values) {
    // Once open, the segments are already pruned and a decode thread may hold its own copy of the
    // spec, so a late filter would reach part of the scan at best. On false nothing has changed
    // and the caller must not count on the filter.
    if (started || values.empty()) return false;
    spec.in_lists.push_back(ColumnInList{std::move(values), column});
    // The plan is derived from the spec, so it has to be rebuilt after each change. Resetting
    // `remaining` loses no count, since no row has been returned before the start.
    read_plan = ReadPlan::build(spec, schema, table_meta);
    remaining = read_plan.limit;
    return true;
}

// With 10 rows remaining, a batch of 4 passes whole and leaves 6; a following batch of 8 is sliced
// to its first 6 and leaves 0. None can mean an empty batch as well as a spent limit, so callers
// look at `remaining` to tell the two apart.
std::optional<RecordBatch> ScanCursor::take_limited(RecordBatch batch) {
    const std::uint64_t rows = batch.num_rows();
    if (rows == 0) return std::nullopt;
    if (!remaining) return batch;
    if (*remaining == 0) return std::nullopt;
    if (*remaining >= rows) {
        *remaining -= rows;
        return batch;
    }
    RecordBatch cut = batch.slice(0, *remaining);
    // This stores a zero in the optional and does not clear it: an empty `remaining` would mean an
    // unlimited scan.
    remaining = 0;
    if (cut.num_rows() == 0) return std::nullopt;
    return cut;
}

void ScanCursor::end_decode() {
    // The flag goes up before the receiver is dropped, so a thread waiting for budget or for
    // channel room finds a reason to quit. Calling this again, or with no thread running, does
    // nothing.
    stop.raise();
    decode.reset();
    bytes_in_flight.reset();
}

void ScanCursor::open() {
    storage::segment_manager::SegmentManager& manager = *storage.segment_manager;
    const std::string& table = cu_table_name(*this);
    // A failed open leaves the operator as it was, so a retry takes the hot-store rows again.
    ScanSpec spec_before = spec;
    ReadPlan plan_before = read_plan;
    const std::optional<std::uint64_t> remaining_before = remaining;
    // The hot-store step below narrows the spec and sets `hot_cutoff`, and a set cut-off makes
    // that step skip itself. Without the rollback, a retry after a later failure would keep the
    // narrowed range yet lose the hot rows. Setting `started` is what disarms it, so that has to
    // be the last act of each successful path.
    ScopeExit restore([&] {
        if (started) return;
        spec = std::move(spec_before);
        read_plan = std::move(plan_before);
        remaining = remaining_before;
    });

    // The hot store may hold the whole answer.
    if (storage.hot_store && storage.memtables) {
        if (std::optional<RecordBatch> resident = resident_rows_for_scan(*storage.hot_store, *storage.memtables,
                                                                         database, table_meta, cu_read_set_spec(*this))) {
            // With no segments left, the inline road finds nothing and the pull falls through to
            // the in-memory rows, so this shortcut needs no road of its own.
            segments.clear();
            in_memory.clear();
            if (storage.stats) {
                ScanStats answered;
                answered.answered_by = "resident_hot";
                storage.stats->add(spec.table_name, answered);
            }
            in_memory.push_back(std::move(*resident));
            // The resident rows come with no proof of key order, so an assumed order is reported
            // as unproven.
            order_proven = !spec.assumed_order;
            started = true;
            return;
        }
    }

    if (storage.stats) {
        // The resident answer is the one shortcut a streaming scan tries, as the materialized one names it.
        ScanStats declined;
        declined.declined_by.push_back("resident_hot");
        storage.stats->add(spec.table_name, declined);
    }

    // The hot store serves the newest rows; segments only those at or below its cut-off.
    std::optional<RecordBatch> hot_rows;
    if (!spec.hot_cutoff && storage.hot_store && storage.memtables) {
        if (std::optional<HybridHotRows> hot = hybrid_hot_read(*storage.hot_store, *storage.memtables, database,
                                                               table_meta, cu_read_set_spec(*this))) {
            // The bound goes into the spec itself, so it also reaches partition pruning, the
            // memtable scan and the decode thread's copy. With a cut-off of 1000, those read rows
            // whose column is at most 1000 and leave the newer ones to the hot batch.
            spec.ranges.push_back(ColumnComparison{hot->cutoff, hot->column, ComparisonOp::Lte});
            spec.hot_cutoff = HotCutoff{hot->column, hot->cutoff};
            read_plan = ReadPlan::build(spec, schema, table_meta);
            remaining = read_plan.limit;
            hot_rows = std::move(hot->batch);
            scan_stats::count_rows(storage, spec, hot_rows->num_rows(), true);
        }
    }

    const std::filesystem::path dir = storage.data_dir / database / table;
    std::vector<std::filesystem::path> listed;
    // A table no segment was written for yet has no directory; any other failure is the listing's to report.
    if (std::optional<storage::segment::snapshot::SegmentPin> p = scan_executor::pin_table_segments(manager.ctx(), dir)) {
        listed = p->segments();
        pin = std::move(*p);
    }
    segments = scan_executor::prune_partitions(std::move(listed), spec, table_meta);

    decltype(in_memory) rows;
    if (storage.memtables && storage.hot_store) {
        for (const SharedBatch& b : scan_executor::scan_in_memory(manager.ctx(), *storage.memtables, *storage.hot_store,
                                                                  database, table, cu_read_set_spec(*this)))
            rows.push_back(b);
    }
    if (hot_rows) rows.push_back(std::move(*hot_rows));
    in_memory = std::move(rows);
    // The short circuit matters: the proof dereferences `assumed_order`. It runs on the pruned
    // segments and the final `in_memory`, so both must be in place first.
    order_proven = !spec.assumed_order || cu_order_proven(*this, manager);
    // Asked after the pin, so a location the pin does not hold shows that rows moved: the index is not used.
    if (storage.indexes) {
        spec.located = scan_executor::locate_primary_key_rows(*storage.indexes, database, table, spec, segments);
        if (spec.located) {
            // A segment for which the index located no row is dropped here and is never opened.
            std::erase_if(segments, [&](const std::filesystem::path& s) { return !spec.located->rows_of(s); });
        }
    }

    if (cursor::inline_decode() || feeding) {
        started = true;
        return;
    }

    // Cached footers tell, without opening a file, whether enough row groups wait to pay for a thread.
    std::vector<std::optional<std::vector<std::uint64_t>>> preselection;
    preselection.reserve(segments.size());
    std::uint64_t promised = 0;
    bool all_known = true;
    for (const std::filesystem::path& segment : segments) {
        std::optional<std::vector<std::uint64_t>> chosen;
        try {
            if (const std::shared_ptr<const storage::segment::SegmentFooter> meta = manager.segment_meta(segment)) {
                if (spec.located) {
                    const auto& groups = meta->row_groups;
                    chosen = scan_executor::located_row_groups(*spec.located, segment, groups.size(),
                                                               [&](std::size_t g) { return groups[g].row_count; });
                } else {
                    chosen = row_filter::meta_snapshot_prune(*meta, spec);
                }
            }
        } catch (const DbError&) {
            // A footer that cannot be consulted is no failure at this point; it leaves the choice
            // open, and the actual read deals with the segment.
            chosen.reset();
        }
        // Unknown segments add nothing to the promise. Two cached footers choosing 1 and 2 row
        // groups next to ten uncached segments promise 3, below the threshold of 4, so the scan
        // stays inline.
        if (chosen) promised += chosen->size();
        all_known = all_known && chosen.has_value();
        preselection.push_back(std::move(chosen));
    }
    // A lookup's few candidates are mostly ruled out by their key chunks before anything is decoded.
    const bool lookup = all_known && !spec.equalities.empty() && promised <= scan_executor::kMostProbedRowGroups;
    if (promised < kDecodeAheadMinRowGroups || lookup) {
        started = true;
        return;
    }

    auto [tx, rx] = common::bounded_channel::make<DecodedItem>(kDecodeChannelCapacity);
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    cursor::DecodeJob job{
        .spec = spec,
        .plan = read_plan,
        .sender = std::move(tx),
        .segments = segments,
        .preselection = std::move(preselection),
        .storage = storage,
        .schema = schema,
        .bytes_in_flight = in_flight,
        .pin = pin,
        // A top-N's limit is not the scan's: it reads every row group whose rows reach the cut.
        .decode_depth = cursor::decode_depth(spec.top_n_cut ? std::nullopt : spec.limit),
        .byte_budget = cursor::decode_budget(manager.ctx().settings().limits.query_memory_limit_mb),
        .cancelled = query_cancel::current_cancel_flag(),
        .stop = stop_flag,
        .finished = finished,
    };
    // If no thread can be made this throws while `started` is still false, so the spec rolls back
    // and the cursor has not yet switched to the channel road. The job took copies of the shared
    // flags, which is why the local ones can be moved into the cursor afterwards.
    cursor::spawn_decode_thread(std::move(job));
    stop = cursor::StopOnDrop(std::move(stop_flag));
    decode = std::move(rx);
    bytes_in_flight = std::move(in_flight);
    decode_finished = std::move(finished);
    decode_ahead = true;
    channel_closed = false;
    started = true;
}

std::optional<RecordBatch> ScanCursor::next_batch() {
    if (!started) {
        // The gate is held for the open only: the pin keeps the listed files readable afterwards.
        storage.segment_manager->with_table_read_gate(database, cu_table_name(*this), [&] { open(); });
    }
    // A limit of zero ends here right after the open; later calls after a spent limit end here
    // too.
    if (remaining && *remaining == 0) {
        end_decode();
        return std::nullopt;
    }
    std::optional<RecordBatch> out = decode_ahead ? next_decoded() : next_inline();
    // Segment roads keep answering none once they are exhausted, so each later pull passes through
    // them cheaply to the in-memory rows.
    if (!out) out = next_in_memory();
    // Checked again after the pull so the thread is stopped along with the batch that spends the
    // limit, even if the consumer never asks for another.
    if (remaining && *remaining == 0) end_decode();
    return out;
}

bool ScanCursor::drain_row_groups(RowGroupSink& sink) {
    // Rows fed to the sink bypass `take_limited` and are not returned in sequence, so neither a
    // row limit nor an assumed order could be honoured.
    if (started || remaining || spec.assumed_order) return false;
    // Must be set before the open, which reads it to keep from starting a decode thread.
    feeding = true;
    storage.segment_manager->with_table_read_gate(database, cu_table_name(*this), [&] { open(); });
    const scan_executor::SinkRead read{&spec, &read_plan, schema, &table_meta, &storage};
    scan_executor::feed_row_groups(read, *storage.segment_manager, segments, sink);
    // Marks the segments as consumed, so a following `next_batch` goes straight to the in-memory
    // rows and does not read the row groups twice.
    segment_index = segments.size();
    return true;
}

std::optional<RecordBatch> ScanCursor::next_decoded() {
    for (;;) {
        while (!ready.empty()) {
            RecordBatch b = std::move(ready.front());
            ready.pop_front();
            if (std::optional<RecordBatch> kept = take_limited(std::move(b))) return kept;
            if (remaining && *remaining == 0) return std::nullopt;
        }
        if (channel_closed || !decode) return std::nullopt;
        std::optional<DecodedItem> item = decode->recv();
        if (!item) {
            channel_closed = true;
            // The thread raises `finished` before its sender is destroyed, so by the time the
            // channel reads as closed the flag is final. The acquire pairs with the thread's
            // release store.
            const bool complete = decode_finished && decode_finished->load(std::memory_order_acquire);
            decode.reset();
            bytes_in_flight.reset();
            if (!complete) {
                // The thread stopped early: a cancelled query, or the server stopping its threads. Either
                // way the rows it did not send must not pass for the end of the table.
                query_cancel::check_current();
                throw DbError::resource_busy("cursor background decode stopped: the server is shutting down");
            }
            // One more turn finds `ready` empty and the channel closed, and returns the normal end
            // of stream.
            continue;
        }
        if (auto* fault = std::get_if<InternalFault>(&item->value)) throw *fault;
        if (auto* error = std::get_if<DbError>(&item->value)) throw *error;
        RecordBatch batch = std::move(*std::get<std::shared_ptr<RecordBatch>>(item->value));
        // The size is taken before the TTL step, to match what the thread added before sending.
        // Measuring the trimmed batch would give back too little, and the counter would creep up
        // until the thread waited for budget that never came free.
        bytes_in_flight->fetch_sub(batch_memory_size(batch), std::memory_order_acq_rel);
        // TTL runs before the limit, so rows it removes do not use up `remaining`.
        RecordBatch kept = strategy::apply_ttl(std::move(batch), table_meta, read_plan.read_set,
                                               read_plan.ttl_column_added);
        if (kept.num_rows() > 0) ready.push_back(std::move(kept));
    }
}

// The position lives in members (`segment_index`, `reader`, `row_group_position`, `ready`), so
// returning a batch suspends the loop and the next call resumes inside the same segment.
std::optional<RecordBatch> ScanCursor::next_inline() {
    storage::segment_manager::SegmentManager& manager = *storage.segment_manager;
    while (segment_index < segments.size()) {
        query_cancel::check_current();
        const std::filesystem::path& segment = segments[segment_index];
        // An empty `reader` marks a segment that is not open yet; on resuming in the middle of
        // one, this block is skipped.
        if (!reader) {
            std::optional<scan_executor::SegmentRead> read;
            try {
                scan_executor::before_segment_read(segment);
                read = scan_executor::scan_segment(manager, segment, spec);
            } catch (const DbError&) {
                // Only a file that is gone is skipped; EACCES, EMFILE or a corrupt file fail the scan.
                if (!scan_executor::segment_vanished(manager, segment)) throw;
                log::warn(kCursorTarget, "cursor scan: segment vanished mid-scan; skipping",
                          {{"segment", segment.string()}});
            }
            // Covers both a vanished file and a segment for which the read gave no result.
            if (!read) {
                ++segment_index;
                continue;
            }
            row_groups = std::move(read->row_groups);
            reader = std::move(read->reader);
            row_group_position = 0;
            scan_stats::count_segment(storage, spec, read_plan, schema, *reader, row_groups, read->probed_bytes);
        }
        for (;;) {
            // Both tests are needed: the last window moves the position to the end while its
            // batches still wait in `ready`.
            if (row_group_position >= row_groups.size() && ready.empty()) {
                reader.reset();
                row_groups.clear();
                row_group_position = 0;
                ++segment_index;
                break;
            }
            query_cancel::check_current();
            if (!ready.empty()) {
                RecordBatch b = std::move(ready.front());
                ready.pop_front();
                if (std::optional<RecordBatch> kept = take_limited(std::move(b))) return kept;
                if (remaining && *remaining == 0) return std::nullopt;
                continue;
            }
            // A window may add nothing when its rows are all filtered or expired; the loop then
            // decodes the next one or closes the segment.
            decode_window();
        }
    }
    return std::nullopt;
}

void ScanCursor::decode_window() {
    const std::uint64_t configured = storage.segment_manager->ctx().settings().limits.max_parallel_row_groups;
    // Under a row limit the window stays at 4, so less is decoded beyond what the limit needs.
    // Otherwise the setting is held to 4 through 16: 0 becomes 4 and 64 becomes 16.
    const std::size_t window = remaining ? 4 : static_cast<std::size_t>(std::clamp<std::uint64_t>(configured, 4, 16));
    // With 10 row groups and a window of 4, successive calls take 4, 4 and 2. The caller
    // guarantees at least one is left.
    const std::size_t n = std::min(window, row_groups.size() - row_group_position);
    const std::span<const std::uint64_t> groups(row_groups.data() + row_group_position, n);
    row_group_position += n;

    const scan_executor::RowGroupTaskContext ctx{
        .cancelled = query_cancel::current_cancel_flag(),
        .spec = &spec,
        .plan = &read_plan,
        .schema = schema,
        .reader = reader.get(),
    };
    using Result = std::variant<std::optional<RecordBatch>, DbError>;
    // Errors are kept in their place so the first one in row-group order is the one returned.
    std::vector<Result> results = common::exec_pool::map(n, [&](std::size_t i) -> Result {
        try {
            return scan_executor::cursor_row_group_task(ctx, groups[i]);
        } catch (const DbError& e) {
            return e;
        }
    });
    // Results are walked in row-group order whatever order the tasks finished in, which keeps
    // `ready` in segment order.
    for (Result& r : results) {
        if (auto* error = std::get_if<DbError>(&r)) throw *error;
        std::optional<RecordBatch>& batch = std::get<std::optional<RecordBatch>>(r);
        if (!batch) continue;  // the query was cancelled: the next check returns its error
        scan_stats::count_rows(storage, spec, batch->num_rows(), false);
        RecordBatch kept =
            strategy::apply_ttl(std::move(*batch), table_meta, read_plan.read_set, read_plan.ttl_column_added);
        if (kept.num_rows() > 0) ready.push_back(std::move(kept));
    }
}

std::optional<RecordBatch> ScanCursor::next_in_memory() {
    while (!in_memory.empty()) {
        // Tested before the front batch is taken, so a spent limit does not pay for copying a
        // shared one.
        if (remaining && *remaining == 0) return std::nullopt;
        query_cancel::check_current();
        RecordBatch b = std::visit(
            [](auto& v) -> RecordBatch {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, RecordBatch>) {
                    return std::move(v);
                } else {
                    // A shared batch is const and may have other holders, so it is copied; a batch
                    // the cursor owns is moved out above.
                    return *v;
                }
            },
            in_memory.front());
        in_memory.pop_front();
        RecordBatch kept = strategy::apply_ttl(std::move(b), table_meta, read_plan.read_set, read_plan.ttl_column_added);
        // A batch emptied by the TTL yields none here, and the loop moves on to the next one.
        if (std::optional<RecordBatch> out = take_limited(std::move(kept))) return out;
    }
    return std::nullopt;
}

}  // namespace korvel::sql::execution::scan
