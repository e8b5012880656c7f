#pragma once
// The expression tree as the parser returns it: every node owns its children, a copy is a deep copy, no
// sharing and no parent links. The variant index follows the declared order of the node kinds.

#include <cstddef>
#include <cstdint>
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
        friend bool operator==(const In&, const In&) = default;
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
                              IsNull, IsNotNull, In, Between, Case, Like, Exists, Subquery, Correlated,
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

    friend bool operator==(const Expr& a, const Expr& b);
};

struct OrderByItem {
    Expr expr;
    bool desc = false;
    friend bool operator==(const OrderByItem&, const OrderByItem&) = default;
};

// Reserved for the stages that decorrelate subqueries; they add the parameters and the result type.
struct CorrelatedSubquery {
    enum class Kind : std::uint8_t { Exists, Scalar, In };
    std::uint64_t id = 0;
    Kind kind = Kind::Scalar;
    bool negated = false;  // for Exists and In
    Box<Expr> lhs;
    Box<Statement> stmt;
    std::vector<Expr> conjuncts;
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
