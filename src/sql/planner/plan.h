#pragma once
// The logical plan and its expressions: plain data shared by the planner, the optimizer rules and the
// operator builder. A plan is a strict tree; every node owns its children and expressions through boxes,
// so a copy is deep and nothing is shared but an IN list's values, which are immutable. Special members
// and comparisons live in plan.cpp, which keeps the variant visits out of the many users of this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/ast_enums.h"
#include "sql/parser/box.h"
#include "sql/parser/expr.h"
#include "sql/planner/in_list_values.h"
#include "types/data_type.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::parser {
struct Statement;
}

namespace korvel::sql::planner {

class LikePattern;

using parser::AggFunc;
using parser::BinaryOperator;
using parser::Box;
using parser::FrameBound;
using parser::FrameType;
using parser::JoinType;
using parser::make_box;
using parser::WindowFrame;

struct PlanExpr;
struct LogicalPlan;
struct CorrelatedSubqueryPlan;

// One aggregate call; `arg` is `Wildcard` for COUNT(*).
struct AggregateExpr {
    AggFunc func = AggFunc::Count;
    Box<PlanExpr> arg;
    bool distinct = false;
    friend bool operator==(const AggregateExpr&, const AggregateExpr&) = default;
};

// A resolved expression: every column reference is a position in the input's output schema. Value type;
// literals compare bitwise (a NaN literal equals itself), so a rewrite can recognise what it placed.
struct PlanExpr {
    struct Column {
        std::uint64_t index = 0;
        friend bool operator==(const Column&, const Column&) = default;
    };
    struct Literal {
        types::ScalarValue value;
        std::optional<std::uint32_t> decimal_scale;  // the scale of a DECIMAL value, which the value lacks
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    struct BinaryOp {
        Box<PlanExpr> left;
        BinaryOperator op = BinaryOperator::Eq;
        Box<PlanExpr> right;
        friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
    };
    struct Not {
        Box<PlanExpr> expr;
        friend bool operator==(const Not&, const Not&) = default;
    };
    struct IsNull {
        Box<PlanExpr> expr;
        friend bool operator==(const IsNull&, const IsNull&) = default;
    };
    struct IsNotNull {
        Box<PlanExpr> expr;
        friend bool operator==(const IsNotNull&, const IsNotNull&) = default;
    };
    using Aggregate = AggregateExpr;
    struct In {
        Box<PlanExpr> expr;
        InListValues values;  // constants only
        bool negated = false;
        friend bool operator==(const In&, const In&) = default;
    };
    struct Between {
        Box<PlanExpr> expr;
        Box<PlanExpr> low;
        Box<PlanExpr> high;
        bool negated = false;
        friend bool operator==(const Between&, const Between&) = default;
    };
    // (condition or compared value, result)
    using WhenClause = std::pair<PlanExpr, PlanExpr>;
    struct Case {
        Box<PlanExpr> operand;  // empty for a searched CASE
        std::vector<WhenClause> when_clauses;
        Box<PlanExpr> else_clause;
        friend bool operator==(const Case&, const Case&) = default;
    };
    struct Like {
        Box<PlanExpr> expr;
        std::string pattern;
        bool negated = false;
        // `pattern` compiled once when the node is made; immutable, so copies of the node share it.
        std::shared_ptr<const LikePattern> compiled;
        friend bool operator==(const Like& a, const Like& b) {
            return a.expr == b.expr && a.pattern == b.pattern && a.negated == b.negated;
        }
    };
    struct Function {
        std::string name;  // as written in the query
        std::vector<PlanExpr> args;
        friend bool operator==(const Function&, const Function&) = default;
    };
    struct ScalarSubquery {
        Box<LogicalPlan> plan;
        friend bool operator==(const ScalarSubquery&, const ScalarSubquery&) = default;
    };
    struct ExistsSubquery {
        Box<LogicalPlan> plan;
        friend bool operator==(const ExistsSubquery&, const ExistsSubquery&) = default;
    };
    struct InSubquery {
        Box<PlanExpr> expr;
        Box<LogicalPlan> subquery;
        bool negated = false;
        friend bool operator==(const InSubquery&, const InSubquery&) = default;
    };
    struct CorrelatedSubquery {
        Box<CorrelatedSubqueryPlan> subquery;
        friend bool operator==(const CorrelatedSubquery&, const CorrelatedSubquery&) = default;
    };
    struct Wildcard {
        friend bool operator==(const Wildcard&, const Wildcard&) = default;
    };

    // The kinds larger than a literal are boxed, so that a node costs what a literal holds: read the node
    // through `is`, `as_if` and `visit`, which see through the boxes.
    using Node = std::variant<Column, Literal, BinaryOp, Not, IsNull, IsNotNull, Aggregate, In, Between, Case,
                              Box<Like>, Box<Function>, ScalarSubquery, ExistsSubquery, InSubquery,
                              CorrelatedSubquery, Wildcard>;
    Node node;

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, PlanExpr>>>
    PlanExpr(T&& alternative) : node(parser::hold_in<Node>(std::forward<T>(alternative))) {}
    PlanExpr(const PlanExpr& o);
    PlanExpr(PlanExpr&& o) noexcept;
    PlanExpr& operator=(const PlanExpr& o);
    PlanExpr& operator=(PlanExpr&& o) noexcept;
    ~PlanExpr();

    static PlanExpr column(std::uint64_t index);
    static PlanExpr literal(types::ScalarValue value);
    static PlanExpr binary(PlanExpr left, BinaryOperator op, PlanExpr right);

    template <class T>
    bool is() const { return std::holds_alternative<parser::HeldIn<T, Node>>(node); }
    template <class T>
    T* as_if() { return parser::unboxed_get_if<T>(node); }
    template <class T>
    const T* as_if() const { return parser::unboxed_get_if<T>(node); }
    // `std::visit` over the kinds themselves.
    template <class F>
    decltype(auto) visit(F&& f) const { return parser::visit_unboxed(f, node); }
    template <class F>
    decltype(auto) visit(F&& f) { return parser::visit_unboxed(f, node); }

    // The child visitor every walk that only recurses is built on. The children of a node are its
    // expressions in this order: a binary operator's left then right operand; the operand of NOT, IS
    // [NOT] NULL, IN, LIKE and IN (subquery); an aggregate's argument; BETWEEN's value, low then high;
    // CASE's operand, each WHEN and its THEN, then ELSE; a call's arguments; a correlated subquery's left
    // operand. Absent children are skipped; subquery plans are not children (they read another input).
    // A walk that treats a kind its own way checks for it before it calls these.
    template <class F>  // f(const PlanExpr&)
    void for_each_child(F&& f) const;
    template <class F>  // f(PlanExpr&)
    void for_each_child(F&& f);
    // The children in the same order until `f` returns true; whether it did.
    template <class F>  // bool f(const PlanExpr&)
    bool any_child(F&& f) const;
    template <class F>  // bool f(PlanExpr&)
    bool any_child(F&& f);
    // Each child c becomes f(std::move(c)).
    template <class F>  // PlanExpr f(PlanExpr&&)
    void transform_children(F&& f);

    // Structural equality, subquery plans included.
    bool eq(const PlanExpr& o) const { return *this == o; }
    friend bool operator==(const PlanExpr& a, const PlanExpr& b);

    // Copies of the AND-conjuncts, left operand's first; anything but an AND gives itself. Never empty.
    static std::vector<PlanExpr> split_conjuncts(const PlanExpr& predicate);
};

struct SortKey {
    PlanExpr expr;
    bool desc = false;
    friend bool operator==(const SortKey&, const SortKey&) = default;
};

struct ZoneMapFilter {
    std::string column;
    types::ScalarValue min_value;
    types::ScalarValue max_value;
    friend bool operator==(const ZoneMapFilter&, const ZoneMapFilter&) = default;
};

// Inclusive bounds on one column; an absent bound is open.
struct TimeRange {
    std::string column;
    std::optional<types::ScalarValue> start;
    std::optional<types::ScalarValue> end;
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The column must equal one of the values.
struct PartitionFilter {
    std::string column;
    InListValues values;
    friend bool operator==(const PartitionFilter&, const PartitionFilter&) = default;
};

struct WindowFuncKind {
    struct RowNumber {
        friend bool operator==(const RowNumber&, const RowNumber&) = default;
    };
    struct Rank {
        friend bool operator==(const Rank&, const Rank&) = default;
    };
    struct DenseRank {
        friend bool operator==(const DenseRank&, const DenseRank&) = default;
    };
    struct Lead {
        Box<PlanExpr> arg;
        std::uint64_t offset = 1;
        Box<PlanExpr> default_value;  // empty when none was given
        friend bool operator==(const Lead&, const Lead&) = default;
    };
    struct Lag {
        Box<PlanExpr> arg;
        std::uint64_t offset = 1;
        Box<PlanExpr> default_value;
        friend bool operator==(const Lag&, const Lag&) = default;
    };
    struct Aggregate {
        AggFunc func = AggFunc::Count;
        Box<PlanExpr> arg;  // empty for COUNT(*)
        bool distinct = false;
        friend bool operator==(const Aggregate&, const Aggregate&) = default;
    };
    std::variant<RowNumber, Rank, DenseRank, Lead, Lag, Aggregate> value;
    friend bool operator==(const WindowFuncKind&, const WindowFuncKind&) = default;
};

struct WindowFuncPlan {
    WindowFuncKind kind;
    std::vector<PlanExpr> partition_by;
    std::vector<SortKey> order_by;
    std::optional<WindowFrame> frame;
    std::string output_name;
    friend bool operator==(const WindowFuncPlan&, const WindowFuncPlan&) = default;
};

struct CorrelatedKind {
    struct Exists {
        bool negated = false;
        friend bool operator==(const Exists&, const Exists&) = default;
    };
    struct Scalar {
        friend bool operator==(const Scalar&, const Scalar&) = default;
    };
    struct In {
        bool negated = false;
        friend bool operator==(const In&, const In&) = default;
    };
    std::variant<Exists, Scalar, In> value{Scalar{}};
    friend bool operator==(const CorrelatedKind&, const CorrelatedKind&) = default;
};

// A correlated subquery as query execution's subquery support records it; the planner only carries it.
// The statement stays unplanned.
struct CorrelatedSubqueryPlan {
    std::uint64_t id = 0;
    CorrelatedKind kind;
    Box<PlanExpr> lhs;  // the left operand of an IN
    Box<parser::Statement> stmt;
    std::vector<parser::Expr> conjuncts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> params;
    types::DataType result_type = types::DataType::Int64;
    std::optional<std::uint32_t> result_scale;  // the scale of a DECIMAL result's values

    CorrelatedSubqueryPlan();
    CorrelatedSubqueryPlan(const CorrelatedSubqueryPlan& o);
    CorrelatedSubqueryPlan(CorrelatedSubqueryPlan&& o) noexcept;
    CorrelatedSubqueryPlan& operator=(const CorrelatedSubqueryPlan& o);
    CorrelatedSubqueryPlan& operator=(CorrelatedSubqueryPlan&& o) noexcept;
    ~CorrelatedSubqueryPlan();
    friend bool operator==(const CorrelatedSubqueryPlan& a, const CorrelatedSubqueryPlan& b);
};

// ---- the child visitor

namespace detail {
// The one place that knows where each kind keeps its children; `E` is PlanExpr or const PlanExpr.
template <class E, class F>
bool until_child(E& e, F& f) {
    return e.visit([&f](auto& n) -> bool {
        using N = std::remove_cvref_t<decltype(n)>;
        auto one = [&f](auto& box) -> bool { return box && f(*box); };
        if constexpr (std::is_same_v<N, PlanExpr::BinaryOp>) {
            return one(n.left) || one(n.right);
        } else if constexpr (std::is_same_v<N, PlanExpr::Not> || std::is_same_v<N, PlanExpr::IsNull> ||
                             std::is_same_v<N, PlanExpr::IsNotNull> || std::is_same_v<N, PlanExpr::In> ||
                             std::is_same_v<N, PlanExpr::Like> || std::is_same_v<N, PlanExpr::InSubquery>) {
            return one(n.expr);
        } else if constexpr (std::is_same_v<N, PlanExpr::Aggregate>) {
            return one(n.arg);
        } else if constexpr (std::is_same_v<N, PlanExpr::Between>) {
            return one(n.expr) || one(n.low) || one(n.high);
        } else if constexpr (std::is_same_v<N, PlanExpr::Case>) {
            if (one(n.operand)) return true;
            for (auto& [when, then] : n.when_clauses) {
                if (f(when) || f(then)) return true;
            }
            return one(n.else_clause);
        } else if constexpr (std::is_same_v<N, PlanExpr::Function>) {
            for (auto& a : n.args) {
                if (f(a)) return true;
            }
            return false;
        } else if constexpr (std::is_same_v<N, PlanExpr::CorrelatedSubquery>) {
            return n.subquery && one(n.subquery->lhs);
        } else {
            static_assert(std::is_same_v<N, PlanExpr::Column> || std::is_same_v<N, PlanExpr::Literal> ||
                              std::is_same_v<N, PlanExpr::ScalarSubquery> ||
                              std::is_same_v<N, PlanExpr::ExistsSubquery> || std::is_same_v<N, PlanExpr::Wildcard>,
                          "a new expression kind: say here where its children are");
            return false;
        }
    });
}
}  // namespace detail

template <class F>
void PlanExpr::for_each_child(F&& f) const {
    auto each = [&f](const PlanExpr& c) {
        f(c);
        return false;
    };
    detail::until_child(*this, each);
}
template <class F>
void PlanExpr::for_each_child(F&& f) {
    auto each = [&f](PlanExpr& c) {
        f(c);
        return false;
    };
    detail::until_child(*this, each);
}
template <class F>
bool PlanExpr::any_child(F&& f) const {
    auto test = [&f](const PlanExpr& c) -> bool { return f(c); };
    return detail::until_child(*this, test);
}
template <class F>
bool PlanExpr::any_child(F&& f) {
    auto test = [&f](PlanExpr& c) -> bool { return f(c); };
    return detail::until_child(*this, test);
}
template <class F>
void PlanExpr::transform_children(F&& f) {
    for_each_child([&f](PlanExpr& c) { c = f(std::move(c)); });
}

// Columns a plan node records from its inputs: a run of one schema that every node built from the same
// columns shares, so that a chain of n joins holds the FROM clause's columns once rather than once per
// join. A read-only value; copies share the schema. The default slice has no columns.
class SchemaSlice {
public:
    SchemaSlice() = default;
    // All of `schema`, from now on shared.
    explicit SchemaSlice(types::Schema schema);
    // Columns [begin, end) of `owner`; throws InternalFault past its end.
    SchemaSlice(std::shared_ptr<const types::Schema> owner, std::size_t begin, std::size_t end);

    std::span<const types::ColumnDef> columns() const { return columns_; }
    std::size_t size() const { return columns_.size(); }
    // Columns [begin, end) of this slice, sharing its schema; throws InternalFault past its end.
    SchemaSlice slice(std::size_t begin, std::size_t end) const;
    // A schema of its own holding copies of the columns.
    types::Schema to_schema() const;

    // Column for column.
    friend bool operator==(const SchemaSlice& a, const SchemaSlice& b);
    friend bool operator==(const SchemaSlice& a, const types::Schema& b);

private:
    std::shared_ptr<const types::Schema> owner_;
    std::span<const types::ColumnDef> columns_;
};

// ---- node records

// A read of one table. The planner leaves every pushdown field empty; the optimizer rules fill them.
struct ScanPlan {
    std::string table_name;  // "db.table" when the query names the database
    types::Schema schema;    // every column of the table: the scan's output
    std::optional<std::vector<std::uint64_t>> projection;
    std::optional<PlanExpr> pushed_filter;
    std::vector<ZoneMapFilter> zone_map_filters;
    std::optional<std::uint64_t> pushed_limit;
    std::optional<std::vector<SortKey>> pushed_order;
    std::vector<std::string> index_columns;
    std::optional<TimeRange> time_range;
    std::vector<std::string> bloom_filter_columns;
    std::vector<std::string> minmax_index_columns;
    std::vector<std::string> set_index_columns;
    std::optional<PartitionFilter> partition_filter;
    std::optional<std::string> distinct_column;
    // Left by the preparation where it removed a Sort because the footers proved the order: the keys'
    // table positions, ascending. The scan proves the order again on the segments it pins, or sorts.
    std::optional<std::vector<std::uint64_t>> assumed_order;
    friend bool operator==(const ScanPlan&, const ScanPlan&) = default;
};

struct FilterPlan {
    PlanExpr predicate;
    Box<LogicalPlan> input;
    friend bool operator==(const FilterPlan&, const FilterPlan&) = default;
};

// `aliases` always has as many entries as `expressions`.
struct ProjectPlan {
    std::vector<PlanExpr> expressions;
    std::vector<std::optional<std::string>> aliases;
    Box<LogicalPlan> input;
    friend bool operator==(const ProjectPlan&, const ProjectPlan&) = default;
};

struct AggregatePlan {
    std::vector<PlanExpr> group_by;
    std::vector<AggregateExpr> aggregates;
    Box<LogicalPlan> input;
    std::optional<PlanExpr> having;
    bool distinct = false;
    friend bool operator==(const AggregatePlan&, const AggregatePlan&) = default;
};

struct SortPlan {
    std::vector<SortKey> sort_keys;
    Box<LogicalPlan> input;
    friend bool operator==(const SortPlan&, const SortPlan&) = default;
};

struct LimitPlan {
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    Box<LogicalPlan> input;
    friend bool operator==(const LimitPlan&, const LimitPlan&) = default;
};

// The three schemas are taken when the node is built; `output_schema` is left then right.
struct JoinPlan {
    Box<LogicalPlan> left;
    Box<LogicalPlan> right;
    JoinType join_type = JoinType::Inner;
    PlanExpr condition;  // over left then right columns; the literal true without ON
    SchemaSlice left_schema;
    SchemaSlice right_schema;
    SchemaSlice output_schema;
    friend bool operator==(const JoinPlan&, const JoinPlan&) = default;
};

// Passes left rows with (or, anti, without) a matching right row; outputs `left_schema`.
struct SemiJoinPlan {
    Box<LogicalPlan> left;
    Box<LogicalPlan> right;
    PlanExpr condition;
    SchemaSlice left_schema;
    SchemaSlice right_schema;
    bool is_anti = false;
    friend bool operator==(const SemiJoinPlan&, const SemiJoinPlan&) = default;
};

struct TopNPlan {
    std::vector<SortKey> sort_keys;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    Box<LogicalPlan> input;
    friend bool operator==(const TopNPlan&, const TopNPlan&) = default;
};

struct DistinctPlan {
    Box<LogicalPlan> input;
    friend bool operator==(const DistinctPlan&, const DistinctPlan&) = default;
};

// Outputs the input's columns followed by one column per function.
struct WindowPlan {
    std::vector<WindowFuncPlan> funcs;
    Box<LogicalPlan> input;
    friend bool operator==(const WindowPlan&, const WindowPlan&) = default;
};

// A leaf without rows: the input of a SELECT without FROM.
struct EmptyPlan {
    friend bool operator==(const EmptyPlan&, const EmptyPlan&) = default;
};

// A plan node; value type, a copy is deep.
struct LogicalPlan {
    using Scan = ScanPlan;
    using Filter = FilterPlan;
    using Project = ProjectPlan;
    using Aggregate = AggregatePlan;
    using Sort = SortPlan;
    using Limit = LimitPlan;
    using Join = JoinPlan;
    using SemiJoin = SemiJoinPlan;
    using TopN = TopNPlan;
    using Distinct = DistinctPlan;
    using Window = WindowPlan;
    using Empty = EmptyPlan;

    // A scan, with its many pushdown fields, is boxed, so that every other node costs what it holds: read
    // the node through `is`, `as_if` and `visit`, which see through the box.
    using Node = std::variant<Box<Scan>, Filter, Project, Aggregate, Sort, Limit, Join, SemiJoin, TopN, Distinct,
                              Window, Empty>;
    Node node;

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, LogicalPlan>>>
    LogicalPlan(T&& alternative) : node(parser::hold_in<Node>(std::forward<T>(alternative))) {}
    LogicalPlan(const LogicalPlan& o);
    LogicalPlan(LogicalPlan&& o) noexcept;
    LogicalPlan& operator=(const LogicalPlan& o);
    LogicalPlan& operator=(LogicalPlan&& o) noexcept;
    ~LogicalPlan();

    template <class T>
    bool is() const { return std::holds_alternative<parser::HeldIn<T, Node>>(node); }
    template <class T>
    T* as_if() { return parser::unboxed_get_if<T>(node); }
    template <class T>
    const T* as_if() const { return parser::unboxed_get_if<T>(node); }
    // `std::visit` over the kinds themselves.
    template <class F>
    decltype(auto) visit(F&& f) const { return parser::visit_unboxed(f, node); }
    template <class F>
    decltype(auto) visit(F&& f) { return parser::visit_unboxed(f, node); }

    // The shape of the rows this node produces, computed afresh down to the leaves; never fails.
    types::Schema output_schema() const;

    bool eq(const LogicalPlan& o) const { return *this == o; }
    friend bool operator==(const LogicalPlan& a, const LogicalPlan& b);
};

// Throws the parser's nesting error when the calling thread's stack runs low. Every recursive walk over
// plans and their expressions calls it once per level, so that a tree too deep for the thread's stack
// ends in that error rather than a crash.
[[gnu::always_inline]] inline void check_walk_stack() { parser::check_copy_stack(); }

// A boxed child, for building nodes.
Box<LogicalPlan> box_plan(LogicalPlan plan);
Box<PlanExpr> box_expr(PlanExpr expr);

// The conjuncts joined by AND in list order, left-deep as written SQL nests them. A list longer than the
// nesting limit, which only a bushy tree can have held, is joined as a balanced tree instead, so that no
// rewrite makes a predicate far taller than the parser let it be. None for an empty list.
std::optional<PlanExpr> conjoin_conjuncts(std::vector<PlanExpr> list);

// The constant true, the condition of a join without ON.
PlanExpr true_literal();

// A join node with its three schemas taken from its inputs, as slices of one; the constant true without a
// condition.
LogicalPlan make_join(LogicalPlan left, LogicalPlan right, JoinType join_type, std::optional<PlanExpr> condition);

}  // namespace korvel::sql::planner
