// Correlated name resolution: a reference resolves in the subquery's own FROM clause first, then in the
// enclosing block, where it becomes a parameter marker of its own; nothing resolves past that block.

#include "sql/planner/correlated_names.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "parser_test_util.h"

namespace korvel::sql::planner {
namespace {

using parser::testing::expr_of;
using parser::testing::show;
using Params = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

types::ColumnDef cr_column(std::string name, std::vector<std::string> former = {}) {
    types::ColumnDef c = types::ColumnDef::make(std::move(name), types::DataType::Int64);
    c.previous_names = std::move(former);
    return c;
}

// Local: t2 (a, b, was "old") and x (d); outer: t1 (k, a, c) and x (c).
CorrelationScope cr_scope() {
    CorrelationScope scope;
    scope.local.schema.columns = {cr_column("a"), cr_column("b", {"old"}), cr_column("d")};
    scope.local.bindings = {{"t2", {0, 2}}, {"x", {2, 3}}};
    scope.outer.schema.columns = {cr_column("k"), cr_column("a"), cr_column("c"), cr_column("c")};
    scope.outer.bindings = {{"t1", {0, 3}}, {"x", {3, 4}}};
    return scope;
}

TEST(CorrelatedNames, LocalNamesStayAndEachOuterReferenceBecomesAMarkerOfItsOwn) {
    struct Case {
        const char* expr;
        const char* shown;
        Params params;
    };
    const Case cases[] = {
        {"t2.a = t1.a", "Eq([t2].a, ?0)", {{0, 1}}},
        {"t1.k + t1.k > t2.b", "Gt(Add(?0, ?1), [t2].b)", {{0, 0}, {1, 0}}},
        // Both blocks hold a: the local one wins. c is only outer, at its first table's position.
        {"a = c", "Eq(a, ?0)", {{0, 2}}},
        {"T1.A = T2.A", "Eq(?0, [T2].A)", {{0, 1}}},
        // A bare name matches a former name too.
        {"old IS NULL", "IsNull(old)", {}},
        {"COUNT(*)", "COUNT(*)", {}},
        {"CASE t1.c WHEN 1 THEN t2.a ELSE k END", "Case(?0; WHEN 1 THEN [t2].a; ELSE ?1)", {{0, 2}, {1, 0}}},
        {"t2.a IN (t1.a, 2) AND x.d BETWEEN 1 AND t1.c", "And(In([t2].a, [?0, 2]), Between([x].d, 1, ?1))",
         {{0, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        CorrelationScope scope = cr_scope();
        EXPECT_EQ(show(resolve_correlated_names(expr_of(c.expr), scope)), c.shown);
        EXPECT_EQ(scope.params, c.params);
        EXPECT_EQ(scope.next_param, c.params.size());
    }
}

TEST(CorrelatedNames, NamesThatResolveNowhereFail) {
    const std::pair<const char*, const char*> cases[] = {
        // The local x owns the qualifier even though the outer x has c.
        {"x.c = 1", "SQL error: column 'c' not found in table 'x'"},
        {"t1.zz = 1", "SQL error: column 'zz' not found in table 't1'"},
        // A qualified name matches current names only.
        {"t2.old = 1", "SQL error: column 'old' not found in table 't2'"},
        {"vv = 1", "SQL error: column 'vv' not found"},
        {"t0.a = 1",
         "SQL error: unknown table or alias 't0' (correlated references must resolve to the immediately enclosing "
         "query block)"},
    };
    for (const auto& [expr, error] : cases) {
        SCOPED_TRACE(expr);
        CorrelationScope scope = cr_scope();
        try {
            (void)resolve_correlated_names(expr_of(expr), scope);
            ADD_FAILURE() << "resolved";
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), error);
            EXPECT_TRUE(e.is_unresolved_name());
        }
    }
}

TEST(CorrelatedNames, FindColumnInRangeSkipsPositionsPastTheList) {
    const std::vector<types::ColumnDef> columns = {cr_column("a"), cr_column("B"), cr_column("b")};
    EXPECT_EQ(find_column_in_range(columns, 0, 3, "b"), 1u);
    EXPECT_EQ(find_column_in_range(columns, 2, 9, "b"), 2u);
    EXPECT_EQ(find_column_in_range(columns, 0, 1, "b"), std::nullopt);
    EXPECT_EQ(find_column_in_range(columns, 3, 9, "a"), std::nullopt);
}

}  // namespace
}  // namespace korvel::sql::planner
