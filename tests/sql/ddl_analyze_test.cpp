// ANALYZE TABLE: which multi-column keys get a composite set, what is stored in the catalog record and its
// file, the flush of buffered rows first, and the refusals that leave the catalog file alone.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/ddl/introspection_analyze.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace introspection = execution::ddl::introspection;
using schema::CompositeStatisticsMeta;

// The fraction of a second is cut off, not rounded. Two readings taken around a statement
// therefore bound its stored collected_at, and all three are equal when everything happens within
// one second.
std::int64_t analyze_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs the engine over a file layer that can be told to fail, and counts catalog saves by watching
// renames. A test compares the counter before and after a statement, so what earlier statements
// saved does not matter.
class DdlAnalyze : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open({.files = platform::FileLayer(faults_)});
        // The hook is set after open(), so the counter leaves out the renames made while the
        // engine opens. Only a rename whose path lies directly in a directory named catalogs
        // counts; anything else returns without taking the lock.
        faults_->on_call([this](platform::FileOp op, const fs::path& path) {
            if (op != platform::FileOp::Rename || path.parent_path().filename() != "catalogs") return;
            std::lock_guard lock(mu_);
            ++catalog_saves_;
        });
    }
    std::size_t catalog_saves() {
        std::lock_guard lock(mu_);
        return catalog_saves_;
    }
    // Binary mode keeps the bytes as stored, so two readings can be compared exactly. A file that
    // cannot be opened gives an empty string, not an error.
    std::string catalog_text(const std::string& db) const {
        std::ifstream in(catalog_file(db), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::mutex mu_;
    std::size_t catalog_saves_ = 0;  // guarded by `mu_`
};

TEST_F(DdlAnalyze, AKeyAndItsReversedUniqueIndexAreTwoUniqueSetsAndTheClusterKeyNone) {
    ASSERT_EQ(error_of("CREATE TABLE k (a INT64, b INT64, c VARCHAR, PRIMARY KEY (a, b), UNIQUE KEY ba (B, A)) "
                       "CLUSTER BY (a, b)"),
              "ok");
    ASSERT_EQ(error_of("INSERT INTO k (a, b, c) VALUES (1, 1, 'x'), (1, 2, 'y'), (2, 1, NULL)"), "ok");
    const std::int64_t before = analyze_now_secs();
    common::log::ScopedCapture cap;
    // The rows are still buffered: the flush puts them where the pass reads.
    EXPECT_EQ(run("ANALYZE TABLE k").affected_count(), 3u);
    const std::int64_t after = analyze_now_secs();

    const auto events = cap.sink().events();
    const auto done = std::find_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.message == "ANALYZE TABLE completed"; });
    ASSERT_NE(done, events.end());
    EXPECT_EQ(log_field(*done, "row_count"), "3");
    EXPECT_EQ(log_field(*done, "table"), "k");

    const auto meta = table_meta("main", "k");
    ASSERT_TRUE(meta->statistics);
    const schema::TableStatisticsMeta& s = *meta->statistics;
    EXPECT_EQ(s.row_count, 3);
    EXPECT_EQ(s.schema_version, meta->schema_version);
    EXPECT_GE(s.collected_at, before);
    EXPECT_LE(s.collected_at, after);
    // The rows form the pairs (1,1), (1,2) and (2,1): 3 distinct and none with a NULL. Column
    // order makes (B, A) a set of its own, kept in the index's spelling, while the cluster key (a,
    // b) repeats the primary key and adds nothing.
    EXPECT_EQ(s.composite_columns, (std::vector<CompositeStatisticsMeta>{{{"a", "b"}, 3, 0, true},
                                                                         {{"B", "A"}, 3, 0, true}}));
    ASSERT_EQ(s.columns.size(), 3u);
    EXPECT_EQ(s.columns.at("a").distinct_count, 2);
    EXPECT_EQ(s.columns.at("c").null_count, 1);
    EXPECT_EQ(s.columns.at("c").max_value, types::ScalarValue::varchar("y"));
    // And the file holds the same record.
    EXPECT_EQ(read_catalog("main").tables.at("k")->statistics, meta->statistics);
}

TEST_F(DdlAnalyze, CompositeSetsSkipSingleColumnsRepeatsAndDroppedNames) {
    struct Case {
        const char* name;
        schema::TableMeta meta;
        std::vector<std::vector<std::string>> sets;
        std::vector<bool> unique;
    };
    const auto cols = [](std::vector<std::string> names, std::vector<std::string> keyed) {
        std::vector<types::ColumnDef> out;
        for (const std::string& n : names) {
            types::ColumnDef c = types::ColumnDef::make(n, types::DataType::Int64);
            c.primary_key = std::find(keyed.begin(), keyed.end(), n) != keyed.end();
            out.push_back(c);
        }
        return out;
    };
    const auto meta = [](std::vector<types::ColumnDef> columns, std::vector<schema::UniqueIndexMeta> unique,
                         std::vector<std::string> cluster) {
        schema::TableMeta m;
        m.columns = std::move(columns);
        m.unique_indexes = std::move(unique);
        m.cluster_key = std::move(cluster);
        return m;
    };
    // Names are compared without regard to case, so (A, B) is the primary key again and the key's
    // own spelling stays. In the last case the index names a column the table lacks and gives no
    // set; the cluster key (b, a) then gives the only one, and it is not unique.
    const std::vector<Case> cases = {
        {"same key in another case", meta(cols({"a", "b"}, {"a", "b"}), {{"u", {"A", "B"}}}, {}), {{"a", "b"}}, {true}},
        {"cluster key equal to the primary key", meta(cols({"a", "b"}, {"a", "b"}), {}, {"a", "b"}), {{"a", "b"}}, {true}},
        {"single columns", meta(cols({"a", "b"}, {"a"}), {{"u", {"b"}}}, {"a"}), {}, {}},
        {"a dropped column", meta(cols({"a", "b"}, {}), {{"u", {"a", "gone"}}}, {"b", "a"}), {{"b", "a"}}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CompositeGroup> groups = introspection::analyze_composite_groups(c.meta);
        ASSERT_EQ(groups.size(), c.sets.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].columns, c.sets[i]);
            EXPECT_EQ(groups[i].unique, c.unique[i]);
        }
    }
}

TEST_F(DdlAnalyze, AnEmptyTableGetsStatisticsWithItsTime) {
    ASSERT_EQ(error_of("CREATE TABLE e (a INT64, b VARCHAR)"), "ok");
    // A fixed clock passed in place of the system one makes collected_at exact: 1700000000 seconds
    // go in and the same number is stored.
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    EXPECT_EQ(introspection::analyze_table(*engine_, "main", "e", clock), 0u);
    const schema::TableStatisticsMeta& s = *table_meta("main", "e")->statistics;
    EXPECT_EQ(s.row_count, 0);
    EXPECT_EQ(s.collected_at, 1700000000);
    EXPECT_EQ(s.columns.at("a"), schema::ColumnStatisticsMeta{});
    EXPECT_EQ(s.columns.at("b"), schema::ColumnStatisticsMeta{});
    EXPECT_TRUE(s.composite_columns.empty());
    // A time before the epoch, here by 5 seconds, is converted to 0 and not to a negative number.
    EXPECT_EQ(introspection::analyze_seconds_since_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
              0);
}

TEST_F(DdlAnalyze, AMissingTableOrDatabaseLeavesTheCatalogFileUntouched) {
    const std::string text = catalog_text("main");
    // The save count is compared besides the text, because a save that rewrote the same bytes
    // would leave the text equal.
    const std::size_t saves = catalog_saves();
    EXPECT_EQ(error_of("ANALYZE TABLE x"), "SQL error: table 'main.x' does not exist");
    EXPECT_EQ(error_of("ANALYZE TABLE sales.x"), "SQL error: database 'sales' does not exist");
    EXPECT_EQ(catalog_saves(), saves);
    EXPECT_EQ(catalog_text("main"), text);
}

TEST_F(DdlAnalyze, AFailedSaveKeepsTheStatisticsInMemory) {
    ASSERT_EQ(error_of("CREATE TABLE f (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO f (a) VALUES (1), (2)"), "ok");
    ASSERT_EQ(error_of("FLUSH TABLE f"), "ok");
    // Added only after the table is created and its rows are flushed, so that those steps succeed.
    // From here a rename under catalogs fails with EIO, which is how the save made by ANALYZE
    // breaks.
    faults_->add({platform::FileOp::Rename, EIO, "catalogs", 0, 0});
    const std::string error = error_of("ANALYZE TABLE f");
    EXPECT_NE(error.find("failed to write catalog"), std::string::npos) << error;
    // After the error the two copies differ: the record in memory has the statistics of both rows,
    // while the file still holds the record without any.
    ASSERT_TRUE(table_meta("main", "f")->statistics);
    EXPECT_EQ(table_meta("main", "f")->statistics->row_count, 2);
    EXPECT_FALSE(read_catalog("main").tables.at("f")->statistics);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
