// Scan predicates taken from the simple conjuncts of DML WHERE clauses.

#include <gtest/gtest.h>

#include <vector>

#include "sql/execution/helpers/scan_predicates.h"
#include "sql/parser_test_util.h"

namespace korvel::sql::execution::helpers::scan_predicates {
namespace {

using parser::testing::expr_of;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// Checks which conjuncts of a WHERE clause become scan predicates and which yield none. Each SQL
// text is parsed, collected against one fixed three-column schema and compared in order, so
// reordering the columns breaks the expected positions. An expected entry holds the literal, the
// column's position and an operator code: 0 for =, 1 for <, 2 for <=, 3 for >, 4 for >=.
std::vector<ColumnDef> scan_pred_schema() {
    ColumnDef b = ColumnDef::make("b", DataType::Int32);
    b.previous_names = {"old_b"};
    return {ColumnDef::make("a", DataType::Int64), b, ColumnDef::make("c", DataType::Int64)};
}

std::vector<ScanPredicate> scan_preds_of(const char* sql) {
    std::vector<ScanPredicate> out;
    collect_conjuncts(expr_of(sql), scan_pred_schema(), out);
    return out;
}

TEST(ScanPredicates, SimpleConjunctsLeftToRight) {
    using V = std::vector<ScanPredicate>;
    const ScalarValue x = ScalarValue::varchar(std::string("x"));
    // Literals keep their own type: 'x' stays a varchar against the INT64 column c.
    EXPECT_EQ(scan_preds_of("a = 1 AND b > 2 AND c <= 'x'"),
              (V{{ScalarValue::int64(1), 0, 0}, {ScalarValue::int64(2), 1, 3}, {x, 2, 2}}));
    EXPECT_EQ(scan_preds_of("(a = 1 AND b = 2) AND c = 3"),
              (V{{ScalarValue::int64(1), 0, 0}, {ScalarValue::int64(2), 1, 0}, {ScalarValue::int64(3), 2, 0}}));
    // Contradictory bounds on one column both stay, unmerged.
    EXPECT_EQ(scan_preds_of("a < 1 AND a >= 2"), (V{{ScalarValue::int64(1), 0, 1}, {ScalarValue::int64(2), 0, 4}}));
    EXPECT_EQ(scan_preds_of("NOT (b IS NULL)"), (V{{ScalarValue::null(DataType::Int32), 1, 0}}));
    // Names match in any case, and a previous name resolves to the column's current position, 1.
    EXPECT_EQ(scan_preds_of("A = 1 AND OLD_B = 2"), (V{{ScalarValue::int64(1), 0, 0}, {ScalarValue::int64(2), 1, 0}}));
    // An unknown column drops only its own conjunct.
    EXPECT_EQ(scan_preds_of("zz = 1 AND c = 3"), (V{{ScalarValue::int64(3), 2, 0}}));
    for (const char* none : {"1 = a", "a <> 1", "a = 1 OR b = 2", "t.a = 1", "a IS NOT NULL", "NOT (a = 1)",
                             "a IN (1, 2)", "a BETWEEN 1 AND 2", "a = b", "a + 1 = 2", "NOT (zz IS NULL)"}) {
        EXPECT_TRUE(scan_preds_of(none).empty()) << none;
    }
}

}  // namespace
}  // namespace korvel::sql::execution::helpers::scan_predicates
