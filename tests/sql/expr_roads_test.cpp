// One table of conditions asked on every road an expression takes: the WHERE filter, the SELECT value,
// CASE, the UPDATE and DELETE predicates and the join residual must keep the same rows or fail with the
// same error, over NULLs, overflow, division by zero and mixed types, on rows in a segment and in the
// memtable.

#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "query_road_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Roads a condition is not asked on, each for a known disagreement the table keeps in sight.
enum Skip : unsigned {
    kNone = 0,
    // A join condition refuses LIKE, IN and BETWEEN ("unsupported expression type in join context").
    kJoin = 2,
};

struct Condition {
    const char* text;
    unsigned skip = kNone;
    // A number computed where a truth is needed keeps no row in a SELECT; UPDATE and DELETE refuse it with
    // this error and change nothing.
    const char* dml_refusal = nullptr;
    // The ids the WHERE filter keeps, where the table states them; the other roads must agree with it.
    const char* want = nullptr;
};

class ExprRoads : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        for (const char* t : {"r", "k"}) {
            ASSERT_EQ(error_of(std::string("CREATE TABLE ") + t +
                               " (id INT64, a INT64, b INT32, d DECIMAL(10,2), f DOUBLE, s VARCHAR, t DATE, mark INT64, "
                               "g TINYINT, h SMALLINT, u UINT32, w UINT64, e FLOAT, o BOOL, m TIMESTAMP, n TIME)"),
                      "ok");
            // The first three rows go to a segment, the others stay in the memtable.
            const char* const rows[][2] = {
                {"1, 5, 2, 1.50, 0.5, 'ab', '2024-03-01', 0",
                 "1, 300, 7, 18446744073709551615, 0.5, TRUE, '2024-03-01 12:00:00', 43200000000"},
                {"2, -3, 0, -2.25, -1.0, 'b', '1970-01-02', 0",
                 "-128, -2, 0, 0, -1.5, FALSE, '1970-01-01 00:00:00', 0"},
                {"3, NULL, 7, NULL, NULL, NULL, NULL, 0", "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
                {"4, 0, NULL, 0.00, 2.5, '', '2024-02-29', 0",
                 "127, 0, 4294967295, 5, 2.5, NULL, '2024-02-29 23:59:59', 86399000000"},
                {"5, 9223372036854775807, 1, 99999999.99, 1e300, 'zz', '1969-12-31', 0",
                 "0, 32767, 1, 1, 1e30, TRUE, '2024-02-29 00:00:00', 1000000"},
                {"6, 100, -100, 100.00, 100.0, '100', '2024-03-02', 0",
                 "100, 100, 100, 100, 100, FALSE, '2024-03-02 00:00:00', 43200000000"},
            };
            for (const std::size_t first : {0, 3}) {
                std::string insert = std::string("INSERT INTO ") + t + " VALUES ";
                for (std::size_t i = first; i < first + 3; ++i) {
                    insert += std::string(i == first ? "" : ", ") + "(" + rows[i][0] + ", " + rows[i][1] + ")";
                }
                ASSERT_EQ(error_of(insert), "ok");
                if (first == 0) {
                    ASSERT_EQ(error_of(std::string("FLUSH TABLE ") + t), "ok");
                }
            }
        }
    }

    // The ids a query returns in its first column, joined by ",", or the error it fails with.
    std::string ids(const std::string& sql) {
        std::string out;
        try {
            const QueryResult result = run(sql);
            for (const std::string& line : execution::testing::batch_texts(
                     std::get<QueryResult::Rows>(result.value).batches)) {
                out += (out.empty() ? "" : ",") + line.substr(0, line.find('|'));
            }
        } catch (const DbError& e) {
            return e.display();
        }
        return out;
    }

    // The condition with `$` before a column name: that column of r, or on the join road of r for a, d,
    // s, g, u, e and m and of k for the rest, so that the condition stays a residual of the join.
    static std::string on_road(const std::string& cond, bool join) {
        std::string out;
        for (std::size_t i = 0; i < cond.size(); ++i) {
            if (cond[i] != '$') {
                out += cond[i];
                continue;
            }
            const char c = cond[i + 1];
            if (join) out += std::string_view("adsguem").find(c) != std::string_view::npos ? "r." : "k.";
            out += c;
            ++i;
        }
        return out;
    }

    std::string where_road(const std::string& e) { return ids("SELECT id FROM r WHERE " + e + " ORDER BY id"); }
    std::string case_road(const std::string& e) {
        return ids("SELECT id FROM r WHERE CASE WHEN " + e + " THEN 1 ELSE 0 END = 1 ORDER BY id");
    }
    // The rows whose SELECT value is TRUE.
    std::string value_road(const std::string& e) {
        return ids("SELECT id FROM (SELECT id, " + e + " AS c FROM r) q WHERE c ORDER BY id");
    }
    std::string update_road(const std::string& e) {
        std::string failure;
        try {
            run("UPDATE r SET mark = 1 WHERE " + e);
        } catch (const DbError& err) {
            failure = err.display();
        }
        const std::string marked = ids("SELECT id FROM r WHERE mark = 1 ORDER BY id");
        run("UPDATE r SET mark = 0 WHERE mark = 1");
        if (!failure.empty()) return marked.empty() ? failure : "changed rows and failed: " + failure;
        return marked;
    }
    // The rows a DELETE takes, inside a transaction rolled back after.
    std::string delete_road(const std::string& e) {
        run("BEGIN");
        std::string failure;
        try {
            run("DELETE FROM r WHERE " + e);
        } catch (const DbError& err) {
            failure = err.display();
        }
        const std::string left = ids("SELECT id FROM r ORDER BY id");
        run("ROLLBACK");
        if (!failure.empty()) return failure;
        std::string gone;
        for (const char* id : {"1", "2", "3", "4", "5", "6"}) {
            if (("," + left + ",").find(std::string(",") + id + ",") == std::string::npos) {
                gone += (gone.empty() ? "" : ",") + std::string(id);
            }
        }
        return gone;
    }
    // The ids of r that a join of `kind` pairs with k's row of the same id: the outer joins keep the other
    // rows unpaired, which are left out, so every kind must pair what the inner join pairs.
    std::string join_road(const std::string& e, const char* kind = "JOIN") {
        const std::string paired =
            ids(std::string("SELECT CASE WHEN k.id IS NULL THEN NULL ELSE r.id END AS p FROM r ") + kind +
                " k ON r.id = k.id AND (" + e + ") ORDER BY p");
        if (paired.find("error") != std::string::npos) return paired;
        std::string out;
        std::istringstream in(paired);
        for (std::string id; std::getline(in, id, ',');) {
            if (id != "NULL") out += (out.empty() ? "" : ",") + id;
        }
        return out;
    }

    // Each condition on every road, over rows in a segment and the memtable, then with all rows flushed.
    void ask_every_road(std::span<const Condition> conditions) {
        for (const bool flushed_only : {false, true}) {
            if (flushed_only) {
                ASSERT_EQ(error_of("FLUSH TABLE r"), "ok");
            }
            for (const Condition& c : conditions) {
                const std::string e = on_road(c.text, false);
                SCOPED_TRACE(e + (flushed_only ? " (all flushed)" : ""));
                const std::string want = where_road(e);
                if (c.want != nullptr) {
                    EXPECT_EQ(want, c.want) << "WHERE";
                }
                EXPECT_EQ(value_road(e), want) << "SELECT value";
                EXPECT_EQ(case_road(e), want) << "CASE";
                const std::string dml_want = c.dml_refusal != nullptr ? c.dml_refusal : want;
                EXPECT_EQ(update_road(e), dml_want) << "UPDATE";
                EXPECT_EQ(delete_road(e), dml_want) << "DELETE";
                if ((c.skip & kJoin) == 0) {
                    for (const char* kind : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
                        EXPECT_EQ(join_road(on_road(c.text, true), kind), want) << "join residual, " << kind;
                    }
                }
            }
        }
    }
};

constexpr const char* kRefusedInt32 =
    "SQL error: condition must be boolean, got Int32: compare the number, as in x <> 0, to test it";
constexpr const char* kRefusedInt64 =
    "SQL error: condition must be boolean, got Int64: compare the number, as in x <> 0, to test it";
constexpr const char* kRefusedFloat64 =
    "SQL error: condition must be boolean, got Float64: compare the number, as in x <> 0, to test it";

TEST_F(ExprRoads, EveryRoadKeepsTheSameRows) {
    const Condition conditions[] = {
        // integers of two widths, NULL constants and NULL rows
        {"$a < $b"}, {"$a = $b"}, {"$a <> $b"}, {"$a >= 5"}, {"$a <> NULL"}, {"NOT ($a <> NULL)"}, {"$b != NULL"},
        {"$a IS NULL"}, {"$b IS NOT NULL"}, {"NOT ($a < $b)"}, {"$a < $b OR $b IS NULL"},
        {"$a < $b AND $b > 0"},
        // arithmetic: overflow on row 5, division and modulus by zero on row 2
        {"$a + $b > 0"}, {"$a * 2 > 0"}, {"$a - $b < 0"}, {"$a / $b > 1"}, {"$a % $b = 1"},
        // DECIMAL against integers, DECIMAL constants and DOUBLE
        {"$d > 1.5"}, {"$d = 0"}, {"$d * 2 > $f"}, {"$d + $a > 0"}, {"$f > $d"}, {"$d - $b < 1"},
        {"$d * $d > 1"}, {"$d + $d = 3"}, {"$d * 2 = 3"}, {"$d - 1 = 0.5"}, {"$f / 0 IS NULL"},
        {"$f * $b > 1"}, {"$f * 2 = 1"}, {"$f = 100"}, {"$a = 5.0"}, {"$a + 0 = 5.0"}, {"$f <> 2"}, {"NOT ($f = 0.5)"},
        // text
        {"$s LIKE 'a%'", kJoin}, {"$s = ''"}, {"$s < 'b'"}, {"$s NOT LIKE '%b'", kJoin}, {"$s = $s"},
        // the other operators over DECIMAL, DOUBLE and the narrow integer
        {"$d / 2 > 0.5"}, {"$d % 1 = 0.5"}, {"$d / $b > 0"}, {"$f % 2 = 0.5"}, {"$b / 2 = 1"}, {"$b % 3 = 1"},
        {"$f - $d = -1"}, {"$d = $f"}, {"$d < $f"}, {"$b * $b = 4"}, {"$b - 1 < 0"}, {"$a * $a > 0"},
        {"-$b < 0"}, {"-$d > 0"}, {"$a > 1.5"}, {"$b <= 1.5"}, {"$f < 1"}, {"$d <> 1.5"},
        // DATE against text and against integer constants (its day number)
        {"$t = '2024-03-01'"}, {"$t < '2024-03-01'"}, {"$t > 19782"}, {"$t = 19783"}, {"$t <= 0"},
        {"$t IS NULL"}, {"$t BETWEEN '2024-01-01' AND '2024-03-01'", kJoin},
        {"$t IN ('2024-03-01', '1970-01-02')", kJoin},
        // the NULL rules of IN, BETWEEN and CASE
        {"$a IN (5, 0, NULL)", kJoin}, {"$a NOT IN (5, NULL)", kJoin}, {"$a NOT IN (5, -3)", kJoin},
        {"$a IN (5.0, 7)", kJoin}, {"$d IN (1.5, 0)", kJoin}, {"$b BETWEEN 0.5 AND 2", kJoin},
        {"$a BETWEEN $b AND 10", kJoin}, {"$a NOT BETWEEN 0 AND 5", kJoin},
        {"CASE WHEN $a > 0 THEN $b ELSE 1 END > 0"}, {"COALESCE($a, $b) > 0"},
        // arithmetic and calls over columns of both sides of the join
        {"ABS($a - $b) > 3"}, {"$d * $f > 1"}, {"COALESCE($a, $b) + $h > 0"}, {"$g * $h > 100"},
        {"LENGTH($s) = $b"}, {"$d + $b = 3.5"}, {"$e / $f > 0"}, {"$a * $b < 0 OR $d > $f"},
    };
    ask_every_road(conditions);
}

// A DECIMAL that a call picks or computes (coalesce and its kin, CASE, CAST, abs) is compared by its number on
// every road, against constants, DOUBLE and integer rows; a comparison once read its stored integers.
TEST_F(ExprRoads, EveryRoadComparesADecimalCallsResultByItsNumber) {
    const Condition conditions[] = {
        {"COALESCE($d, 0) > 100", kNone, nullptr, "5"},
        {"COALESCE($d, 0) > 2", kNone, nullptr, "5,6"},
        {"COALESCE($d, 0) = 1.5", kNone, nullptr, "1"},
        {"IFNULL($d, 0) < 0", kNone, nullptr, "2"},
        {"COALESCE($d, 7) = 7", kNone, nullptr, "3"},
        {"NULLIF($d, 0) < 1", kNone, nullptr, "2"},
        {"COALESCE($d, $d) = $d", kNone, nullptr, "1,2,4,5,6"},
        {"CASE WHEN $a > 0 THEN $d ELSE 0 END > 1", kNone, nullptr, "1,5,6"},
        {"CAST($d AS DECIMAL(12,4)) > 1.5", kNone, nullptr, "5,6"},
        {"ABS($d) > 2", kNone, nullptr, "2,5,6"},
        {"COALESCE($d, 0) + 1 > 2", kNone, nullptr, "1,5,6"},
        {"COALESCE($d, 0) > $f", kNone, nullptr, "1"},
        {"COALESCE($d, 0) > $b", kNone, nullptr, "5,6"},
        {"COALESCE($d, 0) BETWEEN 1 AND 100", kJoin, nullptr, "1,6"},
        {"COALESCE($d, 0) IN (1.5, 100)", kJoin, nullptr, "1,6"},
    };
    ask_every_road(conditions);
}

// The type pairs the coercion rules allow, beyond the table above: narrow, unsigned and 32-bit float
// columns against the wide ones and constants, BOOL, TIMESTAMP against text and DATE, and TIME (stored as
// microseconds since midnight) against numbers, text and TIMESTAMP.
TEST_F(ExprRoads, EveryRoadKeepsTheSameRowsOverEveryTypePair) {
    const Condition conditions[] = {
        // narrow and unsigned integers: against each other, INT64 and constants beyond their range
        {"$g = $a"}, {"$g < $b"}, {"$h > $g"}, {"$u = $b"}, {"$u > $a"}, {"$w > $a"}, {"$w = $u"}, {"$g = 1"},
        {"$g < -127"}, {"$h = 300"}, {"$u = 4294967295"}, {"$w = 18446744073709551615"}, {"$u > -1"},
        {"$w < 0"}, {"$g = 1.0"}, {"$u < 1.5"}, {"$g <> NULL"}, {"$w <> NULL"},
        // their arithmetic: widening, unsigned wrap below zero, overflow, division by zero
        {"$g + $g > 0"}, {"$g * $g > 100"}, {"$h * $h > 0"}, {"$u - 1 < $u"}, {"$u + $u > 0"},
        {"$w + 1 > 0"}, {"$w * 2 > 1"}, {"$w * $w > 0"}, {"$g / 0 IS NULL"}, {"$u % 0 IS NULL"}, {"$w - $u >= 0"},
        {"$g - $a < 0"}, {"$u * $a > 0"}, {"-$g > 0"}, {"-$u < 0"},
        // FLOAT against DOUBLE, DECIMAL, integers and constants
        {"$e = $f"}, {"$e < $f"}, {"$e > $d"}, {"$e = $d"}, {"$e = 0.5"}, {"$e > 1000000"}, {"$e * 2 = 1"},
        {"$e + $b > 0"}, {"$e / 0 IS NULL"}, {"$e <> NULL"}, {"$e = $g"}, {"$e - $d > 0"},
        // BOOL
        {"$o = TRUE"}, {"$o <> FALSE"}, {"NOT ($o = TRUE)"}, {"$o IS NULL"}, {"$o = $o"},
        {"$o = TRUE AND $a > 0"}, {"$o = TRUE OR $a > 0"}, {"$o <> NULL"}, {"$o AND $a > 0"},
        {"$o OR $a > 0"}, {"NOT $o"}, {"$o"}, {"$o AND NOT $o"},
        // TIMESTAMP and TIME against text, DATE and each other
        {"$m > '2024-03-01'"}, {"$m = '2024-03-01 12:00:00'"}, {"$m < '2024-02-29 12:00:00'"},
        {"$m >= $t"}, {"$m = $t"}, {"$m IS NULL"}, {"$m <> NULL"},
        {"$n > 43200000000"}, {"$n = 0"}, {"$n < 1000000"}, {"$n = '00:00:00'"}, {"$n <> NULL"}, {"$n < $m"},
        // text against numbers and dates
        {"$s = 100"}, {"$s > 5"}, {"$s = $a"}, {"$s < $t"},
        // functions over the new types
        {"ABS($g) > 100"}, {"COALESCE($u, $w) > 5"}, {"LENGTH($s) > 1"}, {"UPPER($s) = 'AB'"},
        {"CASE WHEN $o = TRUE THEN $g ELSE $h END > 0"}, {"CASE WHEN $o THEN $g ELSE $h END > 0"},
        {"CASE $g WHEN 1 THEN TRUE ELSE FALSE END"},
        // a number as the whole condition
        {"COALESCE($b, 0)", kNone, kRefusedInt64}, {"ABS($f)", kNone, kRefusedFloat64},
        {"CASE WHEN $a > 0 THEN $a ELSE 0 END", kNone, kRefusedInt64}, {"NULLIF($b, 2)", kNone, kRefusedInt32},
        {"COALESCE($b, 0) <> 0"}, {"ABS($f) <> 0"},
        // ... also inside AND, OR and NOT and as a searched CASE's WHEN
        {"$a > 0 AND COALESCE($b, 0)", kNone, kRefusedInt64}, {"$a > 0 OR ABS($f)", kNone, kRefusedFloat64},
        {"NOT COALESCE($b, 0)", kNone, kRefusedInt64},
        {"CASE WHEN ABS($f) THEN TRUE ELSE FALSE END", kNone, kRefusedFloat64},
    };
    ask_every_road(conditions);
}

// A constant is folded alike wherever a statement takes one: the value of a SELECT without FROM, a value
// of INSERT and the right-hand side of UPDATE SET (stored as text) agree, on values and on errors, over
// every operator, NULLs, overflow and division by zero.
TEST_F(ExprRoads, EveryConstantRoadFoldsAlike) {
    struct Case {
        const char* text;
        // Where the rules state it; otherwise the roads must only agree.
        const char* want = nullptr;
        // What INSERT and UPDATE give instead: a whole value that is no constant form is refused by the
        // column's own words, while inside arithmetic, and in a SELECT, it is what no constant folds.
        const char* into_column = nullptr;
    };
    const Case cases[] = {
        {"1 + 2", "3"}, {"2 * 3 - 10", "-4"}, {"-7 % 3", "-1"}, {"7 % -3", "1"}, {"7 / 2", "3.5"},
        {"6 / 2"}, {"1.5 + 1", "2.5"}, {"-(2.0)"}, {"-(-9223372036854775807 - 1 + 1)", "9223372036854775807"},
        {"5 % 0", "NULL"}, {"5.0 % 0", "NULL"}, {"1 + NULL", "NULL"}, {"NULL = NULL", "NULL"},
        {"-NULL", "NULL"}, {"NULL", "NULL"}, {"abs(-2) + 1"}, {"upper('a')", "A"}, {"concat('a', 1 + 1)", "a2"},
        {"CAST(5 AS INT)", "5"}, {"'ab'", "ab"},
        {"5 / 0", "SQL error: division by zero"},
        {"abs(1 / 0)", "SQL error: division by zero"},
        {"9223372036854775807 + 1", "SQL error: integer constant expression overflow"},
        {"-(-9223372036854775807 - 1)", "SQL error: integer constant expression overflow"},
        {"9223372036854775807 * 2", "SQL error: integer constant expression overflow"},
        {"1 < 2", "SQL error: unsupported operator in constant expression"},
        {"1 = 1", "SQL error: unsupported operator in constant expression"},
        {"1 AND 2", "SQL error: unsupported operator in constant expression"},
        {"'a' + 1", "SQL error: constant arithmetic requires numeric operands"},
        {"-'abc'", "SQL error: cannot negate non-numeric constant VarChar(Some(\"abc\"))"},
        {"-CAST(5 AS TINYINT)", "SQL error: cannot negate non-numeric constant Int8(Some(5))"},
        {"nosuch(1)", "SQL error: unknown function 'nosuch'"},
        // mixed and narrow types, floats, texts and BOOL under the arithmetic operators
        {"CAST(7 AS TINYINT) * 3", "21"}, {"CAST(4294967295 AS UINT32) + 1", "4294967296"},
        {"CAST('18446744073709551615' AS UINT64) * CAST('18446744073709551615' AS UINT64)",
         "SQL error: integer constant expression overflow"},
        {"CAST('18446744073709551615' AS UINT64) - 1", "SQL error: integer constant expression overflow"},
        {"-9223372036854775807 - 2", "SQL error: integer constant expression overflow"},
        {"7.5 % 2", "1.5"}, {"1 / 0.0", "SQL error: division by zero"}, {"0.0 / 1", "0"}, {"2 * 0.5", "1"},
        {"NULL / 0", "NULL"}, {"NULL * NULL", "NULL"}, {"abs(NULL) + 1", "NULL"},
        {"'a' + 'b'", "SQL error: constant arithmetic requires numeric operands"},
        {"TRUE + 1", "SQL error: constant arithmetic requires numeric operands"},
        {"'a' < 1", "SQL error: constant arithmetic requires numeric operands"},
        {"1.5 < 2", "SQL error: unsupported operator in constant expression"},
        {"-CAST(1.5 AS FLOAT)", "-1.5"}, {"-CAST(5 AS UINT32)", "SQL error: cannot negate non-numeric constant UInt32(Some(5))"},
        {"NOT 1", "SQL error: INSERT values must be constant expressions",
         "SQL error: unsupported expression: only constant expressions are allowed in this context"},
        {"1 + (2 IS NULL)", "SQL error: INSERT values must be constant expressions"},
    };
    ASSERT_EQ(error_of("CREATE TABLE c (id INT64, v VARCHAR)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO c VALUES (0, 'x')"), "ok");
    std::int64_t next_id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string selected = ids(std::string("SELECT ") + c.text);
        if (c.want != nullptr) {
            EXPECT_EQ(selected, c.want) << "SELECT without FROM";
        }
        const std::string stored = c.into_column != nullptr ? c.into_column : selected;
        const std::string id = std::to_string(next_id++);
        const std::string inserted = error_of("INSERT INTO c VALUES (" + id + ", " + c.text + ")");
        EXPECT_EQ(inserted == "ok" ? ids("SELECT v FROM c WHERE id = " + id) : inserted, stored) << "INSERT";
        const std::string updated = error_of(std::string("UPDATE c SET v = ") + c.text + " WHERE id = 0");
        EXPECT_EQ(updated == "ok" ? ids("SELECT v FROM c WHERE id = 0") : updated, stored) << "UPDATE SET";
        ASSERT_EQ(error_of("UPDATE c SET v = 'x' WHERE id = 0"), "ok");
    }
}

// A DECIMAL handed to a call is read by the number it stands for on every road: a folded subquery's value
// in a SELECT without FROM and on the right of UPDATE SET gives what the call over the column gives.
TEST_F(ExprRoads, EveryConstantRoadHandsACallADecimalByItsNumber) {
    struct Case {
        const char* call;  // `x` is the DECIMAL(10,2) value
        const char* want_2;  // over -2.25 (row 2)
        const char* want_1;  // over 1.50 (row 1)
    };
    const Case cases[] = {
        {"abs(x)", "2.25", "1.5"},
        {"round(x)", "-2", "2"},
        {"floor(x)", "-3", "1"},
        {"CAST(x AS VARCHAR)", "-2.25", "1.50"},
        {"CAST(x AS INT)", "-2", "2"},
        {"CAST(x AS DOUBLE)", "-2.25", "1.5"},
        // shown by its stored integer at scale 4
        {"CAST(x AS DECIMAL(10,4))", "-22500", "15000"},
        {"concat('v', x)", "v-2.25", "v1.50"},
        {"length(CAST(x AS VARCHAR))", "5", "4"},
        {"abs(x) + 1", "3.25", "2.5"},
        {"abs(x * 2)", "4.5", "3"},
    };
    ASSERT_EQ(error_of("CREATE TABLE c (id INT64, v VARCHAR)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO c VALUES (0, 'x')"), "ok");
    for (const Case& c : cases) {
        for (const char* id : {"2", "1"}) {
            const std::string call = c.call;
            const auto with = [&](const std::string& x) {
                std::string out = call;
                for (std::size_t at = out.find('x'); at != std::string::npos; at = out.find('x', at + x.size())) {
                    out.replace(at, 1, x);
                }
                return out;
            };
            const std::string folded = with(std::string("(SELECT d FROM r WHERE id = ") + id + ")");
            SCOPED_TRACE(folded);
            const std::string column = ids("SELECT " + with("d") + " FROM r WHERE id = " + id);
            EXPECT_EQ(column, std::string(id) == "2" ? c.want_2 : c.want_1) << "over the column";
            EXPECT_EQ(ids("SELECT " + folded), column) << "SELECT without FROM";
            const std::string updated = error_of("UPDATE c SET v = " + folded + " WHERE id = 0");
            EXPECT_EQ(updated == "ok" ? ids("SELECT v FROM c WHERE id = 0") : updated, column) << "UPDATE SET";
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
