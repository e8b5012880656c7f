#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/planner/project_columns.h"

namespace korvel::sql {
namespace {

using planner::BinaryOperator;
using planner::PlanExpr;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// SELECT a, a + 1, b AS bee over (a FLOAT64, b INT32 NOT NULL DEFAULT 4, former name old_b).
TEST(PlannerSupport, ProjectCopiesReferencesNamesComputedColumnsAndAppliesAliases) {
    ColumnDef a = ColumnDef::make("a", DataType::Float64);
    a.nullable = false;
    ColumnDef b = ColumnDef::make("b", DataType::Int32);
    b.nullable = false;
    b.column_id = 9;
    b.default_value = types::DefaultValue::literal(ScalarValue::int32(4));
    b.previous_names = {"old_b"};
    const std::vector<ColumnDef> input{a, b};
    const std::vector<PlanExpr> exprs{
        PlanExpr::column(0), PlanExpr::binary(PlanExpr::column(0), BinaryOperator::Add, PlanExpr::literal(ScalarValue::int64(1))),
        PlanExpr::column(1), PlanExpr::column(2)};
    // Shorter than the expressions: the last one keeps its own name.
    const std::vector<std::optional<std::string>> aliases{std::nullopt, std::nullopt, std::string("bee")};

    const std::vector<ColumnDef> out = planner::project_output_columns(exprs, input, aliases);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], a);
    // Computed from a NOT NULL column, yet nullable and without the input's attributes.
    EXPECT_EQ(out[1], ColumnDef::make("expr_1", DataType::Float64));
    ColumnDef bee = b;
    bee.name = "bee";
    EXPECT_EQ(out[2], bee);
    // A reference past the input is computed: the fallback type, its own position in the name.
    EXPECT_EQ(out[3], ColumnDef::make("expr_3", DataType::Int64));

    // An alias also renames a computed column.
    const std::vector<std::optional<std::string>> renamed{std::nullopt, std::string("next")};
    EXPECT_EQ(planner::project_output_columns(exprs, input, renamed)[1], ColumnDef::make("next", DataType::Float64));
}

}  // namespace
}  // namespace korvel::sql
