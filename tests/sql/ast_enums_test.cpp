/*
 * Casts consecutive integers to the join and aggregate enums and compares their text, so
 * reordering or renaming an enumerator fails here.
 */
#include "sql/parser/ast_enums.h"

#include <gtest/gtest.h>

namespace korvel::sql::parser {
namespace {

TEST(AstEnums, TextFormsAreTheExactVariantNames) {
    const char* joins[] = {"Inner", "Left", "Right", "Full", "Cross", "Semi", "Anti", "Asof", "LeftAsof"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fmt::format("{}", static_cast<JoinType>(i)), joins[i]);
    }
    const char* aggs[] = {"Count", "Sum", "Avg", "Min", "Max"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fmt::format("{}({})", static_cast<AggFunc>(i), "x"), std::string(aggs[i]) + "(x)");
        EXPECT_EQ(agg_func_from_variant_name(aggs[i]), static_cast<AggFunc>(i));
    }
    // Lookup by variant name is case-sensitive: "Count" is found, the SQL spelling "COUNT" gives
    // an empty optional.
    EXPECT_FALSE(agg_func_from_variant_name("COUNT").has_value());
}

}  // namespace
}  // namespace korvel::sql::parser
