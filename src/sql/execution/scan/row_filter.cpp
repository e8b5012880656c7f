/*
 * Applies a scan's conditions to rows and returns the ones that pass. Batches already in memory go
 * through filter_mask and filter_batch with conditions bound to batch positions; row groups of a
 * segment go through evaluate_on_columns, which decodes the condition columns first and the others
 * at the surviving rows. Both start from a mask of one byte per row and let each condition clear
 * bytes, so conditions combine as AND and work ends once no row is left. The remaining functions
 * sort the conditions by the index that can use them and translate table positions into segment
 * positions.
 */
#include "sql/execution/scan/row_filter.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/expr/narrow.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/in_list_set.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/reader.h"
#include "types/array/analytics/constant_compare.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::scan::row_filter {

namespace {

using planner::PlanExpr;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Mask = std::vector<std::uint8_t>;
namespace an = types::analytics;

// ---- binding

std::uint64_t rf_position(std::uint64_t column, const PositionMap& map) {
    // The map must cover each column a condition names. A gap means the caller read too few
    // columns, which is an internal error and not a failed match.
    const auto it = map.find(column);
    if (it == map.end()) throw DbError::internal(fmt::format("predicate column {} was not read", column));
    return it->second;
}

// Rewrites the copy in place: a column reference takes its batch position; every other kind binds its
// children through the child visitor, so a kind added later has its operands bound too. Subquery plans
// are not children: they read their own input and stay as they are; literals and the wildcard have none.
void rf_bind_into(PlanExpr& e, const PositionMap& map) {
    if (PlanExpr::Column* c = e.as_if<PlanExpr::Column>()) {
        c->index = rf_position(c->index, map);
        return;
    }
    e.for_each_child([&map](PlanExpr& child) { rf_bind_into(child, map); });
}

PlanExpr rf_bind(const PlanExpr& e, const PositionMap& map) {
    // Binding works on a copy, so the same unbound predicate can be bound again to a batch with
    // another layout.
    PlanExpr bound = e;
    rf_bind_into(bound, map);
    return bound;
}

// ---- filtering

// mask[i] stays 1 only where `bytes[i]` is non-zero; the rows left.
std::size_t rf_narrow(Mask& mask, const std::vector<std::uint8_t>& bytes) {
    std::size_t left = 0;
    const std::size_t n = mask.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The incoming byte is reduced to 0 or 1 before the AND. A byte of 2 combined directly
        // with a mask byte of 1 would give 0 and drop a passing row; it would also spoil the
        // count, which sums mask bytes.
        const std::uint8_t m = mask[i] & static_cast<std::uint8_t>(bytes[i] != 0);
        mask[i] = m;
        left += m;
    }
    return left;
}

// Produces a fresh byte per row for column forms and type pairs that the in-place loops do not
// take; the caller merges it into the mask.
std::vector<std::uint8_t> rf_compare(const ColumnArray& column, ComparisonOp op, const ScalarValue& value) {
    switch (op) {
        case ComparisonOp::Eq:
            return an::eq_scalar(column, value);
        case ComparisonOp::Lt:
            return an::lt_scalar(column, value);
        case ComparisonOp::Lte:
            return an::le_scalar(column, value);
        case ComparisonOp::Gt:
            return an::gt_scalar(column, value);
        case ComparisonOp::Gte:
            return an::ge_scalar(column, value);
    }
    common::unreachable("every comparison code is listed");
}

// Blocks of 16 rows with a byte counter per block, so the compiler vectorises the loop at -O2.
template <class E, class P>
std::size_t rf_narrow_by(Mask& mask, const E* __restrict v, P pred) {
    // `v` must hold at least as many elements as the mask has rows, and `pred` must give 0 or 1,
    // since its result is both stored and summed.
    std::size_t left = 0;
    const std::size_t n = mask.size();
    std::uint8_t* __restrict m = mask.data();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // A block adds at most 16, which fits a byte, so the count widens once per block and not
        // once per row.
        std::uint8_t block = 0;
        for (std::size_t j = 0; j < 16; ++j) {
            const std::uint8_t k = m[i + j] & static_cast<std::uint8_t>(pred(v[i + j]));
            m[i + j] = k;
            block += k;
        }
        left += block;
    }
    // The rows after the last full block: of 35 rows, the blocks take 0 to 31 and this loop takes
    // 32 to 34.
    for (; i < n; ++i) {
        const std::uint8_t k = m[i] & static_cast<std::uint8_t>(pred(v[i]));
        m[i] = k;
        left += k;
    }
    return left;
}

// x < y for signed 64-bit values as the sign of x - y corrected for overflow: plain 64-bit lane
// arithmetic, which the baseline instruction set has where it lacks 64-bit compares.
inline std::uint8_t rf_less64(std::int64_t x, std::int64_t y) {
    // Unsigned subtraction wraps by definition, where a signed one would be undefined on overflow.
    const auto a = static_cast<std::uint64_t>(x);
    const auto b = static_cast<std::uint64_t>(y);
    const std::uint64_t d = a - b;
    // For the smallest 64-bit value against 1, the difference wraps to the largest positive value
    // and its sign bit is 0. The operands differ in sign and so do d and a, so the correction
    // flips the bit to 1, the right answer for less than.
    return static_cast<std::uint8_t>((d ^ ((a ^ b) & (d ^ a))) >> 63);
}

// Compares the stored elements without looking at nulls, so the caller has to clear the null rows
// afterwards. The constant must already have the element type.
template <class E>
std::size_t rf_narrow_values(Mask& mask, const E* v, E c, ComparisonOp op) {
    constexpr bool kSigned64 = std::is_integral_v<E> && std::is_signed_v<E> && sizeof(E) == 8;
    switch (op) {
        case ComparisonOp::Eq:
            if constexpr (std::is_integral_v<E> && sizeof(E) == 8) {
                // Without 64-bit lane compares in the baseline instruction set, x != c as the sign bit of
                // d | -d vectorises where == does not.
                const auto k = static_cast<std::uint64_t>(c);
                return rf_narrow_by(mask, v, [k](E x) {
                    // Equal values give d = 0, whose top bit stays 0 and is flipped to a match. If
                    // d is 4, then 4 | -4 has the top bit set and the flip makes it 0.
                    const std::uint64_t d = static_cast<std::uint64_t>(x) ^ k;
                    return static_cast<std::uint8_t>(((d | (0 - d)) >> 63) ^ 1);
                });
            }
            return rf_narrow_by(mask, v, [c](E x) { return x == c; });
        case ComparisonOp::Lt:
            if constexpr (kSigned64) return rf_narrow_by(mask, v, [c](E x) { return rf_less64(x, c); });
            return rf_narrow_by(mask, v, [c](E x) { return x < c; });
        case ComparisonOp::Lte:
            if constexpr (kSigned64) {
                // x <= c is computed as the negation of c < x, which holds for integers because
                // any two of them are ordered. Floating-point columns keep the direct operator,
                // since a NaN would pass a negated test.
                return rf_narrow_by(mask, v, [c](E x) { return static_cast<std::uint8_t>(rf_less64(c, x) ^ 1); });
            }
            return rf_narrow_by(mask, v, [c](E x) { return x <= c; });
        case ComparisonOp::Gt:
            if constexpr (kSigned64) return rf_narrow_by(mask, v, [c](E x) { return rf_less64(c, x); });
            return rf_narrow_by(mask, v, [c](E x) { return x > c; });
        case ComparisonOp::Gte:
            if constexpr (kSigned64) {
                return rf_narrow_by(mask, v, [c](E x) { return static_cast<std::uint8_t>(rf_less64(x, c) ^ 1); });
            }
            return rf_narrow_by(mask, v, [c](E x) { return x >= c; });
    }
    common::unreachable("every comparison code is listed");
}

// The stored element of a constant of the column's own type.
template <DataType D, class E>
E rf_element(const ScalarValue& v) {
    if constexpr (D == DataType::Float32) {
        return v.as_f32();
    } else if constexpr (D == DataType::Float64) {
        return v.as_f64();
    } else if constexpr (D == DataType::UInt64) {
        return v.as_u64();
    } else {
        // The cast back to a narrower element loses nothing as long as the constant has the
        // column's own type, which rf_narrow_compare checks before it gets here.
        return static_cast<E>(v.as_i64());
    }
}

// The conjunct narrows the mask. A plain column met with a constant of its own type (the pushed constants
// are converted to it) is compared in place, element by element; any other pairing goes through the
// column kernels.
parser::BinaryOperator rf_binary_operator(ComparisonOp op) {
    switch (op) {
        case ComparisonOp::Eq: return parser::BinaryOperator::Eq;
        case ComparisonOp::Lt: return parser::BinaryOperator::Lt;
        case ComparisonOp::Lte: return parser::BinaryOperator::Lte;
        case ComparisonOp::Gt: return parser::BinaryOperator::Gt;
        case ComparisonOp::Gte: return parser::BinaryOperator::Gte;
    }
    common::unreachable("every comparison code is listed");
}

// Tries the evaluator's narrowing, then the loops in this file, then the general kernels, and
// returns the rows still set. The count covers earlier conditions too, because bytes already 0
// stay 0; callers can therefore chain calls and keep just the last result.
std::size_t rf_narrow_compare(Mask& mask, const ColumnArray& column, ComparisonOp op,
                              const ScalarValue& value) {
    // A comparison with NULL is not true for any row, so an equality with a null constant clears
    // the mask as well.
    if (value.is_null()) {
        std::fill(mask.begin(), mask.end(), 0);
        return 0;
    }
    const std::size_t n = mask.size();
    if (column.form() == types::ColumnForm::Plain && column.data_type() == value.data_type()) {
        // Stays empty while no in-place route has taken the column. A route that declines must do
        // so before it touches the mask, because the kernels then start from that same mask.
        std::optional<std::size_t> left;
        types::visit_column(
            [&]<class A>(const A& a) {
                if constexpr (types::kIsFixedArray<A>) {
                    using E = typename A::Elem;
                    if (a.values.size() < n) return;
                    if constexpr (std::is_integral_v<E> && std::is_signed_v<E>) {
                        // The evaluator's narrowing takes these with wide lanes where the processor has them.
                        if (a.values.size() == n && expr::narrows(column, value)) {
                            left = expr::narrow_by_comparison(mask, column, rf_binary_operator(op), value);
                            return;
                        }
                    }
                    const std::size_t l =
                        rf_narrow_values<E>(mask, a.values.data(), rf_element<A::kType, E>(value), op);
                    // Null slots hold some element that may have matched by chance. Their rows are
                    // cleared here and the count is corrected with them.
                    left = clear_null_rows(mask, a.nulls, l);
                } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                    // Text is compared in place for equality alone; the ordering operators leave
                    // `left` empty and go to the kernels.
                    if (op != ComparisonOp::Eq || a.data.len() < n) return;
                    // The check comes before the loop, which uses the offsets as raw indexes and
                    // reads one past the row for its end.
                    a.data.check_offsets();
                    const std::string& c = value.as_string();
                    const std::uint32_t* off = a.data.offsets.data();
                    const std::uint8_t* bytes = a.data.bytes.data();
                    std::size_t l = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        if (mask[i] == 0) continue;
                        // Different lengths settle most rows without touching the text. The test
                        // for zero length keeps memcmp from being called with the null pointer an
                        // empty byte vector may return.
                        const std::size_t len = off[i + 1] - off[i];
                        const bool hit =
                            len == c.size() && (len == 0 || std::memcmp(bytes + off[i], c.data(), len) == 0);
                        mask[i] = hit;
                        l += hit;
                    }
                    left = clear_null_rows(mask, a.nulls, l);
                }
            },
            column);
        if (left) return *left;
    }
    // Reached by dictionary and other non-plain columns, by constants of another type and by the
    // cases the visitor declined.
    return rf_narrow(mask, rf_compare(column, op, value));
}

// Must admit no column that rf_in_list_hashed lacks a branch for, since that function treats any
// other array type as unreachable.
bool rf_hashable(const ColumnArray& column) {
    if (column.form() != types::ColumnForm::Plain) return false;
    const DataType t = column.data_type();
    return t != DataType::Blob && t != DataType::Vector;
}

// The word list may be shorter than the column; rows beyond it are not null. Row 70 is bit 6 of
// word 1.
inline bool rf_null_at(const std::vector<std::uint64_t>& words, std::size_t i) {
    const std::size_t w = i >> 6;
    return w < words.size() && ((words[w] >> (i & 63)) & 1u) != 0;
}

// Looks each surviving row up in a set built from the list, so the cost per row does not grow with
// the list. Column elements and list constants must be reduced to the same kind and bits for a
// lookup to hit.
std::size_t rf_in_list_hashed(Mask& mask, const ColumnArray& column, const ColumnInList& list) {
    const InListKeySet& set = key_set(list.values);
    std::size_t left = 0;
    const std::size_t n = mask.size();
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                const std::vector<std::uint64_t>& nulls = a.nulls.words();
                const auto* values = a.values.data();
                for (std::size_t i = 0; i < n; ++i) {
                    if (mask[i] == 0) continue;
                    // The null test comes first, so the leftover element in a null slot cannot
                    // match a list entry.
                    const bool hit = !rf_null_at(nulls, i) &&
                                     set.contains_fixed(eval::element_key_kind<A::kType>(values[i]),
                                                        eval::element_key_bits<A::kType>(values[i]));
                    mask[i] = hit;
                    left += hit;
                }
            } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                const std::vector<std::uint64_t>& nulls = a.nulls.words();
                a.data.check_offsets();
                const std::uint32_t* off = a.data.offsets.data();
                const char* bytes = reinterpret_cast<const char*>(a.data.bytes.data());
                for (std::size_t i = 0; i < n; ++i) {
                    if (mask[i] == 0) continue;
                    const bool hit = !rf_null_at(nulls, i) &&
                                     set.contains_text(std::string_view(bytes + off[i], off[i + 1] - off[i]));
                    mask[i] = hit;
                    left += hit;
                }
            } else {
                common::unreachable("the hashed IN path takes plain fixed-width and VARCHAR columns");
            }
        },
        column);
    return left;
}

// Compares each surviving row with the constants one by one until one is equal. It works for any
// column form, at a cost of rows times list length.
std::size_t rf_in_list_linear(Mask& mask, const ColumnArray& column, const ColumnInList& list) {
    std::size_t left = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == 0) continue;
        bool hit = false;
        for (const ScalarValue& v : list.values) {
            // An absent result means the two have no order, as opposed to being unequal, and
            // counts as no match.
            const std::optional<std::weak_ordering> c = column.compare_with_scalar(i, v);
            if (c && *c == std::weak_ordering::equivalent) {
                hit = true;
                break;
            }
        }
        mask[i] = hit;
        left += hit;
    }
    return left;
}

// The row count is passed along explicitly because a batch without columns has nothing to derive
// it from.
RecordBatch rf_copy(const RecordBatch& batch) {
    return RecordBatch::try_new_with_rows(batch.schema_ptr(), ColumnArray::clone_vec(batch.columns()),
                                          batch.num_rows());
}

// The rows at `keep`, the positions of the non-zero bytes of `mask`. Plain fixed-width and VARCHAR columns
// are gathered at the known positions instead of deriving them from the mask again.
ColumnArray rf_take_rows(const ColumnArray& column, const Mask& mask, std::span<const std::uint64_t> keep) {
    bool gather = false;
    // Gathering reads positions from `keep`, which index the mask's rows, so it is chosen only if
    // the column has exactly that many rows. For the mask 1, 0, 1 `keep` must be 0, 2.
    if (column.len() == mask.size()) {
        types::visit_column(
            [&]<class A>(const A&) {
                gather = types::kIsFixedArray<A> || std::is_same_v<A, types::VarCharArray>;
            },
            column);
    }
    return gather ? column.take_u64(keep) : column.filter(mask, keep.size());
}

bool rf_has_dictionary(const RecordBatch& batch) {
    return std::any_of(batch.columns().begin(), batch.columns().end(),
                       [](const ColumnArray& c) { return c.form() == types::ColumnForm::Dictionary; });
}

// ---- placing conditions in a segment

bool rf_listed(const std::vector<std::uint64_t>& columns, std::uint64_t c) {
    return std::find(columns.begin(), columns.end(), c) != columns.end();
}

// Segment positions of the listed entries' columns; with no table columns every index stands for itself.
template <class T, class Column>
std::vector<std::size_t> rf_place(std::span<const T> entries, Column column, std::span<const types::ColumnDef> table,
                                  std::span<const types::ColumnDef> segment) {
    // Result k belongs to entry k, and callers pair the two by index, so duplicates are neither
    // merged nor reordered.
    std::vector<std::uint64_t> indexes;
    indexes.reserve(entries.size());
    for (const T& e : entries) indexes.push_back(column(e));
    if (table.empty() || indexes.empty()) return {indexes.begin(), indexes.end()};
    return storage::segment::catalog_view::segment_column_positions(indexes, table, segment);
}

// ---- predicate-first evaluation

// The first-seen order of a column list, each column once.
void rf_add_once(std::vector<std::uint64_t>& list, std::uint64_t c) {
    if (!rf_listed(list, c)) list.push_back(c);
}

// A column that is not listed gives the list's size, which is no valid slot. Callers therefore ask
// only for columns they have added before.
std::size_t rf_index_of(const std::vector<std::uint64_t>& list, std::uint64_t c) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), c) - list.begin());
}

}  // namespace

// Columns 4 and 9 with base 3 map to 3 and 4. If a column occurs twice, its last position wins.
PositionMap position_map(std::span<const std::uint64_t> columns, std::uint64_t base) {
    PositionMap map;
    map.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) map[columns[i]] = base + i;
    return map;
}

PlanExpr bind_predicate(const PlanExpr& predicate, const PositionMap& map) {
    return rf_bind(predicate, map);
}

// Each column named by a condition must be in `map`, the residual's included; otherwise this
// throws. The result is tied to that one batch layout.
BoundRowFilter bind_row_filter(const ScanSpec& spec, const PositionMap& map) {
    BoundRowFilter f;
    f.equalities.reserve(spec.equalities.size());
    for (const ColumnEquality& e : spec.equalities)
        f.equalities.push_back({rf_position(e.column, map), e.value});
    f.ranges.reserve(spec.ranges.size());
    for (const ColumnComparison& r : spec.ranges)
        f.ranges.push_back({r.value, rf_position(r.column, map), r.op});
    f.in_lists.reserve(spec.in_lists.size());
    for (const ColumnInList& l : spec.in_lists) f.in_lists.push_back({l.values, rf_position(l.column, map)});
    if (spec.residual_filter) f.residual = rf_bind(*spec.residual_filter, map);
    return f;
}

// Replaces dictionary columns by their decoded values and leaves the other columns as they are, so
// that the plain in-place comparisons can take them. Row positions do not change.
RecordBatch materialize_dictionary_columns(const RecordBatch& batch) {
    std::vector<ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const ColumnArray& c : batch.columns()) {
        columns.push_back(c.form() == types::ColumnForm::Dictionary ? c.decode_dictionary() : c);
    }
    return RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), batch.num_rows());
}

// Conditions address `columns` by slot, so they must be bound already. The residual runs last over
// the whole batch, and its input must have the same rows in the same order as `columns`.
RowMask filter_mask(std::span<const ColumnArray* const> columns, std::size_t rows,
                    std::span<const ColumnEquality> equalities, std::span<const ColumnComparison> ranges,
                    std::span<const ColumnInList> in_lists, const RecordBatch* residual_input,
                    const PlanExpr* residual) {
    RowMask out;
    if (rows == 0) return out;
    const std::size_t width = columns.size();
    Mask& mask = out.keep;
    mask.assign(rows, 1);
    // `kept` is what callers must test first: after a condition on a missing column the mask bytes
    // may still be 1 although no row passes. filter_batch accordingly checks the count before it
    // uses the mask.
    const auto none = [&out]() -> RowMask& {
        out.kept = 0;
        return out;
    };
    std::size_t left = rows;
    // A condition on a column the batch lacks cannot be tested, so it keeps no row.
    for (const ColumnEquality& e : equalities) {
        if (e.column >= width) return none();
        left = rf_narrow_compare(mask, *columns[e.column], ComparisonOp::Eq, e.value);
        if (left == 0) return none();
    }
    for (const ColumnComparison& r : ranges) {
        if (r.column >= width) return none();
        left = rf_narrow_compare(mask, *columns[r.column], r.op, r.value);
        if (left == 0) return none();
    }
    for (const ColumnInList& l : in_lists) {
        if (l.column >= width) return none();
        const ColumnArray& column = *columns[l.column];
        // Four values are compared one by one; from five on, the hashed lookup is used if the
        // column is plain and of a type it supports.
        left = l.values.size() >= 5 && rf_hashable(column) ? rf_in_list_hashed(mask, column, l)
                                                           : rf_in_list_linear(mask, column, l);
        if (left == 0) return none();
    }
    if (residual != nullptr) {
        if (residual_input == nullptr) throw InternalFault("row filter residual without its batch");
        // The predicate is evaluated for rows that are already out as well; the AND with the mask
        // keeps them out.
        left = rf_narrow(mask, filter::evaluate_predicate(*residual, *residual_input, nullptr));
    }
    out.kept = left;
    return out;
}

RowMask filter_mask(const RecordBatch& batch, std::span<const ColumnEquality> equalities,
                    std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                    const PlanExpr* residual) {
    if (batch.num_rows() == 0) return {};
    if (rf_has_dictionary(batch)) {
        // The decoded batch has no dictionary column left, so this recursion is one level deep.
        // The mask fits the original batch too, since decoding keeps the rows in place.
        return filter_mask(materialize_dictionary_columns(batch), equalities, ranges, in_lists, residual);
    }
    // The pointers borrow the batch's columns and are used only during this call.
    std::vector<const ColumnArray*> columns;
    columns.reserve(batch.columns().size());
    for (const ColumnArray& c : batch.columns()) columns.push_back(&c);
    return filter_mask(columns, batch.num_rows(), equalities, ranges, in_lists, &batch, residual);
}

RecordBatch filter_batch(const RecordBatch& batch, std::span<const ColumnEquality> equalities,
                         std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                         const PlanExpr* residual) {
    const std::size_t rows = batch.num_rows();
    if (rows == 0) return rf_copy(batch);
    // Decoding happens here and not just inside filter_mask, so that keep_rows cuts the same plain
    // columns the mask was computed on and the dictionaries are decoded once. The result is then
    // plain even if no row is dropped.
    if (rf_has_dictionary(batch)) {
        return filter_batch(materialize_dictionary_columns(batch), equalities, ranges, in_lists, residual);
    }
    const RowMask mask = filter_mask(batch, equalities, ranges, in_lists, residual);
    // The two extremes skip the row-by-row gathering; the empty result still carries the schema.
    if (mask.kept == rows) return rf_copy(batch);
    if (mask.kept == 0) return empty_batch(batch.schema_ptr());
    return keep_rows(batch, mask.keep, mask.kept);
}

RecordBatch filter_batch(const RecordBatch& batch, const BoundRowFilter& filter) {
    return filter_batch(batch, filter.equalities, filter.ranges, filter.in_lists,
                        filter.residual ? &*filter.residual : nullptr);
}

// Sorts the conditions by the index that can rule out a row group. A column listed for both bloom
// and set filters puts its condition in both lists, and a column in neither still takes part
// through the comparisons.
RowGroupConditions row_group_conditions(const ScanSpec& spec) {
    RowGroupConditions c;
    c.comparisons = spec.comparisons();
    for (const ColumnEquality& e : spec.equalities) {
        if (rf_listed(spec.bloom_columns, e.column)) c.bloom_equalities.push_back(e);
        if (rf_listed(spec.set_columns, e.column)) c.set_equalities.push_back(e);
    }
    for (const ColumnInList& l : spec.in_lists) {
        // The address of the element inside `spec` is stored, so `spec` must outlive the result
        // and its IN lists must not be changed meanwhile.
        if (rf_listed(spec.bloom_columns, l.column)) c.bloom_in_lists.push_back(&l);
        if (rf_listed(spec.set_columns, l.column)) c.set_in_lists.push_back(&l);
    }
    return c;
}

// Returns the comparisons with their columns renumbered for one segment, whose column positions
// need not match the table's. Without table columns the numbers are taken as segment positions
// already.
std::vector<ColumnComparison> resolve_zone_filters(std::span<const types::ColumnDef> table,
                                                   std::span<const types::ColumnDef> segment,
                                                   std::span<const ColumnComparison> comparisons) {
    std::vector<ColumnComparison> out(comparisons.begin(), comparisons.end());
    if (comparisons.empty() || table.empty()) return out;
    const std::vector<std::size_t> at =
        rf_place(comparisons, [](const ColumnComparison& c) { return c.column; }, table, segment);
    for (std::size_t k = 0; k < out.size(); ++k) out[k].column = at[k];
    return out;
}

// Must be repeated for each segment with a different layout, because the positions in the result
// are valid for the given segment columns only.
ResolvedRowGroupFilter resolve_row_group_filter(std::span<const types::ColumnDef> table,
                                                std::span<const types::ColumnDef> segment,
                                                std::span<const ColumnComparison> comparisons,
                                                std::span<const ColumnEquality> bloom_equalities,
                                                std::span<const ColumnInList* const> bloom_in_lists,
                                                std::span<const ColumnEquality> set_equalities,
                                                std::span<const ColumnInList* const> set_in_lists) {
    const auto eq_column = [](const ColumnEquality& e) { return e.column; };
    const auto in_column = [](const ColumnInList* l) { return l->column; };
    const std::vector<std::size_t> bloom_eq = rf_place(bloom_equalities, eq_column, table, segment);
    const std::vector<std::size_t> bloom_in = rf_place(bloom_in_lists, in_column, table, segment);
    const std::vector<std::size_t> set_eq = rf_place(set_equalities, eq_column, table, segment);
    const std::vector<std::size_t> set_in = rf_place(set_in_lists, in_column, table, segment);
    ResolvedRowGroupFilter f;
    f.comparisons = resolve_zone_filters(table, segment, comparisons);
    for (std::size_t k = 0; k < bloom_equalities.size(); ++k)
        f.bloom_equalities.push_back({bloom_eq[k], bloom_equalities[k].value});
    // The IN lists arrive as pointers and leave as entries of their own, each with its segment
    // position in place of the table position.
    for (std::size_t k = 0; k < bloom_in_lists.size(); ++k)
        f.bloom_in_lists.push_back({bloom_in_lists[k]->values, bloom_in[k]});
    for (std::size_t k = 0; k < set_equalities.size(); ++k)
        f.set_equalities.push_back({set_eq[k], set_equalities[k].value});
    for (std::size_t k = 0; k < set_in_lists.size(); ++k)
        f.set_in_lists.push_back({set_in_lists[k]->values, set_in[k]});
    return f;
}

ResolvedRowGroupFilter resolve_row_group_filter(std::span<const types::ColumnDef> table,
                                                std::span<const types::ColumnDef> segment,
                                                const RowGroupConditions& c) {
    return resolve_row_group_filter(table, segment, c.comparisons, c.bloom_equalities, c.bloom_in_lists,
                                    c.set_equalities, c.set_in_lists);
}

// Definitions follow the order of `columns`, repeats included, so the schema lines up with columns
// decoded in that order.
std::vector<types::ColumnDef> projected_schema(std::span<const std::uint64_t> columns,
                                               std::span<const types::ColumnDef> table) {
    std::vector<types::ColumnDef> out;
    out.reserve(columns.size());
    for (std::uint64_t c : columns) {
        if (c >= table.size()) throw DbError::internal(fmt::format("catalog column index {} out of range", c));
        out.push_back(table[c]);
    }
    return out;
}

std::uint64_t group_first_row(const storage::segment::SegmentReader& reader, std::size_t g) {
    const std::vector<std::uint64_t>& starts = reader.row_group_starts();
    if (starts.empty()) return 0;
    // A group number past the end gives the start of the last group. With starts 0, 100 and 250,
    // group 1 gives 100 and group 5 gives 250.
    return g < starts.size() ? starts[g] : starts.back();
}

RecordBatch empty_projected_batch(std::span<const std::uint64_t> columns, std::span<const types::ColumnDef> table) {
    return empty_batch(types::Schema{projected_schema(columns, table)});
}

// The result holds rows relative to the group, while deletions are recorded by segment row, hence
// the added `first_row`. With first_row 100, the range 0 to 4 and segment row 102 deleted, the
// result is 0, 1, 3.
std::vector<std::uint64_t> live_rows(const storage::segment::SegmentReader& reader, std::uint64_t first_row,
                                     std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint64_t> out;
    if (end <= start) return out;
    out.reserve(static_cast<std::size_t>(end - start));
    const bool none_deleted = reader.delete_bitmap().empty();
    for (std::uint64_t i = start; i < end; ++i) {
        if (none_deleted || !reader.is_deleted(first_row + i)) out.push_back(i);
    }
    return out;
}

// Keeps the displayed text and changes the kind of error: a batch that cannot be put together from
// decoded columns is not the query's mistake.
DbError as_internal_error(const DbError& e) { return DbError::internal(e.display()); }

// Filters one row group and returns the read set's columns, in read-set order, for the live rows
// that pass. Unlike filter_mask it takes unbound conditions in table positions and binds the
// residual itself, so `predicate_columns` must include the residual's columns. An empty `table`
// means the positions are segment positions.
RecordBatch evaluate_on_columns(const storage::segment::SegmentReader& reader,
                                std::span<const types::ColumnDef> table, std::size_t g,
                                std::span<const std::uint64_t> predicate_columns,
                                std::span<const std::uint64_t> read_set, std::span<const ColumnEquality> equalities,
                                std::span<const ColumnComparison> ranges, std::span<const ColumnInList> in_lists,
                                const PlanExpr* residual) {
    using aggregate_meta::RangeMatch;
    // 1. Every column placed in the segment before anything is decoded.
    std::vector<std::uint64_t> needed;
    // Slot k of `needed` corresponds to slot k of `placed`, and segment_of relies on that.
    // Anything looked up later must be added here.
    for (const ColumnEquality& e : equalities) rf_add_once(needed, e.column);
    for (const ColumnComparison& r : ranges) rf_add_once(needed, r.column);
    for (const ColumnInList& l : in_lists) rf_add_once(needed, l.column);
    for (std::uint64_t c : predicate_columns) rf_add_once(needed, c);
    for (std::uint64_t c : read_set) rf_add_once(needed, c);
    const std::vector<std::size_t> placed =
        table.empty() ? std::vector<std::size_t>(needed.begin(), needed.end())
                      : storage::segment::catalog_view::segment_column_positions(needed, table, reader.columns());
    // Checked once for all columns, so the later lookups in the reader's column list can index
    // without a test.
    for (std::size_t p : placed) {
        if (p >= reader.columns().size()) throw DbError::internal(fmt::format("catalog column index {} out of range", p));
    }
    const auto segment_of = [&](std::uint64_t c) { return placed[rf_index_of(needed, c)]; };
    const std::vector<types::ColumnDef> out_defs =
        table.empty() ? std::vector<types::ColumnDef>{} : projected_schema(read_set, table);
    const auto out_schema = [&]() -> std::shared_ptr<const types::Schema> {
        // With table columns given, names and types come from the table and not from the segment,
        // so batches from differently laid out segments share one schema.
        if (!table.empty()) return std::make_shared<const types::Schema>(types::Schema{out_defs});
        types::Schema s;
        for (std::uint64_t c : read_set) s.columns.push_back(reader.columns().at(segment_of(c)));
        return std::make_shared<const types::Schema>(std::move(s));
    };
    const std::uint64_t rows = reader.row_group_rows(g);
    const std::uint64_t first = reader.row_group_starts()[g];
    if (rows == 0) return empty_batch(out_schema());

    // 3. Terms that hold for every row of the group are left out.
    std::vector<const ColumnEquality*> eqs;
    std::vector<const ColumnComparison*> cmps;
    // With an IN list or a residual present, `meta` stays null, `proven` answers false and each
    // term is tested on the rows.
    const bool prune_terms = in_lists.empty() && residual == nullptr;
    const storage::segment::RowGroupMeta* meta = prune_terms ? &reader.row_group(g) : nullptr;
    // If a group's statistics show values from 10 to 20, a term x >= 5 cannot fail there and need
    // not be tested. A column without a statistics entry proves nothing.
    const auto proven = [&](std::uint64_t column, ComparisonOp op, const ScalarValue& v) {
        if (meta == nullptr) return false;
        const std::size_t p = segment_of(column);
        return p < meta->stats.size() &&
               aggregate_meta::grouping::range_may_match({v, p, op}, meta->stats[p]) == RangeMatch::AllMatch;
    };
    for (const ColumnEquality& e : equalities) {
        if (!proven(e.column, ComparisonOp::Eq, e.value)) eqs.push_back(&e);
    }
    for (const ColumnComparison& r : ranges) {
        if (!proven(r.column, r.op, r.value)) cmps.push_back(&r);
    }

    // 4. Phase one: the columns of the remaining terms, the IN lists and the predicate columns.
    std::vector<std::uint64_t> phase_one;
    for (const ColumnEquality* e : eqs) rf_add_once(phase_one, e->column);
    for (const ColumnComparison* r : cmps) rf_add_once(phase_one, r->column);
    for (const ColumnInList& l : in_lists) rf_add_once(phase_one, l.column);
    // These are added even if their terms were proven, so `phase_one` is empty only if there are
    // no predicate columns either.
    for (std::uint64_t c : predicate_columns) rf_add_once(phase_one, c);

    // The read set at `keep` (ascending rows of the group), phase-one columns cut down with `mask`.
    using PhaseColumns = std::vector<std::shared_ptr<const ColumnArray>>;
    // Called with two null pointers, it decodes the whole read set at `keep`. With phase columns
    // given, `mask` must be given too and must describe the same rows as `keep`.
    const auto assemble = [&](const PhaseColumns* phase_columns, const Mask* mask,
                              std::span<const std::uint64_t> keep) {
        std::vector<std::size_t> to_decode;
        for (std::uint64_t c : read_set) {
            if (phase_columns != nullptr && rf_listed(phase_one, c)) continue;
            const std::size_t p = segment_of(c);
            // Two table columns may be placed on one segment column, which is then decoded once
            // and shared out below.
            if (std::find(to_decode.begin(), to_decode.end(), p) == to_decode.end()) to_decode.push_back(p);
        }
        std::vector<storage::segment::SegmentReader::Column> decoded =
            reader.decode_selected_rows_parallel(g, to_decode, keep);
        std::vector<ColumnArray> columns;
        columns.reserve(read_set.size());
        for (std::uint64_t c : read_set) {
            if (phase_columns != nullptr && rf_listed(phase_one, c)) {
                columns.push_back(rf_take_rows(*(*phase_columns)[rf_index_of(phase_one, c)], *mask, keep));
                continue;
            }
            const std::size_t p = segment_of(c);
            const auto it = std::find_if(decoded.begin(), decoded.end(), [p](const auto& d) { return d.first == p; });
            if (it == decoded.end()) throw DbError::internal(fmt::format("projected column {} was not read", c));
            // A segment column read once moves into its last place in the read set.
            const bool later = std::any_of(std::next(std::find(read_set.begin(), read_set.end(), c)), read_set.end(),
                                           [&](std::uint64_t d) { return segment_of(d) == p; });
            // Moving at an earlier place would leave an emptied column for the later one, so the
            // earlier places get copies.
            columns.push_back(later ? it->second : std::move(it->second));
        }
        try {
            // The explicit count gives the right number of rows even for an empty read set, where
            // there is no column to count.
            return RecordBatch::try_new_with_rows(out_schema(), std::move(columns), keep.size());
        } catch (const DbError& e) {
            throw as_internal_error(e);
        }
    };
    // The listed table columns of the group in list order; a column the reader did not return is the
    // `Internal` error naming it ("<role> column {} was not read").
    const auto decode_listed = [&](std::span<const std::uint64_t> columns, bool keep_dictionary,
                                   std::string_view role) {
        std::vector<std::size_t> positions;
        positions.reserve(columns.size());
        for (std::uint64_t c : columns) positions.push_back(segment_of(c));
        std::vector<storage::segment::SegmentReader::Column> decoded =
            reader.decode_columns_parallel(g, positions, keep_dictionary, false);
        if (decoded.size() != positions.size())
            throw DbError::internal(fmt::format("{} column {} was not read", role, columns[decoded.size()]));
        std::vector<ColumnArray> out;
        out.reserve(decoded.size());
        for (auto& d : decoded) out.push_back(std::move(d.second));
        return out;
    };
    // Every row of the group: the read set straight from the segment, dictionaries kept.
    const auto whole_group = [&] {
        // Dictionaries survive here, while columns taken from phase one come out decoded. Batches
        // of one scan can therefore differ in column form, and consumers must accept both.
        std::vector<ColumnArray> columns = decode_listed(read_set, true, "projected");
        try {
            return RecordBatch::try_new_with_rows(out_schema(), std::move(columns), static_cast<std::size_t>(rows));
        } catch (const DbError& e) {
            throw as_internal_error(e);
        }
    };

    // With nothing left to test, deletions alone decide which rows go.
    if (phase_one.empty()) {
        if (reader.delete_bitmap().empty()) return whole_group();
        const std::vector<std::uint64_t> live = live_rows(reader, first, 0, rows);
        if (live.empty()) return empty_batch(out_schema());
        // The delete bitmap covers the whole segment, so it can be non-empty although this group
        // has lost no row.
        if (live.size() == rows) return whole_group();
        return assemble(nullptr, nullptr, live);
    }

    // 5. Decode phase one in plain form and narrow the mask.
    // Only compared and taken from: a column the block cache holds is not copied.
    PhaseColumns phase_columns;
    {
        std::vector<std::size_t> positions;
        positions.reserve(phase_one.size());
        for (std::uint64_t c : phase_one) positions.push_back(segment_of(c));
        // Fixed-width columns as the block cache shares them; the others decoded together as before.
        std::vector<std::size_t> decode;
        // Variable-width columns are decoded with dictionaries resolved, so the comparisons below
        // can use their plain paths.
        for (std::size_t p : positions) {
            if (!types::is_fixed_width(reader.columns()[p].data_type)) decode.push_back(p);
        }
        std::vector<storage::segment::SegmentReader::Column> decoded =
            reader.decode_columns_parallel(g, decode, false, false);
        if (decoded.size() != decode.size())
            throw DbError::internal(fmt::format("predicate column {} was not read", decode[decoded.size()]));
        // `decoded` holds just the variable-width columns, in the order they were requested. Both
        // loops must split the positions by the same test, or the columns would shift;
        // phase_columns must end up in the order of `phase_one`.
        std::size_t next = 0;
        for (std::size_t p : positions) {
            if (types::is_fixed_width(reader.columns()[p].data_type)) {
                phase_columns.push_back(reader.shared_column(g, p));
            } else {
                phase_columns.push_back(std::make_shared<const ColumnArray>(std::move(decoded[next++].second)));
            }
        }
    }

    const auto n = static_cast<std::size_t>(rows);
    Mask mask(n, 1);
    std::size_t left = n;
    // Deleted rows leave the mask before any condition runs. As conditions only clear bytes, such
    // a row cannot return, and `left` counts live rows from the start.
    if (!reader.delete_bitmap().empty()) {
        left = 0;
        for (std::size_t i = 0; i < n; ++i) {
            mask[i] = reader.is_deleted(first + i) ? 0 : 1;
            left += mask[i];
        }
    }
    const auto column_of = [&](std::uint64_t c) -> const ColumnArray& {
        return *phase_columns[rf_index_of(phase_one, c)];
    };
    // `left` is replaced and not reduced, since each call returns the total still set. Once it is
    // 0 the remaining conditions have nothing to decide.
    for (const ColumnEquality* e : eqs) {
        if (left == 0) break;
        left = rf_narrow_compare(mask, column_of(e->column), ComparisonOp::Eq, e->value);
    }
    for (const ColumnComparison* r : cmps) {
        if (left == 0) break;
        left = rf_narrow_compare(mask, column_of(r->column), r->op, r->value);
    }
    for (const ColumnInList& l : in_lists) {
        if (left == 0) break;
        const ColumnArray& column = column_of(l.column);
        // The same choice as in filter_mask; both paths must select the same rows, so a change to
        // one belongs in the other.
        left = l.values.size() >= 5 && rf_hashable(column) ? rf_in_list_hashed(mask, column, l)
                                                           : rf_in_list_linear(mask, column, l);
    }
    if (left != 0 && residual != nullptr) {
        std::vector<types::ColumnDef> defs;
        defs.reserve(phase_one.size());
        // The temporary batch has its columns in `phase_one` order, which is the layout that
        // position_map describes below.
        for (std::uint64_t c : phase_one) defs.push_back(reader.columns()[segment_of(c)]);
        std::vector<ColumnArray> columns;
        columns.reserve(phase_columns.size());
        // A batch owns its columns, so the shared arrays are copied here; this cost arises only
        // with a residual and rows left to test.
        for (const auto& c : phase_columns) columns.push_back(*c);
        const RecordBatch batch = RecordBatch::try_new_with_rows(
            std::make_shared<const types::Schema>(types::Schema{std::move(defs)}), std::move(columns), n);
        // With phase-one columns 6 and 2, a reference to column 2 becomes position 1. A residual
        // column outside `phase_one` makes the binding throw.
        const PlanExpr bound = bind_predicate(*residual, position_map(phase_one, 0));
        left = rf_narrow(mask, filter::evaluate_predicate(bound, batch, nullptr));
    }
    if (left == 0) return empty_batch(out_schema());
    // The full count also means that no row of the group is deleted. The read set is then read
    // afresh instead of being assembled from the phase-one columns.
    if (left == n) return whole_group();
    // Eight mask bytes at a time: a stretch without a kept row is skipped, the others are walked without a
    // branch per row (a pass rate near neither end would mispredict one). Rows after the last kept one all
    // write the one slot past it; the clamp keeps a miscounted mask inside the vector.
    std::vector<std::uint64_t> keep(left + 1);
    // For the mask 0, 1, 0, 1 `left` is 2 and `keep` has three slots. Row 0 writes slot 0, row 1
    // overwrites it and moves on, row 2 writes slot 1, row 3 overwrites that, leaving 1, 3.
    std::size_t k = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        // Copying the bytes into a word avoids reading the mask through a pointer of another type;
        // only the comparison with zero matters, so byte order plays no part.
        std::memcpy(&word, mask.data() + i, sizeof(word));
        if (word == 0) continue;
        for (std::size_t j = i; j < i + 8; ++j) {
            keep[std::min(k, left)] = j;
            k += mask[j] != 0;
        }
    }
    for (; i < n; ++i) {
        keep[std::min(k, left)] = i;
        k += mask[i] != 0;
    }
    // Each narrowing step reports its own count, and this is where the count is checked against
    // the mask. A difference would otherwise give a batch with wrong or missing rows.
    if (k != left) throw InternalFault(fmt::format("row filter counted {} passing rows, the mask holds {}", left, k));
    // Drops the spare slot, so the length of `keep` is the row count of the result.
    keep.resize(left);
    return assemble(&phase_columns, &mask, keep);
}

}  // namespace korvel::sql::execution::scan::row_filter
