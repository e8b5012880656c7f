/*
 * Serves the in-memory part of a table scan, from the hot store where it can stand in and
 * otherwise from the memtables. All three entry points, scan_in_memory, resident_rows_for_scan and
 * hybrid_hot_read, check transaction, TTL and gap marks before they hand the ScanSpec to
 * hot_store_scan; they differ in how much of the store they may use. Throughout, no value means
 * that the caller must get its rows elsewhere, while an empty batch is a complete answer with no
 * rows. Only scan_in_memory goes on to the memtables itself.
 */
#include "sql/execution/scan/memtable.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "common/config/settings.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/row_filter.h"
#include "storage/hot_store/manager.h"
#include "storage/hot_store/read.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/partition/partition_function.h"

namespace korvel::sql::execution::scan {

namespace {

namespace log = common::log;
namespace hs = storage::hot_store;
namespace mt = storage::memtable;
using storage::catalog::schema::PartitionType;
using storage::catalog::schema::TableMeta;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

constexpr std::string_view kMemtableTarget = "korvel::sql::execution::scan::memtable";

// The result points into `spec.equalities`, so it must not outlive the spec. When a column has
// several equalities, the first one wins.
const ColumnEquality* mem_first_equality(const ScanSpec& spec, std::uint64_t column) {
    for (const ColumnEquality& e : spec.equalities) {
        if (e.column == column) return &e;
    }
    return nullptr;
}

std::vector<std::size_t> mem_positions(const std::vector<std::uint64_t>& p) {
    return {p.begin(), p.end()};
}

// The key files and memtable marks use for the partition of `value`; none for a NULL, which no row equals.
std::optional<std::string> mem_partition_key(const TableMeta& meta, const ScalarValue& value) {
    if (value.is_null()) return std::nullopt;
    // A partition type and parameter that yield no function also end in no key, and callers then
    // decline the hot store.
    const std::optional<storage::partition_function::PartitionFunction> f =
        storage::partition_function::from_table(meta.partition_type, meta.partition_param);
    if (!f) return std::nullopt;
    return storage::partition_function::partition_key_for_value(*f, value);
}

}  // namespace

namespace memtable {

// Describes the shape of the scan to the memtable code. Of the conditions it carries just the
// equality columns and a residual flag; their values reach the memtables through
// memtable_row_filter, so a scan needs both.
mt::MemtableScanSpec memtable_scan_spec(const ScanSpec& spec) {
    mt::MemtableScanSpec m;
    m.schema = spec.schema;
    if (spec.projection) m.projection = mem_positions(*spec.projection);
    for (const OrderColumn& o : spec.order_columns) m.order_keys.push_back({o.column, o.descending});
    m.cluster_key = spec.cluster_key;
    for (const ColumnEquality& e : spec.equalities) m.equality_columns.push_back(e.column);
    m.has_residual = spec.residual_filter.has_value();
    m.ordering_requested = spec.has_order;
    m.has_aggregation = spec.has_aggregate;
    m.has_grouping = spec.has_group_by;
    m.limit_shortcut_disabled = spec.has_join;
    return m;
}

// Without conditions the filter is left empty. Otherwise copies of the returned filter share one
// BoundRowFilter, which the captured pointer keeps alive.
mt::RowFilter memtable_row_filter(const ScanSpec& spec) {
    if (!spec.has_conditions()) return {};
    // Memtable batches are aligned to the `ScanSpec`'s schema, so catalog positions are batch positions.
    auto filter = std::make_shared<const BoundRowFilter>(
        BoundRowFilter{spec.equalities, spec.ranges, spec.in_lists, spec.residual_filter});
    return [filter](const RecordBatch& batch) { return row_filter::filter_batch(batch, *filter); };
}

// Reads the rows for one key value, so an equality on the store's key column is required.
// Equalities and ranges alone are pushed into the read; with an IN list or a residual filter, the
// key's rows are read at full width and then filtered, ordered and projected here. `row_offset` is
// the resident position at which reading starts.
std::optional<RecordBatch> hot_store_scan(const hs::HotStore& hot, const ScanSpec& spec,
                                          std::uint64_t row_offset) {
    const ColumnEquality* key = mem_first_equality(spec, hot.key_column());
    if (key == nullptr) return std::nullopt;
    hs::HotReadRequest req;
    req.key_value = key->value;
    if (spec.partition && spec.partition->column) {
        // An equality on the partition column is optional here and is passed on as a further
        // restriction.
        if (const ColumnEquality* p = mem_first_equality(spec, *spec.partition->column))
            req.partition_value = p->value;
    }
    const bool simple = spec.in_lists.empty() && !spec.residual_filter;
    const mt::MemtableScanSpec view = memtable_scan_spec(spec);
    const types::Schema hot_schema{hot.schema()};
    const std::optional<mt::memtable_scan::OrderHint> order = mt::memtable_scan::order_hint(hot_schema, view);
    req.from_position = row_offset;
    req.newest_first = order && order->descending;
    // Projection and limit are pushed down just in this case: a later filter may need columns that
    // the projection drops, and a limit applied before it could cut off matching rows.
    if (simple) {
        if (spec.projection) req.projection = mem_positions(*spec.projection);
        for (const ColumnEquality& e : spec.equalities)
            req.equality_conditions.push_back({e.column, e.value});
        // The operator is converted by its number, so both ComparisonOp enums must keep the same
        // values for the same operators.
        for (const ColumnComparison& r : spec.ranges)
            req.comparison_conditions.push_back({r.value, r.column, static_cast<hs::ComparisonOp>(r.op)});
        // Aggregates, grouping, joins and DISTINCT need the full input. For LIMIT 10, say, ten
        // input rows may make fewer than ten groups. A requested order also blocks the limit
        // unless an order hint exists, as the first rows read need not be the first in that order.
        const bool plain_shape =
            !spec.has_aggregate && !spec.has_group_by && !spec.has_join && !spec.has_distinct;
        if (spec.limit && plain_shape && (!spec.has_order || order)) req.limit = spec.limit;
    }
    std::optional<RecordBatch> rows = hs::read_hot_store(hot, req);
    // No batch from the store counts as no matching rows. An empty batch with the projected
    // columns is returned, so the caller does not fall back to another source.
    if (!rows) {
        RecordBatch none = empty_batch(hot_schema);
        std::vector<std::size_t> all(hot_schema.columns.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        return mt::project_batch(none, spec.projection ? mem_positions(*spec.projection) : all);
    }
    if (simple) return rows;
    std::optional<RecordBatch> filtered;
    try {
        filtered = row_filter::filter_batch(*rows, spec.equalities, spec.ranges, spec.in_lists,
                                            spec.residual_filter ? &*spec.residual_filter : nullptr);
    } catch (const DbError& e) {
        // The memtables hold the same rows and answer instead.
        log::warn(kMemtableTarget, "hot-store predicate evaluation failed", {{"error", e.display()}});
        return std::nullopt;
    }
    // Order keys are positions in the full schema, so ordering comes before projection, which may
    // drop or move those columns.
    RecordBatch kept = mt::memtable_scan::apply_order_hint(std::move(*filtered), view);
    if (spec.projection) kept = mt::project_batch(kept, mem_positions(*spec.projection));
    return kept;
}

}  // namespace memtable

namespace scan_executor {

// Gives the rows of the unflushed memtables that the transaction may see, either as one hot-store
// batch or as one batch for each memtable with matching rows.
std::vector<SharedBatch> scan_in_memory(const storage::segment::StorageContext& ctx,
                                        const mt::MemtableStore& memtables,
                                        const hs::HotStoreManager& hot_stores, const std::string& database,
                                        const std::string& table, const ScanSpec& spec) {
    std::vector<mt::MemtablePtr> visible;
    for (const mt::MemtablePtr& m : memtables.unflushed_memtables(database, table)) {
        if (m->visibility().visible_to(spec.txn_id)) visible.push_back(m);
    }
    // With no rows in the visible memtables the hot store is not consulted, and the loop below
    // yields nothing.
    const bool any_rows = std::any_of(visible.begin(), visible.end(),
                                      [](const mt::MemtablePtr& m) { return m->row_count() > 0; });
    // A gap mark anywhere in the table means the store may lack memtable rows: the memtables answer.
    if (any_rows && spec.txn_id == 0 && !spec.has_ttl && memtables.is_table_unmarked(database, table)) {
        if (const std::shared_ptr<hs::HotStore> hot = hot_stores.get(database, table)) {
            std::uint64_t committed = 0;
            for (const mt::MemtablePtr& m : memtables.unflushed_memtables(database, table)) {
                if (m->visibility().kind == mt::MemtableVisibility::Kind::Committed)
                    committed += m->row_count();
            }
            const std::uint64_t resident = hot->resident_rows();
            // The store can hold rows beyond those of the unflushed memtables. With 1000 resident
            // and 300 committed rows, reading starts at position 700 and covers the last 300;
            // starting at 0 would add 700 rows that this function does not answer for. The
            // comparison keeps the unsigned subtraction from wrapping: 200 resident and 300
            // committed give 0.
            const std::uint64_t offset = resident > committed ? resident - committed : 0;
            // Even an empty batch is returned here, so callers must accept a batch without rows.
            // No value falls through to the memtables.
            if (std::optional<RecordBatch> b = memtable::hot_store_scan(*hot, spec, offset)) {
                return {std::make_shared<const RecordBatch>(std::move(*b))};
            }
        }
    }
    const mt::MemtableScanSpec view = memtable::memtable_scan_spec(spec);
    const mt::RowFilter filter = memtable::memtable_row_filter(spec);
    // Outside a transaction this stays null, and each memtable is scanned with a null selection.
    const std::shared_ptr<mt::TxnMutations> txn_mutations =
        spec.txn_id != 0 ? memtables.txn_mutations() : nullptr;
    std::vector<SharedBatch> out;
    for (const mt::MemtablePtr& m : visible) {
        // The scan gets a raw pointer, so this owner has to live until the call returns.
        std::shared_ptr<const mt::RowPositions> selection;
        if (txn_mutations) selection = txn_mutations->memtable_deferred_positions(spec.txn_id, m->id());
        mt::MemtableScanOutcome r = m->scan_with_predicate(ctx, view, selection.get(), filter);
        if (r.kind == mt::MemtableScanOutcome::Kind::HasRows && r.batch && r.batch->num_rows() > 0)
            out.push_back(std::move(r.batch));
    }
    return out;
}

}  // namespace scan_executor

// Answers from the hot store alone, which requires that the store cover the one partition the scan
// is fixed to, or the whole table when it is unpartitioned. Any doubt about that gives no value.
std::optional<RecordBatch> resident_rows_for_scan(const hs::HotStoreManager& hot_stores,
                                                  const mt::MemtableStore& memtables,
                                                  const std::string& database, const TableMeta& meta,
                                                  const ScanSpec& spec) {
    if (spec.txn_id != 0 || spec.has_ttl || meta.ttl) return std::nullopt;
    const std::shared_ptr<hs::HotStore> hot = hot_stores.get(database, spec.table_name);
    if (!hot || hot->resident_rows() == 0) return std::nullopt;
    std::string key;
    if (meta.partition_type != PartitionType::None) {
        // Coverage is checked for a single partition, so the scan must fix the partition column
        // with an equality.
        if (!spec.partition || !spec.partition->column) return std::nullopt;
        const ColumnEquality* eq = mem_first_equality(spec, *spec.partition->column);
        if (eq == nullptr) return std::nullopt;
        std::optional<std::string> k = mem_partition_key(meta, eq->value);
        if (!k) return std::nullopt;
        key = std::move(*k);
    }
    // Covered once, the partition may since have taken rows the store lacks: its gap mark says so.
    if (!hot->covers_partition(key) || !memtables.is_partition_unmarked(database, spec.table_name, key))
        return std::nullopt;
    // Reading starts at 0 because the whole covered partition is wanted, not just the rows still
    // in memtables.
    return memtable::hot_store_scan(*hot, spec, 0);
}

// Splits a scan at the point from which the hot store mirrors the table: the batch holds the
// matching rows above the cut-off, and the cut-off is returned with its column so that the caller
// can bound the other side. With a mirror start of 100, an equality on 105 qualifies and one on
// 100 does not.
std::optional<HybridHotRows> hybrid_hot_read(const hs::HotStoreManager& hot_stores,
                                             const mt::MemtableStore& memtables, const std::string& database,
                                             const TableMeta& meta, const ScanSpec& spec) {
    const std::shared_ptr<hs::HotStore> hot = hot_stores.get(database, spec.table_name);
    if (!hot) return std::nullopt;
    if (spec.txn_id != 0 || meta.ttl || !common::config::buffer_settings().hybrid_hot_scan_enabled ||
        hot->resident_rows() == 0 || !meta.hot_mirror_covers_from)
        return std::nullopt;
    const std::int64_t covers_from = *meta.hot_mirror_covers_from;
    if (meta.partition_key.empty()) return std::nullopt;
    std::optional<std::uint64_t> column;
    for (std::size_t i = 0; i < meta.columns.size(); ++i) {
        // The catalog gives the partition key by name, compared without regard to ASCII case;
        // equalities refer to columns by position, so the name is resolved first.
        if (common::ascii_iequals(meta.columns[i].name, meta.partition_key)) {
            column = i;
            break;
        }
    }
    if (!column) return std::nullopt;
    const ColumnEquality* pinned = mem_first_equality(spec, *column);
    if (pinned == nullptr || pinned->value.is_null()) return std::nullopt;
    // The comparison with the mirror's start is made on integers, so other constant types are
    // declined.
    const DataType pinned_type = pinned->value.data_type();
    if (pinned_type != DataType::Int64 && pinned_type != DataType::Int32) return std::nullopt;
    // Only a partition newer than the mirror's start lies wholly in the hot store.
    if (!(covers_from < pinned->value.as_i64()) || !spec.partition) return std::nullopt;
    if (!spec.partition->column) return std::nullopt;
    const ColumnEquality* keyed = mem_first_equality(spec, *spec.partition->column);
    if (keyed == nullptr) return std::nullopt;
    const std::optional<std::string> key = mem_partition_key(meta, keyed->value);
    // Rows above the cut-off that the store lacks would be lost: the segments serve them only up to it.
    if (!key || !memtables.is_partition_unmarked(database, spec.table_name, *key)) return std::nullopt;
    // The cut-off takes the column's own type, as it is compared with that column's values.
    ScalarValue cutoff;
    const DataType column_type = meta.columns[*column].data_type;
    if (column_type == DataType::Int64) {
        cutoff = ScalarValue::int64(covers_from);
    } else if (column_type == DataType::Int32) {
        // An Int32 column has no value above such a start: 5000000000 is declined here. A start
        // below the Int32 range is raised to the minimum, since a plain cast could turn it into an
        // unrelated number.
        if (covers_from > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        cutoff = ScalarValue::int32(static_cast<std::int32_t>(
            std::max<std::int64_t>(covers_from, std::numeric_limits<std::int32_t>::min())));
    } else {
        return std::nullopt;
    }
    // The bound goes into a copy, leaving the caller's spec as it was. It is strict, so a row
    // equal to the cut-off stays out of this batch and is not returned by both sides.
    ScanSpec above = spec;
    above.ranges.push_back({cutoff, *column, ComparisonOp::Gt});
    std::optional<RecordBatch> batch = memtable::hot_store_scan(*hot, above, 0);
    if (!batch) return std::nullopt;
    return HybridHotRows{std::move(*batch), *column, std::move(cutoff)};
}

}  // namespace korvel::sql::execution::scan
