// LIKE through SQL over rows in a segment and in the memtable: every pattern shape as a filter, negated,
// as a value, and as the predicate of UPDATE and DELETE, counted against the texts the table was given.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_road_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Texts = std::vector<std::string>;

class LikeQuery : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        // 600 rows of 12 distinct texts and NULLs: 400 flushed, 200 in the memtable.
        ASSERT_EQ(error_of("CREATE TABLE l (id INT64, s VARCHAR)"), "ok");
        for (int part = 0; part < 3; ++part) {
            std::string insert = "INSERT INTO l VALUES ";
            for (int i = 0; i < 200; ++i) {
                const int id = part * 200 + i;
                const std::string value = id % 13 == 12 ? "NULL" : "'" + kTexts[id % 13] + "'";
                insert += (i ? ", (" : "(") + std::to_string(id) + ", " + value + ")";
            }
            ASSERT_EQ(error_of(insert), "ok");
            if (part == 1) {
                ASSERT_EQ(error_of("FLUSH TABLE l"), "ok");
            }
        }
    }
    std::string count(const std::string& where) {
        const Texts t = execution::testing::batch_texts(
            std::get<QueryResult::Rows>(run("SELECT count(*) FROM l WHERE " + where).value).batches);
        return t.empty() ? "" : t[0];
    }
    // The rows holding one of the texts `which` (positions in `kTexts`).
    static std::size_t rows_of(const std::vector<int>& which) {
        std::size_t n = 0;
        for (int id = 0; id < 600; ++id) n += std::find(which.begin(), which.end(), id % 13) != which.end();
        return n;
    }
    inline static const std::string kTexts[12] = {"abc", "xaby",  "ab",  "a",   "",    "ba",
                                                  "añb", "aXbXc", "50%", "a_b", "cab", "b"};
};

TEST_F(LikeQuery, FiltersNegationsValuesAndDmlAgree) {
    struct Case {
        const char* pattern;
        std::vector<int> which;  // the texts it matches
    };
    const Case cases[] = {
        {"%ab%", {0, 1, 2, 10}},
        {"ab%", {0, 2}},
        {"%ab", {2, 10}},
        {"ab", {2}},
        {"a%b", {2, 6, 9}},
        {"a_b", {6, 9}},
        {"%", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"", {4}},
        {"50\\%", {8}},
        {"%\\_%", {9}},
        {"%a%b%c%", {0, 7}},
    };
    const std::size_t non_null = rows_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    for (const Case& c : cases) {
        const std::string q = std::string("'") + c.pattern + "'";
        SCOPED_TRACE("LIKE " + q);
        const std::string hits = std::to_string(rows_of(c.which));
        const std::string misses = std::to_string(non_null - rows_of(c.which));
        EXPECT_EQ(count("s LIKE " + q), hits);
        EXPECT_EQ(count("s NOT LIKE " + q), misses);
        EXPECT_EQ(count("NOT (s LIKE " + q + ")"), misses);
        EXPECT_EQ(count("(s LIKE " + q + ") IS NULL"), std::to_string(600 - non_null));
        EXPECT_EQ(count("id >= 0 AND s LIKE " + q), hits);
        EXPECT_EQ(count("CASE WHEN s LIKE " + q + " THEN 1 ELSE 0 END = 1"), hits);
    }
    // The DML predicates match as the filter does.
    const std::size_t updated = rows_of({0, 1, 2, 10});
    EXPECT_EQ(run("UPDATE l SET id = 5000 WHERE s LIKE '%ab%'").affected_count(), updated);
    EXPECT_EQ(count("id = 5000"), std::to_string(updated));
    EXPECT_EQ(run("DELETE FROM l WHERE s NOT LIKE 'a%'").affected_count(), rows_of({1, 4, 5, 8, 10, 11}));
    EXPECT_EQ(count("s IS NOT NULL"), std::to_string(rows_of({0, 2, 3, 6, 7, 9})));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
