// Appends go partition by partition; each partition's write is stored whole or not at all, so after a
// failure the rows of the writes that went in are counted and the table's derived state is given up, never
// patched: the resident store and the index states are rebuilt from the data.

#include "storage/table_write/row_appender.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/committer.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/partition/partition_split.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::table_write {

namespace {

namespace bw = batch_writer;
// `row_appender.h` spells the name out and only forward-declares the index manager. A mismatch
// stops the build here, because primary keys would otherwise be staged under a name the index
// manager does not use.
static_assert(kPrimaryLocationIndex == index::index_manager::kPrimaryLocationIndex);
constexpr std::string_view kAppendTarget = "korvel::sql::execution::dml_insert::write";

// Compares each row with the one before it; the first key column that differs settles the pair and
// equal rows count as ordered. Rows (1,5), (1,7), (2,0) pass: 7 follows 5, then 2 follows 1 and
// the 0 is never looked at. A batch of no rows or one row is in order.
bool cluster_key_ascending(const types::RecordBatch& batch, const std::vector<std::uint64_t>& keys) {
    for (std::size_t r = 1; r < batch.num_rows(); ++r) {
        for (const std::uint64_t k : keys) {
            const std::weak_ordering order = batch.columns()[k].compare_rows(r, r - 1);
            if (order == std::weak_ordering::equivalent) continue;
            if (order == std::weak_ordering::less) return false;
            break;
        }
    }
    return true;
}

// The rows stably ordered by the key columns, NULL last.
types::RecordBatch sort_by_keys(const types::RecordBatch& batch, const std::vector<std::uint64_t>& keys) {
    const auto& cols = batch.columns();
    // `perm[i]` is the source row that ends up in place i: keys 30, 10, 20 give 1, 2, 0. Only row
    // numbers are sorted, and the cells move once at the end.
    std::vector<std::uint32_t> perm(batch.num_rows());
    std::iota(perm.begin(), perm.end(), 0u);
    std::stable_sort(perm.begin(), perm.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (const std::uint64_t k : keys) {
            const std::weak_ordering c = cols[k].compare_rows(a, b);
            if (c != 0) return c < 0;
        }
        // Rows equal in every key column must compare as not less, as a strict ordering requires;
        // the stable sort then keeps them in arrival order.
        return false;
    });
    std::vector<types::ColumnArray> out;
    out.reserve(cols.size());
    // Every column is taken through the same permutation, which keeps the cells of a row together.
    for (const auto& c : cols) out.push_back(c.take(perm));
    return types::RecordBatch::try_new(batch.schema(), std::move(out));
}

}  // namespace

// None differs from the empty key: for a table whose function cannot be made, `route_partitions`
// writes the rows under the empty key, so a caller looking for them has to map one to the other.
std::optional<std::string> partition_key_for_value(const catalog::schema::TableMeta& meta,
                                                   const types::ScalarValue& value) {
    const std::optional<partition_function::PartitionFunction> f =
        partition_function::from_table(meta.partition_type, meta.partition_param);
    if (!f) return std::nullopt;
    return partition_function::partition_key_for_value(*f, value);
}

void route_partitions(const catalog::schema::TableMeta& meta, types::RecordBatch batch,
                      const PartitionWrite& write, const std::function<void()>& after_scan) {
    // `after_scan` is not called on this path, so a caller cannot count on it for an unpartitioned
    // table or an empty batch. The write is still called once, even with no rows.
    if (meta.partition_key.empty() || batch.num_rows() == 0) {
        write("", std::move(batch));
        return;
    }
    const std::optional<partition_function::PartitionFunction> function =
        partition_function::from_table(meta.partition_type, meta.partition_param);
    if (!function || meta.partition_key_idx < 0 ||
        static_cast<std::size_t>(meta.partition_key_idx) >= batch.columns().size()) {
        // No scan runs here, but a table with a partition key still gets its `after_scan` call
        // before the write.
        if (after_scan) after_scan();
        write("", std::move(batch));
        return;
    }
    partition_split::split_batch(*function, static_cast<std::size_t>(meta.partition_key_idx),
                                 std::move(batch), write, after_scan);
}

// The names are copied, so the views may end after construction. `stores_` copies only references
// and a pointer, so the stores themselves must stay alive.
RowAppender::RowAppender(const AppendStores& stores, std::string_view database, std::string_view table,
                         AppendMode mode)
    : stores_(stores), database_(database), table_(table), mode_(mode) {}

// Defined here because the header only forward-declares `ArrivingAppend` and `PendingAck`, and
// destroying the members needs the complete types.
RowAppender::~RowAppender() = default;

void RowAppender::require_table() const {
    if (!bw::table_dir_present(stores_.segments.ctx(),
                               bw::table_dir_of(stores_.segments, database_, table_))) {
        throw DbError::sql(fmt::format("table '{}.{}' does not exist", database_, table_));
    }
}

void RowAppender::announce() {
    // Without a committer there is no one to announce to, and `arriving_` stays empty. Once set,
    // it is held until `append` resets it or the appender is destroyed.
    if (mode_.outside_transaction && !mode_.caller_holds_table_lock && stores_.writer.committer()) {
        arriving_ =
            std::make_unique<durable_tail::ArrivingAppend>(stores_.writer.committer()->announce_append());
    }
}

void RowAppender::write_partition(const std::vector<std::string>& cluster_key, std::string_view partition,
                                  types::RecordBatch batch, const std::vector<types::ColumnDef>& columns) {
    // Fewer than two rows are already in order, so the cluster key's names are looked up only from
    // two rows on.
    if (!cluster_key.empty() && batch.num_rows() >= 2) {
        std::vector<std::uint64_t> keys;
        keys.reserve(cluster_key.size());
        for (const std::string& name : cluster_key) {
            const std::optional<std::size_t> at = batch.schema().column_index(name);
            if (!at) throw DbError::sql(fmt::format("cluster key column '{}' not found", name));
            keys.push_back(*at);
        }
        // The check is one pass over neighbouring rows; the sort, which copies every column, is
        // paid for only when that pass finds a row out of order.
        if (!cluster_key_ascending(batch, keys)) batch = sort_by_keys(batch, keys);
    }
    // Outside a transaction the statement fed the resident store itself: the batch writer's gap mark would
    // call rows missing that the store holds.
    const bw::PartitionMark mark =
        mode_.outside_transaction ? bw::PartitionMark::Skip : bw::PartitionMark::Set;
    std::uint64_t written = 0;
    if (mode_.caller_holds_table_lock) {
        written = stores_.writer.insert_batch(database_, table_, partition, std::move(batch), columns,
                                              mode_.txn, mark);
    } else {
        auto [rows, ack] = stores_.writer.insert_locked(database_, table_, partition, std::move(batch),
                                                        columns, mode_.txn, mark);
        written = rows;
        // The two lists grow together, so that `wait_durable` can tell by position how many rows a
        // refused acknowledgement stood for.
        if (ack) {
            acks_.push_back(std::move(*ack));
            ack_rows_.push_back(rows);
        }
    }
    // Reached only when the write returned. With three partitions of 10 rows and a failure in the
    // second, this leaves one group and 10 rows, which is how `append` knows that some rows
    // stayed. Neither counter is reset between appends.
    ++groups_written_;
    rows_written_ += written;
}

void RowAppender::append(const catalog::schema::TableMeta& meta, types::RecordBatch batch,
                         const std::vector<types::ColumnDef>& columns,
                         std::span<const std::string> index_names, const std::function<void()>& after_scan) {
    bool done = false;
    const ScopeExit settle([&] {
        // Comes before the early return because the announcement has to go after a success too;
        // otherwise the commit thread could go on waiting for rows that are already in.
        arriving_.reset();
        if (done || !mode_.give_up_on_failure) return;
        // The resident store was fed rows that not every partition stored.
        if (mode_.outside_transaction) invalidate_hot_store();
        // The partitions written keep their rows, whose keys never reach the indexes: later checks must
        // scan instead of trusting them.
        if (groups_written_ > 0) stores_.indexes.invalidate_all_indexes(database_, table_, index_names);
    });
    route_partitions(
        meta, std::move(batch),
        [&](std::string_view key, types::RecordBatch part) {
            write_partition(meta.cluster_key, key, std::move(part), columns);
        },
        after_scan);
    // Has to stay the last statement: any exception above leaves it false, and `settle` then gives
    // up the derived state.
    done = true;
}

void RowAppender::publish_keys(std::span<const AppendKeySet> key_sets) {
    std::vector<index::IndexInsertEntries> entries;
    entries.reserve(key_sets.size());
    for (const AppendKeySet& set : key_sets) {
        std::vector<index::InitialEntry> pairs;
        pairs.reserve(set.keys.size());
        for (std::size_t i = 0; i < set.keys.size(); ++i) {
            // A row still in a memtable has no segment yet: its location is its row number alone.
            pairs.push_back({set.keys[i], index::RowLocation{"", set.rows[i]}});
        }
        entries.push_back({set.index, index::make_insert_entries(pairs)});
    }
    // The failure comes back as a value that names the index, which allows marking it invalid
    // before the error is thrown.
    if (std::optional<index::IndexAppendFailure> failure =
            stores_.indexes.append_unique_entries(database_, table_, entries)) {
        stores_.indexes.mark_invalid(database_, table_, failure->index);
        throw failure->error;
    }
}

void RowAppender::publish_and_wait(const WrittenKeys& keys, const std::function<void()>& before_wait) {
    if (!mode_.outside_transaction) {
        // Staged before anything is published, so that a failure during publication still leaves
        // ROLLBACK the full list of keys to withdraw.
        for (const AppendKeySet& set : keys.key_sets) stage_keys(set.index, set.keys);
    }
    if (keys.publish) {
        // On this branch the primary keys are staged only if `key_sets` carries them; the branch
        // below stages them under the primary location instead.
        publish_keys(keys.key_sets);
    } else if (!mode_.outside_transaction && !keys.primary_keys.empty()) {
        stage_keys(kPrimaryLocationIndex,
                   std::vector<index::KeyTuple>(keys.primary_keys.begin(), keys.primary_keys.end()));
    }
    if (!keys.primary_keys.empty()) add_pending_primary_keys(keys.primary_keys);
    crash_point(kCrashAfterIndexPublish);
    // Runs once the keys are published and before the slow wait, so others need not sit out the
    // sync behind the caller's lock. If publishing throws, this is never called and the caller
    // must release the lock itself; if the wait throws, it has already run.
    if (before_wait) before_wait();
    wait_durable();
    crash_point(kCrashAfterDurableWait);
}

// Uses `mode_.txn` unchecked, which is 0 by default, so callers test for a transaction first, as
// `publish_and_wait` does.
void RowAppender::stage_keys(std::string_view index, std::vector<index::KeyTuple> keys) {
    stores_.indexes.stage_transaction_keys(mode_.txn, database_, table_, index, std::move(keys));
}

void RowAppender::add_pending_primary_keys(std::span<const index::KeyTuple> keys) {
    stores_.indexes.append_primary_key_inserts(database_, table_, keys);
}

void RowAppender::wait_durable() {
    std::exception_ptr first;
    // The acknowledgements are moved out one by one, so both lists are emptied on every exit and a
    // second call finds nothing to wait for.
    const ScopeExit cleared([&] {
        acks_.clear();
        ack_rows_.clear();
    });
    // One call per acknowledgement ties a failure to its rows. With writes of 10, 5 and 7 rows and
    // the second refused, the third is still waited for, `refused_rows_` grows by 5 and the
    // second's error is thrown; `rows_written_` stays at 22.
    for (std::size_t i = 0; i < acks_.size(); ++i) {
        try {
            stores_.writer.wait_pending_acks(database_, table_, {std::move(acks_[i])});
        } catch (const DbError&) {
            if (!first) first = std::current_exception();
            refused_rows_ += i < ack_rows_.size() ? ack_rows_[i] : 0;
        }
    }
    if (first) std::rethrow_exception(first);
}

// The lists are already empty when the error is caught, so `acks_pending` is false afterwards
// either way.
void RowAppender::wait_after_failure() {
    try {
        wait_durable();
    } catch (const DbError& e) {
        common::log::warn(kAppendTarget, "durability wait after a failed insert failed",
                          {{"db", database_}, {"table", table_}, {"error", e.display()}});
    }
}

bool RowAppender::acks_pending() const {
    return !acks_.empty();
}

void RowAppender::note_transaction_rows(std::uint64_t rows) {
    stores_.txn_mutations.add_inserted_rows(mode_.txn, database_, table_, rows);
}

// Unlike the cleanup in `append`, this checks neither the mode nor whether a partition was
// written; the caller decides that it is needed.
void RowAppender::give_up_derived_state(std::span<const std::string> index_names) {
    invalidate_hot_store();
    stores_.indexes.invalidate_all_indexes(database_, table_, index_names);
}

bool RowAppender::hot_store_over_soft_limit() const {
    return stores_.hot_store != nullptr && stores_.hot_store->over_soft_limit(database_, table_);
}

void RowAppender::crash_point(std::string_view step) const {
    stores_.segments.ctx().files().crash_point(step);
}

// The resident store is optional, but the memtables' marks for the table are cleared even without
// one.
void RowAppender::invalidate_hot_store() {
    if (stores_.hot_store != nullptr) stores_.hot_store->invalidate(database_, table_);
    stores_.memtables.clear_table_marks(database_, table_);
}

void apply_compression_level(segment_manager::SegmentManager& segments, std::string_view database,
                             std::string_view table, const catalog::schema::TableMeta& meta) {
    // Only a level above zero counts as configured: 3 is passed on as 3, while 0 or an absent
    // level becomes none. The setter is called in either case.
    std::optional<std::uint32_t> level;
    if (meta.compression_level && *meta.compression_level > 0) {
        level = static_cast<std::uint32_t>(*meta.compression_level);
    }
    segments.set_table_compression_level(database, table, level);
}

}  // namespace korvel::storage::table_write
