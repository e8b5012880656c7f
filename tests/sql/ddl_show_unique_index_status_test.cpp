// SHOW UNIQUE INDEX STATUS through `Engine::execute`: one row per unique index in the table's order, an
// index whose definition no longer fits the table shown INVALID beside the others, the key counts of
// persisted indexes, and the missing table or database.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/query_cancel.h"
#include "engine_test_util.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/index/index_manager.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kStatusTableM =
    "CREATE TABLE m (id INT64 AUTO_INCREMENT, ts TIMESTAMP, dev VARCHAR UNIQUE, v DECIMAL(12,4), UNIQUE KEY "
    "(id, "
    "ts), UNIQUE KEY (ts)) CLUSTER BY (dev, ts) HOT BY (ts) INDEX (dev) CLOSE AT '06:15' PARTITION BY "
    "MONTH(ts) TTL "
    "(ts, 2592000)";

class ShowUniqueIndexStatus : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        ASSERT_EQ(error_of(kStatusTableM), "ok");
    }
    // Changes the engine's record of main.`table` in place, as a stale catalog would hold it.
    void edit(const std::string& table, const std::function<void(schema::TableMeta&)>& change) {
        std::unique_lock write(engine_->catalogs()->lock);
        schema::TableMeta* meta = engine_->catalogs()->map.at("main").table_mut(table);
        ASSERT_NE(meta, nullptr);
        change(*meta);
    }
};

TEST_F(ShowUniqueIndexStatus, ListsEachUniqueIndexWithItsColumnsAndState) {
    const QueryResult r = run("SHOW UNIQUE INDEX STATUS FROM m");
    std::vector<std::string> names;
    for (const types::ColumnDef& c : std::get<QueryResult::Rows>(r.value).schema) {
        names.push_back(c.name);
        EXPECT_EQ(c.data_type, types::DataType::VarChar);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"table", "index_name", "columns", "status", "message"}));
    const Rows ready{{"m", "uk_dev", "dev", "READY", "persisted keys=0"},
                     {"m", "uk_1", "id,ts", "READY", "persisted keys=0"},
                     {"m", "uk_2", "ts", "READY", "persisted keys=0"}};
    EXPECT_EQ(display_rows(r), ready);
    for (const char* sql :
         {"show unique indexes status from main.m", "SHOW UNIQUE INDEX STATUS FROM main.m"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(display_rows(run(sql)), ready);
    }
    // The metadata is not changed by looking.
    EXPECT_EQ(table_meta("main", "m")->unique_indexes.size(), 3u);
}

TEST_F(ShowUniqueIndexStatus, AnIndexThatNoLongerFitsIsInvalidAndTheOthersAreStillShown) {
    struct Case {
        std::vector<std::string> columns;
        const char* message;
    };
    const Case cases[] = {
        {{"c"}, "SQL error: index column 'c' not found"},
        {{"ts", "TS"}, "SQL error: duplicate index column 'TS'"},
        {{}, "SQL error: index must contain at least one column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        edit("m", [&](schema::TableMeta& meta) { meta.unique_indexes.at(1).columns = c.columns; });
        std::string shown;
        for (std::size_t i = 0; i < c.columns.size(); ++i) shown += (i == 0 ? "" : ",") + c.columns[i];
        EXPECT_EQ(display_rows(run("SHOW UNIQUE INDEX STATUS FROM m")),
                  (Rows{{"m", "uk_dev", "dev", "READY", "persisted keys=0"},
                        {"m", "uk_1", shown, "INVALID", c.message},
                        {"m", "uk_2", "ts", "READY", "persisted keys=0"}}));
    }
    // The last index broken: the one before it is still examined.
    edit("m", [](schema::TableMeta& meta) {
        meta.unique_indexes.at(1).columns = {"id", "ts"};
        meta.unique_indexes.at(2).columns = {"c"};
    });
    EXPECT_EQ(display_rows(run("SHOW UNIQUE INDEX STATUS FROM m")),
              (Rows{{"m", "uk_dev", "dev", "READY", "persisted keys=0"},
                    {"m", "uk_1", "id,ts", "READY", "persisted keys=0"},
                    {"m", "uk_2", "c", "INVALID", "SQL error: index column 'c' not found"}}));

    // A cancelled statement ends with its reason rather than reporting it as an index's fault.
    const auto token = common::query_cancel::CancelToken::create(0);
    token->cancel("query 1 was killed by user 'root'");
    const common::query_cancel::ScopedCurrent current(token);
    EXPECT_EQ(error_of("SHOW UNIQUE INDEX STATUS FROM m"), "SQL error: query 1 was killed by user 'root'");
}

TEST_F(ShowUniqueIndexStatus, CountsTheKeysOfAnIndexWithRows) {
    ASSERT_EQ(error_of("CREATE TABLE u (a INT64, b VARCHAR, UNIQUE KEY ab (a, b))"), "ok");
    ASSERT_EQ(error_of("INSERT INTO u VALUES (1, 'x'), (1, 'y'), (2, 'x')"), "ok");
    EXPECT_EQ(display_rows(run("SHOW UNIQUE INDEX STATUS FROM u")),
              (Rows{{"u", "ab", "a,b", "READY", "persisted keys=3"}}));
}

// The key check comes first: an index whose files were lost is built again from the table's rows, and its
// keys are what the status then reports.
TEST_F(ShowUniqueIndexStatus, AnIndexWhoseFilesWereLostIsRebuiltByTheCheck) {
    ASSERT_EQ(error_of("CREATE TABLE e (a INT64, UNIQUE KEY (a))"), "ok");
    ASSERT_EQ(error_of("INSERT INTO e VALUES (1), (2)"), "ok");
    fs::remove_all(data_ / "main" / "e" / "indexes" / "unique");
    engine_->index_manager()->evict_table_states("main", "e");
    EXPECT_EQ(display_rows(run("SHOW UNIQUE INDEX STATUS FROM e")),
              (Rows{{"e", "uk_1", "a", "READY", "persisted keys=2"}}));
    EXPECT_TRUE(fs::exists(data_ / "main" / "e" / "indexes" / "unique" / "uk_1.keys.kvi"));
}

TEST_F(ShowUniqueIndexStatus, ATableWithoutUniqueIndexesAndMissingNames) {
    ASSERT_EQ(error_of("CREATE TABLE plain (a INT64)"), "ok");
    EXPECT_TRUE(display_rows(run("SHOW UNIQUE INDEX STATUS FROM plain")).empty());
    EXPECT_EQ(error_of("SHOW UNIQUE INDEX STATUS FROM nosuch"),
              "SQL error: table 'main.nosuch' does not exist");
    EXPECT_EQ(error_of("SHOW UNIQUE INDEX STATUS FROM nodb.m"), "SQL error: database 'nodb' does not exist");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
