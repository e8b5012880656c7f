/*
 * Turns logical plans and expressions into compact text and plans SQL against a fixed set of
 * tables, so that tests can compare plans as strings. show_plan and show_expr visit a node with
 * PlanText or ExprText, whose overloads call the two functions again for child nodes; plans hold
 * expressions and subquery expressions hold plans, so the recursion crosses both ways. The format
 * is shared by the tests that compare it, so a change to a separator or name here breaks their
 * expected strings. plan_of parses and plans in one step, and plan_error gives the message when
 * that fails.
 */
#include "planner_test_util.h"

#include <fmt/format.h>

#include <variant>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/select.h"

namespace korvel::sql::planner::testing {

namespace {

// There is no default label, so a compiler that warns about unhandled enum values can point out a
// new operator.
std::string_view op_text(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq: return "=";
        case BinaryOperator::Neq: return "<>";
        case BinaryOperator::Lt: return "<";
        case BinaryOperator::Gt: return ">";
        case BinaryOperator::Lte: return "<=";
        case BinaryOperator::Gte: return ">=";
        case BinaryOperator::And: return "AND";
        case BinaryOperator::Or: return "OR";
        case BinaryOperator::Add: return "+";
        case BinaryOperator::Sub: return "-";
        case BinaryOperator::Mul: return "*";
        case BinaryOperator::Div: return "/";
        case BinaryOperator::Mod: return "%";
        case BinaryOperator::Like: return "LIKE";
        case BinaryOperator::NotLike: return "NOT LIKE";
        case BinaryOperator::In: return "IN";
        case BinaryOperator::NotIn: return "NOT IN";
    }
    return "?";
}

// Strings are quoted, so the text '1' and the number 1 look different in a plan. A value that has
// no text form prints as "?".
std::string value_text(const types::ScalarValue& v) {
    if (v.is_null()) return "NULL";
    if (v.data_type() == types::DataType::VarChar) return "'" + v.as_string() + "'";
    return v.to_text().value_or("?");
}

// A null arg stands for the star form: a count without an argument prints as count(*), and a
// distinct one over column 0 as count(distinct #0).
std::string agg_text(AggFunc f, const PlanExpr* arg, bool distinct) {
    std::string name(parser::variant_name(f));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return fmt::format("{}({}{})", name, distinct ? "distinct " : "", arg ? show_expr(*arg) : "*");
}

std::string list_text(const std::vector<PlanExpr>& v) {
    std::string out;
    for (const auto& e : v) out += (out.empty() ? "" : ", ") + show_expr(e);
    return out;
}

// Ascending keys carry no mark; a descending key on column 1 prints as "#1 DESC".
std::string keys_text(const std::vector<SortKey>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + show_expr(k.expr) + (k.desc ? " DESC" : "");
    return out;
}

// Holds one overload per expression kind, so a new kind needs one here before it can be printed.
struct ExprText {
    std::string operator()(const PlanExpr::Column& n) const { return fmt::format("#{}", n.index); }
    std::string operator()(const PlanExpr::Literal& n) const { return value_text(n.value); }
    std::string operator()(const PlanExpr::BinaryOp& n) const {
        // The brackets make the grouping visible without knowing precedence: a planned -a reads (0
        // - #0), and a + 1 reads (#0 + 1).
        return fmt::format("({} {} {})", show_expr(*n.left), op_text(n.op), show_expr(*n.right));
    }
    std::string operator()(const PlanExpr::Not& n) const { return "NOT " + show_expr(*n.expr); }
    std::string operator()(const PlanExpr::IsNull& n) const { return show_expr(*n.expr) + " IS NULL"; }
    std::string operator()(const PlanExpr::IsNotNull& n) const { return show_expr(*n.expr) + " IS NOT NULL"; }
    std::string operator()(const PlanExpr::Aggregate& n) const {
        // COUNT(*) arrives with a Wildcard node as its argument, which is passed on as null to
        // print "*". The argument pointer itself must be set, as it is dereferenced first.
        return agg_text(n.func, n.arg->is<PlanExpr::Wildcard>() ? nullptr : n.arg.get(), n.distinct);
    }
    std::string operator()(const PlanExpr::In& n) const {
        std::string vals;
        // The list holds plain values, not expressions, so value_text prints them without a visit.
        for (const auto& v : n.values) vals += (vals.empty() ? "" : ", ") + value_text(v);
        return fmt::format("{} {}IN ({})", show_expr(*n.expr), n.negated ? "NOT " : "", vals);
    }
    std::string operator()(const PlanExpr::Between& n) const {
        return fmt::format("{} {}BETWEEN {} AND {}", show_expr(*n.expr), n.negated ? "NOT " : "", show_expr(*n.low),
                           show_expr(*n.high));
    }
    std::string operator()(const PlanExpr::Case& n) const {
        std::string out = "CASE";
        // The operand and the ELSE branch are optional; a CASE without an operand goes straight on
        // to its first WHEN.
        if (n.operand) out += " " + show_expr(*n.operand);
        for (const auto& [w, t] : n.when_clauses) out += " WHEN " + show_expr(w) + " THEN " + show_expr(t);
        if (n.else_clause) out += " ELSE " + show_expr(*n.else_clause);
        return out + " END";
    }
    std::string operator()(const PlanExpr::Like& n) const {
        // The pattern is a plain string in the node, not a literal expression, so the quotes are
        // added here.
        return fmt::format("{} {}LIKE '{}'", show_expr(*n.expr), n.negated ? "NOT " : "", n.pattern);
    }
    std::string operator()(const PlanExpr::Function& n) const { return n.name + "(" + list_text(n.args) + ")"; }
    std::string operator()(const PlanExpr::ScalarSubquery& n) const { return "(" + show_plan(*n.plan) + ")"; }
    std::string operator()(const PlanExpr::ExistsSubquery& n) const { return "EXISTS(" + show_plan(*n.plan) + ")"; }
    std::string operator()(const PlanExpr::InSubquery& n) const {
        return show_expr(*n.expr) + (n.negated ? " NOT IN (" : " IN (") + show_plan(*n.subquery) + ")";
    }
    std::string operator()(const PlanExpr::CorrelatedSubquery& n) const {
        // Prints the id alone; the operand, inner plan and conditions of a correlated subquery
        // cannot be checked through this text.
        return fmt::format("correlated#{}", n.subquery->id);
    }
    std::string operator()(const PlanExpr::Wildcard&) const { return "*"; }
};

// Gives the output name, the call and then the window clauses that are present, for example "r =
// row_number() partition #0 order #1 DESC".
std::string window_text(const WindowFuncPlan& w) {
    std::string out = w.output_name + " = " +
                      std::visit(
                          [](const auto& k) -> std::string {
                              using K = std::decay_t<decltype(k)>;
                              // if constexpr drops the branches that do not match, so k.arg or
                              // k.offset is compiled just for the kinds that have it. A new kind
                              // needs a branch of its own to return text.
                              if constexpr (std::is_same_v<K, WindowFuncKind::RowNumber>) return "row_number()";
                              if constexpr (std::is_same_v<K, WindowFuncKind::Rank>) return "rank()";
                              if constexpr (std::is_same_v<K, WindowFuncKind::DenseRank>) return "dense_rank()";
                              if constexpr (std::is_same_v<K, WindowFuncKind::Lead> ||
                                            std::is_same_v<K, WindowFuncKind::Lag>) {
                                  // Lead and lag share this form: lag over column 0 with offset 1
                                  // prints lag(#0, 1), and a default follows as a third item.
                                  return fmt::format("{}({}, {}{})",
                                                     std::is_same_v<K, WindowFuncKind::Lead> ? "lead" : "lag",
                                                     show_expr(*k.arg), k.offset,
                                                     k.default_value ? ", " + show_expr(*k.default_value) : "");
                              }
                              if constexpr (std::is_same_v<K, WindowFuncKind::Aggregate>) {
                                  // Here a null argument itself means the star form, while
                                  // PlanExpr::Aggregate marks it with a Wildcard node.
                                  return agg_text(k.func, k.arg.get(), k.distinct);
                              }
                          },
                          w.kind.value);
    if (!w.partition_by.empty()) out += " partition " + list_text(w.partition_by);
    if (!w.order_by.empty()) out += " order " + keys_text(w.order_by);
    return out;
}

// An operator prints its own details first and its inputs last, after " | ", so the text reads
// from the top of the plan down to its scans.
struct PlanText {
    std::string operator()(const ScanPlan& n) const { return "Scan(" + n.table_name + ")"; }
    std::string operator()(const FilterPlan& n) const {
        return "Filter(" + show_expr(n.predicate) + " | " + show_plan(*n.input) + ")";
    }
    std::string operator()(const ProjectPlan& n) const {
        std::string out;
        // Goes by index because aliases runs parallel to expressions and must be at least as long.
        // An entry without an alias prints the bare expression, as the columns from * do.
        for (std::size_t i = 0; i < n.expressions.size(); ++i) {
            out += (i ? ", " : "") + show_expr(n.expressions[i]);
            if (n.aliases[i]) out += " AS " + *n.aliases[i];
        }
        return "Project(" + out + " | " + show_plan(*n.input) + ")";
    }
    std::string operator()(const AggregatePlan& n) const {
        std::string aggs;
        // Each aggregate is wrapped in a PlanExpr so that show_expr can print it. The group keys
        // come first, and an aggregate without GROUP BY shows them as [].
        for (const auto& a : n.aggregates) aggs += (aggs.empty() ? "" : ", ") + show_expr(PlanExpr(a));
        return "Aggregate([" + list_text(n.group_by) + "]; [" + aggs + "] | " + show_plan(*n.input) + ")";
    }
    std::string operator()(const SortPlan& n) const {
        return "Sort(" + keys_text(n.sort_keys) + " | " + show_plan(*n.input) + ")";
    }
    std::string operator()(const LimitPlan& n) const {
        // The limit comes before the offset: LIMIT 5 without an offset prints as Limit(5, 0 |
        // ...).
        return fmt::format("Limit({}, {} | {})", n.limit, n.offset, show_plan(*n.input));
    }
    std::string operator()(const JoinPlan& n) const {
        return fmt::format("Join({}, {} | {} | {})", parser::variant_name(n.join_type), show_expr(n.condition),
                           show_plan(*n.left), show_plan(*n.right));
    }
    // Shows the two inputs but no condition, so plans that differ just in the condition print
    // alike.
    std::string operator()(const SemiJoinPlan& n) const {
        return "SemiJoin(" + show_plan(*n.left) + " | " + show_plan(*n.right) + ")";
    }
    // Leaves out the sort keys and the limit, which a test must check on the node itself.
    std::string operator()(const TopNPlan& n) const { return "TopN(" + show_plan(*n.input) + ")"; }
    std::string operator()(const DistinctPlan& n) const { return "Distinct(" + show_plan(*n.input) + ")"; }
    std::string operator()(const WindowPlan& n) const {
        std::string out;
        for (const auto& w : n.funcs) out += (out.empty() ? "" : "; ") + window_text(w);
        return "Window(" + out + " | " + show_plan(*n.input) + ")";
    }
    std::string operator()(const EmptyPlan&) const { return "Empty"; }
};

// Columns keep the order of the list, which fixes the positions that plans refer to.
types::Schema planner_test_schema(std::initializer_list<std::pair<const char*, types::DataType>> cols) {
    types::Schema s;
    for (const auto& [name, type] : cols) s.columns.push_back(types::ColumnDef::make(name, type));
    return s;
}

}  // namespace

std::string show_expr(const PlanExpr& e) { return e.visit(ExprText{}); }
std::string show_plan(const LogicalPlan& p) { return p.visit(PlanText{}); }

// Expected plans and messages rely on these tables: reordering columns changes the #n positions,
// and adding one changes what * expands to. A table outside the current database is keyed by its
// qualified name, as in "e.t".
TableSchemaMap planner_test_tables() {
    using types::DataType;
    TableSchemaMap m;
    m["t"] = planner_test_schema(
        {{"a", DataType::Int64}, {"b", DataType::Int64}, {"c", DataType::Int64}, {"name", DataType::VarChar}});
    m["u"] = planner_test_schema({{"k", DataType::Int64}, {"z", DataType::Int64}});
    m["v"] = planner_test_schema({{"k", DataType::Int64}});
    m["w"] = planner_test_schema({{"k", DataType::Int64}});
    m["e.t"] = planner_test_schema({{"x", DataType::Int64}, {"y", DataType::Int64}});
    return m;
}

LogicalPlan plan_of(std::string_view sql) {
    // Built on the first call and kept until the program ends, so the pointer in the context stays
    // valid for any plan returned.
    static const TableSchemaMap tables = planner_test_tables();
    return plan_select(parser::testing::statement_of(sql), PlanContext{&tables});
}

// Catches DbError alone; an exception of another type reaches the test and fails it there.
std::string plan_error(std::string_view sql) {
    try {
        plan_of(sql);
    } catch (const common::DbError& e) {
        return e.message();
    }
    // A marker rather than an empty string, so that a failed comparison says plainly that planning
    // succeeded.
    return "<no error>";
}

}  // namespace korvel::sql::planner::testing
