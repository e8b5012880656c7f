/*
 * Checks how the function registry resolves names: exact counts, case folding, aliases and misses.
 * Tests that only read use the shared registry, while those that add aliases build their own, so
 * the shared counts stay as they are. Two names count as one function when their dereferenced
 * lookups are equal.
 */
#include <gtest/gtest.h>

#include "function_test_util.h"

namespace korvel::sql::execution::functions {
namespace {

TEST(FunctionRegistry, HoldsSeventyNineCallableNames) {
    const FunctionRegistry& r = FunctionRegistry::shared();
    // Both counts are exact, 72 + 7 = 79, so registering another function or alias means changing
    // them here.
    EXPECT_EQ(r.function_count(), 72u);
    EXPECT_EQ(r.alias_count(), 7u);
    for (const char* name : {"abs", "pi", "space", "last_day", "isnull", "to_bool", "vector_dot", "current_timestamp"}) {
        EXPECT_TRUE(r.lookup(name)) << name;
    }
}

TEST(FunctionRegistry, LooksUpInAnyCaseAndThroughAliases) {
    const FunctionRegistry& r = FunctionRegistry::shared();
    struct Case {
        const char* name;
        const char* same_as;
    };
    const Case cases[] = {
        {"ABS", "abs"},     {"Abs", "abs"},       {"CEILING", "ceil"},   {"Locate", "instr"},
        {"power", "pow"},   {"LEN", "length"},    {"ucase", "upper"},    {"lcase", "lower"},
        {"SUBSTR", "substring"}, {"current_timestamp", "now"},
        {"WEE\u212A", "week"},  // the Kelvin sign lower-cases to k
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the test before an empty result would be dereferenced below.
        ASSERT_TRUE(r.lookup(c.name));
        EXPECT_EQ(*r.lookup(c.name), *r.lookup(c.same_as));
    }
    // "ab" and "absolute" sit either side of "abs", which shows that only whole names match.
    for (const char* missing : {"absolute", "", "ab", "cast_", "a_name_far_longer_than_any_function_name_here"}) {
        EXPECT_FALSE(r.lookup(missing)) << missing;
    }
}

TEST(FunctionRegistry, AnAliasIsReplacedByALaterOne) {
    FunctionRegistry r;
    r.add_alias("magnitude", "abs");
    r.add_alias("magnitude", "sqrt");
    EXPECT_EQ(*r.lookup("magnitude"), *r.lookup("sqrt"));
    // Adding an alias to an unknown target is accepted; it is the lookup that comes back empty.
    r.add_alias("dangling", "no_such_function");
    EXPECT_FALSE(r.lookup("dangling"));
}

TEST(FunctionRegistry, AnAliasOfAnyLengthLeadsToAFunctionNotToAnotherAlias) {
    FunctionRegistry r;
    // 38 characters plus 8 make 46, well past thirty-two.
    const std::string long_alias = "an_alias_longer_than_thirty_two_bytes_" + std::string(8, 'x');
    r.add_alias(long_alias, "abs");
    std::string upper = long_alias;
    // Only ASCII letters move, 'a' (97) to 'A' (65); underscores stay.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    ASSERT_TRUE(r.lookup(upper));
    EXPECT_EQ(*r.lookup(upper), *r.lookup("abs"));
    r.add_alias("twice_removed", "ceiling");  // `ceiling` is itself only an alias
    EXPECT_FALSE(r.lookup("twice_removed"));
}

}  // namespace
}  // namespace korvel::sql::execution::functions
