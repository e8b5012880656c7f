#pragma once
// The expression tree as the parser returns it: every node owns its children, a copy is a deep copy, no
// sharing and no parent links. The variant index follows the declared order of the node kinds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/stack.h"
#include "sql/parser/box.h"
#include "types/scalar_value.h"

namespace korvel::sql::parser {

struct Expr;
struct Statement;
struct OrderByItem;
struct CorrelatedSubquery;

// One-byte operator codes shared with the planner's expressions; the parser builds codes 0 to 12. The six
// comparisons follow the order of the six comparison tokens.
enum class BinaryOperator : std::uint8_t { Eq, Neq, Lt, Gt, Lte, Gte, And, Or, Add, Sub, Mul, Div, Mod, Like, NotLike, In, NotIn };
// = <> < > <= >=: the operators that compare two values.
constexpr bool is_comparison(BinaryOperator op) { return op <= BinaryOperator::Gte; }

// "Eq", "Neq", ...
std::string_view variant_name(BinaryOperator op);

enum class FrameType : std::uint8_t { Rows, Range };

struct FrameBound {
    struct UnboundedPreceding {
        friend bool operator==(const UnboundedPreceding&, const UnboundedPreceding&) = default;
    };
    struct Preceding {
        std::uint64_t rows = 0;
        friend bool operator==(const Preceding&, const Preceding&) = default;
    };
    struct CurrentRow {
        friend bool operator==(const CurrentRow&, const CurrentRow&) = default;
    };
    struct Following {
        std::uint64_t rows = 0;
        friend bool operator==(const Following&, const Following&) = default;
    };
    struct UnboundedFollowing {
        friend bool operator==(const UnboundedFollowing&, const UnboundedFollowing&) = default;
    };
    std::variant<UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing> kind;
    friend bool operator==(const FrameBound&, const FrameBound&) = default;
};

struct WindowFrame {
    FrameType frame_type = FrameType::Rows;
    FrameBound start;
    FrameBound end;
    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// The function of a window node.
struct WindowFunc {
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
        Box<Expr> arg;
        std::uint64_t offset = 1;
        Box<Expr> default_value;  // empty when no third argument was written
        friend bool operator==(const Lead&, const Lead&) = default;
    };
    struct Lag {
        Box<Expr> arg;
        std::uint64_t offset = 1;
        Box<Expr> default_value;
        friend bool operator==(const Lag&, const Lag&) = default;
    };
    struct Aggregate {
        std::string name;
        std::vector<Expr> args;
        bool distinct = false;
        friend bool operator==(const Aggregate&, const Aggregate&) = default;
    };
    std::variant<RowNumber, Rank, DenseRank, Lead, Lag, Aggregate> kind;
    friend bool operator==(const WindowFunc&, const WindowFunc&) = default;
};

// A value type; the special members and the comparison live in expr.cpp so that the variant is visited
// there only. Optional children are empty boxes.
struct Expr {
    struct Literal {
        types::ScalarValue value;
        std::optional<std::uint32_t> decimal_scale;  // the scale of a DECIMAL value, which the value lacks
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    struct Placeholder {
        std::uint64_t index = 0;  // 0-based across the whole text
        friend bool operator==(const Placeholder&, const Placeholder&) = default;
    };
    struct Column {
        std::string name;
        friend bool operator==(const Column&, const Column&) = default;
    };
    struct QualifiedColumn {
        std::string table;
        std::string column;
        friend bool operator==(const QualifiedColumn&, const QualifiedColumn&) = default;
    };
    struct BinaryOp {
        Box<Expr> left;
        BinaryOperator op = BinaryOperator::Eq;
        Box<Expr> right;
        friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
    };
    struct UnaryNot {
        Box<Expr> expr;
        friend bool operator==(const UnaryNot&, const UnaryNot&) = default;
    };
    struct UnaryMinus {
        Box<Expr> expr;
        friend bool operator==(const UnaryMinus&, const UnaryMinus&) = default;
    };
    struct IsNull {
        Box<Expr> expr;
        friend bool operator==(const IsNull&, const IsNull&) = default;
    };
    struct IsNotNull {
        Box<Expr> expr;
        friend bool operator==(const IsNotNull&, const IsNotNull&) = default;
    };
    struct In {
        Box<Expr> expr;
        std::vector<Expr> values;  // a query is one Subquery element
        bool negated = false;
        // A subquery's answer once it has run, in place of `values`: shared by every copy of the statement,
        // since it can hold millions of values.
        std::shared_ptr<const std::vector<types::ScalarValue>> answer;
        std::optional<std::uint32_t> answer_scale;  // the scale of a DECIMAL answer's values
        // An answer equals the list of its values written as literals.
        friend bool operator==(const In& a, const In& b);
    };
    struct Between {
        Box<Expr> expr;
        Box<Expr> low;
        Box<Expr> high;
        bool negated = false;
        friend bool operator==(const Between&, const Between&) = default;
    };
    // (value or condition, result)
    using WhenClause = std::pair<Expr, Expr>;
    struct Case {
        Box<Expr> operand;  // empty for a searched CASE
        std::vector<WhenClause> when_clauses;
        Box<Expr> else_clause;
        friend bool operator==(const Case&, const Case&) = default;
    };
    struct Like {
        Box<Expr> expr;
        Box<Expr> pattern;
        bool negated = false;
        friend bool operator==(const Like&, const Like&) = default;
    };
    struct Exists {
        Box<Expr> expr;
        friend bool operator==(const Exists&, const Exists&) = default;
    };
    struct Subquery {
        Box<Statement> query;
        friend bool operator==(const Subquery&, const Subquery&) = default;
    };
    // Built only by the stages that rewrite correlated subqueries.
    struct Correlated {
        Box<CorrelatedSubquery> subquery;
        friend bool operator==(const Correlated&, const Correlated&) = default;
    };
    struct Function {
        std::string name;
        std::vector<Expr> args;
        bool distinct = false;
        friend bool operator==(const Function&, const Function&) = default;
    };
    struct WindowFunction {
        Box<WindowFunc> func;
        std::vector<Expr> partition_by;
        std::vector<OrderByItem> order_by;
        std::optional<WindowFrame> frame;
        friend bool operator==(const WindowFunction&, const WindowFunction&) = default;
    };

    // The kinds larger than a literal are boxed, so that a node costs what a literal holds: read the node
    // through `is`, `as_if` and `visit`, which see through the boxes.
    using Node = std::variant<Literal, Placeholder, Column, Box<QualifiedColumn>, BinaryOp, UnaryNot, UnaryMinus,
                              IsNull, IsNotNull, Box<In>, Between, Case, Like, Exists, Subquery, Correlated,
                              Box<Function>, Box<WindowFunction>>;
    Node node;

    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Expr>>>
    Expr(T&& alternative) : node(hold_in<Node>(std::forward<T>(alternative))) {}
    Expr(const Expr& o);
    Expr(Expr&& o) noexcept;
    Expr& operator=(const Expr& o);
    Expr& operator=(Expr&& o) noexcept;
    ~Expr();

    template <class T>
    bool is() const { return std::holds_alternative<HeldIn<T, Node>>(node); }
    template <class T>
    T* as_if() { return unboxed_get_if<T>(node); }
    template <class T>
    const T* as_if() const { return unboxed_get_if<T>(node); }
    // `std::visit` over the kinds themselves.
    template <class F>
    decltype(auto) visit(F&& f) const { return visit_unboxed(f, node); }
    template <class F>
    decltype(auto) visit(F&& f) { return visit_unboxed(f, node); }

    // The child visitor every walk that only recurses is built on. The children of a node are the
    // expressions it evaluates in its own query, in this order: a binary operator's operands; the operand
    // of NOT, minus, IS [NOT] NULL and EXISTS; IN's value then its list; BETWEEN's value, low then high;
    // CASE's operand, each WHEN and its THEN, then ELSE; LIKE's value then pattern; a call's arguments; a
    // window call's arguments, PARTITION BY then ORDER BY expressions. A subquery's statement is no child
    // expression: the two-callback forms hand it to `on_stmt`. A correlated subquery, built by the stages
    // that rewrite subqueries, has neither. A walk that treats a kind its own way checks for it first.
    template <class F>  // f(const Expr&)
    void for_each_child(F&& f) const;
    template <class F>  // f(Expr&)
    void for_each_child(F&& f);
    template <class F, class S>  // on_stmt(const Statement&)
    void for_each_child(F&& f, S&& on_stmt) const;
    template <class F, class S>  // on_stmt(Statement&)
    void for_each_child(F&& f, S&& on_stmt);
    // The child expressions in the same order until `f` returns true; whether it did.
    template <class F>  // bool f(const Expr&)
    bool any_child(F&& f) const;

    friend bool operator==(const Expr& a, const Expr& b);
};

struct OrderByItem {
    Expr expr;
    bool desc = false;
    friend bool operator==(const OrderByItem&, const OrderByItem&) = default;
};

namespace detail {
// The one place that knows where each kind keeps its children; `E` is Expr or const Expr. Stops at the
// first child for which `f` returns true.
template <class E, class F, class S>
bool until_child(E& e, F& f, S& on_stmt) {
    return e.visit([&f, &on_stmt](auto& n) -> bool {
        using N = std::remove_cvref_t<decltype(n)>;
        auto one = [&f](auto& box) -> bool { return box && f(*box); };
        auto list = [&f](auto& v) -> bool {
            for (auto& x : v) {
                if (f(x)) return true;
            }
            return false;
        };
        if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
            return one(n.left) || one(n.right);
        } else if constexpr (std::is_same_v<N, Expr::UnaryNot> || std::is_same_v<N, Expr::UnaryMinus> ||
                             std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::IsNotNull> ||
                             std::is_same_v<N, Expr::Exists>) {
            return one(n.expr);
        } else if constexpr (std::is_same_v<N, Expr::In>) {
            return one(n.expr) || list(n.values);
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
            return one(n.expr) || one(n.low) || one(n.high);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
            if (one(n.operand)) return true;
            for (auto& [when, then] : n.when_clauses) {
                if (f(when) || f(then)) return true;
            }
            return one(n.else_clause);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
            return one(n.expr) || one(n.pattern);
        } else if constexpr (std::is_same_v<N, Expr::Function>) {
            return list(n.args);
        } else if constexpr (std::is_same_v<N, Expr::WindowFunction>) {
            if (n.func) {
                auto& kind = n.func->kind;
                if (auto* lead = std::get_if<WindowFunc::Lead>(&kind)) {
                    if (one(lead->arg) || one(lead->default_value)) return true;
                } else if (auto* lag = std::get_if<WindowFunc::Lag>(&kind)) {
                    if (one(lag->arg) || one(lag->default_value)) return true;
                } else if (auto* agg = std::get_if<WindowFunc::Aggregate>(&kind)) {
                    if (list(agg->args)) return true;
                }
            }
            if (list(n.partition_by)) return true;
            for (auto& item : n.order_by) {
                if (f(item.expr)) return true;
            }
            return false;
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
            if (n.query) on_stmt(*n.query);
            return false;
        } else {
            static_assert(std::is_same_v<N, Expr::Literal> || std::is_same_v<N, Expr::Placeholder> ||
                              std::is_same_v<N, Expr::Column> || std::is_same_v<N, Expr::QualifiedColumn> ||
                              std::is_same_v<N, Expr::Correlated>,
                          "a new expression kind: say here where its children are");
            return false;
        }
    });
}
inline constexpr auto kNoStatement = [](auto&) {};
}  // namespace detail

template <class F>
void Expr::for_each_child(F&& f) const {
    for_each_child(f, detail::kNoStatement);
}
template <class F>
void Expr::for_each_child(F&& f) {
    for_each_child(f, detail::kNoStatement);
}
template <class F, class S>
void Expr::for_each_child(F&& f, S&& on_stmt) const {
    auto each = [&f](const Expr& c) {
        f(c);
        return false;
    };
    detail::until_child(*this, each, on_stmt);
}
template <class F, class S>
void Expr::for_each_child(F&& f, S&& on_stmt) {
    auto each = [&f](Expr& c) {
        f(c);
        return false;
    };
    detail::until_child(*this, each, on_stmt);
}
template <class F>
bool Expr::any_child(F&& f) const {
    auto test = [&f](const Expr& c) -> bool { return f(c); };
    auto none = detail::kNoStatement;
    return detail::until_child(*this, test, none);
}

// A subquery that names columns of the query around it, as query resolution plans it: `stmt` is its local
// part, whose outer references are parameter markers; `params` maps each marker's number to the position
// of its outer column in the enclosing FROM clause's combined columns.
struct CorrelatedSubquery {
    enum class Kind : std::uint8_t { Exists, Scalar, In };
    std::uint64_t id = 0;
    Kind kind = Kind::Scalar;
    bool negated = false;  // for Exists and In
    Box<Expr> lhs;
    Box<Statement> stmt;
    std::vector<Expr> conjuncts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> params;  // (marker number, outer position)
    types::DataType result_type = types::DataType::Int64;
    std::optional<std::uint32_t> result_scale;  // the scale of a DECIMAL result's values
    friend bool operator==(const CorrelatedSubquery&, const CorrelatedSubquery&) = default;
};

// Where a thread's stack runs low, the rest of a tree is released in a loop rather than by recursion: a
// node's destructor moves its children here and releases them one by one, each after its own children.
void detach_children(Expr& e, std::vector<Expr>& exprs, std::vector<Box<Statement>>& stmts);
void detach_children(Statement& s, std::vector<Expr>& exprs, std::vector<Box<Statement>>& stmts);
void release_detached(std::vector<Expr>& exprs, std::vector<Box<Statement>>& stmts);

[[noreturn]] void fail_nesting();

// Throws the nesting error when the calling thread's stack runs low; copies of trees check it per node.
[[gnu::always_inline]] inline void check_copy_stack() {
    if (platform::stack_nearly_exhausted()) [[unlikely]] fail_nesting();
}

// Builders for the encoded constructs.
inline constexpr std::string_view kDefaultMarkerName = "__KORVEL_DEFAULT__";
Expr make_binary(Expr left, BinaryOperator op, Expr right);

}  // namespace korvel::sql::parser
