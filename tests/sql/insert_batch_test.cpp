// The insert road as statements see it: keys checked before anything is written, the RELAXED direct
// threshold and its refusal on a primary, the cluster-key order, the profile stages, transactions, and a
// partition write failing after earlier partitions stored their rows.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/engine_settings.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "engine_test_util.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// "INSERT INTO {table} VALUES {row(0)}, ..., {row(n-1)}".
std::string values_text(const std::string& table, int n, const std::function<std::string(int)>& row) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (int i = 0; i < n; ++i) sql += (i ? ", (" : "(") + row(i) + ")";
    return sql;
}

class InsertBatch : public EngineTest {
  protected:
    // Each row of the result as its values' texts joined by ",", NULL as "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        const QueryResult r = run(sql);
        std::vector<std::string> out;
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                std::string line;
                for (std::size_t c = 0; c < b.columns().size(); ++c) {
                    if (c) line += ',';
                    line += b.columns()[c].scalar(i).to_text().value_or("NULL");
                }
                out.push_back(line);
            }
        }
        return out;
    }
    std::uint64_t memtable_rows(const std::string& table) {
        std::uint64_t n = 0;
        for (const auto& m : engine_->memtables()->table_memtables("main", table)) n += m->row_count();
        return n;
    }
    bool has_segment(const std::string& table) {
        for (const auto& entry : fs::directory_iterator(data_ / "main" / table)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("seg_", 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(InsertBatch, KeysAreCheckedBeforeAnythingIsWrittenAndCountersFollowExplicitIds) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT PRIMARY KEY, name VARCHAR NOT NULL DEFAULT 'x', "
                       "v INT32)"),
              "ok");
    EXPECT_EQ(run("INSERT INTO t (v) VALUES (7), (8)").affected_count(), 2u);
    EXPECT_EQ(rows("SELECT id, name, v FROM t ORDER BY id"), (std::vector<std::string>{"1,x,7", "2,x,8"}));

    EXPECT_EQ(error_of("INSERT INTO t VALUES (5, 'a', 1)"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t (v) VALUES (3)"), "ok");
    EXPECT_EQ(rows("SELECT id FROM t WHERE v = 3"), std::vector<std::string>{"6"});

    struct Case {
        const char* sql;
        const char* error;
    } cases[] = {
        {"INSERT INTO t VALUES (5, 'b', 2)", "SQL error: duplicate primary key for table 't'"},
        {"INSERT INTO t VALUES (9, 'c', 1), (9, 'd', 2)", "SQL error: duplicate primary key for table 't': (9)"},
        {"INSERT INTO t VALUES (NULL, 'e', 1)", "SQL error: column 'id' cannot be NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"4"});

    EXPECT_EQ(error_of("INSERT INTO t (id, name, v) VALUES (10, DEFAULT, NULL)"), "ok");
    EXPECT_EQ(rows("SELECT name, v FROM t WHERE id = 10"), std::vector<std::string>{"x,NULL"});

    ASSERT_EQ(error_of("CREATE TABLE t2 (a INT64, c VARCHAR, UNIQUE KEY ue (c))"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t2 VALUES (1, 'q'), (2, NULL), (3, NULL)"), "ok");
    EXPECT_EQ(error_of("INSERT INTO t2 VALUES (4, 'q')"), "SQL error: duplicate unique key 'ue' for table 't2': (q)");
    EXPECT_EQ(error_of("INSERT INTO t2 VALUES (5, 'r'), (6, 'r')"),
              "SQL error: duplicate unique key 'ue' for table 't2': (r)");
    EXPECT_EQ(error_of("INSERT INTO t2 VALUES (7, NULL)"), "ok");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t2"), std::vector<std::string>{"4"});
}

TEST_F(InsertBatch, ARelaxedBatchGoesDirectFrom1024RowsOutsideATransactionOnly) {
    open();
    for (const char* t : {"r1", "r2", "r3"}) {
        ASSERT_EQ(error_of(std::string("CREATE TABLE ") + t + " (a INT64) DURABILITY = RELAXED"), "ok");
    }
    const auto numbers = [](int i) { return std::to_string(i); };
    EXPECT_EQ(run(values_text("r1", 1023, numbers)).affected_count(), 1023u);
    EXPECT_EQ(memtable_rows("r1"), 1023u);
    EXPECT_FALSE(has_segment("r1"));
    EXPECT_TRUE(fs::exists(data_ / "main" / "r1" / "memtable_tail"));

    EXPECT_EQ(run(values_text("r2", 1024, numbers)).affected_count(), 1024u);
    EXPECT_EQ(memtable_rows("r2"), 0u);
    EXPECT_TRUE(has_segment("r2"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM r2"), std::vector<std::string>{"1024"});
    EXPECT_EQ(table_meta("main", "r2")->row_count, 1024);

    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(run(values_text("r3", 2000, numbers)).affected_count(), 2000u);
    EXPECT_EQ(memtable_rows("r3"), 2000u);
    ASSERT_EQ(error_of("COMMIT"), "ok");
    EXPECT_FALSE(has_segment("r3"));
}

// Runs the child half `name` in a fresh process (for the settings a process installs once) and returns the
// lines of the file `out` it wrote; a half that throws fails the child.
std::vector<std::string> lines_from_child(const fs::path& out, std::string_view name, const korvel::test::ChildArgs& args) {
    const pid_t pid = korvel::test::spawn_child(name, args);
    if (pid < 0) return {};
    int status = 0;
    EXPECT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a child that installs the replication role `role` (settable once per process) and opens a fresh
// data directory answers to each statement, one line per statement.
std::vector<std::string> answers_as_role(const config::EngineStorageSettings& settings, const std::string& role,
                                         const std::vector<std::string>& statements, const fs::path& out) {
    korvel::test::ChildArgs args{settings.data_dir, role, out.string()};
    args.insert(args.end(), statements.begin(), statements.end());
    return lines_from_child(out, "answers_as_role", args);
}

// args: the data directory, the role, the answers' file, the statements.
KORVEL_TEST_CHILD(answers_as_role) {
    const std::string& role = args.at(1);
    std::ofstream answers(args.at(2));
    config::ReplicationSettings replication;
    replication.role = role;
    config::install_replication_settings(replication);
    auto e = Engine::open(engine_test_settings(fs::path(args.at(0)) / role), config::PubSubSettings{});
    Session s{.user = "root", .database = "main"};
    for (std::size_t i = 3; i < args.size(); ++i) {
        try {
            e->execute(s, args[i]);
            answers << "ok\n";
        } catch (const DbError& err) {
            answers << err.display() << "\n";
        }
    }
    answers.close();
    e->shutdown();
    return 0;
}

TEST_F(InsertBatch, APrimaryRefusesDirectInsertsInAnyCaseOfItsRole) {
    const auto numbers = [](int i) { return std::to_string(i); };
    const std::vector<std::string> statements = {
        "CREATE TABLE r (a INT64) DURABILITY = RELAXED", "CREATE TABLE d (a INT64)", values_text("r", 1024, numbers),
        values_text("r", 10, numbers), values_text("d", 1024, numbers)};
    for (const char* role : {"Primary", "PRIMARY", "primary"}) {
        SCOPED_TRACE(role);
        EXPECT_EQ(answers_as_role(settings(), role, statements, root_ / (std::string(role) + ".txt")),
                  (std::vector<std::string>{"ok", "ok",
                                            "SQL error: bulk/RELAXED inserts are not allowed on a replication "
                                            "primary;              use regular DURABLE INSERTs",
                                            "ok", "ok"}));
    }
}

TEST_F(InsertBatch, AStandbyRefusesTheWriteItself) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    const auto meta = table_meta("main", "t");
    engine_->set_read_only();
    std::vector<types::ColumnArray> columns;
    columns.push_back(types::ColumnArray::new_empty(types::DataType::Int64));
    columns.back().push_scalar(types::ScalarValue::int64(1));
    types::RecordBatch batch = types::RecordBatch::try_new(types::Schema{meta->columns}, std::move(columns));
    try {
        dml_insert::write::insert_batch(*engine_, "main", "t", *meta, meta->columns, std::move(batch), 0, {});
        ADD_FAILURE() << "written on a standby";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: server is running as a replication standby and is read-only");
    }
    EXPECT_EQ(memtable_rows("t"), 0u);
}

// A batch whose arrays do not have the table's types would be stored as they are and fail every later
// read of the table: the write refuses it before anything is stored, on both write roads.
TEST_F(InsertBatch, ABatchOfOtherColumnTypesIsRefusedBeforeAnythingIsStored) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64, s VARCHAR)"), "ok");
    const auto meta = table_meta("main", "t");
    const auto ints = [](std::vector<std::int64_t> values) {
        types::ColumnArray c = types::ColumnArray::new_empty(types::DataType::Int64);
        for (const std::int64_t v : values) c.push_scalar(types::ScalarValue::int64(v));
        return c;
    };
    const auto batch_of = [&](std::vector<types::ColumnArray> columns) {
        types::Schema s;
        for (std::size_t i = 0; i < columns.size(); ++i)
            s.columns.push_back(types::ColumnDef::make(meta->columns[i].name, columns[i].data_type()));
        return types::RecordBatch::try_new(std::move(s), std::move(columns));
    };
    struct Case {
        const char* name;
        std::function<types::RecordBatch()> batch;
        bool bulk_import;
        const char* error;
    };
    const Case cases[] = {
        {"INT64 values for the VARCHAR column", [&] { return batch_of({ints({1}), ints({2})}); }, false,
         "internal error: type mismatch at column 1: schema says VARCHAR but array is INT64"},
        {"the same on the direct road", [&] { return batch_of({ints({1}), ints({2})}); }, true,
         "internal error: type mismatch at column 1: schema says VARCHAR but array is INT64"},
        {"one column short", [&] { return batch_of({ints({1})}); }, false,
         "internal error: column count mismatch: schema has 2 columns but got 1 arrays"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = "ok";
        try {
            dml_insert::write::insert_batch(*engine_, "main", "t", *meta, meta->columns, c.batch(), 0,
                                            {.bulk_import = c.bulk_import});
        } catch (const DbError& e) {
            error = e.display();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(memtable_rows("t"), 0u);
        EXPECT_FALSE(has_segment("t"));
        EXPECT_EQ(rows("SELECT * FROM t"), std::vector<std::string>{});
        EXPECT_EQ(table_meta("main", "t")->row_count, 0);
    }
}

TEST_F(InsertBatch, RowsAreWrittenInClusterKeyOrder) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE c (a INT64, b VARCHAR) CLUSTER BY (a, b)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO c VALUES (2, 'x'), (1, 'z'), (1, 'y')"), "ok");
    ASSERT_EQ(error_of("INSERT INTO c VALUES (5, 'a'), (6, 'b')"), "ok");
    std::vector<std::string> stored;
    for (const auto& m : engine_->memtables()->table_memtables("main", "c")) {
        const auto data = m->shared_data(*engine_->context());
        ASSERT_TRUE(data);
        for (std::size_t i = 0; i < data->num_rows(); ++i) {
            stored.push_back(*data->columns()[0].scalar(i).to_text() + *data->columns()[1].scalar(i).to_text());
        }
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"1y", "1z", "2x", "5a", "6b"}));

    ASSERT_EQ(error_of("CREATE TABLE cz (a INT64) CLUSTER BY (zz)"), "ok");
    EXPECT_EQ(error_of("INSERT INTO cz VALUES (1)"), "ok");  // a single row is never sorted
    EXPECT_EQ(error_of("INSERT INTO cz VALUES (2), (1)"), "SQL error: cluster key column 'zz' not found");
    EXPECT_EQ(memtable_rows("cz"), 1u);
}

TEST_F(InsertBatch, InsideATransactionRowsAndKeysAreStagedAndRollbackUndoesThem) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, c VARCHAR, UNIQUE KEY uc (c))"), "ok");
    ASSERT_EQ(error_of("BEGIN"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 'a'), (2, 'b')"), "ok");
    const std::uint64_t txn = session_.txn();
    ASSERT_NE(txn, 0u);
    const storage::index::StagedTableKeys staged = engine_->index_manager()->staged_transaction_keys(txn);
    ASSERT_EQ(staged.count({"main", "t"}), 1u);
    std::vector<std::string> indexes;
    for (const auto& list : staged.at({"main", "t"})) {
        indexes.push_back(list.index + ":" + std::to_string(list.tuples.size()));
    }
    EXPECT_EQ(indexes, (std::vector<std::string>{"uc:2", "__korvel_primary_location:2"}));
    // Staged in the transaction's memtable, through the batch writer.
    EXPECT_EQ(memtable_rows("t"), 2u);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2, 'c')"), "SQL error: duplicate primary key for table 't'");
    EXPECT_EQ(run("ROLLBACK").affected_count(), 2u);
    EXPECT_TRUE(engine_->index_manager()->staged_transaction_keys(txn).empty());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), std::vector<std::string>{"0"});
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1, 'a'), (2, 'b')"), "ok");
}

// The standard error of a child that opens the data directory, switches profiling on and runs `sql`.
std::string profiled_statement(const config::EngineStorageSettings& settings, const std::string& setup,
                               const std::string& sql, const fs::path& out) {
    std::string lines;
    for (const std::string& line : lines_from_child(out, "profiled_statement", {settings.data_dir, out.string(), setup, sql})) {
        if (line.rfind("[insert-profile]", 0) == 0) lines += line + "\n";
    }
    return lines;
}

// args: the data directory, the file standard error goes to, the setup statement, the profiled one.
KORVEL_TEST_CHILD(profiled_statement) {
    auto e = Engine::open(engine_test_settings(args.at(0)), config::PubSubSettings{});
    Session s{.user = "root", .database = "main"};
    e->execute(s, args.at(2));
    if (!std::freopen(args.at(1).c_str(), "w", stderr)) return 2;
    common::config::install_insert_profile(true);
    e->execute(s, args.at(3));
    std::fflush(stderr);
    return 0;
}

TEST_F(InsertBatch, AProfiledInsertWritesItsStagesInOrder) {
    const std::string printed = profiled_statement(settings(), "CREATE TABLE t (id INT64 PRIMARY KEY, v INT64)",
                                                   "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)", root_ / "err.txt");
    std::vector<std::string> stages;
    std::istringstream in(printed);
    // The tail commit thread's own lines come whenever it runs; the statement's carry a row count.
    for (std::string line; std::getline(in, line);) {
        if (line.find(" rows=") != std::string::npos) stages.push_back(line.substr(0, line.find(" elapsed_us=")));
    }
    ASSERT_GE(stages.size(), 5u) << printed;
    // The text takes the fast road, whose own stage comes before those of the batch.
    EXPECT_EQ(printed.rfind("[insert-profile] stage=fast_materialize rows=3 elapsed_us=", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n[insert-profile] stage=cluster_sort rows=3 elapsed_us=0\n"), std::string::npos) << printed;
    EXPECT_EQ(stages.back(), "[insert-profile] stage=total_exec rows=3") << printed;
    std::vector<std::string> own;
    for (const std::string& s : stages) {
        for (const char* name : {"cluster_sort", "constraints", "write", "catalog", "total_exec"}) {
            if (s == std::string("[insert-profile] stage=") + name + " rows=3") own.push_back(name);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"cluster_sort", "constraints", "write", "catalog", "total_exec"}))
        << printed;

    // Parsed, the batch's first stage is the statement's first line.
    const std::string parsed = profiled_statement(settings(), "CREATE TABLE p (id INT64 PRIMARY KEY, v INT64)",
                                                  "INSERT INTO p VALUES (1, 1), (2, 2), (3, 3);", root_ / "err2.txt");
    EXPECT_EQ(parsed.rfind("[insert-profile] stage=cluster_sort rows=3 elapsed_us=0\n", 0), 0u) << parsed;
}

TEST_F(InsertBatch, AFailedPartitionWriteKeepsTheEarlierPartitionsAndDistrustsTheIndexes) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64 PRIMARY KEY, ts TIMESTAMP, k INT64, c VARCHAR, UNIQUE KEY uc (c)) "
                       "HOT BY (ts) INDEX (id) PARTITION BY k"),
              "ok");
    ASSERT_EQ(error_of("INSERT INTO h VALUES (30, 1, 3, 'z')"), "ok");
    // Partition 3's rows wait in their durable tail only; reading them back fails.
    const auto memtables = engine_->memtables()->table_memtables("main", "h");
    ASSERT_EQ(memtables.size(), 1u);
    fs::path tail;
    for (const auto& entry : fs::directory_iterator(data_ / "main" / "h" / "memtable_tail")) {
        if (entry.path().filename().string().front() != '.') tail = entry.path();
    }
    ASSERT_FALSE(tail.empty());
    ASSERT_TRUE(storage::batch_writer::spill_memtable(*engine_->context(), *memtables.front(), tail));
    faults->add({platform::FileOp::Open, EIO, tail.filename().string(), 0, 0});
    faults->add({platform::FileOp::Read, EIO, tail.filename().string(), 0, 0});

    const std::string error = error_of("INSERT INTO h VALUES (1, 1, 1, 'a'), (2, 1, 2, 'b'), (3, 1, 3, 'c')");
    EXPECT_NE(error, "ok");
    // The failed write no longer tells the commit thread that an append of it is on the way.
    EXPECT_EQ(engine_->batch_writer()->committer()->arriving(), 0);
    faults->clear();
    EXPECT_EQ(rows("SELECT id FROM h ORDER BY id"), (std::vector<std::string>{"1", "2", "30"}));
    EXPECT_EQ(table_meta("main", "h")->row_count, 3);  // the stored rows count
    EXPECT_EQ(engine_->hot_store()->get("main", "h"), nullptr);
    EXPECT_TRUE(engine_->hot_store()->is_stale("main", "h"));
    // The stored rows' keys never reached the indexes: the scan that replaces them finds them.
    EXPECT_EQ(error_of("INSERT INTO h VALUES (1, 1, 4, 'd')"),
              "SQL error: duplicate unique key '__korvel_primary_location' for table 'h': (1)");
    EXPECT_EQ(error_of("INSERT INTO h VALUES (4, 1, 4, 'b')"), "SQL error: duplicate unique key 'uc' for table 'h': (b)");
    EXPECT_EQ(error_of("INSERT INTO h VALUES (4, 1, 4, 'e')"), "ok");
    EXPECT_EQ(engine_->batch_writer()->committer()->arriving(), 0);
}

// An INSERT whose tail write and fallback flush both fail is refused and applies nothing: no read finds its
// rows, the resident store included, its keys are not taken, and sent again on a disk with room it goes in
// once, also after a restart.
TEST_F(InsertBatch, AnInsertRefusedForWantOfSpaceAppliesNothingAndGoesInOnceWhenSentAgain) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64 PRIMARY KEY, ts TIMESTAMP, k INT64, c VARCHAR, UNIQUE KEY uc (c)) "
                       "HOT BY (ts) INDEX (id)"),
              "ok");
    ASSERT_EQ(error_of("INSERT INTO h VALUES (30, 1, 3, 'z')"), "ok");
    ASSERT_EQ(rows("SELECT id FROM h ORDER BY id"), (std::vector<std::string>{"30"}));
    // The tail and every segment file the fallback flush would write; the index files still take entries.
    for (const char* path : {"memtable_tail", ".dat", ".tmp"}) faults->add({platform::FileOp::Write, ENOSPC, path, 0, 0});
    const std::string insert = "INSERT INTO h VALUES (1, 1, 1, 'a'), (2, 1, 2, 'b')";
    EXPECT_NE(error_of(insert), "ok");
    faults->clear();
    EXPECT_EQ(rows("SELECT id FROM h ORDER BY id"), (std::vector<std::string>{"30"}));
    EXPECT_EQ(error_of(insert), "ok");
    EXPECT_EQ(rows("SELECT id FROM h ORDER BY id"), (std::vector<std::string>{"1", "2", "30"}));
    EXPECT_EQ(rows("SELECT count(*) FROM h"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(error_of("INSERT INTO h VALUES (3, 1, 3, 'a')"), "SQL error: duplicate unique key 'uc' for table 'h': (a)");
    engine_->shutdown();
    engine_.reset();
    open();
    EXPECT_EQ(rows("SELECT id FROM h ORDER BY id"), (std::vector<std::string>{"1", "2", "30"}));
}

// An INSERT over two partitions whose writes are both refused (the tail writes and the fallback flushes
// fail): every partition's refusal is waited for, so neither keeps its rows in memory for a later FLUSH or
// the restart to write, and the stored row count counts none of them.
TEST_F(InsertBatch, AnInsertRefusedInEveryPartitionLeavesNoneOfItsRowsAndCountsNone) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE p (id INT64, k INT64) PARTITION BY k"), "ok");
    ASSERT_EQ(error_of("INSERT INTO p VALUES (1, 1), (2, 2)"), "ok");
    const std::vector<std::string> before{"1", "2"};
    for (const char* path : {"memtable_tail", ".tail_flush", ".dat", ".tmp"}) {
        faults->add({platform::FileOp::Write, ENOSPC, path, 0, 0});
    }
    EXPECT_NE(error_of("INSERT INTO p VALUES (10, 1), (20, 2), (3, 1)"), "ok");
    faults->clear();
    EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), before);
    EXPECT_EQ(table_meta("main", "p")->row_count, 2);
    EXPECT_EQ(error_of("FLUSH TABLE p"), "ok");
    EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), before);
    engine_->shutdown();
    engine_.reset();
    open();
    EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), before);
    EXPECT_EQ(table_meta("main", "p")->row_count, 2);
}

// A key no segment file could be named after is refused with the whole statement, before any row is
// stored, so later flushes of the table still work. The limit counts the key as the name escapes it.
TEST_F(InsertBatch, APartitionKeyTooLongForASegmentNameRefusesTheWholeInsert) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE p (id INT64, k VARCHAR) PARTITION BY k"), "ok");
    const std::string refused = "storage error: partition key is too long for a segment file name";
    const std::string longest(239, 'a');     // "p" + 239 + "_" + ten digits + ".dat" is 255 bytes
    const std::string spaces(79, ' ');       // each space is three bytes in a name: 237
    struct Case {
        std::string sql;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"INSERT INTO p VALUES (1, '" + longest + "')", true},
        {"INSERT INTO p VALUES (2, '" + longest + "a')", false},
        {"INSERT INTO p VALUES (3, '" + spaces + "')", true},
        {"INSERT INTO p VALUES (4, '" + spaces + " ')", false},
        {"INSERT INTO p VALUES (5, 'x'), (6, '" + std::string(300, 'b') + "'), (7, 'y')", false},
        {"INSERT INTO p VALUES (8, 'x'), (9, 'y'), (10, 'x'), (11, '" + std::string(300, 'c') + "')", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.sql), c.accepted ? "ok" : refused) << c.sql.substr(0, 40);
    }
    EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(error_of("FLUSH TABLE p"), "ok");
    EXPECT_EQ(error_of("INSERT INTO p VALUES (12, 'z')"), "ok");
    EXPECT_EQ(error_of("FLUSH TABLE p"), "ok");
    EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), (std::vector<std::string>{"1", "3", "12"}));
}

// A table directory that vanished (its file system unmounted under the server, or removed by hand) is an
// error for every write road, never a directory made anew that would hide the table's rows from then on.
TEST_F(InsertBatch, WritesToATableWhoseDirectoryVanishedFailAndMakeNoNewOne) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE g (id INT64, v INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE r (id INT64, v INT64) DURABILITY = RELAXED"), "ok");
    ASSERT_EQ(error_of("INSERT INTO g VALUES (1, 1)"), "ok");
    ASSERT_EQ(error_of("FLUSH TABLE g"), "ok");
    // A row held in a memtable and its tail when the directory goes.
    ASSERT_EQ(error_of("INSERT INTO g VALUES (2, 2)"), "ok");
    for (const char* t : {"g", "r"}) fs::rename(data_ / "main" / t, data_ / (std::string(t) + "-away"));
    (void)error_of("FLUSH TABLE g");
    EXPECT_NE(error_of("INSERT INTO g VALUES (3, 3)"), "ok");
    EXPECT_NE(error_of(values_text("r", 1024, [](int i) { return std::to_string(i) + ", 0"; })), "ok");
    for (const char* t : {"g", "r"}) EXPECT_FALSE(fs::exists(data_ / "main" / t)) << t;
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
