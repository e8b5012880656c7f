#include "sql/execution/dml_insert/insert_batch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/config/settings.h"
#include "common/query_cancel.h"
#include "sql/execution/dml_insert/column_values.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/dml_insert/partition_route.h"
#include "sql/execution/helpers/value_compare.h"
#include "sql/execution/services/direct_writes.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::dml_insert {

namespace {

using InsertClock = std::chrono::steady_clock;
namespace bw = storage::batch_writer;
namespace schema = storage::catalog::schema;

constexpr std::string_view kInsertBatchTarget = "korvel::sql::execution::dml_insert::write";
// A RELAXED batch outside a transaction skips the memtables and the tail from this many rows on.
constexpr std::uint64_t kRelaxedDirectRows = 1024;

void insert_stage_line(std::string_view stage, std::uint64_t rows, InsertClock::time_point start) {
    fast::profile_stage(stage, rows, InsertClock::now() - start);
}

// Waits for every acknowledgement of the statement, also after one failed (a failed one takes its rows out
// of their memtable), and throws the first failure. `refused` gets the rows of the failed ones: each
// partition's write is stored whole or not at all, and only the stored ones count.
void wait_statement_acks(bw::BatchWriter& writer, std::string_view database, std::string_view table,
                         write::AckList& acks, std::vector<std::uint64_t>& ack_rows, std::uint64_t& refused) {
    std::exception_ptr first;
    for (std::size_t i = 0; i < acks.size(); ++i) {
        try {
            writer.wait_pending_acks(database, table, {std::move(acks[i])});
        } catch (const DbError&) {
            if (!first) first = std::current_exception();
            refused += i < ack_rows.size() ? ack_rows[i] : 0;
        }
    }
    acks.clear();
    ack_rows.clear();
    if (first) std::rethrow_exception(first);
}

// The statement already fails: its acknowledgements are still waited for, so the tail work it started
// ends before the error is answered, but only the statement's own error is reported. The rows of the
// acknowledgements that failed, which are not stored.
std::uint64_t wait_acks_after_failure(bw::BatchWriter& writer, std::string_view database, std::string_view table,
                                      write::AckList& acks, std::vector<std::uint64_t>& ack_rows) {
    std::uint64_t refused = 0;
    try {
        wait_statement_acks(writer, database, table, acks, ack_rows, refused);
    } catch (const DbError& e) {
        common::log::warn(kInsertBatchTarget, "durability wait after a failed insert failed",
                          {{"db", std::string(database)}, {"table", std::string(table)}, {"error", e.display()}});
    }
    return refused;
}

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

// Rows that are stored count in the table's row count (and, inside a transaction, in the rows its
// ROLLBACK takes back), also when the statement then fails. The rows are in: a catalog file that could
// not be written fails no statement (the client would send them again); the count stays ahead in memory
// until the next save writes it.
void count_inserted_rows(engine::EngineServices& engine, const std::string& database,
                         const std::string& table, std::uint64_t txn, std::uint64_t rows, bool use_throttle) {
    if (rows == 0) return;
    if (txn != 0) engine.txn_mutations()->add_inserted_rows(txn, database, table, rows);
    try {
        engine.record_inserted_rows(database, table, static_cast<std::int64_t>(rows), false, use_throttle);
    } catch (const DbError& e) {
        common::log::warn(kInsertBatchTarget, "catalog save after an insert failed; a later save writes the row count",
                          {{"db", database}, {"table", table}, {"error", e.display()}});
    }
}

}  // namespace

void write::write_partition_batch(engine::EngineServices& engine, std::string_view database,
                                  std::string_view table, const std::vector<std::string>& cluster_key,
                                  std::string_view partition, types::RecordBatch batch,
                                  const std::vector<types::ColumnDef>& columns, WriteContext& context) {
    if (!cluster_key.empty() && batch.num_rows() >= 2) {
        std::vector<std::uint64_t> keys;
        keys.reserve(cluster_key.size());
        for (const std::string& name : cluster_key) {
            const std::optional<std::size_t> at = batch.schema().column_index(name);
            if (!at) throw DbError::sql(fmt::format("cluster key column '{}' not found", name));
            keys.push_back(*at);
        }
        if (!cluster_key_ascending(batch, keys)) batch = helpers::scalar_utils::sort_batch(batch, keys, {});
    }
    bw::BatchWriter& writer = *engine.batch_writer();
    // Outside a transaction the statement fed the resident store itself: the batch writer's gap mark would
    // call rows missing that the store holds.
    const bw::PartitionMark mark = context.outside_transaction ? bw::PartitionMark::Skip : bw::PartitionMark::Set;
    std::uint64_t written = 0;
    if (context.caller_holds_table_lock) {
        written = writer.insert_batch(database, table, partition, std::move(batch), columns, context.txn, mark);
    } else {
        auto [rows, ack] = writer.insert_locked(database, table, partition, std::move(batch), columns, context.txn, mark);
        written = rows;
        if (ack && context.acks != nullptr) {
            context.acks->push_back(std::move(*ack));
            if (context.ack_rows != nullptr) context.ack_rows->push_back(rows);
        }
    }
    ++context.groups_written;
    context.rows_written += written;
}

void write::route_and_write(engine::EngineServices& engine, std::string_view database, std::string_view table,
                            const schema::TableMeta& meta, types::RecordBatch batch,
                            const std::vector<types::ColumnDef>& columns, std::uint64_t txn,
                            bool caller_holds_table_lock, bool outside_transaction) {
    AckList acks;
    WriteContext context{txn, caller_holds_table_lock, outside_transaction, &acks, nullptr, 0};
    partition_route(meta, std::move(batch), [&](std::string_view key, types::RecordBatch part) {
        write_partition_batch(engine, database, table, meta.cluster_key, key, std::move(part), columns, context);
    });
}

void write::publish_unique_index_entries(engine::EngineServices& engine, std::string_view database,
                                         std::string_view table,
                                         const std::vector<constraints::IndexKeySet>& key_sets) {
    std::vector<storage::index::IndexInsertEntries> entries;
    entries.reserve(key_sets.size());
    for (const constraints::IndexKeySet& set : key_sets) {
        std::vector<storage::index::InitialEntry> pairs;
        pairs.reserve(set.keys.size());
        for (std::size_t i = 0; i < set.keys.size(); ++i) {
            // A row still in a memtable has no segment yet: its location is its row number alone.
            pairs.push_back({set.keys[i], storage::index::RowLocation{"", set.rows[i]}});
        }
        entries.push_back({set.index, storage::index::make_insert_entries(pairs)});
    }
    storage::index::IndexManager& indexes = *engine.index_manager();
    if (std::optional<storage::index::IndexAppendFailure> failure =
            indexes.append_unique_entries(database, table, entries)) {
        indexes.mark_invalid(database, table, failure->index);
        throw failure->error;
    }
}

std::uint64_t write::insert_batch(engine::EngineServices& engine, std::string_view database,
                                  std::string_view table, const schema::TableMeta& meta,
                                  std::vector<types::ColumnDef> columns, types::RecordBatch batch,
                                  std::uint64_t txn, const InsertOptions& options) {
    engine::read_only_gate::check_standby(engine.read_only(), "INSERT");
    const std::vector<std::size_t> auto_positions = auto_increment_columns(columns);
    std::vector<std::size_t> generated;
    for (const std::size_t g : options.generated_columns) {
        if (g < columns.size()) generated.push_back(g);
    }
    const auto is_generated = [&](std::size_t p) {
        return std::find(generated.begin(), generated.end(), p) != generated.end();
    };
    const InsertClock::time_point total_start = InsertClock::now();

    const std::string db(database);
    const std::string tb(table);
    storage::segment_manager::SegmentManager& segments = *engine.segment_manager();
    if (!bw::table_dir_present(segments.ctx(), bw::table_dir_of(segments, db, tb))) {
        throw DbError::sql(fmt::format("table '{}.{}' does not exist", db, tb));
    }
    // A memtable takes its first batch as it comes and a segment stores the arrays' own types: a batch
    // of other types would be kept, and every later read of the table would fail on it.
    batch.check_fits(columns);

    const std::uint64_t rows = batch.num_rows();
    const bool outside = txn == 0;
    const bool relaxed_direct = outside && !options.bulk_import &&
                                meta.durability == schema::Durability::Relaxed && rows >= kRelaxedDirectRows;
    const bool direct = options.bulk_import || relaxed_direct;
    fast::profile_stage("cluster_sort", rows, std::chrono::nanoseconds(0));

    // ---- constraints
    engine.files().crash_point(kCrashBeforeChecks);
    const InsertClock::time_point constraints_start = InsertClock::now();
    std::vector<constraints::ResolvedUniqueIndex> uniques = constraints::resolve_unique_columns(meta, columns);
    const std::vector<std::size_t> pk = constraints::primary_key_positions(columns);
    ConstraintInsertGuard guard;
    // The unique keys are those saved when the stripe was taken: a key saved since `meta` was read checked
    // the stored rows under the stripe, without these rows.
    std::shared_ptr<const schema::TableMeta> saved;
    const schema::TableMeta* keys_of = &meta;
    while (options.check_constraints) {
        const bool keyed = !uniques.empty() || !pk.empty();
        guard = keyed ? constraint_insert_lock(db, tb) : constraint_insert_lock_shared(db, tb);
        std::shared_ptr<const schema::TableMeta> now = engine.table_meta(db, tb);
        if (!now || now->unique_indexes == keys_of->unique_indexes) break;
        saved = std::move(now);
        keys_of = saved.get();
        uniques = constraints::resolve_unique_columns(*keys_of, columns);
        if (!guard.shared() || uniques.empty()) break;
        guard.release();
    }

    AckList acks;
    std::vector<std::uint64_t> ack_rows;
    bw::BatchWriter& writer = *engine.batch_writer();
    try {
        if (direct && common::config::is_primary_role(common::config::replication_settings().role)) {
            throw DbError::sql(
                "bulk/RELAXED inserts are not allowed on a replication primary;              use regular DURABLE "
                "INSERTs");
        }
        if (!direct && options.probe_unique_indexes) {
            for (const constraints::ResolvedUniqueIndex& u : uniques) {
                constraints::check_unique_key(engine, db, tb, columns, u.positions, u.name, &batch);
            }
        } else {
            constraints::check_unique_keys_in_batch(tb, batch, columns, uniques);
        }
        if (!pk.empty()) {
            if (std::any_of(pk.begin(), pk.end(), is_generated)) {
                // Keys fresh from the counter cannot repeat: only the NOT NULL rule applies.
                constraints::validate_primary_key_values(batch, columns, pk);
            } else if (direct || !options.probe_unique_indexes) {
                constraints::check_primary_key_in_batch(tb, batch, columns, pk);
            } else {
                constraints::check_primary_key(engine, db, tb, batch, columns, pk);
            }
        }
        // From here on the write runs to its end: no kill, disconnect or timeout stops it half-way.
        common::query_cancel::check_current();
        common::query_cancel::disable_current();
        if (!auto_positions.empty()) {
            constraints::observe_explicit_auto_increment(engine, db, tb, batch, auto_positions, generated);
        }
        std::vector<constraints::KeyTuple> pk_tuples;
        if (!pk.empty()) pk_tuples = constraints::collect_batch_keys(batch, columns, pk);
        std::vector<constraints::IndexKeySet> key_sets;
        if (options.publish_index_entries) {
            key_sets = constraints::collect_unique_keys(*keys_of, columns, batch, uniques);
            if (!pk_tuples.empty()) {
                if (pk_tuples.size() != rows) throw InternalFault("primary key missing for an inserted row");
                constraints::IndexKeySet primary{std::string(storage::index::index_manager::kPrimaryLocationIndex),
                                                 constraints::key_column_names(columns, pk), pk_tuples, {}};
                primary.rows.reserve(std::min<std::size_t>(rows, kMaxReservedRows));
                for (std::uint64_t r = 0; r < rows; ++r) primary.rows.push_back(r);
                key_sets.push_back(std::move(primary));
            }
        }
        insert_stage_line("constraints", rows, constraints_start);

        // ---- write
        std::optional<engine::bulk::HotFeedGuard> feed;
        std::shared_ptr<const types::RecordBatch> published;
        if (outside && !options.bulk_import && !relaxed_direct) {
            feed.emplace(engine.direct_writes().begin_hot_feed(db, tb, meta));
            // A store relieved of its oldest rows is not asked about its soft limit again.
            if (engine.direct_writes().feed_hot_store_with_relief(meta, batch, *feed) &&
                engine.hot_store()->over_soft_limit(db, tb)) {
                try {
                    engine.flush_table_buffers(db, tb);
                } catch (const DbError& e) {
                    common::log::warn(kInsertBatchTarget, "flush of a hot table above its soft limit failed",
                                      {{"db", db}, {"table", tb}, {"error", e.display()}});
                }
            }
            if (engine.pubsub() && engine.pubsub()->wants_changes(db, tb)) {
                published = std::make_shared<const types::RecordBatch>(batch);
            }
        }

        // The rows go to the durable tail next: the commit thread may wait for them to share a sync. A
        // caller holding the table's locks waits for its own sync inside the write, so it announces nothing.
        storage::durable_tail::ArrivingAppend arriving;
        if (outside && !direct && !options.caller_holds_table_lock && writer.committer()) {
            arriving = writer.committer()->announce_append();
        }
        engine.files().crash_point(kCrashBeforeWrite);
        const InsertClock::time_point write_start = InsertClock::now();
        if (direct) {
            // The direct write's flag names the bulk-import road; a relaxed batch takes the other.
            std::uint64_t stored = 0;
            try {
                engine.direct_writes().insert_bulk_batch(db, tb, meta, std::move(batch), options.bulk_import,
                                                         &stored);
            } catch (...) {
                if (options.record_row_count) {
                    count_inserted_rows(engine, db, tb, txn, stored, !options.bulk_import);
                }
                throw;
            }
        } else {
            WriteContext context{txn, options.caller_holds_table_lock, outside, &acks, &ack_rows, 0};
            try {
                partition_route(meta, std::move(batch), [&](std::string_view key, types::RecordBatch part) {
                    write_partition_batch(engine, db, tb, meta.cluster_key, key, std::move(part), columns, context);
                });
                arriving.withdraw();
            } catch (...) {
                arriving.withdraw();
                if (outside) {
                    // The feed holds rows that not every partition stored.
                    engine.invalidate_hot_store(db, tb);
                    if (feed) feed->finish_uncovered();
                }
                if (context.groups_written > 0) {
                    // The partitions written keep their rows, whose keys never reach the indexes: later
                    // checks must scan instead of trusting them.
                    std::vector<std::string> names;
                    names.reserve(uniques.size());
                    for (const constraints::ResolvedUniqueIndex& u : uniques) names.push_back(u.name);
                    engine.index_manager()->invalidate_all_indexes(db, tb, names);
                }
                guard.release();
                const std::uint64_t refused = wait_acks_after_failure(writer, db, tb, acks, ack_rows);
                if (options.record_row_count) {
                    count_inserted_rows(engine, db, tb, txn, context.rows_written - std::min(context.rows_written, refused),
                                        !options.bulk_import);
                }
                throw;
            }
        }
        if (feed) feed->restore();
        engine.files().crash_point(kCrashAfterWrite);

        bool counted = false;
        // Rows of partitions whose write was refused after all, which are not stored.
        std::uint64_t refused = 0;
        try {
            if (published) engine.pubsub()->publish_inserted_rows(db, tb, std::move(published));
            insert_stage_line("write", rows, write_start);

            // ---- catalog
            const InsertClock::time_point catalog_start = InsertClock::now();
            storage::index::IndexManager& indexes = *engine.index_manager();
            if (!outside) {
                for (const constraints::IndexKeySet& set : key_sets) {
                    indexes.stage_transaction_keys(txn, db, tb, set.index, set.keys);
                }
            }
            if (options.publish_index_entries) {
                publish_unique_index_entries(engine, db, tb, key_sets);
            } else if (!outside && !pk_tuples.empty()) {
                indexes.stage_transaction_keys(txn, db, tb, storage::index::index_manager::kPrimaryLocationIndex,
                                               pk_tuples);
            }
            if (!pk_tuples.empty()) indexes.append_primary_key_inserts(db, tb, pk_tuples);
            engine.files().crash_point(kCrashAfterIndexPublish);
            guard.release();
            wait_statement_acks(writer, db, tb, acks, ack_rows, refused);
            engine.files().crash_point(kCrashAfterDurableWait);

            counted = true;
            if (options.record_row_count) count_inserted_rows(engine, db, tb, txn, rows, !options.bulk_import);
            insert_stage_line("catalog", rows, catalog_start);
        } catch (...) {
            guard.release();
            if (!acks.empty()) refused += wait_acks_after_failure(writer, db, tb, acks, ack_rows);
            if (!counted && options.record_row_count) {
                count_inserted_rows(engine, db, tb, txn, rows - std::min(rows, refused), !options.bulk_import);
            }
            if (!counted && outside) {
                // A refused wait takes the rows out of their memtable: the resident store fed from them and the
                // keys published above are rebuilt from the data.
                engine.invalidate_hot_store(db, tb);
                std::vector<std::string> names;
                names.reserve(uniques.size());
                for (const constraints::ResolvedUniqueIndex& u : uniques) names.push_back(u.name);
                engine.index_manager()->invalidate_all_indexes(db, tb, names);
            }
            throw;
        }
    } catch (const InternalFault&) {
        if (guard.held()) guard.poison();
        throw;
    }
    insert_stage_line("total_exec", rows, total_start);
    return rows;
}

}  // namespace korvel::sql::execution::dml_insert
