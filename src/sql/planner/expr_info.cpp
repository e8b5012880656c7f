/*
 * Answers questions about expression trees without changing them: the text that names an
 * expression, the type a promotion or a function call yields, whether certain nodes occur and
 * which input columns are read. Naming and the window test walk the parser's tree, while the
 * aggregate, correlated-subquery and column walks take the planned one. These walks recurse into
 * children and check the stack at each node, since trees can be deep. Calls share no mutable
 * state; function types come from a constant table.
 */
#include "sql/planner/expr_info.h"
#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "sql/parser/statement.h"
#include "sql/planner/decimal_scale.h"

namespace korvel::sql::planner {

using parser::Expr;
using types::DataType;

namespace {

// Folds A to Z only; other bytes, those of UTF-8 names included, stay as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// A value that has no text form reads as NULL too, so a caller cannot tell the two apart.
std::string literal_display(const types::ScalarValue& v) {
    if (v.is_null()) return "NULL";
    return v.to_text().value_or("NULL");
}

// Only arithmetic has a symbol here. Comparisons and logical operators read as "?", so a = 1 is
// displayed as "a ? 1".
std::string_view operator_symbol(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Add: return "+";
        case BinaryOperator::Sub: return "-";
        case BinaryOperator::Mul: return "*";
        case BinaryOperator::Div: return "/";
        case BinaryOperator::Mod: return "%";
        case BinaryOperator::Eq:
        case BinaryOperator::Neq:
        case BinaryOperator::Lt:
        case BinaryOperator::Gt:
        case BinaryOperator::Lte:
        case BinaryOperator::Gte:
        case BinaryOperator::And:
        case BinaryOperator::Or:
        case BinaryOperator::Like:
        case BinaryOperator::NotLike:
        case BinaryOperator::In:
        case BinaryOperator::NotIn: return "?";
    }
    return "?";
}

// An empty argument list counts as a star as well, so a call such as now() is displayed as
// "now(*)".
bool is_star_argument(const std::vector<Expr>& args) {
    if (args.empty()) return true;
    const auto* c = args.size() == 1 ? args[0].as_if<Expr::Column>() : nullptr;
    return c != nullptr && c->name == "*";
}

// The ten number types in promotion rank, widest first.
constexpr std::array<DataType, 10> kNumberRank = {
    DataType::Float64, DataType::Float32, DataType::UInt64, DataType::Int64, DataType::UInt32,
    DataType::Int32,   DataType::UInt16,  DataType::Int16,  DataType::UInt8, DataType::Int8,
};

// Fixed takes the type from the table entry, SecondArg the type of the second argument, and
// Coalesce works it out from all the arguments.
enum class ResultRule : std::uint8_t { Fixed, SecondArg, Coalesce };
// `type` is read under the Fixed rule only; in the other entries the Int64 has no effect. The
// names view string literals, which live as long as the program.
struct FunctionType {
    std::string_view name;
    ResultRule rule;
    DataType type;
};

constexpr FunctionType fixed(std::string_view name, DataType t) { return {name, ResultRule::Fixed, t}; }

// Lookups ignore ASCII case, so one spelling of a name is enough. A function whose result type
// differs from its first argument's needs an entry, because a name not found here takes that
// argument's type.
constexpr FunctionType kFunctionTypes[] = {
    fixed("ln", DataType::Float64), fixed("pi", DataType::Float64), fixed("abs", DataType::Float64),
    fixed("pow", DataType::Float64), fixed("power", DataType::Float64), fixed("log", DataType::Float64),
    fixed("log2", DataType::Float64), fixed("log10", DataType::Float64), fixed("exp", DataType::Float64),
    fixed("sin", DataType::Float64), fixed("cos", DataType::Float64), fixed("tan", DataType::Float64),
    fixed("asin", DataType::Float64), fixed("acos", DataType::Float64), fixed("atan", DataType::Float64),
    fixed("atan2", DataType::Float64), fixed("mod", DataType::Float64), fixed("ceil", DataType::Float64),
    fixed("ceiling", DataType::Float64), fixed("floor", DataType::Float64), fixed("round", DataType::Float64),
    fixed("sqrt", DataType::Float64), fixed("sign", DataType::Float64), fixed("truncate", DataType::Float64),
    fixed("to_float", DataType::Float64), fixed("vector_dot", DataType::Float64),
    fixed("vector_norm", DataType::Float64), fixed("vector_distance", DataType::Float64),
    fixed("len", DataType::Int64), fixed("length", DataType::Int64), fixed("day", DataType::Int64),
    fixed("year", DataType::Int64), fixed("hour", DataType::Int64), fixed("minute", DataType::Int64),
    fixed("second", DataType::Int64), fixed("week", DataType::Int64), fixed("month", DataType::Int64),
    fixed("quarter", DataType::Int64), fixed("dayofweek", DataType::Int64), fixed("dayofyear", DataType::Int64),
    fixed("instr", DataType::Int64), fixed("locate", DataType::Int64), fixed("to_int", DataType::Int64),
    fixed("now", DataType::Timestamp), fixed("current_timestamp", DataType::Timestamp),
    fixed("last_day", DataType::Date), fixed("current_date", DataType::Date),
    fixed("current_time", DataType::Time),
    fixed("trim", DataType::VarChar), fixed("ltrim", DataType::VarChar), fixed("rtrim", DataType::VarChar),
    fixed("left", DataType::VarChar), fixed("right", DataType::VarChar), fixed("lpad", DataType::VarChar),
    fixed("rpad", DataType::VarChar), fixed("upper", DataType::VarChar), fixed("ucase", DataType::VarChar),
    fixed("lower", DataType::VarChar), fixed("lcase", DataType::VarChar), fixed("space", DataType::VarChar),
    fixed("substr", DataType::VarChar), fixed("substring", DataType::VarChar), fixed("concat", DataType::VarChar),
    fixed("concat_ws", DataType::VarChar), fixed("repeat", DataType::VarChar), fixed("replace", DataType::VarChar),
    fixed("reverse", DataType::VarChar), fixed("to_string", DataType::VarChar),
    fixed("date_format", DataType::VarChar),
    fixed("to_bool", DataType::Bool),
    fixed("vector_add", DataType::Vector), fixed("vector_sub", DataType::Vector),
    fixed("vector_scale", DataType::Vector), fixed("vector_normalize", DataType::Vector),
    {"cast", ResultRule::SecondArg, DataType::Int64},
    {"coalesce", ResultRule::Coalesce, DataType::Int64},
    {"ifnull", ResultRule::Coalesce, DataType::Int64},
    {"isnull", ResultRule::Coalesce, DataType::Int64},
};

// The order of the tests is the precedence: text beats floats, floats beat DECIMAL, and DECIMAL
// beats integers. So (Decimal, Float32) gives Float64, and (Int64, UInt64) gives UInt64. One match
// anywhere in the list decides, whatever its position.
DataType coalesce_type(std::span<const DataType> args) {
    if (args.empty()) return DataType::Int64;
    auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
    if (any([](DataType t) { return t == DataType::VarChar; })) return DataType::VarChar;
    if (any([](DataType t) { return types::is_float(t); })) return DataType::Float64;
    if (any([](DataType t) { return t == DataType::Decimal; })) return DataType::Decimal;
    if (any([](DataType t) { return t == DataType::UInt64; })) return DataType::UInt64;
    if (any([](DataType t) {
            return t == DataType::Int64 || t == DataType::UInt8 || t == DataType::UInt16 || t == DataType::UInt32;
        })) {
        return DataType::Int64;
    }
    // Reached when no test above matched, as with dates or BOOL: (Date, Date) gives Date.
    return args[0];
}

}  // namespace

std::string expr_display_name(const Expr& e) {
    check_walk_stack();
    switch (e.node.index()) {
        case 0: {
            // A DECIMAL literal with a scale of its own, such as a folded subquery's value, reads as its number.
            const auto& l = *e.as_if<Expr::Literal>();
            // The null test must come before as_i64, which is then read only from a value that is
            // there. For example, 1234 at scale 2 is shown as 12.34.
            if (l.decimal_scale && l.value.data_type() == types::DataType::Decimal && !l.value.is_null()) {
                return decimal_text(l.value.as_i64(), *l.decimal_scale);
            }
            return literal_display(l.value);
        }
        case 2: return e.as_if<Expr::Column>()->name;
        // The table part is dropped, so t.a and a get the same name.
        case 3: return e.as_if<Expr::QualifiedColumn>()->column;
        case 4: {
            const auto& b = *e.as_if<Expr::BinaryOp>();
            // No parentheses are added: (a + b) * c is displayed as "a + b * c", so different
            // trees can share a name.
            return fmt::format("{} {} {}", expr_display_name(*b.left), operator_symbol(b.op),
                               expr_display_name(*b.right));
        }
        case 5: return "not " + expr_display_name(*e.as_if<Expr::UnaryNot>()->expr);
        case 6: return "-" + expr_display_name(*e.as_if<Expr::UnaryMinus>()->expr);
        case 7: return expr_display_name(*e.as_if<Expr::IsNull>()->expr) + " is null";
        case 8: return expr_display_name(*e.as_if<Expr::IsNotNull>()->expr) + " is not null";
        case 16: {
            const auto& f = *e.as_if<Expr::Function>();
            std::string args;
            if (is_star_argument(f.args)) {
                args = "*";
            } else {
                for (std::size_t i = 0; i < f.args.size(); ++i) {
                    if (i != 0) args += ", ";
                    args += expr_display_name(f.args[i]);
                }
            }
            // The function name is lower-cased but the arguments keep their case: COUNT(DISTINCT
            // Id) becomes "count(distinct Id)".
            return f.distinct ? fmt::format("{}(distinct {})", lower_copy(f.name), args)
                              : fmt::format("{}({})", lower_copy(f.name), args);
        }
        // Node kinds without a text of their own, such as CASE, IN or a subquery, all read as
        // "expr", also when nested: NOT over an IN gives "not expr".
        default: return "expr";
    }
}

DataType promote_types(DataType a, DataType b) {
    if (a == b) return a;
    // DECIMAL wins even over Float64 here, whereas coalesce_type lets the float win.
    if (a == DataType::Decimal || b == DataType::Decimal) return DataType::Decimal;
    for (DataType t : kNumberRank) {
        // The ranking runs widest first, so the first type that equals either side is the result:
        // Int32 with UInt16 gives Int32, and Int64 with UInt64 gives UInt64. A number paired with
        // a non-number gives the number's type.
        if (a == t || b == t) return t;
    }
    // Two different types that are both outside the ranking, such as Date and VarChar, end here.
    return DataType::Int64;
}

// Each rule returns, so the first entry whose name matches decides. A cast with fewer than two
// argument types falls back to Int64.
DataType function_result_type(std::string_view name, std::span<const DataType> args) {
    for (const FunctionType& f : kFunctionTypes) {
        if (!common::ascii_iequals(f.name, name)) continue;
        switch (f.rule) {
            case ResultRule::Fixed: return f.type;
            case ResultRule::SecondArg: return args.size() >= 2 ? args[1] : DataType::Int64;
            case ResultRule::Coalesce: return coalesce_type(args);
        }
    }
    return args.empty() ? DataType::Int64 : args[0];
}

namespace {

// The walk shared by the aggregate and correlated-subquery tests; `into_aggregates` also enters the
// argument of an aggregate call.
template <class Pred>
bool any_node(const PlanExpr& e, bool into_aggregates, const Pred& hit) {
    check_walk_stack();
    // Tested before the stops below, so a correlated subquery is itself found although its operand
    // is not entered.
    if (hit(e)) return true;
    if (!into_aggregates && e.is<PlanExpr::Aggregate>()) return false;
    // A correlated subquery's operand is looked at where the subquery is run.
    if (e.is<PlanExpr::CorrelatedSubquery>()) return false;
    return e.any_child([&](const PlanExpr& c) { return any_node(c, into_aggregates, hit); });
}

}  // namespace

// An aggregate inside a correlated subquery's operand does not count, because the walk stops at
// that subquery.
bool contains_aggregate(const PlanExpr& e) {
    return any_node(e, false, [](const PlanExpr& x) { return x.is<PlanExpr::Aggregate>(); });
}

// Enters aggregate arguments, so a correlated subquery inside SUM(...) is found too.
bool contains_correlated_subquery(const PlanExpr& e) {
    return any_node(e, true, [](const PlanExpr& x) { return x.is<PlanExpr::CorrelatedSubquery>(); });
}

bool contains_window_function(const Expr& e) {
    check_walk_stack();
    if (e.is<Expr::WindowFunction>()) return true;
    // Only where a window call is planned at all: IN's list, BETWEEN's bounds and LIKE's pattern are not.
    if (const auto* i = e.as_if<Expr::In>()) return i->expr && contains_window_function(*i->expr);
    // Like IN above, this looks at the tested expression alone and guards against its being
    // absent.
    if (const auto* b = e.as_if<Expr::Between>()) return b->expr && contains_window_function(*b->expr);
    if (e.is<Expr::Like>()) return false;
    return e.any_child([](const Expr& c) { return contains_window_function(c); });
}

// Appends to `out` in the order of the walk and keeps duplicates: a + b * a over positions 0 and 1
// adds 0, 1, 0. Callers that need a set use referenced_columns.
void collect_column_refs(const PlanExpr& e, std::vector<std::uint64_t>& out) {
    check_walk_stack();
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        out.push_back(c->index);
        return;
    }
    // A correlated subquery also reads its parameters' columns, before its operand's.
    if (const auto* c = e.as_if<PlanExpr::CorrelatedSubquery>(); c && c->subquery) {
        // Only the second half of each pair is a position in this input; missing it would leave a
        // column the subquery needs out of the result.
        for (const auto& [outer, inner] : c->subquery->params) out.push_back(inner);
    }
    e.for_each_child([&out](const PlanExpr& c) { collect_column_refs(c, out); });
}

std::vector<std::uint64_t> referenced_columns(std::span<const PlanExpr> exprs) {
    std::vector<std::uint64_t> out;
    for (const PlanExpr& e : exprs) collect_column_refs(e, out);
    // std::unique drops only neighbouring duplicates, so the sort has to come first: 4, 1, 4
    // becomes 1, 4, 4 and then 1, 4.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Columns of `a` keep their positions and those of `b` move up by a.size(): after three columns,
// the first of `b` is at 3. Equal names on both sides are both kept, so positions stay valid.
std::vector<types::ColumnDef> concat_columns(std::span<const types::ColumnDef> a, std::span<const types::ColumnDef> b) {
    std::vector<types::ColumnDef> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace korvel::sql::planner
