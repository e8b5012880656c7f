// UPDATE under the table lock: the new keys checked by the indexes and by the scan alike, the statement
// budget and the key tracker's rules, what a committed statement leaves on disk and in memory, the order
// of its change events, and the fallbacks when index or tail maintenance fails after the commit.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "dml_test_util.h"
#include "engine_test_util.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_update/execute_update.h"
#include "sql/execution/dml_update/key_checks.h"
#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/parser/parser.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "support/recording_pubsub.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace dml_update = execution::dml_update;
namespace txn_dml = execution::txn_dml;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// ---- the budget and the tracker on their own

TEST(UpdateStatementBudget, ReachingTheLimitIsFineOneByteMoreIsRefusedAndNotRecorded) {
    dml_update::StatementBudget budget{90, 100};
    dml_update::charge_statement_budget(budget, 10);
    EXPECT_EQ(budget.charged, 100u);
    try {
        dml_update::charge_statement_budget(budget, 1);
        ADD_FAILURE() << "charged past the limit";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(
            e.display(),
            "resource busy: DML statement staging exceeded the mutation budget (101 > 100 bytes); narrow the "
            "statement");
    }
    EXPECT_EQ(budget.charged, 100u);
    // The total saturates instead of wrapping round under the limit.
    dml_update::StatementBudget full{1, UINT64_MAX - 1};
    EXPECT_THROW(dml_update::charge_statement_budget(full, UINT64_MAX), DbError);
    EXPECT_EQ(full.charged, 1u);
}

types::ColumnArray ints_of(std::vector<std::optional<std::int64_t>> values) {
    types::ColumnArray out = types::ColumnArray::with_capacity(DataType::Int64, values.size());
    for (const auto& v : values) out.push_scalar(ScalarValue::int64(v));
    return out;
}

TEST(UniqueKeyTracker, StagesKeysChecksThemAndGivesTheirBytesBack) {
    const std::vector<ColumnDef> projection = {ColumnDef::make("a", DataType::Int64),
                                               ColumnDef::make("b", DataType::Int64)};
    const std::vector<dml_update::KeyDescriptor> constraints = {
        {"ua", {"a"}}, {"uab", {"A", "b"}}, {"gone", {"c"}}};
    dml_update::UniqueKeyTracker tracker("t", projection, constraints);
    dml_update::StatementBudget budget{1000, 1000000};
    tracker.use_budget(budget);
    ASSERT_EQ(tracker.tracked().size(), 2u);
    EXPECT_EQ(tracker.keys_of("gone"), nullptr);
    EXPECT_EQ(tracker.keys_of("UA"), nullptr);  // names compare exactly

    // Batch columns (x, b, a): the tracker reads a and b through the key positions.
    const std::vector<types::ColumnArray> columns = {ints_of({0, 0, 0, 0}), ints_of({1, 2, std::nullopt, 9}),
                                                     ints_of({5, 6, 7, std::nullopt})};
    const std::vector<std::size_t> positions = {2, 1};
    tracker.stage_rows(columns, positions, 0, 4);
    EXPECT_EQ(tracker.keys_of("ua")->size(), 3u);   // the NULL a has no key
    EXPECT_EQ(tracker.keys_of("uab")->size(), 2u);  // neither has a row with a NULL in a or b
    EXPECT_GT(budget.charged, 1000u);

    // A second row with a = 6 clashes; under the composite key (6, 2) too, but the first constraint is first.
    const std::vector<types::ColumnArray> again = {ints_of({0}), ints_of({2}), ints_of({6})};
    try {
        tracker.stage_rows(again, positions, 0, 1);
        ADD_FAILURE() << "staged a duplicate";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: duplicate unique key 'ua' for table 't': (6)");
    }

    // Probing: an excluded row and a row without a key clash with nothing.
    const auto batch_of = [](std::vector<types::ColumnArray> cols) {
        auto schema = std::make_shared<types::Schema>();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            schema->columns.push_back(ColumnDef::make("c" + std::to_string(i), DataType::Int64));
        }
        return types::RecordBatch::try_new(std::move(schema), std::move(cols));
    };
    const types::RecordBatch stored =
        batch_of({ints_of({7, std::nullopt, 8}), ints_of({std::nullopt, 1, 3})});
    const std::vector<std::size_t> stored_positions = {0, 1};
    const std::vector<std::uint32_t> excluded = {0};
    EXPECT_NO_THROW(tracker.probe_existing(stored, stored_positions, excluded));
    try {
        tracker.probe_existing(stored, stored_positions, {});
        ADD_FAILURE() << "a stored 7 went unnoticed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: duplicate unique key 'ua' for table 't': (7)");
    }

    tracker.release();
    EXPECT_EQ(budget.charged, 1000u);
    EXPECT_TRUE(tracker.keys_of("ua")->empty());
}

// ---- end to end

class UpdateRoad : public DmlEngineTest {
  protected:
    // (id, u, w, v): ids [from, to), u = id, w = 100 + id, v = 0.
    void insert(const std::string& table, std::int64_t from, std::int64_t to) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (std::int64_t id = from; id < to; ++id) {
            if (id != from) sql += ", ";
            sql += "(" + std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(100 + id) +
                   ", 0)";
        }
        run(sql);
    }
    // Ten rows sealed in one segment, ten more in a memtable.
    void keyed_table(const std::string& name = "t") {
        run("CREATE TABLE " + name +
            " (id INT64 PRIMARY KEY, u INT64, w INT64, v INT64, UNIQUE KEY uk_u (u), UNIQUE KEY uk_w (w))");
        insert(name, 0, 10);
        seal(name);
        insert(name, 10, 20);
    }
    std::uint64_t rows_in_memtables(const std::string& table) {
        std::uint64_t n = 0;
        for (const auto& m : engine_->memtables()->table_memtables("main", table)) n += m->row_count();
        return n;
    }
    std::vector<fs::path> files_ending(const std::string& table, const std::string& suffix) const {
        std::vector<fs::path> out;
        if (!fs::exists(table_dir(table))) return out;
        for (const auto& e : fs::recursive_directory_iterator(table_dir(table))) {
            if (e.path().string().ends_with(suffix)) out.push_back(e.path());
        }
        return out;
    }
    std::vector<std::string> invalid_markers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(data_)) {
            if (e.path().extension() == ".invalid") out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The core as the entry runs it, under the table's locks, with `hub` for change events.
    std::uint64_t update_locked(const std::string& sql, korvel::test::RecordingChangeSink& hub) {
        const std::vector<parser::Statement> parsed = parser::parse_sql(sql);
        const parser::Statement::Update& u = *parsed.at(0).as_if<parser::Statement::Update>();
        const std::string table = u.table.name;
        const txn_dml::DmlPlan plan = txn_dml::plan_dml(*engine_, "main", table, u.where_clause.get());
        const std::vector<parser::Assignment> prepared =
            dml_update::reject_partition_key_update(*engine_, "main", table, u.assignments, plan);
        const dml_update::AssignmentMap map = dml_update::evaluate_assignments(prepared, plan.schema, 0);
        dml_update::UpdateContext ctx{.engine = *engine_,
                                      .database = "main",
                                      .table = table,
                                      .plan = plan,
                                      .schema = plan.schema,
                                      .fixed_partition = plan.fixed_partition,
                                      .assignments = map,
                                      .predicate = plan.predicate ? &*plan.predicate : nullptr,
                                      .segments = *engine_->segment_manager(),
                                      .table_dir = table_dir(table),
                                      .publisher = &hub};
        std::uint64_t n = 0;
        engine_->batch_writer()->with_table_locks("main", table,
                                                  [&](const storage::batch_writer::HeldTableLocks& locks) {
                                                      n = dml_update::update_rows_locked(ctx, locks);
                                                  });
        return n;
    }
};

// The same clashes are found whether the stored rows are asked for through the indexes or, once they are
// unusable, by the scan of the key columns.
TEST_F(UpdateRoad, NewKeysClashTheSameThroughTheIndexesAndByTheScan) {
    keyed_table();
    struct Case {
        const char* sql;
        const char* error;  // nullptr: succeeds (and is undone by hand so the next case sees the same rows)
    };
    const std::vector<Case> cases = {
        {"UPDATE t SET u = 7 WHERE id = 3 OR id = 15",
         "SQL error: duplicate unique key 'uk_u' for table 't': (7)"},
        // Only the index (or the scan) knows of the sealed row holding the value.
        {"UPDATE t SET u = 4 WHERE id = 12", "SQL error: duplicate unique key 'uk_u' for table 't': (4)"},
        {"UPDATE t SET w = 105 WHERE id = 12", "SQL error: duplicate unique key 'uk_w' for table 't': (105)"},
        {"UPDATE t SET u = 12 WHERE id = 4", "SQL error: duplicate unique key 'uk_u' for table 't': (12)"},
        {"UPDATE t SET id = 2 WHERE id = 17", "SQL error: duplicate unique key 'PRIMARY' for table 't': (2)"},
        {"UPDATE t SET id = 17 WHERE id = 2",
         "SQL error: duplicate unique key 'PRIMARY' for table 't': (17)"},
        // Sealed rows keeping their own keys: each key is found at a row this statement deletes.
        {"UPDATE t SET u = 5, v = 1 WHERE id = 5", nullptr},
        {"UPDATE t SET id = 6, u = 6, w = 106 WHERE id = 6", nullptr},
        // NULL keys never clash, neither with each other nor with stored rows.
        {"UPDATE t SET u = NULL WHERE id = 1 OR id = 2 OR id = 11", nullptr},
    };
    const auto run_cases = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            EXPECT_EQ(error_of(c.sql), c.error ? c.error : "ok");
        }
        EXPECT_EQ(count("t"), 20);
        EXPECT_EQ(count("t", "u IS NULL"), 3);
        EXPECT_EQ(count("t", "v = 1"), 1);
        for (const char* id : {"1", "2", "11"}) {
            ASSERT_EQ(run(std::string("UPDATE t SET u = ") + id + " WHERE id = " + id).affected_count(), 1u);
        }
        seal("t");
        insert("t", 20, 22);
        run("DELETE FROM t WHERE id >= 20");
    };
    {
        SCOPED_TRACE("through the indexes");
        run_cases();
    }

    storage::index::IndexManager& indexes = *engine_->index_manager();
    for (const char* index : {"uk_u", "uk_w", "__korvel_primary_location"})
        indexes.mark_invalid("main", "t", index);
    ASSERT_FALSE(
        indexes.lookup_row_locations("main", "t", "uk_u", storage::index::KeyTuple{ScalarValue::int64(4)}));
    {
        SCOPED_TRACE("by the scan");
        run_cases();
    }
}

TEST_F(UpdateRoad, ACommittedUpdateChangesMemtablesInPlaceAndSegmentsByBitmapAndNewRows) {
    run("CREATE TABLE h (ts TIMESTAMP, id INT64 PRIMARY KEY, v INT64) HOT BY (ts) INDEX (id)");
    const auto insert_hot = [&](int from, int to) {
        std::string sql = "INSERT INTO h VALUES ";
        for (int id = from; id < to; ++id) {
            sql += (id != from ? ", (" : "(") + std::string("'2024-01-01 00:00:0") + std::to_string(id % 10) +
                   "', " + std::to_string(id) + ", 0)";
        }
        run(sql);
    };
    insert_hot(0, 10);
    seal("h");
    insert_hot(10, 20);
    const std::vector<fs::path> segments = segment_files("h");
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(rows_in_memtables("h"), 10u);

    // Matching nothing answers 0 and still drops the resident copy.
    ASSERT_FALSE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(run("UPDATE h SET v = 1 WHERE id > 100").affected_count(), 0u);
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_TRUE(files_ending("h", ".upd").empty());
    EXPECT_EQ(engine_->segment_manager()->cached_segment_reader(segments[0])->deleted_count(), 0u);

    EXPECT_EQ(run("UPDATE h SET v = 1 WHERE id >= 5 AND id < 15").affected_count(), 10u);
    EXPECT_EQ(files_ending("h", ".upd").size(), 1u);
    EXPECT_EQ(files_ending("h", ".upd").at(0).parent_path().filename(), "memtable_tail");
    EXPECT_EQ(engine_->segment_manager()->cached_segment_reader(segments[0])->deleted_count(), 5u);
    EXPECT_EQ(rows_in_memtables("h"), 15u);  // ten changed where they were, five new versions
    EXPECT_TRUE(files_ending("h", ".del").empty());
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    EXPECT_EQ(ints("SELECT id FROM h WHERE v = 1"),
              (std::vector<std::int64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(count("h"), 20);

    open_small();
    EXPECT_EQ(count("h", "v = 1"), 10);
    EXPECT_EQ(count("h"), 20);
    EXPECT_NE(error_of("INSERT INTO h VALUES ('2024-01-01 00:00:00', 7, 0)"), "ok");
}

TEST_F(UpdateRoad, ChangeEventsComeLastOnePerCapturedBatchAndNoneWithoutAMatch) {
    keyed_table();
    // Checks, at the moment of each event, that every other step is done.
    class WatchingHub : public korvel::test::RecordingChangeSink {
      public:
        std::function<void()> on_publish;
        void publish_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                 types::RecordBatch rows) override {
            if (on_publish) on_publish();
            RecordingChangeSink::publish_row_changes(kind, db, table, std::move(rows));
        }
    };
    WatchingHub hub;
    EXPECT_EQ(update_locked("UPDATE t SET v = 3 WHERE id > 100", hub), 0u);
    EXPECT_TRUE(hub.events().empty());

    int watched = 0;
    hub.on_publish = [&] {
        ++watched;
        EXPECT_TRUE(files_ending("t", ".del").empty());
        EXPECT_EQ(files_ending("t", ".upd").size(), 1u);
        EXPECT_EQ(
            engine_->segment_manager()->cached_segment_reader(segment_files("t").at(0))->deleted_count(), 2u);
    };
    EXPECT_EQ(update_locked("UPDATE t SET v = 3 WHERE id = 3 OR id = 4 OR id = 15", hub), 3u);
    const std::vector<korvel::test::RecordingChangeSink::Event> events = hub.events();
    ASSERT_EQ(events.size(), 2u);  // the memtable's rows and the segment's row group
    EXPECT_EQ(watched, 2);
    std::size_t rows = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, storage::pubsub::ChangeKind::Updated);
        EXPECT_EQ(e.table, "t");
        rows += e.batch->num_rows();
    }
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(count("t", "v = 3"), 3);
}

// A transaction may pin the table after the entry's own check and before the locks are taken.
TEST_F(UpdateRoad, ATableAnOpenTransactionPinnedWhileTheStatementWaitedIsRefusedUnderTheLocks) {
    keyed_table();
    const std::vector<std::uint8_t> bitmap(2, 0);
    const std::vector<std::uint64_t> positions{0};
    engine_->txn_mutations()->record_segment_deletes(77, "main", "t", std::nullopt, segment_files("t").at(0),
                                                     bitmap, positions);
    korvel::test::RecordingChangeSink hub;
    try {
        update_locked("UPDATE t SET v = 1", hub);
        ADD_FAILURE() << "updated a pinned table";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(),
                  "resource busy: table 'main.t' is pinned by an open transaction; retry after it "
                  "commits or rolls back");
    }
    engine_->txn_mutations()->discard_txn(77);
    EXPECT_EQ(count("t", "v = 1"), 0);
}

// ---- failures

// A table directory that cannot be looked at is no table without segments: the memtable rows must not be
// updated alone while the sealed ones are silently left out.
TEST_F(UpdateRoad, AnUnreadableTableDirectoryFailsTheStatementBeforeAnyChange) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    const std::string dir = table_dir("t").string();
    for (const int error : {EACCES, EIO, EMFILE}) {
        SCOPED_TRACE(error);
        // Every look-up of the directory itself fails; those of the files in it do not.
        faults->on_call([&faults, dir, error](platform::FileOp op, const fs::path& path) {
            if (op == platform::FileOp::Stat && path.string() == dir)
                faults->add({platform::FileOp::Stat, error, dir});
        });
        // DELETE lists its segments the same way.
        for (const char* sql :
             {"UPDATE t SET v = 9 WHERE id = 3 OR id = 15", "DELETE FROM t WHERE id = 3 OR id = 15"}) {
            SCOPED_TRACE(sql);
            try {
                run(sql);
                ADD_FAILURE() << "changed rows without looking at the segments";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Io) << e.display();
            }
        }
        EXPECT_GT(faults->injected(), 0u);
        faults->on_call({});
        faults->clear();
        EXPECT_EQ(count("t", "v = 9"), 0);
        EXPECT_EQ(count("t"), 20);
        EXPECT_TRUE(files_ending("t", ".upd").empty());
        EXPECT_EQ(
            engine_->segment_manager()->cached_segment_reader(segment_files("t").at(0))->deleted_count(), 0u);
    }
    EXPECT_EQ(run("UPDATE t SET v = 9 WHERE id = 3 OR id = 15").affected_count(), 2u);
}

TEST_F(UpdateRoad, AFailedNewKeyAppendInvalidatesEveryUniqueIndexAndTheStatementSucceeds) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    ASSERT_TRUE(invalid_markers().empty());
    common::log::ScopedCapture capture;
    // The old key's withdrawal syncs the delta twice (the key, then its location); the new key's append next.
    faults->add({platform::FileOp::Sync, EIO, "uk_u.delta", 2});
    EXPECT_EQ(run("UPDATE t SET u = 50 WHERE id = 3").affected_count(), 1u);
    faults->clear();
    EXPECT_TRUE(capture.sink().contains("UPDATE new-key index append failed; invalidating snapshots"));
    EXPECT_FALSE(capture.sink().contains("UPDATE fell back to unique-index snapshot invalidation"));
    EXPECT_EQ(invalid_markers(), (std::vector<std::string>{"__korvel_primary_location.invalid",
                                                           "uk_u.invalid", "uk_w.invalid"}));
    EXPECT_EQ(ints("SELECT id FROM t WHERE u = 50"), std::vector<std::int64_t>{3});
    EXPECT_EQ(count("t"), 20);
}

TEST_F(UpdateRoad, AFailedTailUpdateFlushesTheTableAndTheStatementSucceeds) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    keyed_table();
    ASSERT_EQ(rows_in_memtables("t"), 10u);
    common::log::ScopedCapture capture;
    faults->add({platform::FileOp::Open, EIO, ".upd", 0, 0});
    EXPECT_EQ(run("UPDATE t SET v = 4 WHERE id >= 8 AND id < 13").affected_count(), 5u);
    faults->clear();
    EXPECT_TRUE(capture.sink().contains("UPDATE durable tail write failed; flushing target table"));
    EXPECT_EQ(rows_in_memtables("t"), 0u);
    EXPECT_EQ(ints("SELECT id FROM t WHERE v = 4"), (std::vector<std::int64_t>{8, 9, 10, 11, 12}));
    open_small();
    EXPECT_EQ(ints("SELECT id FROM t WHERE v = 4"), (std::vector<std::int64_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(count("t"), 20);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
