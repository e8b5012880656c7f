// Comparisons with the untyped NULL literal through SQL: whatever the column's type, index or key, and
// whatever clause holds it, a comparison with NULL is unknown, so no row passes it, while NOT of it stays
// unknown and CASE takes its ELSE.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_road_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using Texts = std::vector<std::string>;

struct Layout {
    const char* name;
    const char* type;
    const char* values[3];  // of a; b holds values[0], NULL, values[2]
    const char* key;        // "", "index" or "primary"
};

const Layout kLayouts[] = {
    {"int", "INT", {"1", "2", "3"}, ""},
    {"int_index", "INT", {"1", "2", "3"}, "index"},
    {"int_primary", "INT", {"1", "2", "3"}, "primary"},
    {"bigint", "BIGINT", {"1", "2", "3"}, ""},
    {"bigint_index", "BIGINT", {"1", "2", "3"}, "index"},
    {"bigint_primary", "BIGINT", {"1", "2", "3"}, "primary"},
    {"varchar", "VARCHAR", {"'1'", "'2'", "'3'"}, ""},
    {"varchar_index", "VARCHAR", {"'1'", "'2'", "'3'"}, "index"},
    {"varchar_primary", "VARCHAR", {"'1'", "'2'", "'3'"}, "primary"},
    {"double", "DOUBLE", {"1.5", "2.5", "3.5"}, ""},
    {"double_index", "DOUBLE", {"1.5", "2.5", "3.5"}, "index"},
    {"double_primary", "DOUBLE", {"1.5", "2.5", "3.5"}, "primary"},
};

class NullComparison : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
    }
    // Table n (a, b) of the layout: two rows in a segment, the third in the memtable.
    void make_table(const Layout& l) {
        const std::string t = l.type;
        const char* primary = std::string_view(l.key) == "primary" ? " PRIMARY KEY" : "";
        ASSERT_EQ(error_of("CREATE TABLE n (a " + t + primary + ", b " + t + ")"), "ok");
        if (std::string_view(l.key) == "index") {
            ASSERT_EQ(error_of("CREATE INDEX nb ON n (b)"), "ok");
        }
        const auto row = [&](int i, const char* b) {
            return "INSERT INTO n VALUES (" + std::string(l.values[i]) + ", " + b + ")";
        };
        ASSERT_EQ(error_of(row(0, l.values[0])), "ok");
        ASSERT_EQ(error_of(row(1, "NULL")), "ok");
        ASSERT_EQ(error_of("FLUSH TABLE n"), "ok");
        ASSERT_EQ(error_of(row(2, l.values[2])), "ok");
    }
    Texts q(const std::string& sql) {
        return execution::testing::batch_texts(std::get<QueryResult::Rows>(run(sql).value).batches);
    }
};

TEST_F(NullComparison, NoRowPassesAComparisonWithNull) {
    // {column} stands for a, then b.
    const char* const kEmpty[] = {
        "SELECT a FROM n WHERE {column} <> NULL",
        "SELECT a FROM n WHERE {column} != NULL",
        "SELECT a FROM n WHERE NULL <> {column}",
        "SELECT a FROM n WHERE {column} = NULL",
        "SELECT a FROM n WHERE NOT ({column} <> NULL)",
        "SELECT a FROM n WHERE {column} <> NULL OR {column} = NULL",
        "SELECT a FROM n WHERE a IS NOT NULL AND {column} <> NULL",
        "SELECT {column} FROM n GROUP BY {column} HAVING {column} <> NULL",
        "SELECT n.a FROM n JOIN n m ON m.{column} <> NULL",
        "SELECT n.a FROM n JOIN n m ON n.a = m.a AND m.{column} <> NULL",
        "SELECT n.a FROM n JOIN n m ON n.{column} <> NULL AND n.a = m.a",
        // Over both sides, so that the condition stays with the join, of every kind: an outer join keeps
        // its own side's rows unpaired, which the projection shows as NULL and the WHERE drops.
        "SELECT x.a FROM n x JOIN n m ON x.a = m.a AND (x.{column} <> NULL OR m.{column} != NULL)",
        "SELECT m.a FROM n x LEFT JOIN n m ON x.a = m.a AND (x.{column} <> NULL OR m.{column} <> NULL) "
        "WHERE m.a IS NOT NULL",
        "SELECT x.a FROM n x RIGHT JOIN n m ON x.a = m.a AND (NULL <> x.{column} OR m.{column} <> NULL) "
        "WHERE x.a IS NOT NULL",
        "SELECT x.a FROM n x FULL JOIN n m ON x.a = m.a AND (x.{column} <> NULL OR m.{column} <> NULL) "
        "WHERE x.a IS NOT NULL AND m.a IS NOT NULL",
        "SELECT a FROM n WHERE a IN (SELECT a FROM n WHERE {column} <> NULL)",
        "SELECT a FROM n WHERE a IN (SELECT a FROM n WHERE NULL != {column})",
    };
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.name);
        ASSERT_NO_FATAL_FAILURE(make_table(l));
        for (const char* column : {"a", "b"}) {
            const auto with = [&](std::string sql) {
                for (std::size_t at; (at = sql.find("{column}")) != std::string::npos;) sql.replace(at, 8, column);
                return sql;
            };
            for (const char* shape : kEmpty) {
                const std::string sql = with(shape);
                SCOPED_TRACE(sql);
                EXPECT_EQ(q(sql), Texts{});
            }
            EXPECT_EQ(q(with("SELECT count(*) FROM n WHERE {column} <> NULL")), Texts{"0"});
            EXPECT_EQ(q(with("SELECT CASE WHEN {column} <> NULL THEN 1 ELSE 0 END FROM n")),
                      (Texts{"0", "0", "0"}));
            EXPECT_EQ(q(with("SELECT {column} <> NULL FROM n")), (Texts{"NULL", "NULL", "NULL"}));
            EXPECT_EQ(run(with("DELETE FROM n WHERE {column} <> NULL")).affected_count(), 0u);
            EXPECT_EQ(q("SELECT count(*) FROM n"), Texts{"3"});
        }
        ASSERT_EQ(error_of("DROP TABLE n"), "ok");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
