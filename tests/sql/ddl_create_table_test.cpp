// CREATE TABLE through `Engine::execute`: what the catalog, the disk and the introspection answers show
// afterwards, the refusals that change nothing, the undo of a statement that fails late, directories left
// by an earlier crash, and a child killed at each crash point of the statement.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/introspection.h"
#include "sql/execution/ddl/table/create_table.h"
#include "storage/catalog/auto_increment.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of an answer as the values' display texts.
Rows rows_of(const QueryResult& r) {
    // std::get throws if the answer carries no rows, for example only an affected count, so a
    // wrong kind of answer fails the test at once.
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    // One batch is expected even for an empty answer. The check is not fatal, and the loop still
    // walks whatever batches there are so that the later comparison can show their rows.
    EXPECT_EQ(rows.batches.size(), 1u);
    Rows out;
    for (const types::RecordBatch& b : rows.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            std::vector<std::string> row;
            // Batches store values by column, so row i is put together by taking element i of each
            // column in turn.
            for (const types::ColumnArray& c : b.columns()) row.push_back(types::value_order::display_text(c.scalar(i)));
            out.push_back(std::move(row));
        }
    }
    return out;
}

// The names come from the answer's schema and not from its batches, so they can be checked when
// there are no rows.
std::vector<std::string> column_names(const QueryResult& r) {
    std::vector<std::string> names;
    for (const types::ColumnDef& c : std::get<QueryResult::Rows>(r.value).schema) names.push_back(c.name);
    return names;
}

// The names below a directory, relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // A missing directory gives the same empty list as an empty one. Tests that care about the
    // directory itself check it with fs::exists.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Directories are left out, so an empty one does not appear in the list; files are named
        // with their path below dir, such as "unique/uk_1.keys.kvi".
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

// The primary key is given as a table clause and the level without an equals sign, so the shown
// statement has to differ in form from this one.
constexpr const char* kEv =
    "CREATE TABLE ev (k VARCHAR NOT NULL, n INT64 DEFAULT NULL, x FLOAT64 DEFAULT 0.5, c INT32 DEFAULT 3, "
    "PRIMARY KEY (k)) PARTITION BY HASH(k, 16) COMPRESSION_LEVEL 3";
// Mixes one UNIQUE written on a column with two unnamed UNIQUE KEY clauses, to show how the names
// of unnamed keys are made and in which order they are listed.
constexpr const char* kM =
    "CREATE TABLE m (id INT64 AUTO_INCREMENT, ts TIMESTAMP, dev VARCHAR UNIQUE, v DECIMAL(12,4), UNIQUE KEY (id, "
    "ts), UNIQUE KEY (ts)) CLUSTER BY (dev, ts) HOT BY (ts) INDEX (dev) CLOSE AT '06:15' PARTITION BY MONTH(ts) TTL "
    "(ts, 2592000)";

// Every test starts with an open engine on the fixture's directory. Tests that need fault
// injection or a killed child open it again themselves.
class DdlCreateTable : public EngineTest {
  protected:
    void SetUp() override {
        // The base fixture is set up first because open() works with the state it prepares.
        EngineTest::SetUp();
        open();
    }
    // The answer has one row: the table's name, then the statement. A missing row or column throws
    // from at() and fails the test.
    std::string create_text(const std::string& table) {
        return rows_of(run("SHOW CREATE TABLE " + table)).at(0).at(1);
    }
    // Reads the stored catalog byte for byte, so that a before and after comparison catches a
    // change to any field. A file that cannot be opened gives an empty string.
    std::string catalog_text() {
        std::ifstream in(catalog_file("main"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(DdlCreateTable, AKeyedPartitionedTableShowsWhatWasCreated) {
    ASSERT_EQ(run(kEv).affected_count(), 0u);
    // The text is built from the stored definition: the PRIMARY KEY clause comes back as a suffix
    // of column k, and the level is printed with an equals sign.
    EXPECT_EQ(create_text("ev"),
              "CREATE TABLE ev (\n  k VARCHAR NOT NULL PRIMARY KEY,\n  n INT64 DEFAULT NULL,\n  x FLOAT64 DEFAULT 0.5,\n"
              "  c INT32\n) PARTITION BY HASH(k, 16) COMPRESSION_LEVEL = 3");
    const QueryResult describe = run("DESCRIBE TABLE ev");
    EXPECT_EQ(column_names(describe), (std::vector<std::string>{"column_name", "data_type", "nullable"}));
    EXPECT_EQ(rows_of(describe), (Rows{{"k", "VARCHAR", "false"},
                                       {"n", "INT64", "true"},
                                       {"x", "FLOAT64", "true"},
                                       {"c", "INT32", "true"}}));
    // The primary key gives no row of its own.
    EXPECT_TRUE(rows_of(run("SHOW INDEX FROM ev")).empty());
    // The primary key does have an index file on disk, although SHOW INDEX lists no row for it.
    EXPECT_EQ(tree(data_ / "main" / "ev" / "indexes"),
              (std::vector<std::string>{"unique/__korvel_primary_location.keys.kvi"}));
    const auto saved = read_catalog("main").tables.at("ev");
    // Four columns were created and the next id is 5, so column ids start at 1. The partition key
    // index below counts from 0 and points at k.
    EXPECT_EQ(saved->next_column_id, 5u);
    EXPECT_EQ(saved->partition_key_idx, 0);
    EXPECT_EQ(saved->schema_version, 1u);
    EXPECT_EQ(rows_of(run("SHOW TABLES")), (Rows{{"ev"}}));
    EXPECT_EQ(rows_of(run("SHOW CREATE TABLE ev")).at(0).at(0), "ev");
}

TEST_F(DdlCreateTable, UniqueKeysClusteringHotAndTtlShowInTheirOrder) {
    ASSERT_EQ(run(kM).affected_count(), 0u);
    // The UNIQUE on dev is listed first and named after its column. The two unnamed clauses are
    // numbered from 1 in their written order, giving uk_1 and uk_2.
    EXPECT_EQ(create_text("m"),
              "CREATE TABLE m (\n  id INT64 AUTO_INCREMENT,\n  ts TIMESTAMP,\n  dev VARCHAR,\n  v DECIMAL(12,4)\n,\n"
              "  UNIQUE KEY uk_dev (dev),\n  UNIQUE KEY uk_1 (id, ts),\n  UNIQUE KEY uk_2 (ts)) CLUSTER BY (dev, ts) HOT "
              "BY (ts) INDEX (dev) CLOSE AT '06:15' PARTITION BY MONTH(ts) TTL (ts, 2592000)");
    const QueryResult index = run("SHOW INDEXES FROM m");
    EXPECT_EQ(column_names(index), (std::vector<std::string>{"Table", "Non_unique", "Key_name", "Seq_in_index",
                                                             "Column_name", "Index_type"}));
    // There is one row per key column, and Seq_in_index starts again at 1 for each key: uk_1 gives
    // id as 1 and ts as 2. The cluster key's two columns come before the unique keys, which makes
    // six rows in all.
    EXPECT_EQ(rows_of(index), (Rows{{"m", "0", "cluster_key", "1", "dev", "CLUSTER_BY"},
                                    {"m", "0", "cluster_key", "2", "ts", "CLUSTER_BY"},
                                    {"m", "0", "uk_dev", "1", "dev", "UNIQUE"},
                                    {"m", "0", "uk_1", "1", "id", "UNIQUE"},
                                    {"m", "0", "uk_1", "2", "ts", "UNIQUE"},
                                    {"m", "0", "uk_2", "1", "ts", "UNIQUE"}}));
    // Only the unique keys have files here; the cluster key is listed by SHOW INDEXES but has none
    // in this directory.
    EXPECT_EQ(tree(data_ / "main" / "m" / "indexes"),
              (std::vector<std::string>{"unique/uk_1.keys.kvi", "unique/uk_2.keys.kvi", "unique/uk_dev.keys.kvi"}));
    // Fatal on purpose, since the next line dereferences the counter.
    ASSERT_NE(engine_->auto_increment()->get("main", "m"), nullptr);
    EXPECT_EQ(engine_->auto_increment()->get("main", "m")->column(), "id");
    const auto saved = read_catalog("main").tables.at("m");
    // Both indexes count from 0, so 1 is ts, the second column.
    EXPECT_EQ(saved->ttl->column_idx, 1);
    EXPECT_EQ(saved->partition_key_idx, 1);
    // A reopened engine shows the same statement.
    open();
    // The first 16 characters are exactly "CREATE TABLE m (". Together with the six index rows
    // below they show that the table and its keys were loaded again.
    EXPECT_EQ(create_text("m").substr(0, 16), "CREATE TABLE m (");
    EXPECT_EQ(rows_of(run("SHOW INDEX FROM m")).size(), 6u);
}

// One existing table, ev, gives the refusals something to damage: after each of them the catalog's
// bytes and the table list must be as before.
TEST_F(DdlCreateTable, RefusalsChangeNothing) {
    ASSERT_EQ(run(kEv).affected_count(), 0u);
    const std::string before = catalog_text();
    struct Case {
        const char* sql;
        const char* error;
    };
    // Column names clash without regard to case, as a and A show. An inline UNIQUE on a column
    // called 1 yields uk_1, the same name the first unnamed key gets. Index names clash when they
    // differ only in case or in '.' against '_', so `a.b` blocks A_B, and both spellings of the
    // primary index's name are refused. Levels 0 and 23 lie just outside the accepted range of 1
    // to 22.
    const Case cases[] = {
        {"CREATE TABLE d (a INT64, A INT64)", "SQL error: duplicate column 'A'"},
        {"CREATE TABLE d (d DATE DEFAULT CURRENT_TIMESTAMP)",
         "SQL error: CURRENT_TIMESTAMP default requires TIMESTAMP column 'd'"},
        {"CREATE TABLE d (ts TIMESTAMP, k INT64) HOT BY (ts) INDEX (k) CLOSE AT '25:00'",
         "SQL error: HOT CLOSE AT time '25:00' must use HH:MM format"},
        {"CREATE TABLE d (ts TIMESTAMP, k INT64) HOT BY (ts) INDEX (k) CLOSE AT '18:00:00'",
         "SQL error: HOT CLOSE AT time '18:00:00' must use HH:MM format"},
        {"CREATE TABLE d (ts DATE, k INT64) HOT BY (ts) INDEX (k)", "SQL error: HOT BY column 'ts' must be TIMESTAMP, got DATE"},
        {"CREATE TABLE d (a INT64) COMPRESSION_LEVEL 23", "SQL error: COMPRESSION_LEVEL must be between 1 and 22, got 23"},
        {"CREATE TABLE d (a INT64) COMPRESSION_LEVEL 0", "SQL error: COMPRESSION_LEVEL must be between 1 and 22, got 0"},
        {"CREATE TABLE ev (a INT64)", "SQL error: table 'main.ev' already exists"},
        {"CREATE TABLE d (a INT64, PRIMARY KEY (b))", "SQL error: primary key column 'b' not found"},
        {"CREATE TABLE d (a INT64, UNIQUE KEY (b))", "SQL error: unique key column 'b' not found"},
        {"CREATE TABLE d (`1` INT64 UNIQUE, b INT64, UNIQUE KEY (b))", "SQL error: duplicate unique key 'uk_1'"},
        {"CREATE TABLE d (a INT64, b INT64, UNIQUE KEY `a.b` (a), UNIQUE KEY A_B (b))",
         "SQL error: index 'A_B' already exists"},
        {"CREATE TABLE d (a INT64, ts TIMESTAMP) TTL (ts, 0)", "SQL error: TTL duration must be a positive number of seconds"},
        {"CREATE TABLE d (a INT64, ts DATE) TTL (ts, 60)", "SQL error: TTL column 'ts' must be TIMESTAMP"},
        {"CREATE TABLE d (a INT32 DEFAULT 'x')", "SQL error: cannot cast VarChar(Some(\"x\")) to INT32"},
        // Names become directories, file names and "{db}:{table}" keys.
        {"CREATE TABLE `../evil` (a INT64)", "SQL error: invalid table name '../evil'"},
        {"CREATE TABLE `a:b` (a INT64)", "SQL error: invalid table name 'a:b'"},
        {"CREATE TABLE `.x` (a INT64)", "SQL error: invalid table name '.x'"},
        {"CREATE TABLE d (`x/y` INT64)", "SQL error: invalid column name 'x/y'"},
        {"CREATE TABLE d (a INT64, UNIQUE KEY __KORVEL_PRIMARY_LOCATION (a))",
         "SQL error: invalid index name '__KORVEL_PRIMARY_LOCATION'"},
        {"CREATE TABLE d (a INT64, UNIQUE KEY `__korvel.primary_location` (a))",
         "SQL error: invalid index name '__korvel.primary_location'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(c.sql), c.error);
        // Checked after every case and not once at the end, so that the trace names the statement
        // that changed something.
        EXPECT_EQ(catalog_text(), before);
        EXPECT_EQ(rows_of(run("SHOW TABLES")), (Rows{{"ev"}}));
    }
    // The refused statements must not have left directories with files in them: the one file below
    // main is the primary index of ev.
    EXPECT_EQ(tree(data_ / "main"), (std::vector<std::string>{"ev/indexes/unique/__korvel_primary_location.keys.kvi"}));
    // IF NOT EXISTS of an existing table looks at nothing else.
    EXPECT_EQ(run("CREATE TABLE IF NOT EXISTS ev (a INT64, a INT64)").affected_count(), 0u);
    EXPECT_EQ(error_of("CREATE TABLE nosuch.d (a INT64)"), "SQL error: database 'nosuch' does not exist");
}

TEST_F(DdlCreateTable, OptionsThatNameNoColumnAreKeptAsWritten) {
    // Column a is declared as the key twice, inline and in the clause, while b is named in the
    // clause only. The partition and cluster columns do not exist in the table.
    ASSERT_EQ(run("CREATE TABLE p (a INT64 PRIMARY KEY, b INT64, PRIMARY KEY (b, a)) PARTITION BY nope "
                  "CLUSTER BY (zz) DURABILITY = RELAXED")
                  .affected_count(),
              0u);
    const auto meta = table_meta("main", "p");
    // A key column becomes NOT NULL even though the statement did not say so.
    EXPECT_FALSE(meta->columns[0].nullable);
    // A partition expression that matches no column is stored with index -1 and is not refused.
    EXPECT_EQ(meta->partition_key_idx, -1);
    EXPECT_EQ(meta->cluster_key, std::vector<std::string>{"zz"});
    // The clauses are printed in a fixed order: CLUSTER BY comes before PARTITION BY although the
    // statement had them the other way round. Column a carries PRIMARY KEY once despite being
    // named twice.
    EXPECT_EQ(create_text("p"), "CREATE TABLE p (\n  a INT64 NOT NULL PRIMARY KEY,\n  b INT64 NOT NULL PRIMARY KEY\n) "
                                "CLUSTER BY (zz) PARTITION BY nope DURABILITY = RELAXED");
    // Tables t and T are two tables; a table without columns numbers nothing.
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE T (a INT64)"), "ok");
    // The three are p, t and T. Table names keep their case apart, unlike the column names within
    // one table.
    EXPECT_EQ(rows_of(run("SHOW TABLES")).size(), 3u);
}

TEST_F(DdlCreateTable, IntrospectionNamesMissingObjects) {
    EXPECT_EQ(error_of("SHOW TABLES FROM x"), "SQL error: database 'x' does not exist");
    EXPECT_EQ(error_of("DESCRIBE TABLE t9"), "SQL error: table 'main.t9' does not exist");
    // The database is looked up before the table, so the error names x and says nothing about t.
    EXPECT_EQ(error_of("SHOW CREATE TABLE x.t"), "SQL error: database 'x' does not exist");
    EXPECT_EQ(error_of("SHOW INDEX FROM main.t9"), "SQL error: table 'main.t9' does not exist");
    const QueryResult tables = run("SHOW TABLES");
    // An empty answer still carries its header.
    EXPECT_EQ(column_names(tables), std::vector<std::string>{"table_name"});
    EXPECT_TRUE(rows_of(tables).empty());
    EXPECT_EQ(rows_of(run("SHOW ENGINES")), (Rows{{"COLUMNAR", "DEFAULT", "Columnar storage engine"}}));
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(run("INSERT INTO t VALUES (1), (2)").affected_count(), 2u);
    // The second value is 2 for the two rows just inserted; no FLUSH was run, so rows still in
    // memory are counted.
    EXPECT_EQ(rows_of(run("SHOW STATS")), (Rows{{"t", "2", "0", "0"}}));
    // This session's current database does not exist. SHOW STATS answers with no rows then,
    // whereas SHOW TABLES FROM an unknown database is an error.
    Session elsewhere{.user = "root", .database = "gone"};
    EXPECT_TRUE(rows_of(run(elsewhere, "SHOW STATS")).empty());
    // From another current database the statement is named without its qualifier.
    EXPECT_EQ(rows_of(run(elsewhere, "SHOW CREATE TABLE main.t")), (Rows{{"t", "CREATE TABLE t (\n  a INT64\n)"}}));
    const Rows databases = rows_of(run("SHOW DATABASES"));
    // Only main is looked for, so the test does not depend on which other databases the engine
    // lists.
    EXPECT_NE(std::find(databases.begin(), databases.end(), std::vector<std::string>{"main"}), databases.end());
}

TEST_F(DdlCreateTable, AStatementThatFailsLateLeavesNoTrace) {
    // The injector is shared with the engine's file layer, which lets the test add a fault after
    // the engine has opened. Opening and taking the snapshot are therefore not disturbed by it.
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    const std::string before = catalog_text();
    // The second unique index cannot be written.
    faults->add({platform::FileOp::Open, EIO, "uk_2.keys"});
    const std::string error =
        error_of("CREATE TABLE f (id INT64 AUTO_INCREMENT, a INT64, b INT64, UNIQUE KEY (a), UNIQUE KEY (b))");
    // Only the prefix is compared, because the rest depends on the path and on the system's error
    // text.
    EXPECT_TRUE(error.starts_with("I/O error: ")) << error;
    EXPECT_TRUE(rows_of(run("SHOW TABLES")).empty());
    EXPECT_EQ(catalog_text(), before);
    EXPECT_FALSE(fs::exists(data_ / "main" / "f"));
    // The counter is registered outside the catalog file, so it needs its own undo. One left
    // behind could clash with a later table of the same name.
    EXPECT_EQ(engine_->auto_increment()->get("main", "f"), nullptr);
    // The next save of the database does not bring the table back.
    ASSERT_EQ(error_of("CREATE TABLE g (a INT64)"), "ok");
    // Creating g saves the whole database, so a record of f left only in memory would be written
    // out at this point.
    EXPECT_FALSE(read_catalog("main").tables.contains("f"));
    // And the name is free again.
    ASSERT_EQ(error_of("CREATE TABLE f (id INT64 AUTO_INCREMENT, a INT64, b INT64, UNIQUE KEY (a), UNIQUE KEY (b))"),
              "ok");
    EXPECT_TRUE(read_catalog("main").tables.contains("f"));
}

TEST_F(DdlCreateTable, ACounterOfAnotherColumnFailsTheStatementAndStays) {
    // Puts a counter for column id in place before any table t exists, so that the statement below
    // meets one that belongs to another column.
    const auto stale = engine_->auto_increment()->register_counter("main", "t", "id", 7);
    EXPECT_EQ(error_of("CREATE TABLE t (id2 INT64 AUTO_INCREMENT)"),
              "internal error: auto_increment column mismatch: expected id, got id2");
    EXPECT_TRUE(rows_of(run("SHOW TABLES")).empty());
    // The mismatch must also undo the files, not just keep the table out of the list.
    EXPECT_FALSE(fs::exists(data_ / "main" / "t"));
    // Not this statement's to remove.
    EXPECT_EQ(engine_->auto_increment()->get("main", "t"), stale);
}

TEST_F(DdlCreateTable, TypeTextsShowDecimalPrecisionAndScale) {
    struct Case {
        types::DataType type;
        std::int32_t precision;
        std::int32_t scale;
        const char* text;
    };
    // A scale of 0 is left out, giving DECIMAL(10), and a precision of 0 drops both numbers even
    // when a scale of 2 is set. Types other than DECIMAL show no numbers: a VARCHAR with precision
    // 20 is just VARCHAR.
    const Case cases[] = {
        {types::DataType::Decimal, 10, 2, "DECIMAL(10,2)"}, {types::DataType::Decimal, 10, 0, "DECIMAL(10)"},
        {types::DataType::Decimal, 0, 2, "DECIMAL"},        {types::DataType::VarChar, 20, 0, "VARCHAR"},
        {types::DataType::Vector, 3, 0, "VECTOR"},          {types::DataType::UInt16, 0, 0, "UINT16"},
    };
    for (const Case& c : cases) {
        types::ColumnDef d = types::ColumnDef::make("c", c.type);
        d.precision = c.precision;
        d.scale = c.scale;
        EXPECT_EQ(execution::ddl::introspection::column_type_text(d), c.text);
    }
}

// The two halves differ in what the directory holds: a segment file could be somebody's rows and
// blocks the statement, while index files alone can be made again and are replaced.
TEST_F(DdlCreateTable, AnUncataloguedDirectoryIsTakenOverOnlyWhenItHoldsIndexFiles) {
    const fs::path dir = data_ / "main" / "s";
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the content has reached the file
    // before CREATE TABLE looks at it.
    std::ofstream(dir / "seg_00001.dat") << "rows";
    EXPECT_EQ(error_of("CREATE TABLE s (a INT64)"),
              "storage error: cannot create table 'main.s': directory '" + dir.string() + "' already exists");
    // Undoing the refused statement must not delete a directory that it did not make.
    EXPECT_TRUE(fs::exists(dir / "seg_00001.dat"));
    EXPECT_TRUE(rows_of(run("SHOW TABLES")).empty());

    // What a crashed CREATE TABLE leaves: index files only. They go, the new statement's are made.
    const fs::path stale = data_ / "main" / "c" / "indexes" / "unique";
    fs::create_directories(stale);
    std::ofstream(stale / "old.keys.kvi") << "x";
    // An unfinished temporary file counts as an index file too; it must not block the statement.
    std::ofstream(stale / "old.delta.kvi.tmp") << "x";
    ASSERT_EQ(error_of("CREATE TABLE c (a INT64 PRIMARY KEY)"), "ok");
    // The exact list shows both that the old files went and that the new primary index was made.
    EXPECT_EQ(tree(data_ / "main" / "c"), (std::vector<std::string>{"indexes/unique/__korvel_primary_location.keys.kvi"}));
}

// The crash points of one CREATE TABLE, in order, with the index-file point reached once per index.
struct CrashStep {
    // Name of the crash point, kept as an owned string so that it can be joined into the trace
    // text.
    std::string step;
    // Which arrival at the point kills the child, counted from 1; most points need just the
    // default.
    int nth = 1;
};

// The save of the catalog decides: killed before it is complete, the table does not exist and its
// leftovers must not hinder a new CREATE TABLE; killed after it, the table is there.
TEST_F(DdlCreateTable, AKilledStatementLeavesTheOldOrTheNewCatalog) {
    // The statement makes two indexes, one for the primary key and one for the UNIQUE on u, so the
    // index point is reached twice. The second kill leaves both indexes behind without a catalog
    // record.
    const std::vector<CrashStep> steps = {
        {std::string(execution::ddl::kCreateTableDirMade)},          {std::string(execution::ddl::kCreateTableIndexMade), 1},
        {std::string(execution::ddl::kCreateTableIndexMade), 2},     {std::string(schema::kCatalogBeforeSave)},
        {std::string(schema::kCatalogTempWritten)},       {std::string(schema::kCatalogSaved)},
    };
    for (const CrashStep& s : steps) {
        SCOPED_TRACE(s.step + " #" + std::to_string(s.nth));
        // SetUp or the previous step left an engine open, and it has to be closed before its
        // directory is deleted.
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        ASSERT_NO_FATAL_FAILURE(
            run_killed_statement(s.step, s.nth, "CREATE TABLE k (id INT64 PRIMARY KEY, u VARCHAR UNIQUE, w INT64)"));

        open();
        const bool listed = read_catalog("main").tables.contains("k");
        // A catalog whose temporary file is written but not yet put in place still counts as the
        // old one, so kCatalogTempWritten must not list the table.
        EXPECT_EQ(listed, s.step == schema::kCatalogSaved);
        if (listed) {
            // A listed table needs its directory as well, or the catalog would name a table
            // without files.
            EXPECT_TRUE(fs::is_directory(data_ / "main" / "k"));
            EXPECT_EQ(rows_of(run("SHOW TABLES")), (Rows{{"k"}}));
            continue;
        }
        EXPECT_TRUE(rows_of(run("SHOW TABLES")).empty());
        // A new statement of the name keeps only its own index files.
        ASSERT_EQ(error_of("CREATE TABLE k (id INT64 PRIMARY KEY, v INT64)"), "ok");
        // The new statement has no unique column, so an index file for u left by the killed one
        // would show up as an extra name.
        EXPECT_EQ(tree(data_ / "main" / "k"),
                  (std::vector<std::string>{"indexes/unique/__korvel_primary_location.keys.kvi"}));
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
