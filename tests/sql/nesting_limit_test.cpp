// Deep and large inputs: the parser refuses them with a message instead of exhausting the stack of a
// request thread (1 MiB here) or the memory, and what it accepts can be copied and freed on such a stack.

#include <gtest/gtest.h>

#include <functional>

#include "parser_test_util.h"
#include "support/alloc_probe.h"

namespace korvel::sql::parser {
namespace {

using testing::parse_error;
using testing::run_on_stack;
using testing::kInstrumented;
using testing::kNesting;
using testing::kRequestStack;
using testing::repeat;

// Nested shapes, each given the number of times its construct nests.
struct Shape {
    std::string_view name;
    std::function<std::string(std::size_t)> sql;
    std::size_t accepted;  // the deepest nesting within the limit
    std::size_t instrumented = 0;  // what fits a 1 MiB stack in instrumented builds, if less
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"parentheses", [](std::size_t n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n); }, 1000},
        {"sum", [](std::size_t n) { return "SELECT 1" + repeat(" + 1", n); }, 1000},
        {"and chain", [](std::size_t n) { return "SELECT a = 1" + repeat(" AND a = 1", n); }, 999},
        {"right-nested sum", [](std::size_t n) { return "SELECT " + repeat("1 + (", n) + "1" + repeat(")", n); }, 500},
        {"comparisons", [](std::size_t n) { return "SELECT " + repeat("a = (", n) + "1" + repeat(")", n); }, 500},
        {"not", [](std::size_t n) { return "SELECT " + repeat("NOT ", n) + "a"; }, 1000},
        {"minus", [](std::size_t n) { return "SELECT " + repeat("- (", n) + "1" + repeat(")", n); }, 500},
        {"case", [](std::size_t n) { return "SELECT " + repeat("CASE WHEN a THEN ", n) + "1" + repeat(" END", n); }, 1000},
        {"calls", [](std::size_t n) { return "SELECT " + repeat("f(", n) + "1" + repeat(")", n); }, 1000},
        {"casts", [](std::size_t n) { return "SELECT " + repeat("CAST(", n) + "1" + repeat(" AS INT)", n); }, 1000},
        {"windows",
         [](std::size_t n) { return "SELECT " + repeat("f() OVER (ORDER BY ", n) + "a" + repeat(")", n); }, 500},
        {"subqueries", [](std::size_t n) { return repeat("SELECT (", n) + "SELECT 1" + repeat(")", n); }, 500},
        {"in subqueries", [](std::size_t n) { return repeat("SELECT 1 WHERE a IN (", n) + "SELECT 1" + repeat(")", n); }, 333},
        {"exists", [](std::size_t n) { return repeat("SELECT 1 WHERE EXISTS (", n) + "SELECT 1" + repeat(")", n); }, 500},
        {"derived tables",
         [](std::size_t n) { return repeat("SELECT * FROM (", n) + "SELECT 1" + repeat(") d", n); }, 500},
        {"parenthesised queries", [](std::size_t n) { return repeat("(", n) + "SELECT 1" + repeat(")", n); }, 1000},
        {"union chain", [](std::size_t n) { return "SELECT 1" + repeat(" UNION SELECT 1", n); }, 1000},
        {"intersect chain", [](std::size_t n) { return "SELECT 1 UNION SELECT 1" + repeat(" INTERSECT SELECT 1", n); }, 999},
        // Each definition puts the one before it three derived tables deeper.
        {"cte chain",
         [](std::size_t n) {
             std::string s = "WITH c0 AS (SELECT 1)";
             for (std::size_t i = 1; i <= n; ++i) {
                 s += ", c" + std::to_string(i) + " AS (SELECT * FROM (SELECT * FROM (SELECT * FROM c" +
                      std::to_string(i - 1) + ") a) b)";
             }
             return s + " SELECT * FROM c" + std::to_string(n);
         },
         200, 40},
    };
    return all;
}

TEST(NestingLimit, RefusesDeepInputOnARequestStack) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::size_t deep = shape.name == "cte chain" ? 1000 : 100000;
        const std::string sql = shape.sql(deep);
        std::string message;
        run_on_stack(kRequestStack, [&] { message = parse_error(sql); });
        EXPECT_EQ(message, kNesting);
    }
}

TEST(NestingLimit, AcceptedTreesParseAndFreeOnARequestStack) {
    for (const Shape& shape : shapes()) {
        const std::size_t n = !kInstrumented ? shape.accepted : shape.instrumented ? shape.instrumented : shape.accepted * 3 / 5;
        const std::string sql = shape.sql(n);
        run_on_stack(kRequestStack, [&] {
            std::vector<Statement> parsed;
            EXPECT_EQ(testing::sql_error([&] { parsed = parse_sql(sql); }), "<no error>") << shape.name << " " << n;
            ASSERT_EQ(parsed.size(), 1u);
            if (!kInstrumented) {
                std::vector<Statement> copy = parsed;
                EXPECT_EQ(copy, parsed) << shape.name;
            }
        });
    }
}

TEST(NestingLimit, FiveHundredLevelsParseCopyAndFree) {
    const std::string sqls[] = {shapes()[0].sql(500), shapes()[1].sql(500)};
    for (const std::string& sql : sqls) {
        run_on_stack(kRequestStack, [&] {
            std::vector<Statement> parsed = parse_sql(sql);
            std::vector<Statement> copy = parsed;
            EXPECT_EQ(copy, parsed);
            parsed.clear();
            EXPECT_EQ(copy.size(), 1u);
        });
    }
}

TEST(NestingLimit, HoldsAtExactlyOneThousandLevels) {
    const Shape& parens = shapes()[0];
    const Shape& sum = shapes()[1];
    run_on_stack(kRequestStack, [&] {
        EXPECT_EQ(parse_sql(parens.sql(1000)).size(), 1u);
        EXPECT_EQ(parse_error(parens.sql(1001)), kNesting);
        EXPECT_EQ(parse_sql(sum.sql(1000)).size(), 1u);
        EXPECT_EQ(parse_error(sum.sql(1001)), kNesting);
    });
}

TEST(NestingLimit, CountsThePartsBeforeAChain) {
    // 600 parentheses under the first term of a 600-term sum: the tree is 1200 levels high.
    const std::string sql = "SELECT " + repeat("(", 600) + "1" + repeat(")", 600) + repeat(" + 1", 600);
    run_on_stack(kRequestStack, [&] { EXPECT_EQ(parse_error(sql), kNesting); });
    const std::string ok = "SELECT " + repeat("(", 400) + "1" + repeat(")", 400) + repeat(" + 1", 500);
    run_on_stack(kRequestStack, [&] { EXPECT_EQ(parse_sql(ok).size(), 1u); });
}

TEST(NestingLimit, CountsASubqueryBeforeAChain) {
    const std::string sql = "SELECT (SELECT " + repeat("(", 600) + "1" + repeat(")", 600) + ")" + repeat(" + 1", 600);
    run_on_stack(kRequestStack, [&] { EXPECT_EQ(parse_error(sql), kNesting); });
    const std::string set_ops = "SELECT * FROM (SELECT " + repeat("(", 600) + "1" + repeat(")", 600) + ") d" +
                                repeat(" UNION SELECT 1", 600);
    run_on_stack(kRequestStack, [&] { EXPECT_EQ(parse_error(set_ops), kNesting); });
}

TEST(NestingLimit, EachStatementStartsAfresh) {
    const std::string deep = "SELECT " + repeat("(", 900) + "1" + repeat(")", 900) + ";";
    run_on_stack(kRequestStack, [&] {
        EXPECT_EQ(parse_sql(deep + deep + "SELECT 1" + repeat(" UNION SELECT 1", 900)).size(), 3u);
    });
}

constexpr std::string_view kTooManyTables = "too many joined tables: statement nesting exceeds the limit of 1000 levels";

// A FROM list is a flat list in the tree but a left-deep chain of joins in the plan: each table after the
// first counts as a level, a condition or derived table counts below them all, and WHERE, which may be
// pushed to the bottom, is parsed as deep as the chain.
TEST(NestingLimit, CountsEachJoinedTableAsALevel) {
    struct Case {
        std::string_view name;
        std::string sql;
        std::string_view error;  // empty when accepted
    };
    const std::string on_joins = " JOIN u ON 1 = 1";
    const Case cases[] = {
        {"999 joins with ON", "SELECT 1 FROM t" + repeat(on_joins, 999), ""},
        {"1000 joins with ON", "SELECT 1 FROM t" + repeat(on_joins, 1000), kTooManyTables},
        {"1000 comma joins", "SELECT 1 FROM t" + repeat(", u", 1000), ""},
        {"1001 comma joins", "SELECT 1 FROM t" + repeat(", u", 1001), kTooManyTables},
        {"a deep ON below 500 joins", "SELECT 1 FROM t" + repeat(on_joins, 500) + " JOIN u ON " + repeat("(", 499) + "1" +
                                          repeat(")", 499) + " = 1",
         kTooManyTables},
        {"a deep ON below 400 joins", "SELECT 1 FROM t" + repeat(on_joins, 400) + " JOIN u ON " + repeat("(", 499) + "1" +
                                          repeat(")", 499) + " = 1",
         ""},
        {"a derived table below 600 joins",
         "SELECT 1 FROM t" + repeat(on_joins, 600) + " JOIN (" + repeat("SELECT * FROM (", 200) + "SELECT 1" +
             repeat(") d", 200) + ") x ON 1 = 1",
         kTooManyTables},
        {"joins inside a subquery 500 levels deep",
         repeat("SELECT (", 250) + "SELECT 1 FROM t" + repeat(on_joins, 501) + repeat(")", 250), kTooManyTables},
        {"WHERE 500 levels below 500 joins", "SELECT 1 FROM t" + repeat(on_joins, 500) + " WHERE " + repeat("NOT ", 500) + "a",
         ""},
        {"WHERE 501 levels below 500 joins", "SELECT 1 FROM t" + repeat(on_joins, 500) + " WHERE " + repeat("NOT ", 501) + "a",
         kNesting},
        {"a common table expression expanded below 700 joins",
         "WITH c AS (" + repeat("SELECT * FROM (", 300) + "SELECT 1" + repeat(") d", 300) + ") SELECT 1 FROM t" +
             repeat(on_joins, 700) + " JOIN c ON 1 = 1",
         kNesting},
        {"the same below 100 joins",
         "WITH c AS (" + repeat("SELECT * FROM (", 300) + "SELECT 1" + repeat(") d", 300) + ") SELECT 1 FROM t" +
             repeat(on_joins, 100) + " JOIN c ON 1 = 1",
         ""},
        {"a chain after the FROM list", "SELECT * FROM (SELECT 1 FROM t" + repeat(on_joins, 600) + ") d" +
                                            repeat(" UNION SELECT 1", 500),
         kNesting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_stack(kRequestStack, [&] {
            if (c.error.empty()) {
                const std::string error = testing::sql_error([&] { EXPECT_EQ(parse_sql(c.sql).size(), 1u); });
                // Instrumented code may run out of the request stack first: then the nesting error, no crash.
                if (!(kInstrumented && error == kNesting)) {
                    EXPECT_EQ(error, "<no error>") << c.name;
                }
            } else {
                EXPECT_EQ(parse_error(c.sql), c.error) << c.name;
            }
        });
    }
}

TEST(NestingLimit, RefusesFiveThousandJoinsEarlyAndSmall) {
    const std::string sql = "SELECT 1 FROM t" + repeat(" JOIN u ON 1 = 1", 5000);
    test::AllocationProbe probe;
    EXPECT_EQ(parse_error(sql), kTooManyTables);
    // The refusal comes at the thousandth join, with the tree of the first ones only.
    EXPECT_LT(probe.peak(), std::size_t{2} << 20);
}

// Definitions that each use the previous one twice: the expansion doubles with each line.
std::string doubling_ctes(std::size_t lines) {
    std::string s = "WITH c0 AS (SELECT 1 a)";
    for (std::size_t i = 1; i < lines; ++i) {
        const std::string prev = "c" + std::to_string(i - 1);
        s += ", c" + std::to_string(i) + " AS (SELECT x.a FROM " + prev + " x JOIN " + prev + " y ON x.a = y.a)";
    }
    return s + " SELECT * FROM c" + std::to_string(lines - 1);
}

TEST(CteExpansion, StopsAtTheNodeBudget) {
    const std::string sql = doubling_ctes(40);
    test::AllocationProbe probe;
    EXPECT_EQ(parse_error(sql), "common table expression expansion exceeds the limit of 1000000 nodes");
    // It fails before copying anything: the copies up to the budget would take some hundred megabytes,
    // the tree of the text itself takes a few hundred kilobytes. Measured in bytes rather than time,
    // which a loaded machine does not keep.
    EXPECT_LT(probe.peak(), std::size_t{4} << 20) << probe.peak();
    // A modest expansion is fine.
    EXPECT_EQ(parse_sql(doubling_ctes(8)).size(), 1u);
}

TEST(CteExpansion, ChargesTheWholeText) {
    // Each statement stays under the budget, together they do not.
    const std::string one = doubling_ctes(15) + ";";
    EXPECT_EQ(parse_sql(one).size(), 1u);
    EXPECT_EQ(parse_error(repeat(one, 12)), "common table expression expansion exceeds the limit of 1000000 nodes");
}

}  // namespace
}  // namespace korvel::sql::parser
