/*
 * Turns a parsed expression tree into a planned one by recursion, replacing column names with
 * positions in the input row. Three entry points build a short-lived converter; its mode decides
 * which node kinds are refused and whether nested statements can be planned. A name that does not
 * resolve throws a marked error, which nested planning catches and rewords as an unsupported
 * correlated reference, so the mark and the error texts form a contract between the throwing and
 * the catching side. INSERT constants take a separate, smaller recursion that knows no columns.
 */
#include "base/ascii.h"
#include "sql/planner/expr.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/planner/like_pattern.h"
#include "sql/functions/registry.h"
#include "sql/parser/statement.h"
#include "sql/parser/token.h"
#include "sql/planner/decimal_scale.h"
#include "sql/planner/plan_constant.h"

namespace korvel::sql::planner {

using common::DbError;
using parser::Expr;
using types::DataType;
using types::ScalarValue;

namespace {

// Select admits the widest set. Item refuses EXISTS and scalar subqueries, and Join also refuses
// IN, BETWEEN, LIKE and correlated subqueries. Item and Join run without a context or a subquery
// planner, so a node kind that needs either must be refused in both before it reaches plan_nested.
enum class Mode : std::uint8_t { Select, Item, Join };

constexpr std::string_view kUnsupported = "unsupported expression type";
constexpr std::string_view kUnsupportedInJoin = "unsupported expression type in join context";

// Shifts only a to z, by 32, so 'c' (99) becomes 'C' (67). Other bytes, those of UTF-8 text
// included, pass unchanged whatever the locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// `upper` must already be in upper case, since only `name` is folded: "sum" matches "SUM", but a
// lower-case letter in `upper` could never match.
bool equals_upper(std::string_view name, std::string_view upper) {
    if (name.size() != upper.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_upper(name[i]) != upper[i]) return false;
    }
    return true;
}

CorrelatedKind correlated_kind(const parser::CorrelatedSubquery& c) {
    switch (c.kind) {
        case parser::CorrelatedSubquery::Kind::Exists: return {CorrelatedKind::Exists{c.negated}};
        case parser::CorrelatedSubquery::Kind::Scalar: return {CorrelatedKind::Scalar{}};
        case parser::CorrelatedSubquery::Kind::In: return {CorrelatedKind::In{c.negated}};
    }
    // Reached only by a value outside the enumerators; it gives the function a result on that path
    // too.
    return {CorrelatedKind::Scalar{}};
}

// One conversion: the input, the bindings and what the mode admits stay fixed through the recursion.
class Converter {
public:
    // `ctx` and `plan_subquery` may be null outside Select mode, where nothing reads them. The
    // schema and bindings are held by reference and must outlive the converter; the entry points
    // use it within a single expression.
    Converter(Mode mode, const types::Schema& input, const FromBindings& bindings, const PlanContext* ctx,
              detail::SubqueryPlanner plan_subquery)
        : mode_(mode), input_(input), bindings_(bindings), ctx_(ctx), plan_subquery_(plan_subquery) {}

    // A small frame: every case that recurses or builds much is a function of its own, since a deep tree
    // repeats the frames of this dispatch and of one case per level.
    PlanExpr convert(const Expr& e) const {
        // The parser admits deep trees on a large stack; a smaller one here ends with its nesting error.
        parser::check_copy_stack();
        // The case numbers are the positions of the alternatives in the parser's node variant, so
        // adding or reordering an alternative there needs the cases here renumbered.
        switch (e.node.index()) {
            case 0: {
                const auto& l = *e.as_if<Expr::Literal>();
                return PlanExpr::Literal{l.value, l.decimal_scale};
            }
            // refuse() does not return, so control cannot fall through to the column case.
            case 1: refuse();
            case 2: return convert_column(*e.as_if<Expr::Column>());
            case 3: {
                const auto& q = *e.as_if<Expr::QualifiedColumn>();
                return PlanExpr::column(resolve_qualified_column(q.table, q.column, input_.columns, bindings_));
            }
            case 4: return convert_binary(*e.as_if<Expr::BinaryOp>());
            case 5: return convert_unary<PlanExpr::Not>(*e.as_if<Expr::UnaryNot>()->expr);
            case 6: return convert_minus(*e.as_if<Expr::UnaryMinus>()->expr);
            case 7: return convert_unary<PlanExpr::IsNull>(*e.as_if<Expr::IsNull>()->expr);
            case 8: return convert_unary<PlanExpr::IsNotNull>(*e.as_if<Expr::IsNotNull>()->expr);
            case 9: return convert_in(*e.as_if<Expr::In>());
            case 10: return convert_between(*e.as_if<Expr::Between>());
            case 11: return convert_case(*e.as_if<Expr::Case>());
            case 12: return convert_like(*e.as_if<Expr::Like>());
            case 13: return convert_exists(*e.as_if<Expr::Exists>());
            case 14:
                // Checked before the call because plan_nested dereferences the context, which is
                // null in the other modes.
                if (mode_ != Mode::Select) refuse();
                return convert_subquery(*e.as_if<Expr::Subquery>());
            case 15: return convert_correlated(*e.as_if<Expr::Correlated>());
            case 16: return convert_call(*e.as_if<Expr::Function>());
            case 17:
                // A join condition gets its general refusal, while the other modes get a text that
                // says where a window call may stand. Both ways throw.
                if (mode_ == Mode::Join) refuse();
                throw DbError::sql("window functions are only supported as top-level SELECT expressions");
        }
        refuse();
    }

private:
    [[noreturn]] void refuse() const {
        throw DbError::sql(std::string(mode_ == Mode::Join ? kUnsupportedInJoin : kUnsupported));
    }

    // The converted node made in its heap cell.
    Box<PlanExpr> boxed(const Expr& e) const { return Box<PlanExpr>(std::unique_ptr<PlanExpr>(new PlanExpr(convert(e)))); }

    // Searches the whole input without regard to table bindings. The mark on the error lets
    // plan_nested tell a possible outer reference from other failures.
    [[gnu::noinline]] PlanExpr convert_column(const Expr::Column& c) const {
        const auto i = input_.column_index(c.name);
        if (!i) {
            throw DbError::sql(fmt::format("column '{}' not found", parser::message_excerpt(c.name)))
                .mark_unresolved_name();
        }
        return PlanExpr::column(*i);
    }

    [[gnu::noinline]] PlanExpr convert_binary(const Expr::BinaryOp& b) const {
        PlanExpr::BinaryOp out;
        // Separate statements fix the order, so when both sides are bad it is the left one's error
        // that is raised.
        out.left = boxed(*b.left);
        out.op = b.op;
        out.right = boxed(*b.right);
        return out;
    }

    template <class Node>
    [[gnu::noinline]] PlanExpr convert_unary(const Expr& operand) const {
        return Node{boxed(operand)};
    }

    // Plans -x as 0 - x, so -5 becomes Sub(0, 5). The zero is an INT64 literal, whatever the
    // operand's type.
    [[gnu::noinline]] PlanExpr convert_minus(const Expr& operand) const {
        PlanExpr::BinaryOp out;
        out.left = box_expr(PlanExpr::literal(ScalarValue::int64(0)));
        out.op = BinaryOperator::Sub;
        out.right = boxed(operand);
        return out;
    }

    [[gnu::noinline]] PlanExpr convert_between(const Expr::Between& b) const {
        // Refused before any operand is converted, so an unknown column inside the BETWEEN does
        // not hide the refusal.
        if (mode_ == Mode::Join) refuse();
        PlanExpr::Between out;
        out.expr = boxed(*b.expr);
        out.low = boxed(*b.low);
        out.high = boxed(*b.high);
        out.negated = b.negated;
        return out;
    }

    [[gnu::noinline]] PlanExpr convert_exists(const Expr::Exists& x) const {
        if (mode_ != Mode::Select) refuse();
        const auto* sub = x.expr->as_if<Expr::Subquery>();
        if (sub == nullptr) throw DbError::sql("EXISTS requires a subquery");
        return PlanExpr::ExistsSubquery{plan_nested(*sub->query, true)};
    }

    [[gnu::noinline]] PlanExpr convert_subquery(const Expr::Subquery& sub) const {
        return PlanExpr::ScalarSubquery{plan_nested(*sub.query, false)};
    }

    // Only the left operand, where there is one, is converted against this input. The statement,
    // conjuncts, parameters and result type are handed on as they are.
    [[gnu::noinline]] PlanExpr convert_correlated(const Expr::Correlated& x) const {
        if (mode_ == Mode::Join) refuse();
        const auto& c = *x.subquery;
        CorrelatedSubqueryPlan out;
        out.id = c.id;
        out.kind = correlated_kind(c);
        if (c.lhs) out.lhs = boxed(*c.lhs);
        out.stmt = c.stmt;
        out.conjuncts = c.conjuncts;
        out.params = c.params;
        out.result_type = c.result_type;
        out.result_scale = c.result_scale;
        return PlanExpr::CorrelatedSubquery{make_box<CorrelatedSubqueryPlan>(std::move(out))};
    }

    [[gnu::noinline]] PlanExpr convert_in(const Expr::In& in) const {
        if (mode_ == Mode::Join) refuse();
        PlanExpr::In out;
        out.expr = boxed(*in.expr);
        out.negated = in.negated;
        // DECIMAL values with a scale of their own are put at the tested expression's, since the list
        // compares its values as that expression's stored integers.
        const std::optional<std::uint32_t> tested = decimal_operand_scale(*out.expr, input_);
        // If the answer has no scale of its own, or the same one as the tested expression, it is
        // used as it stands, with no pass over its values.
        if (in.answer) {
            if (!in.answer_scale || in.answer_scale == tested) {
                out.values = InListValues(in.answer);
                return out;
            }
            // The scales differ, or the tested expression has none, so a new list is built. With
            // the tested expression at scale 2, an answer value of 1.5, stored as 15 at scale 1,
            // has to become 150 to compare equal. A value for which in_list_value_for gives
            // nothing is left out.
            std::vector<ScalarValue> values;
            values.reserve(in.answer->size());
            for (const ScalarValue& v : *in.answer) {
                if (std::optional<ScalarValue> held = in_list_value_for(v, in.answer_scale, tested)) {
                    values.push_back(std::move(*held));
                }
            }
            out.values = std::move(values);
            return out;
        }
        std::vector<ScalarValue> values;
        values.reserve(in.values.size());
        for (const Expr& item : in.values) {
            const auto* lit = item.as_if<Expr::Literal>();
            // The list holds plain values, so only literals can enter it. A column or an
            // arithmetic node is refused with the same message as a subquery.
            if (lit == nullptr) {
                throw DbError::sql(
                    "IN (SELECT ...) is only supported as an uncorrelated subquery or as a top-level WHERE conjunct "
                    "(AND-separated)");
            }
            if (std::optional<ScalarValue> held = in_list_value_for(lit->value, lit->decimal_scale, tested)) {
                values.push_back(std::move(*held));
            }
        }
        // The list may be empty when no value was kept; the IN node is made all the same.
        out.values = std::move(values);
        return out;
    }

    [[gnu::noinline]] PlanExpr convert_case(const Expr::Case& c) const {
        PlanExpr::Case out;
        if (c.operand) out.operand = boxed(*c.operand);
        out.when_clauses.reserve(c.when_clauses.size());
        for (const auto& [when, then] : c.when_clauses) {
            // Converted into a variable first: as two arguments of one call, the condition and its
            // result would be converted in an unspecified order, and which of two errors is raised
            // would vary.
            PlanExpr cond = convert(when);
            out.when_clauses.emplace_back(std::move(cond), convert(then));
        }
        if (c.else_clause) out.else_clause = boxed(*c.else_clause);
        // Done once the branches are in place, as it works on the finished node together with the
        // input schema.
        return with_picked_values_rescaled(std::move(out), input_);
    }

    // Only a text constant can be a pattern: anything else would have to be evaluated per row, and
    // matching it as '%' would select every row.
    [[gnu::noinline]] PlanExpr convert_like(const Expr::Like& like) const {
        if (mode_ == Mode::Join) refuse();
        // Converted before the pattern is looked at, so an unknown column is reported even when a
        // NULL pattern makes the result a constant.
        Box<PlanExpr> tested = boxed(*like.expr);
        const auto* lit = like.pattern->as_if<Expr::Literal>();
        // Tested before the type, since a NULL literal need not be typed as text. The result is
        // NULL for NOT LIKE as well, so `negated` plays no part.
        if (lit != nullptr && lit->value.is_null()) return PlanExpr::literal(ScalarValue::null(DataType::Bool));
        if (lit == nullptr || lit->value.data_type() != DataType::VarChar) {
            throw DbError::sql("LIKE pattern must be a string constant");
        }
        const std::string& pattern = lit->value.as_string();
        return PlanExpr::Like{std::move(tested), pattern, like.negated,
                              LikePattern::shared(pattern)};
    }

    [[gnu::noinline]] PlanExpr convert_call(const Expr::Function& f) const {
        // Aggregate names are matched before the registry, so a scalar function with one of these
        // names could not be reached from here.
        if (const auto kind = aggregate_kind(f.name)) {
            AggregateExpr agg;
            agg.func = *kind;
            agg.distinct = f.distinct;
            // The star arrives as a column named "*". No argument and a lone star both become the
            // wildcard, so COUNT() and COUNT(*) plan alike; without this test the star would be
            // looked up as a column name.
            const Expr::Column* star = f.args.size() == 1 ? f.args[0].as_if<Expr::Column>() : nullptr;
            if (f.args.empty() || (star != nullptr && star->name == "*")) {
                agg.arg = box_expr(PlanExpr::Wildcard{});
            } else {
                agg.arg = boxed(f.args[0]);
            }
            return agg;
        }
        // Aggregates have returned by now, so DISTINCT here belongs to some other call. The check
        // precedes the registry lookup, so an unknown name with DISTINCT gets this error and not
        // the next one.
        if (f.distinct) throw DbError::sql(fmt::format("DISTINCT is not supported for scalar function '{}'",
                                                       parser::message_excerpt(f.name)));
        if (!is_scalar_function(f.name)) throw DbError::sql(fmt::format("unknown function '{}'", parser::message_excerpt(f.name)));
        PlanExpr::Function out;
        out.name = f.name;
        out.args.reserve(f.args.size());
        for (const Expr& a : f.args) out.args.push_back(convert(a));
        return with_picked_values_rescaled(std::move(out), input_);
    }

    // The nested statement's plan, made in its heap cell.
    Box<LogicalPlan> plan_nested(const parser::Statement& stmt, bool exists) const {
        // Takes over only the table schemas, so the nested statement does not see the outer
        // bindings and a reference to an outer table fails as an unresolved name.
        const PlanContext fresh{ctx_->table_schemas};
        try {
            return Box<LogicalPlan>(std::unique_ptr<LogicalPlan>(new LogicalPlan(plan_subquery_(stmt, fresh))));
        } catch (const DbError& err) {
            // Failures unrelated to names, such as an unsupported expression, keep their own text
            // and type.
            if (!is_name_resolution_error(err)) throw;
            if (exists) {
                throw DbError::sql(
                    "correlated EXISTS is only supported as a top-level WHERE conjunct (AND-separated), not inside OR "
                    "/ SELECT list / HAVING");
            }
            // The inner text is embedded, so this error, though unmarked, can still be recognised
            // by is_name_resolution_error, and an enclosing subquery then wraps it once more. The
            // EXISTS text above holds neither phrase looked for there.
            throw DbError::sql(fmt::format(
                "subquery could not be resolved: {}. Correlated references are only supported in top-level WHERE "
                "conjuncts (EXISTS / NOT EXISTS / IN (SELECT ...)); outer columns must be qualified with their table "
                "alias",
                err.display()));
        }
    }

    Mode mode_;
    const types::Schema& input_;
    const FromBindings& bindings_;
    const PlanContext* ctx_;
    detail::SubqueryPlanner plan_subquery_;
};

}  // namespace

PlanExpr plan_expr(const Expr& e, const types::Schema& input, const FromBindings& bindings) {
    return Converter(Mode::Item, input, bindings, nullptr, nullptr).convert(e);
}

PlanExpr plan_join_condition(const Expr& e, const types::Schema& input, const FromBindings& bindings) {
    return Converter(Mode::Join, input, bindings, nullptr, nullptr).convert(e);
}

// Both the context and the planner are needed, since nested statements go through them without a
// null check.
PlanExpr detail::plan_select_expr_with(const Expr& e, const types::Schema& input, const FromBindings& bindings,
                                       const PlanContext& ctx, SubqueryPlanner plan_subquery) {
    return Converter(Mode::Select, input, bindings, &ctx, plan_subquery).convert(e);
}

std::size_t resolve_qualified_column(std::string_view table, std::string_view column,
                                     std::span<const types::ColumnDef> columns, const FromBindings& bindings) {
    const auto it = bindings.find(table);
    if (it == bindings.end()) {
        throw DbError::sql(fmt::format(
                               "unknown table or alias '{}' (correlated references are only supported in top-level "
                               "WHERE conjuncts)",
                               parser::message_excerpt(table)))
            .mark_unresolved_name();
    }
    // The bound range is half-open and clipped to the columns present: a table bound to 3 up to 6
    // over 5 columns is searched at 3 and 4. An empty range ends in the "not found" error.
    const std::size_t end = std::min(it->second.end, columns.size());
    for (std::size_t i = it->second.start; i < end; ++i) {
        // The result is the position in the whole input row, not the offset within the table. With
        // duplicate names the first one wins.
        if (common::ascii_iequals(columns[i].name, column)) return i;
    }
    throw DbError::sql(fmt::format("column '{}' not found in table '{}'", parser::message_excerpt(column),
                                   parser::message_excerpt(table)))
        .mark_unresolved_name();
}

// For a name outside these five, convert_call goes on to the scalar functions.
std::optional<AggFunc> aggregate_kind(std::string_view name) {
    if (equals_upper(name, "COUNT")) return AggFunc::Count;
    if (equals_upper(name, "SUM")) return AggFunc::Sum;
    if (equals_upper(name, "AVG")) return AggFunc::Avg;
    if (equals_upper(name, "MIN")) return AggFunc::Min;
    if (equals_upper(name, "MAX")) return AggFunc::Max;
    return std::nullopt;
}

bool is_scalar_function(std::string_view name) {
    // The registry is immutable, so the shared one answers as a fresh one would.
    return execution::functions::FunctionRegistry::shared().lookup(name).has_value();
}

bool is_name_resolution_error(const DbError& e) {
    if (e.is_unresolved_name()) return true;
    // Errors built from another's text (a nested query's) lose the mark; their text still tells.
    const std::string text = e.display();
    // These phrases must match the messages thrown by convert_column and resolve_qualified_column.
    // Rewording those would make a nested failure, once wrapped, pass for an unrelated error.
    return text.find("unknown table or alias") != std::string::npos ||
           (text.find("column '") != std::string::npos && text.find("not found") != std::string::npos);
}

// Accepts literals, binary operators, unary minus and calls, nested to any depth the stack check
// allows. Anything else, a column for one, ends in the error at the bottom, so no schema is
// needed.
PlanExpr plan_constant(const Expr& e) {
    parser::check_copy_stack();
    if (const auto* l = e.as_if<Expr::Literal>()) return PlanExpr::Literal{l->value, l->decimal_scale};
    if (const auto* b = e.as_if<Expr::BinaryOp>()) {
        return PlanExpr::binary(plan_constant(*b->left), b->op, plan_constant(*b->right));
    }
    PlanExpr::Function call;
    if (const auto* m = e.as_if<Expr::UnaryMinus>()) {
        // Negation stays a call with one argument here, unlike in convert_minus, so -5 is planned
        // as a negation of 5 and not as 0 - 5.
        call.name = std::string(kConstantNegate);
        call.args.push_back(plan_constant(*m->expr));
        return call;
    }
    if (const auto* f = e.as_if<Expr::Function>()) {
        // The name is copied without a registry lookup, so an unknown function is not reported at
        // this point.
        call.name = f->name;
        call.args.reserve(f->args.size());
        for (const Expr& a : f->args) call.args.push_back(plan_constant(a));
        return call;
    }
    throw DbError::sql("INSERT values must be constant expressions");
}

}  // namespace korvel::sql::planner
