/*
 * Evaluates a plan expression over a whole batch, giving one column, or nullopt for a form or
 * operand type it does not take. eval_expr is the entry and recurses through comparisons, AND and
 * OR, arithmetic, NOT, LIKE and null tests. Comparisons go to eval_comparison, which chooses
 * between DECIMAL operands, a column against a constant, and two columns. Truth values travel as
 * one 0/1 byte per row beside a null bitmap; comparisons and NOT zero the byte of a NULL row, a
 * form the word-wise AND and OR depend on.
 */
#include "sql/execution/expr_vec/expr_vec.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/planner/like_pattern.h"
#include "sql/planner/decimal_scale.h"
#include "sql/planner/expr_type.h"
#include "sql/execution/filter/compare_scalars.h"
#include "types/array/analytics/arithmetic.h"
#include "types/array/analytics/constant_compare.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::expr_vec {

using planner::PlanExpr;
using types::Bitmap;
using types::BoolArray;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
using Op = parser::BinaryOperator;
namespace an = types::analytics;

namespace {

// The plan's comparison codes in the kernels' numbering (Gt and Lte swap places); the only such table.
constexpr std::array<an::CompareOp, 6> kKernelCompareOp = {an::CompareOp::Eq, an::CompareOp::Neq, an::CompareOp::Lt,
                                                           an::CompareOp::Gt, an::CompareOp::Lte, an::CompareOp::Gte};
// These must equal the numeric values of the first six BinaryOperator members: eval_expr casts the
// operator to a code and takes anything up to kGte as a comparison.
constexpr std::uint8_t kEq = 0, kNeq = 1, kLt = 2, kGt = 3, kLte = 4, kGte = 5;

// A bitmap may hold fewer words than the column has rows; the words it lacks read as 0, meaning no
// NULLs there.
std::uint64_t word_at(const Bitmap& b, std::size_t w) { return w < b.words().size() ? b.words()[w] : 0; }

// Eight 0/1 bytes into eight bits, byte k to bit k.
inline std::uint64_t pack8(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // The mask keeps the low bit of each byte, and the multiplication moves the bit of byte k to
    // bit 56 + k, so the shift leaves it at bit k. The bytes 1,0,1,0,0,0,0,0 give 5. This counts
    // on little-endian byte order.
    return ((x & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
}

// 64 rows of value bytes as bits; `n` rows are present.
inline std::uint64_t pack64(const std::uint8_t* p, std::size_t n) {
    std::uint64_t out = 0;
    if (n == 64) {
        for (std::size_t b = 0; b < 8; ++b) out |= pack8(p + 8 * b) << (8 * b);
        return out;
    }
    // A short last word goes row by row, because reading it eight bytes at a time would run past
    // the end of the values.
    for (std::size_t j = 0; j < n; ++j) out |= static_cast<std::uint64_t>(p[j] & 1) << j;
    return out;
}

// The inverse of pack8 as a table: bit k of the index becomes byte k of the entry, so entry 5 is
// 0x10001, with bytes 0 and 2 set to 1.
constexpr std::array<std::uint64_t, 256> make_spread() {
    std::array<std::uint64_t, 256> t{};
    for (std::size_t v = 0; v < 256; ++v) {
        std::uint64_t w = 0;
        for (std::size_t k = 0; k < 8; ++k) w |= static_cast<std::uint64_t>((v >> k) & 1) << (8 * k);
        t[v] = w;
    }
    return t;
}
constexpr std::array<std::uint64_t, 256> kSpread = make_spread();

inline void unpack64(std::uint64_t bits, std::uint8_t* p, std::size_t n) {
    if (n == 64) {
        for (std::size_t b = 0; b < 8; ++b) {
            const std::uint64_t w = kSpread[(bits >> (8 * b)) & 0xff];
            std::memcpy(p + 8 * b, &w, 8);
        }
        return;
    }
    // As in pack64, the tail is written singly so that nothing beyond row n is touched.
    for (std::size_t j = 0; j < n; ++j) p[j] = static_cast<std::uint8_t>((bits >> j) & 1);
}

// Value bytes of NULL rows set to 0, so the word logic may read values without their NULL bits.
void clear_null_values(std::vector<std::uint8_t>& values, const Bitmap& nulls) {
    const auto& words = nulls.words();
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::uint64_t bits = words[w];
        // Visits only the set bits: the lowest gives the row, then bits & (bits - 1) drops it. Bit
        // 3 of word 2 is row 131. The bound check skips bits beyond the last value.
        while (bits != 0) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            if (i < values.size()) values[i] = 0;
            bits &= bits - 1;
        }
    }
}

ColumnArray bool_column(ComparisonResult&& r) {
    BoolArray b;
    b.values = std::move(r.values);
    b.nulls = std::move(r.nulls);
    return ColumnArray(std::move(b));
}

// A BOOL column's plain parts; none for other types.
std::optional<BoolArray> plain_bool(ColumnArray&& c) {
    if (c.data_type() != DataType::Bool) return std::nullopt;
    // An encoded BOOL column is expanded first, as the callers work on one value byte per row. The
    // bitmap is then padded to the same length.
    if (!c.is<BoolArray>()) c.make_plain();
    BoolArray b = std::move(c.as<BoolArray>());
    b.nulls.pad_to(b.values.size());
    return b;
}

// Three-valued AND or OR on 64-row words: values of NULL rows are 0, so a side is FALSE where neither its
// value nor its NULL bit is set.
ColumnArray and_or(BoolArray&& l, const BoolArray& r, bool is_and) {
    // Both sides must have the same number of rows, which connective checks. The result is written
    // into the left side's own value buffer; this works because each block is packed into a word
    // before it is overwritten.
    const std::size_t n = l.values.size();
    std::vector<std::uint64_t> null_words((n + 63) / 64, 0);
    std::uint8_t* out = l.values.data();
    const std::uint8_t* rv = r.values.data();
    for (std::size_t w = 0; w < null_words.size(); ++w) {
        const std::size_t base = w * 64;
        const std::size_t len = n - base < 64 ? n - base : 64;
        const std::uint64_t lv = pack64(out + base, len);
        const std::uint64_t rvb = pack64(rv + base, len);
        const std::uint64_t ln = word_at(l.nulls, w);
        const std::uint64_t rn = word_at(r.nulls, w);
        std::uint64_t v;
        std::uint64_t nl;
        if (is_and) {
            v = lv & rvb;
            // A FALSE on either side decides an AND, even against NULL. For NULL AND FALSE the
            // right side has neither bit set, so any_false is 1 and the row is FALSE; for NULL AND
            // TRUE it is 0 and the row stays NULL.
            const std::uint64_t any_false = ~(ln | lv) | ~(rn | rvb);
            nl = (ln | rn) & ~any_false;
        } else {
            v = lv | rvb;
            // A TRUE on either side decides an OR: NULL OR TRUE has v = 1, which removes the NULL
            // bit, while NULL OR FALSE has v = 0 and keeps it.
            nl = (ln | rn) & ~v;
        }
        unpack64(v, out + base, len);
        null_words[w] = nl;
    }
    l.nulls = Bitmap::from_words(std::move(null_words), n);
    return ColumnArray(std::move(l));
}

// An operand of a comparison or arithmetic: a borrowed batch column or an evaluated one.
struct Operand {
    // Points into the batch or at `owned` below. In the second case the Operand must not be copied
    // or moved, since the pointer would still refer to the old object.
    const ColumnArray* column = nullptr;
    std::optional<ColumnArray> owned;
    std::uint64_t batch_index = UINT64_MAX;  // the batch position of a borrowed column
};

// Fills `out` with a batch column, borrowed without a copy, or with the evaluated expression.
// False means the operand cannot be had this way, a DbError during evaluation included, and the
// callers then return nullopt.
bool operand_of(const PlanExpr& e, const types::RecordBatch& batch, Operand& out) {
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        if (c->index >= batch.columns().size()) return false;
        out.column = &batch.columns()[c->index];
        out.batch_index = c->index;
        return true;
    }
    try {
        out.owned = eval_expr(e, batch);
    } catch (const common::DbError&) {
        return false;
    }
    if (!out.owned) return false;
    out.column = &*out.owned;
    return true;
}

std::optional<ColumnArray> arithmetic(const PlanExpr::BinaryOp& b, const types::RecordBatch& batch) {
    // The kernels take a DECIMAL by its stored integer, whose scale only the plan knows.
    if (planner::infer_expr_type(*b.left, batch.schema()) == DataType::Decimal ||
        planner::infer_expr_type(*b.right, batch.schema()) == DataType::Decimal) {
        return std::nullopt;
    }
    // Relies on ArithOp listing the operators in the order BinaryOperator has from Add on.
    // eval_expr passes only Add to Mod, so the difference cannot go below zero.
    const auto op = static_cast<an::ArithOp>(static_cast<std::uint8_t>(b.op) - static_cast<std::uint8_t>(Op::Add));
    const auto* lc = b.left->as_if<PlanExpr::Column>();
    const auto* rc = b.right->as_if<PlanExpr::Column>();
    const auto* ll = b.left->as_if<PlanExpr::Literal>();
    const auto* rl = b.right->as_if<PlanExpr::Literal>();
    if (lc && rl) {
        if (lc->index >= batch.columns().size()) return std::nullopt;
        return an::arith_column_scalar(batch.columns()[lc->index], op, rl->value);
    }
    if (ll && rc) {
        // The kernel takes the column on the left, so a literal on the left is swapped over. That
        // is right only for operators that commute: 10 - x would come out as x - 10.
        if (op != an::ArithOp::Add && op != an::ArithOp::Mul) return std::nullopt;
        if (rc->index >= batch.columns().size()) return std::nullopt;
        return an::arith_column_scalar(batch.columns()[rc->index], op, ll->value);
    }
    Operand l;
    Operand r;
    // A literal beside a computed operand ends here as well, because eval_expr gives no column for
    // a bare literal: (a + b) * 2 yields nullopt.
    if (!operand_of(*b.left, batch, l) || !operand_of(*b.right, batch, r)) return std::nullopt;
    return an::arith_columns(*l.column, op, *r.column);
}

std::optional<ColumnArray> connective(const PlanExpr::BinaryOp& b, const types::RecordBatch& batch) {
    std::optional<ColumnArray> l;
    std::optional<ColumnArray> r;
    // Both sides are evaluated over all rows, even those the left side already decides, so an
    // error may come from a row whose result does not need it. It becomes nullopt instead of
    // reaching the caller.
    try {
        l = eval_expr(*b.left, batch);
        if (!l) return std::nullopt;
        r = eval_expr(*b.right, batch);
        if (!r) return std::nullopt;
    } catch (const common::DbError&) {
        return std::nullopt;
    }
    auto lb = plain_bool(std::move(*l));
    auto rb = plain_bool(std::move(*r));
    if (!lb || !rb || lb->values.size() != rb->values.size()) return std::nullopt;
    return and_or(std::move(*lb), *rb, b.op == Op::And);
}

// Literals are left out because eval_comparison treats a DECIMAL literal separately, by its own
// scale.
bool ev_typed_decimal(const PlanExpr& e, const types::RecordBatch& batch) {
    return !e.is<PlanExpr::Literal>() && planner::infer_expr_type(e, batch.schema()) == DataType::Decimal;
}

// The definition of a column reference within the batch; null for other operands.
const types::ColumnDef* ev_column_def(const PlanExpr& e, const types::RecordBatch& batch) {
    const auto* c = e.as_if<PlanExpr::Column>();
    // Both lists are checked because eval_comparison goes on to index the batch's columns with
    // this position once a definition is returned.
    if (c == nullptr || c->index >= batch.columns().size() || c->index >= batch.schema().columns.size()) {
        return nullptr;
    }
    return &batch.schema().columns[c->index];
}

}  // namespace

// The code that holds after the operands change sides: 5 < x becomes x > 5, while equality and
// inequality stay as they are.
std::uint8_t mirrored(std::uint8_t code) {
    switch (code) {
        case kLt: return kGt;
        case kGt: return kLt;
        case kLte: return kGte;
        case kGte: return kLte;
        default: return code;
    }
}

// The flip must come before the clearing: a NULL row with 0 in the equality mask turns into 1 and
// would otherwise count as unequal.
void not_equal_from_equal(std::vector<std::uint8_t>& mask, const Bitmap& nulls) {
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = mask[i] == 0 ? 1 : 0;
    clear_null_values(mask, nulls);
}

void not_bool_values(std::vector<std::uint8_t>& values, const Bitmap& nulls) {
    for (auto& v : values) v = v == 0 ? 1 : 0;
    clear_null_values(values, nulls);
}

// A mask of 1 where the comparison is TRUE and 0 where it is FALSE or unknown; a caller that must
// tell those two apart takes the NULL bits from the column. Codes above kGte give nullopt.
std::optional<std::vector<std::uint8_t>> compare_column_literal(const ColumnArray& column, std::uint8_t code,
                                                                const ScalarValue& constant) {
    if (code > kGte) return std::nullopt;
    // Unknown for every row, <> included: its negated equality would keep every non-NULL row.
    if (constant.is_null()) return std::vector<std::uint8_t>(column.len(), 0);
    const DataType t = column.data_type();
    const ScalarValue* k = &constant;
    // Holds the text constant converted to the column's temporal type. `k` may point at it, so it
    // has to live until the kernel has run; if there is no conversion, the constant is compared as
    // it came.
    std::optional<ScalarValue> adapted;
    if (constant.data_type() == DataType::VarChar && !constant.is_null()) {
        if (t == DataType::Time || t == DataType::Interval) return std::nullopt;
        adapted = eval::text_as_temporal(constant, t);
        if (adapted) k = &*adapted;
    }
    switch (code) {
        case kEq: return an::eq_scalar(column, *k);
        case kNeq: {
            auto m = an::eq_scalar(column, *k);
            // NaN rows are cleared along with NULL rows, so NaN <> 5 gives 0 here.
            not_equal_from_equal(m, column.null_or_nan_bitmap());
            return m;
        }
        case kLt: return an::lt_scalar(column, *k);
        case kGt: return an::gt_scalar(column, *k);
        case kLte: return an::le_scalar(column, *k);
        default: return an::ge_scalar(column, *k);
    }
}

std::optional<std::vector<std::uint8_t>> compare_decimal_column_literal(const ColumnArray& column,
                                                                        std::uint8_t code,
                                                                        const ScalarValue& constant,
                                                                        std::int32_t scale) {
    if (code > kGte) return std::nullopt;
    // Brings the constant to the column's scale first, so that the rows can be compared by their
    // stored integers.
    const std::optional<eval::DecimalConstant> c = eval::decimal_constant_at(constant, scale);
    if (!c) return std::nullopt;
    const auto op = static_cast<Op>(code);
    return eval::decimal_column_mask(column, *c,
                                     [op](std::weak_ordering o) { return filter::ordering_holds(op, o); });
}

std::optional<ComparisonResult> eval_comparison(const PlanExpr& left, std::uint8_t code, const PlanExpr& right,
                                                const types::RecordBatch& batch) {
    // The cases below depend on their order: literals with a scale of their own are sifted out
    // first, then DECIMAL operands are handled or refused, so the general kernels at the end see
    // DECIMAL columns only as a pair of equal scale.
    if (code > kGte) return std::nullopt;
    const auto* ll = left.as_if<PlanExpr::Literal>();
    const auto* rl = right.as_if<PlanExpr::Literal>();
    if (ll && rl) return std::nullopt;
    // A DECIMAL literal with a scale of its own is read as stored integers only against a column of that
    // scale; elsewhere the exact road takes it.
    if (const auto* lit = ll != nullptr ? ll : rl; lit != nullptr && lit->decimal_scale) {
        const types::ColumnDef* other = ev_column_def(ll != nullptr ? right : left, batch);
        if (other == nullptr || !planner::literal_reads_at(*lit, *other)) return std::nullopt;
    }
    const bool left_decimal = ev_typed_decimal(left, batch);
    const bool right_decimal = ev_typed_decimal(right, batch);
    if (left_decimal || right_decimal) {
        const types::ColumnDef* ld = ev_column_def(left, batch);
        const types::ColumnDef* rd = ev_column_def(right, batch);
        if (ll || rl) {
            // A DECIMAL column against a constant; a computed DECIMAL operand is left to the exact road.
            const types::ColumnDef* d = ll ? rd : ld;
            if (d == nullptr || d->data_type != DataType::Decimal) return std::nullopt;
            const std::uint64_t at = (ll ? right : left).as_if<PlanExpr::Column>()->index;
            const types::ColumnArray& column = batch.columns()[at];
            const std::size_t n = column.len();
            // The column goes on the left for the kernel, so a literal on the left needs the
            // mirrored code.
            auto mask = compare_decimal_column_literal(column, ll ? mirrored(code) : code,
                                                       ll ? ll->value : rl->value, d->scale);
            // With no mask for this constant the comparison is unknown for every row, so the whole
            // result is NULL rather than FALSE.
            if (!mask) return ComparisonResult{std::vector<std::uint8_t>(n, 0), Bitmap::new_all_set(n)};
            Bitmap nulls = column.null_bitmap();
            nulls.pad_to(n);
            return ComparisonResult{std::move(*mask), std::move(nulls)};
        }
        // Two DECIMAL columns meet by their stored integers only at one scale.
        if (ld == nullptr || rd == nullptr || ld->data_type != DataType::Decimal ||
            rd->data_type != DataType::Decimal || ld->scale != rd->scale) {
            return std::nullopt;
        }
    }
    if (ll || rl) {
        Operand col;
        if (!operand_of(ll ? right : left, batch, col)) return std::nullopt;
        const ScalarValue& constant = ll ? ll->value : rl->value;
        const std::size_t n = col.column->len();
        // Answered before compare_column_literal, whose all-zero mask for a NULL constant could
        // not say that the rows are NULL and not FALSE.
        if (constant.is_null()) return ComparisonResult{std::vector<std::uint8_t>(n, 0), Bitmap::new_all_set(n)};
        auto mask = compare_column_literal(*col.column, ll ? mirrored(code) : code, constant);
        if (!mask) return std::nullopt;
        // A NaN row becomes NULL in the result, and its value byte is zeroed to match.
        Bitmap nulls = col.column->null_or_nan_bitmap();
        clear_null_values(*mask, nulls);
        return ComparisonResult{std::move(*mask), std::move(nulls)};
    }
    Operand l;
    Operand r;
    if (!operand_of(left, batch, l) || !operand_of(right, batch, r)) return std::nullopt;
    auto out = an::compare_columns(*l.column, kKernelCompareOp[code], *r.column);
    if (!out) return std::nullopt;
    // An empty bitmap from the kernel is replaced by the operands' own: a row is NULL if either
    // side is NULL or NaN.
    if (out->nulls.len() == 0) {
        out->nulls = Bitmap::union_of(l.column->null_or_nan_bitmap(), r.column->null_or_nan_bitmap());
    }
    clear_null_values(out->values, out->nulls);
    return out;
}

// Flag 0 tests IS NULL, any other value IS NOT NULL. The result itself has no NULLs. NaN does not
// count as NULL here, unlike in the comparisons, because null_bitmap is read.
ColumnArray null_test_column(const ColumnArray& column, std::uint8_t flag) {
    const Bitmap& nulls = column.null_bitmap();
    BoolArray b;
    b.values.resize(column.len());
    const std::uint8_t when_null = flag == 0 ? 1 : 0;
    for (std::size_t i = 0; i < b.values.size(); ++i) b.values[i] = nulls.is_set(i) ? when_null : 1 - when_null;
    return ColumnArray(std::move(b));
}

namespace {

// LIKE over a VARCHAR operand, matched in its buffer: NULL rows stay NULL.
std::optional<ColumnArray> like(const PlanExpr::Like& l, const types::RecordBatch& batch) {
    std::optional<ColumnArray> operand = eval_expr(*l.expr, batch);
    if (!operand) return std::nullopt;
    // May receive the compiled pattern when the plan carries none, so it must outlive the
    // reference taken on the next line.
    std::optional<planner::LikePattern> local;
    const planner::LikePattern& pattern = planner::pattern_or_compile(l.compiled, l.pattern, local);
    std::optional<std::vector<std::uint8_t>> hits = pattern.match_column(*operand);
    if (!hits) return std::nullopt;
    BoolArray out;
    out.values = std::move(*hits);
    out.nulls = operand->null_bitmap();
    // Only non-NULL rows are flipped; a NULL row keeps value 0 and its NULL bit, so NOT LIKE over
    // NULL is NULL too.
    if (l.negated) {
        for (std::size_t i = 0; i < out.values.size(); ++i) {
            out.values[i] = out.values[i] == 0 && !out.nulls.is_set(i) ? 1 : 0;
        }
    }
    return ColumnArray(std::move(out));
}

}  // namespace

ColumnArray null_test_owned(ColumnArray&& column, std::uint8_t flag) {
    // Taking the column into a local frees its buffers when this function returns, not when the
    // caller's moved-from object goes away.
    ColumnArray released = std::move(column);
    return null_test_column(released, flag);
}

// A column reference yields a copy, so callers may change the result in place, as NOT and AND do,
// without touching the batch.
std::optional<ColumnArray> eval_expr(const PlanExpr& e, const types::RecordBatch& batch) {
    if (const auto* c = e.as_if<PlanExpr::Column>()) {
        if (c->index >= batch.columns().size()) return std::nullopt;
        return batch.columns()[c->index];
    }
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
        const auto code = static_cast<std::uint8_t>(b->op);
        // Must come before the range tests below, as codes 0 to 5 are the comparisons; the Add to
        // Mod test likewise counts on those operators being adjacent in the enum.
        if (code <= kGte) {
            auto r = eval_comparison(*b->left, code, *b->right, batch);
            if (!r) return std::nullopt;
            return bool_column(std::move(*r));
        }
        if (b->op == Op::And || b->op == Op::Or) return connective(*b, batch);
        if (b->op >= Op::Add && b->op <= Op::Mod) return arithmetic(*b, batch);
        return std::nullopt;
    }
    if (const auto* n = e.as_if<PlanExpr::Not>()) {
        auto v = eval_expr(*n->expr, batch);
        if (!v) return std::nullopt;
        // An operand that is not BOOL yields nullopt. For NULL rows the null bitmap is left as it
        // is, so NOT NULL stays NULL.
        auto b = plain_bool(std::move(*v));
        if (!b) return std::nullopt;
        not_bool_values(b->values, b->nulls);
        return ColumnArray(std::move(*b));
    }
    if (const auto* l = e.as_if<PlanExpr::Like>()) return like(*l, batch);
    const bool is_null = e.is<PlanExpr::IsNull>();
    if (is_null || e.is<PlanExpr::IsNotNull>()) {
        const PlanExpr& operand = is_null ? *e.as_if<PlanExpr::IsNull>()->expr : *e.as_if<PlanExpr::IsNotNull>()->expr;
        const std::uint8_t flag = is_null ? 0 : 1;
        // A plain column is tested where it lies in the batch, which spares the copy eval_expr
        // would make.
        if (const auto* c = operand.as_if<PlanExpr::Column>()) {
            if (c->index >= batch.columns().size()) return std::nullopt;
            return null_test_column(batch.columns()[c->index], flag);
        }
        auto v = eval_expr(operand, batch);
        if (!v) return std::nullopt;
        return null_test_owned(std::move(*v), flag);
    }
    // Bare literals and the forms not handled above, IN and BETWEEN among them, end here.
    return std::nullopt;
}

}  // namespace korvel::sql::execution::expr_vec
