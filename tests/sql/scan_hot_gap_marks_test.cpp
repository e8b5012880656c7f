// A HOT table's point query by its hot key through the engine: a resident store that holds every row
// answers alone, and one that lacks rows written since (a gap mark) never does.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/engine_bulk_test_util.h"
#include "storage/hot_store/manager.h"
#include "storage/hot_store/store.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class HotGapMarks : public BulkEngineTest {
  protected:
    // The scan statistics' fast-path line of EXPLAIN ANALYZE.
    std::string fast_path(const std::string& where) {
        for (const std::vector<std::string>& row : display_rows(run("EXPLAIN ANALYZE SELECT id, v FROM h WHERE " + where))) {
            for (const std::string& cell : row) {
                const std::size_t at = cell.find("fast_path     : ");
                if (at == std::string::npos) continue;
                const std::size_t end = cell.find('\n', at);
                return cell.substr(at, end == std::string::npos ? std::string::npos : end - at);
            }
        }
        return "";
    }
    std::vector<std::vector<std::string>> point(const std::string& where) {
        return display_rows(run("SELECT id, v FROM h WHERE " + where));
    }
};

TEST_F(HotGapMarks, ACompleteStoreAnswersAloneAndOneLackingRowsDoesNot) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE h (ts TIMESTAMP, id INT64, v INT64) HOT BY (ts) INDEX (id)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO h VALUES (1, 1, 10), (2, 2, 20), (3, 3, 30)"), "ok");
    const auto store = engine_->hot_store()->get("main", "h");
    ASSERT_TRUE(store);
    ASSERT_EQ(store->resident_rows(), 3u);
    ASSERT_TRUE(store->covers_partition(std::nullopt));

    EXPECT_EQ(fast_path("id = 2"), "fast_path     : answered by resident_hot");
    EXPECT_EQ(point("id = 2"), (std::vector<std::vector<std::string>>{{"2", "20"}}));

    // Bulk-import mode writes the row to the segments without feeding the store.
    ASSERT_EQ(bulk(hot_rows("h", {4}), true), "1");
    ASSERT_EQ(store->resident_rows(), 3u);
    EXPECT_EQ(point("id = 4"), (std::vector<std::vector<std::string>>{{"4", "40"}}));
    EXPECT_EQ(point("id = 2"), (std::vector<std::vector<std::string>>{{"2", "20"}}));
    EXPECT_EQ(fast_path("id = 4"), "fast_path     : declined by resident_hot");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
