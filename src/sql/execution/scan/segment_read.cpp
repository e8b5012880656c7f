/*
 * Opens single segments for a scan and narrows each to the row groups that may hold matching rows.
 * Control runs from cheap evidence to dear: rows already located by the index, else the segment's
 * metadata snapshot, else row-group selection on the opened reader, and last a probe of the
 * equality column's own chunks. A segment ruled out by the first two is never opened. A failure in
 * the snapshot stage costs only the shortcut, since selection then decides. The read hook is the
 * one piece of mutable state kept here, shared by all threads.
 */
#include "sql/execution/scan/segment_read.h"

#include <atomic>
#include <mutex>
#include <numeric>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/key_locations.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/row_group_selection.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/bloom_prune.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan {

namespace {

namespace log = common::log;
using storage::segment::SegmentFooter;
using storage::segment::SegmentReader;
using storage::segment_manager::SegmentManager;

constexpr std::string_view kRowFilterTarget = "korvel::sql::execution::scan::row_filter";

// Positions 0 to n-1 in order, so n = 3 gives 0, 1, 2; the selection that rules nothing out.
std::vector<std::uint64_t> sr_every_group(std::size_t n) {
    std::vector<std::uint64_t> all(n);
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    return all;
}

// The transaction registry once installed: the engine's, not the stand-in of tools and tests.
const storage::memtable::TxnMutations* sr_registry(const SegmentManager& manager) {
    // The pointer cast yields null for any other implementation, so callers must test the result
    // before use.
    return dynamic_cast<const storage::memtable::TxnMutations*>(&manager.ctx().txn_mutations());
}

}  // namespace

namespace row_filter {

// Three outcomes must be kept apart: a list names the groups still to read, an empty list proves
// that no row can match, and no value means no verdict, so the caller has to select row groups
// itself.
std::optional<std::vector<std::uint64_t>> meta_snapshot_prune(const SegmentFooter& snapshot, const ScanSpec& spec) {
    try {
        const std::vector<std::uint64_t> predicates = spec.predicate_columns();
        // Statistics cannot judge a condition on a column the segment lacks, so every group stays.
        if (!predicates.empty() && !spec.schema.empty() &&
            SegmentReader::lacks_catalog_columns(spec.schema, snapshot.columns, predicates))
            return sr_every_group(snapshot.row_groups.size());
        // Placed exactly as row-group selection places them, so both judge a segment alike.
        const RowGroupConditions conditions = row_filter::row_group_conditions(spec);
        std::optional<ResolvedRowGroupFilter> placed;
        try {
            placed = row_filter::resolve_row_group_filter(spec.schema, snapshot.columns, conditions);
        } catch (const DbError& e) {
            log::debug(kRowFilterTarget, "meta-snapshot prune declined: footer alignment failed",
                       {{"error", e.display()}});
            return std::nullopt;
        }
        const std::vector<storage::segment::ColumnStats>& whole = snapshot.segment_stats;
        // The conditions are joined by AND, so one comparison that the whole segment's statistics
        // exclude settles it. A position past the statistics ends this loop without a verdict; the
        // per-group pruning below still runs.
        for (const ColumnComparison& c : placed->comparisons) {
            if (c.column >= whole.size()) break;
            if (aggregate_meta::grouping::range_may_match(c, whole[c.column]) == aggregate_meta::RangeMatch::NoMatch)
                return std::vector<std::uint64_t>{};
        }
        return storage::segment::bloom::prune_row_group_entries(snapshot.row_groups, snapshot.columns, *placed);
    } catch (const DbError&) {
        return std::nullopt;
    }
}

}  // namespace row_filter

namespace scan_executor {

// A `txn_id` of 0 means no transaction, and the shared cached reader serves. A transaction with
// its own delete bitmap for this segment gets a private reader instead.
std::shared_ptr<const SegmentReader> open_segment_reader(SegmentManager& manager, const std::filesystem::path& segment,
                                                         std::uint64_t txn_id) {
    // The transaction's own reader is asked for first: the shared one is not needed then.
    const storage::memtable::TxnMutations* registry = txn_id != 0 ? sr_registry(manager) : nullptr;
    if (registry != nullptr) {
        if (const auto bitmap = registry->segment_delete_bitmap(txn_id, segment)) {
            // Uncached and consistent: an active segment's reader must see the rows its writer still buffers.
            SegmentReader own = manager.open_segment_reader(segment);
            // Must be done on the private reader only: on the cached one, this transaction's
            // deletes would show in other scans.
            own.override_deletes(*bitmap);
            return std::make_shared<const SegmentReader>(std::move(own));
        }
    }
    return manager.cached_segment_reader(segment);
}

namespace {

// Lets a read with no hook set return without taking the mutex; the hook itself is touched only
// under the lock.
std::atomic<bool> g_read_hook_set{false};
std::mutex g_read_hook_mu;
std::function<void(const std::filesystem::path&)> g_read_hook;

}  // namespace

void before_segment_read(const std::filesystem::path& segment) {
    if (!g_read_hook_set.load(std::memory_order_acquire)) return;
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(g_read_hook_mu);
        // Copied under the lock and called outside it, so a hook may replace itself without
        // deadlock. It also means a replaced hook can still be running after the setter returns.
        hook = g_read_hook;
    }
    // The hook may have been cleared between the flag check and the lock.
    if (hook) hook(segment);
}

void set_segment_read_hook(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(g_read_hook_mu);
    // The flag has to be computed before the move empties `hook`. A reader that sees it early
    // waits on the mutex and then finds the new hook.
    g_read_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    g_read_hook = std::move(hook);
}

// No value means the directory does not exist. It is checked only after pinning failed, and any
// other failure is rethrown unchanged.
std::optional<storage::segment::snapshot::SegmentPin> pin_table_segments(const storage::segment::StorageContext& ctx,
                                                                         const std::filesystem::path& directory) {
    try {
        return storage::segment::snapshot::pin_segments(ctx, directory);
    } catch (const DbError&) {
        if (ctx.files().stat_or_error(directory).absent()) return std::nullopt;
        throw;
    }
}

bool segment_vanished(const SegmentManager& manager, const std::filesystem::path& segment) {
    return manager.ctx().files().stat_or_error(segment).absent();
}

// No value means the segment is skipped. A returned read may still have an empty `row_groups`, so
// callers must handle both.
std::optional<SegmentRead> scan_segment(SegmentManager& manager, const std::filesystem::path& segment,
                                        const ScanSpec& spec) {
    if (spec.located) {
        // The index named the rows: neither the zones nor the key chunks can tell more.
        if (!spec.located->rows_of(segment)) return std::nullopt;
        SegmentRead read;
        read.reader = open_segment_reader(manager, segment, spec.txn_id);
        read.row_groups = located_row_groups(*spec.located, segment, *read.reader);
        return read;
    }
    std::optional<std::vector<std::uint64_t>> preselected;
    try {
        // Without a snapshot `preselected` stays unset, and selection on the opened reader takes
        // over.
        if (const std::shared_ptr<const SegmentFooter> snapshot = manager.segment_meta(segment)) {
            preselected = row_filter::meta_snapshot_prune(*snapshot, spec);
            if (preselected && preselected->empty()) return std::nullopt;
        }
    } catch (const DbError&) {
        preselected.reset();
    }
    SegmentRead read;
    read.reader = open_segment_reader(manager, segment, spec.txn_id);
    if (preselected) {
        read.row_groups = std::move(*preselected);
    } else {
        // A selection without a value is taken as no groups to read, not as all of them.
        read.row_groups = select_row_groups(spec, *read.reader).value_or(std::vector<std::uint64_t>{});
    }
    read.probed_bytes = narrow_by_equality_chunks(spec, *read.reader, read.row_groups);
    return read;
}

// Shrinks `groups` in place and returns the stored bytes of the chunks probed. With groups 0, 3, 5
// and the value only in 3, `groups` becomes 3 and the result is the sum of all three chunk
// lengths. Only the first usable equality is probed, so the surviving groups still need the full
// row filter.
std::uint64_t narrow_by_equality_chunks(const ScanSpec& spec, const SegmentReader& reader,
                                        std::vector<std::uint64_t>& groups) {
    if (spec.located || groups.size() < 2 || groups.size() > kMostProbedRowGroups || spec.schema.empty()) return 0;
    const std::span<const types::ColumnDef> columns = reader.columns();
    for (const ColumnEquality& e : spec.equalities) {
        if (e.value.is_null() || e.column >= spec.schema.size()) continue;
        const types::ColumnDef& def = spec.schema[e.column];
        const std::optional<std::size_t> at = storage::segment::catalog_view::find_in_segment(def, columns);
        // Only a chunk stored in the column's own type compares as the row filter would.
        if (!at || columns[*at].data_type != def.data_type || e.value.data_type() != def.data_type) continue;
        // Column 0, because the filter below is handed an array of just this one chunk.
        const ColumnEquality probe{0, e.value};
        std::uint64_t bytes = 0;
        std::vector<std::uint64_t> kept;
        kept.reserve(groups.size());
        for (const std::uint64_t g : groups) {
            const storage::segment::RowGroupMeta& meta = reader.row_group(g);
            // No chunk is recorded for the column in this group, so nothing can be disproved and
            // the group stays.
            if (*at >= meta.chunk_lens.size()) {
                kept.push_back(g);
                continue;
            }
            bytes += meta.chunk_lens[*at];
            const std::shared_ptr<const types::ColumnArray> chunk = reader.shared_column(g, *at);
            const types::ColumnArray* one[1] = {chunk.get()};
            if (row_filter::filter_mask(one, chunk->len(), std::span(&probe, 1), {}, {}, nullptr, nullptr).kept > 0)
                kept.push_back(g);
        }
        groups = std::move(kept);
        return bytes;
    }
    return 0;
}

}  // namespace scan_executor
}  // namespace korvel::sql::execution::scan
