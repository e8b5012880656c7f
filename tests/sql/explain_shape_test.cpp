// Plan shapes and fingerprints: what varies between runs of one query leaves no trace in the shape, what
// changes the work done does, and the fingerprint is the FNV-1a text of the shape.

#include "sql/execution/explain/plan_shape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planner_test_util.h"
#include "sql/optimizer/optimizer.h"
#include "sql/planner/plan.h"

namespace korvel::sql::execution::explain {
namespace {

using planner::LogicalPlan;
using planner::PlanExpr;

// The scan carries no schema: shapes write columns as positions, such as c0, so names are not
// needed.
LogicalPlan xs_scan(std::vector<std::uint64_t> projection) {
    planner::ScanPlan s;
    s.table_name = "t";
    s.projection = std::move(projection);
    return LogicalPlan(std::move(s));
}

// Shapes are compared after optimization, so two queries count as alike when their optimized plans
// are, whatever their SQL looks like.
std::string xs_shape_of(const char* sql) {
    return plan_shape(optimizer::optimize(planner::testing::plan_of(sql)));
}

TEST(PlanShape, TranscribesTheTreeAndHashesIt) {
    const LogicalPlan filter(planner::FilterPlan{
        PlanExpr::binary(PlanExpr::column(0), planner::BinaryOperator::Gt, PlanExpr::literal(types::ScalarValue::int64(5))),
        planner::box_plan(xs_scan({0, 1}))});
    // The literal 5 turns into "?", while the operator, the column position, the table and the
    // projection stay. The exact text matters because the fingerprint is taken from it: one
    // changed character or separator gives other fingerprints.
    EXPECT_EQ(plan_shape(filter), "Filter((c0Gt?);Scan(t;projection=Some([0, 1]);filter=none))");
    EXPECT_EQ(plan_fingerprint(plan_shape(filter)), "7fe5e0d4c13ec8ac");
    EXPECT_EQ(plan_shape(LogicalPlan(planner::EmptyPlan{})), "Empty");
    EXPECT_EQ(plan_fingerprint("Empty"), "500fd71a4232050e");
    EXPECT_EQ(plan_fingerprint("Limit(0;Empty)"), "09e9cb261ad64995");  // leading zero kept
    EXPECT_EQ(plan_fingerprint(""), "cbf29ce484222325");

    // Leaving the projection unset must read as None, distinct from a list wrapped in Some, and a
    // filter pushed into the scan is part of the shape.
    planner::ScanPlan bare;
    bare.table_name = "db.u";
    bare.pushed_filter = PlanExpr(PlanExpr::IsNull{planner::box_expr(PlanExpr::column(2))});
    EXPECT_EQ(plan_shape(LogicalPlan(std::move(bare))), "Scan(db.u;projection=None;filter=IsNull(c2))");
}

TEST(PlanShape, FunctionNamesFoldOnlyAsciiLetters) {
    for (const char* name : {"UPPER", "upper", "UpPeR"}) {
        SCOPED_TRACE(name);
        const PlanExpr call(PlanExpr::Function{name, {PlanExpr::column(0)}});
        EXPECT_EQ(expr_shape(call), "Function(upper;[c0])");
    }
    // The literal is split because a hex escape takes in all hex digits that follow: without the
    // break, B and E would be read as part of the escape. The accented capital must keep both of
    // its bytes while the ASCII letters after it are lowered. The second argument shows a literal
    // as "?".
    const PlanExpr accented(PlanExpr::Function{"\xC3\x9C" "BER", {PlanExpr::column(0), PlanExpr::literal(types::ScalarValue::int64(1))}});
    EXPECT_EQ(expr_shape(accented), "Function(\xC3\x9C" "ber;[c0,?])");
    EXPECT_EQ(xs_shape_of("SELECT UPPER(name) FROM t"), xs_shape_of("SELECT upper(name) FROM t"));
}

TEST(PlanShape, QueriesDifferingOnlyInValuesShareAShape) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Compared values, the length of an IN list, LIKE patterns and OFFSET leave no trace. The
    // LIMIT count does, as do the column tested, a NOT and the set of aggregates. Each pair marked
    // false differs in just one of these, so a failure points at the part that was lost.
    const Case cases[] = {
        {"SELECT a FROM t WHERE b > 1", "SELECT a FROM t WHERE b > 999", true},
        {"SELECT a FROM t WHERE name = 'x'", "SELECT a FROM t WHERE name = 'yy'", true},
        {"SELECT a FROM t WHERE b IN (1, 2)", "SELECT a FROM t WHERE b IN (7, 8, 9, 10)", true},
        {"SELECT a FROM t WHERE name LIKE 'a%'", "SELECT a FROM t WHERE name LIKE '%zz_'", true},
        {"SELECT a FROM t WHERE b BETWEEN 1 AND 5", "SELECT a FROM t WHERE b BETWEEN -3 AND 50", true},
        {"SELECT a FROM t LIMIT 10 OFFSET 1", "SELECT a FROM t LIMIT 10 OFFSET 20", true},
        {"SELECT a, b FROM t ORDER BY b LIMIT 5 OFFSET 0", "SELECT a, b FROM t ORDER BY b LIMIT 5 OFFSET 9", true},
        {"SELECT a FROM t LIMIT 10", "SELECT a FROM t LIMIT 20", false},
        {"SELECT a, b FROM t ORDER BY b LIMIT 5", "SELECT a, b FROM t ORDER BY b LIMIT 6", false},
        {"SELECT a FROM t WHERE b > 1", "SELECT a FROM t WHERE c > 1", false},
        {"SELECT a FROM t WHERE b IN (1, 2)", "SELECT a FROM t WHERE b NOT IN (1, 2)", false},
        {"SELECT a, sum(b) FROM t GROUP BY a", "SELECT a, sum(b), count(*) FROM t GROUP BY a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const std::string a = xs_shape_of(c.a);
        const std::string b = xs_shape_of(c.b);
        EXPECT_EQ(a == b, c.same) << a << "\n" << b;
        // For the pairs marked false this also demands that their two hashes differ, beyond the
        // shapes differing.
        EXPECT_EQ(plan_fingerprint(a) == plan_fingerprint(b), c.same);
        // A 64-bit hash at four bits per hex digit takes 16 digits, and padding keeps that width
        // fixed.
        EXPECT_EQ(plan_fingerprint(a).size(), 16u);
    }
}

TEST(PlanShape, JoinsListTheirLeftInputFirst) {
    planner::ScanPlan u;
    u.table_name = "u";
    const LogicalPlan join = planner::make_join(xs_scan({0}), LogicalPlan(std::move(u)), planner::JoinType::Cross,
                                                std::nullopt);
    // A join made without a condition shows "?" in the condition's place, so the fields keep their
    // positions. Because the inputs are written in order, swapping t and u would give another
    // shape.
    EXPECT_EQ(plan_shape(join),
              "Join(Cross;?;Scan(t;projection=Some([0]);filter=none);Scan(u;projection=None;filter=none))");
    planner::SemiJoinPlan semi{planner::box_plan(xs_scan({1})), planner::box_plan(LogicalPlan(planner::EmptyPlan{})),
                               planner::true_literal(), {}, {}, true};
    EXPECT_EQ(plan_shape(LogicalPlan(std::move(semi))),
              "SemiJoin(true;Scan(t;projection=Some([1]);filter=none);Empty)");
}

}  // namespace
}  // namespace korvel::sql::execution::explain
