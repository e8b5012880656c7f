#include "sql/execution/dml_insert/insert_batch.h"

#include <algorithm>
#include <chrono>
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
#include "sql/execution/services/direct_writes.h"
#include "sql/execution/services/read_only_gate.h"
#include "sql/execution/services/services.h"

namespace korvel::sql::execution::dml_insert {

namespace {

using InsertClock = std::chrono::steady_clock;
namespace schema = storage::catalog::schema;
namespace tw = storage::table_write;
using write::InsertOptions;

constexpr std::string_view kInsertBatchTarget = "korvel::sql::execution::dml_insert::write";
// A RELAXED batch outside a transaction skips the memtables and the tail from this many rows on.
constexpr std::uint64_t kRelaxedDirectRows = 1024;

void insert_stage_line(std::string_view stage, std::uint64_t rows, InsertClock::time_point start) {
    fast::profile_stage(stage, rows, InsertClock::now() - start);
}

// Rows that are stored count in the table's row count (and, inside a transaction, in the rows its
// ROLLBACK takes back), also when the statement then fails. The rows are in: a catalog file that could
// not be written fails no statement (the client would send them again); the count stays ahead in memory
// until the next save writes it.
void count_inserted_rows(engine::EngineServices& engine, const std::string& database, const std::string& table,
                         tw::RowAppender* appender, std::uint64_t rows, bool use_throttle) {
    if (rows == 0) return;
    if (appender != nullptr) appender->note_transaction_rows(rows);
    try {
        engine.record_inserted_rows(database, table, static_cast<std::int64_t>(rows), false, use_throttle);
    } catch (const DbError& e) {
        common::log::warn(kInsertBatchTarget, "catalog save after an insert failed; a later save writes the row count",
                          {{"db", database}, {"table", table}, {"error", e.display()}});
    }
}

std::vector<std::string> unique_index_names(const std::vector<constraints::ResolvedUniqueIndex>& uniques) {
    std::vector<std::string> names;
    names.reserve(uniques.size());
    for (const constraints::ResolvedUniqueIndex& u : uniques) names.push_back(u.name);
    return names;
}

// One statement's write as it goes: what it resolved before the write and what the write needs after it.
struct InsertRun {
    engine::EngineServices& engine;
    const std::string db;
    const std::string tb;
    const schema::TableMeta& meta;
    const std::vector<types::ColumnDef>& columns;
    const std::uint64_t txn;
    const InsertOptions& options;
    const bool outside;
    bool direct = false;
    bool relaxed_direct = false;
    std::vector<std::size_t> generated;
    std::vector<constraints::ResolvedUniqueIndex> uniques;
    std::vector<std::size_t> pk;
    ConstraintInsertGuard guard;
    // The unique keys are those saved when the stripe was taken: a key saved since `meta` was read checked
    // the stored rows under the stripe, without these rows.
    std::shared_ptr<const schema::TableMeta> saved;
    const schema::TableMeta* keys_of = nullptr;
    std::vector<constraints::KeyTuple> pk_tuples;
    std::vector<constraints::IndexKeySet> key_sets;

    bool is_generated(std::size_t p) const {
        return std::find(generated.begin(), generated.end(), p) != generated.end();
    }
    // The transaction's row count goes through the appender; outside one there is none to keep.
    tw::RowAppender* txn_rows(tw::RowAppender& appender) const { return txn != 0 ? &appender : nullptr; }
};

void lock_key_stripe(InsertRun& run) {
    run.uniques = constraints::resolve_unique_columns(run.meta, run.columns);
    run.pk = constraints::primary_key_positions(run.columns);
    run.keys_of = &run.meta;
    while (run.options.check_constraints) {
        const bool keyed = !run.uniques.empty() || !run.pk.empty();
        run.guard = keyed ? constraint_insert_lock(run.db, run.tb) : constraint_insert_lock_shared(run.db, run.tb);
        std::shared_ptr<const schema::TableMeta> now = run.engine.table_meta(run.db, run.tb);
        if (!now || now->unique_indexes == run.keys_of->unique_indexes) break;
        run.saved = std::move(now);
        run.keys_of = run.saved.get();
        run.uniques = constraints::resolve_unique_columns(*run.keys_of, run.columns);
        if (!run.guard.shared() || run.uniques.empty()) break;
        run.guard.release();
    }
}

void check_keys(InsertRun& run, const types::RecordBatch& batch) {
    if (run.direct && common::config::is_primary_role(common::config::replication_settings().role)) {
        throw DbError::sql(
            "bulk/RELAXED inserts are not allowed on a replication primary;              use regular DURABLE "
            "INSERTs");
    }
    if (!run.direct && run.options.probe_unique_indexes) {
        for (const constraints::ResolvedUniqueIndex& u : run.uniques) {
            constraints::check_unique_key(run.engine, run.db, run.tb, run.columns, u.positions, u.name, &batch);
        }
    } else {
        constraints::check_unique_keys_in_batch(run.tb, batch, run.columns, run.uniques);
    }
    if (run.pk.empty()) return;
    if (std::any_of(run.pk.begin(), run.pk.end(), [&](std::size_t p) { return run.is_generated(p); })) {
        // Keys fresh from the counter cannot repeat: only the NOT NULL rule applies.
        constraints::validate_primary_key_values(batch, run.columns, run.pk);
    } else if (run.direct || !run.options.probe_unique_indexes) {
        constraints::check_primary_key_in_batch(run.tb, batch, run.columns, run.pk);
    } else {
        constraints::check_primary_key(run.engine, run.db, run.tb, batch, run.columns, run.pk);
    }
}

void collect_statement_keys(InsertRun& run, const types::RecordBatch& batch) {
    const std::uint64_t rows = batch.num_rows();
    if (!run.pk.empty()) run.pk_tuples = constraints::collect_batch_keys(batch, run.columns, run.pk);
    if (!run.options.publish_index_entries) return;
    run.key_sets = constraints::collect_unique_keys(*run.keys_of, run.columns, batch, run.uniques);
    if (run.pk_tuples.empty()) return;
    if (run.pk_tuples.size() != rows) throw InternalFault("primary key missing for an inserted row");
    constraints::IndexKeySet primary{std::string(tw::kPrimaryLocationIndex),
                                     constraints::key_column_names(run.columns, run.pk), run.pk_tuples, {}};
    primary.rows.reserve(std::min<std::size_t>(rows, kMaxReservedRows));
    for (std::uint64_t r = 0; r < rows; ++r) primary.rows.push_back(r);
    run.key_sets.push_back(std::move(primary));
}

// Outside a transaction the resident store takes the rows before the memtables do; the batch a change
// subscriber is sent, when one wants the table's changes.
std::shared_ptr<const types::RecordBatch> feed_hot_store(InsertRun& run, tw::RowAppender& appender,
                                                         const types::RecordBatch& batch,
                                                         std::optional<engine::bulk::HotFeedGuard>& feed) {
    if (!run.outside || run.options.bulk_import || run.relaxed_direct) return nullptr;
    feed.emplace(run.engine.direct_writes().begin_hot_feed(run.db, run.tb, run.meta));
    // A store relieved of its oldest rows is not asked about its soft limit again.
    if (run.engine.direct_writes().feed_hot_store_with_relief(run.meta, batch, *feed) &&
        appender.hot_store_over_soft_limit()) {
        try {
            run.engine.flush_table_buffers(run.db, run.tb);
        } catch (const DbError& e) {
            common::log::warn(kInsertBatchTarget, "flush of a hot table above its soft limit failed",
                              {{"db", run.db}, {"table", run.tb}, {"error", e.display()}});
        }
    }
    if (run.engine.pubsub() && run.engine.pubsub()->wants_changes(run.db, run.tb)) {
        return std::make_shared<const types::RecordBatch>(batch);
    }
    return nullptr;
}

void write_direct(InsertRun& run, tw::RowAppender& appender, types::RecordBatch batch) {
    // The direct write's flag names the bulk-import road; a relaxed batch takes the other.
    std::uint64_t stored = 0;
    try {
        run.engine.direct_writes().insert_bulk_batch(run.db, run.tb, run.meta, std::move(batch),
                                                     run.options.bulk_import, &stored);
    } catch (...) {
        if (run.options.record_row_count) {
            count_inserted_rows(run.engine, run.db, run.tb, run.txn_rows(appender), stored, !run.options.bulk_import);
        }
        throw;
    }
}

void write_routed(InsertRun& run, tw::RowAppender& appender, types::RecordBatch batch,
                  std::optional<engine::bulk::HotFeedGuard>& feed) {
    const std::uint64_t rows = batch.num_rows();
    const InsertClock::time_point route_start = InsertClock::now();
    try {
        appender.append(run.meta, std::move(batch), run.columns, unique_index_names(run.uniques),
                        [&] { insert_stage_line("partition_route", rows, route_start); });
    } catch (...) {
        // The appender gave up the resident store; the feed holds rows that not every partition stored.
        if (run.outside && feed) feed->finish_uncovered();
        run.guard.release();
        appender.wait_after_failure();
        if (run.options.record_row_count) {
            const std::uint64_t written = appender.rows_written();
            count_inserted_rows(run.engine, run.db, run.tb, run.txn_rows(appender),
                                written - std::min(written, appender.refused_rows()), !run.options.bulk_import);
        }
        throw;
    }
}

void publish_and_wait(InsertRun& run, tw::RowAppender& appender, std::shared_ptr<const types::RecordBatch> published,
                      std::uint64_t rows, InsertClock::time_point write_start) {
    bool counted = false;
    try {
        insert_stage_line("write", rows, write_start);

        // ---- catalog
        const InsertClock::time_point catalog_start = InsertClock::now();
        appender.publish_and_wait({run.key_sets, run.pk_tuples, run.options.publish_index_entries},
                                  [&] { run.guard.release(); });
        counted = true;
        // Only rows the durable tail acknowledged reach a subscriber.
        if (published) run.engine.pubsub()->publish_inserted_rows(run.db, run.tb, std::move(published));
        if (run.options.record_row_count) {
            count_inserted_rows(run.engine, run.db, run.tb, run.txn_rows(appender), rows, !run.options.bulk_import);
        }
        insert_stage_line("catalog", rows, catalog_start);
    } catch (...) {
        run.guard.release();
        if (appender.acks_pending()) appender.wait_after_failure();
        if (!counted && run.options.record_row_count) {
            count_inserted_rows(run.engine, run.db, run.tb, run.txn_rows(appender),
                                rows - std::min(rows, appender.refused_rows()), !run.options.bulk_import);
        }
        // A refused wait takes the rows out of their memtable: the resident store fed from them and the keys
        // published above are rebuilt from the data.
        if (!counted && run.outside) appender.give_up_derived_state(unique_index_names(run.uniques));
        throw;
    }
}

}  // namespace

tw::AppendStores write::append_stores(engine::EngineServices& engine) {
    return tw::AppendStores{*engine.batch_writer(), *engine.index_manager(), *engine.memtables(),
                            engine.hot_store().get(), *engine.txn_mutations(), *engine.segment_manager()};
}

void write::publish_unique_index_entries(engine::EngineServices& engine, std::string_view database,
                                         std::string_view table,
                                         const std::vector<constraints::IndexKeySet>& key_sets) {
    tw::RowAppender(append_stores(engine), database, table, tw::AppendMode{}).publish_keys(key_sets);
}

std::uint64_t write::insert_batch(engine::EngineServices& engine, std::string_view database,
                                  std::string_view table, const schema::TableMeta& meta,
                                  std::vector<types::ColumnDef> columns, types::RecordBatch batch,
                                  std::uint64_t txn, const InsertOptions& options) {
    engine::read_only_gate::check_standby(engine.read_only(), "INSERT");
    const std::vector<std::size_t> auto_positions = auto_increment_columns(columns);
    InsertRun run{engine, std::string(database), std::string(table), meta, columns, txn, options, txn == 0};
    for (const std::size_t g : options.generated_columns) {
        if (g < columns.size()) run.generated.push_back(g);
    }
    const InsertClock::time_point total_start = InsertClock::now();
    tw::RowAppender appender(append_stores(engine), run.db, run.tb,
                             tw::AppendMode{txn, options.caller_holds_table_lock, run.outside});
    appender.require_table();
    // A memtable takes its first batch as it comes and a segment stores the arrays' own types: a batch
    // of other types would be kept, and every later read of the table would fail on it.
    batch.check_fits(columns);

    const std::uint64_t rows = batch.num_rows();
    run.relaxed_direct = run.outside && !options.bulk_import && meta.durability == schema::Durability::Relaxed &&
                         rows >= kRelaxedDirectRows;
    run.direct = options.bulk_import || run.relaxed_direct;
    fast::profile_stage("cluster_sort", rows, std::chrono::nanoseconds(0));

    // ---- constraints
    engine.files().crash_point(kCrashBeforeChecks);
    const InsertClock::time_point constraints_start = InsertClock::now();
    lock_key_stripe(run);
    try {
        check_keys(run, batch);
        // From here on the write runs to its end: no kill, disconnect or timeout stops it half-way.
        common::query_cancel::check_current();
        common::query_cancel::disable_current();
        if (!auto_positions.empty()) {
            constraints::observe_explicit_auto_increment(engine, run.db, run.tb, batch, auto_positions, run.generated);
        }
        collect_statement_keys(run, batch);
        insert_stage_line("constraints", rows, constraints_start);

        // ---- write
        std::optional<engine::bulk::HotFeedGuard> feed;
        std::shared_ptr<const types::RecordBatch> published = feed_hot_store(run, appender, batch, feed);
        // The rows go to the durable tail next: the commit thread may wait for them to share a sync.
        if (!run.direct) appender.announce();
        engine.files().crash_point(kCrashBeforeWrite);
        const InsertClock::time_point write_start = InsertClock::now();
        if (run.direct) {
            write_direct(run, appender, std::move(batch));
        } else {
            write_routed(run, appender, std::move(batch), feed);
        }
        if (feed) feed->restore();
        engine.files().crash_point(kCrashAfterWrite);
        publish_and_wait(run, appender, std::move(published), rows, write_start);
    } catch (const InternalFault&) {
        if (run.guard.held()) run.guard.poison();
        throw;
    }
    insert_stage_line("total_exec", rows, total_start);
    return rows;
}

}  // namespace korvel::sql::execution::dml_insert
