/*
 * Combines the results of two queries under UNION, INTERSECT or EXCEPT. Both operands are complete
 * before combining starts; the right one is first brought into the left one's column types, then
 * SetCombiner numbers the rows of both in one list, left rows first. Deduplication, sorting,
 * OFFSET and LIMIT work on these 32-bit row positions, and only the survivors' values are copied
 * into the output batch at the end. The combiner points into the operand batches, so these must
 * outlive it. Equality of rows is equality of their key bytes, which are rebuilt on demand instead
 * of being stored in RowKeySet.
 */
#include "sql/execution/query/select_exec/set_operations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/saturating.h"
#include "common/hash_seed.h"
#include "common/query_cancel.h"
#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/query/select_exec/nested_query.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/sort/row_order.h"
#include "sql/functions/scalar_utils.h"
#include "sql/planner/order_limit.h"
#include "types/column_array.h"
#include "types/data_type.h"
#include "types/plain_traits.h"
#include "types/record_batch.h"
#include "types/value_order.h"

namespace korvel::sql::execution::query::select_exec {

namespace {

using engine::QueryResult;
using parser::Expr;
using parser::SetOperator;
using parser::Statement;
using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;
using Kind = eval::ScalarKey::Kind;

// Row numbers and the mark bit of the key set share 32 bits.
constexpr std::size_t kMaxRows = 0x7FFFFFFE;

[[noreturn]] void over_limit(std::uint64_t limit) {
    throw DbError::resource_limit(
        fmt::format("set operation exceeded memory limit of {} MB; add filters or LIMIT", limit / 1048576));
}

// ---- the diagnostic form of an expression: its variant name and fields

std::string expr_debug(const Expr& e);

std::string optional_debug(const parser::Box<Expr>& e) {
    return e ? fmt::format("Some({})", expr_debug(*e)) : std::string("None");
}

std::string list_debug(const std::vector<Expr>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        out += expr_debug(list[i]);
    }
    return out + "]";
}

// Recurses through the operands and names each variant with its fields, for error texts: NOT over
// placeholder 1 gives UnaryNot { expr: Placeholder { index: 1 } }. Doubled braces in the formats
// are literal ones. Subqueries, correlated references and window functions print as two dots and
// are not entered.
std::string expr_debug(const Expr& e) {
    return e.visit([](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Literal>) {
            return fmt::format("Literal {{ value: {} }}", n.value.debug());
        } else if constexpr (std::is_same_v<N, Expr::Placeholder>) {
            return fmt::format("Placeholder {{ index: {} }}", n.index);
        } else if constexpr (std::is_same_v<N, Expr::Column>) {
            return fmt::format("Column {{ name: {} }}", common::debug_quote(n.name));
        } else if constexpr (std::is_same_v<N, Expr::QualifiedColumn>) {
            return fmt::format("QualifiedColumn {{ table: {}, column: {} }}", common::debug_quote(n.table),
                               common::debug_quote(n.column));
        } else if constexpr (std::is_same_v<N, Expr::BinaryOp>) {
            return fmt::format("BinaryOp {{ left: {}, op: {}, right: {} }}", expr_debug(*n.left),
                               parser::variant_name(n.op), expr_debug(*n.right));
        } else if constexpr (std::is_same_v<N, Expr::UnaryNot>) {
            return fmt::format("UnaryNot {{ expr: {} }}", expr_debug(*n.expr));
        } else if constexpr (std::is_same_v<N, Expr::UnaryMinus>) {
            return fmt::format("UnaryMinus {{ expr: {} }}", expr_debug(*n.expr));
        } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
            return fmt::format("IsNull {{ expr: {} }}", expr_debug(*n.expr));
        } else if constexpr (std::is_same_v<N, Expr::IsNotNull>) {
            return fmt::format("IsNotNull {{ expr: {} }}", expr_debug(*n.expr));
        } else if constexpr (std::is_same_v<N, Expr::In>) {
            return fmt::format("In {{ expr: {}, values: {}, negated: {} }}", expr_debug(*n.expr),
                               list_debug(n.values), n.negated);
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
            return fmt::format("Between {{ expr: {}, low: {}, high: {}, negated: {} }}", expr_debug(*n.expr),
                               expr_debug(*n.low), expr_debug(*n.high), n.negated);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
            std::string whens = "[";
            for (std::size_t i = 0; i < n.when_clauses.size(); ++i) {
                if (i != 0) whens += ", ";
                whens += fmt::format("({}, {})", expr_debug(n.when_clauses[i].first),
                                     expr_debug(n.when_clauses[i].second));
            }
            return fmt::format("Case {{ operand: {}, when_clauses: {}], else_clause: {} }}",
                               optional_debug(n.operand), whens, optional_debug(n.else_clause));
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
            return fmt::format("Like {{ expr: {}, pattern: {}, negated: {} }}", expr_debug(*n.expr),
                               expr_debug(*n.pattern), n.negated);
        } else if constexpr (std::is_same_v<N, Expr::Exists>) {
            return fmt::format("Exists {{ expr: {} }}", expr_debug(*n.expr));
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
            return "Subquery { .. }";
        } else if constexpr (std::is_same_v<N, Expr::Correlated>) {
            return "Correlated { .. }";
        } else if constexpr (std::is_same_v<N, Expr::Function>) {
            return fmt::format("Function {{ name: {}, args: {}, distinct: {} }}", common::debug_quote(n.name),
                               list_debug(n.args), n.distinct);
        } else {
            static_assert(std::is_same_v<N, Expr::WindowFunction>);
            return "WindowFunction { .. }";
        }
    });
}

// ---- row keys

// One column of one input batch, read for the key bytes of its rows: per value the `eval::key_from_scalar`
// form (variant and presence in one byte, then the bits, or a length and the bytes, or a count and the
// element bits), self-delimiting, so two rows have equal key bytes exactly when their key lists are equal.
struct KeyColumn {
    // Selects which of the pointers below is set: values and element for Fixed, var for Bytes,
    // vector for Vector.
    enum class Form : std::uint8_t { Fixed, Bytes, Vector };
    Form form = Form::Fixed;
    Kind kind = Kind::Int64;  // of a NULL, and of every value but the fixed ones
    // This and the other data pointers borrow from the column's array, so a KeyColumn is good only
    // while its batch lives.
    const types::Bitmap* nulls = nullptr;
    bool any_null = false;
    const void* values = nullptr;
    // Chosen once per column by its type, so that the row loop makes one indirect call rather than
    // a dispatch on the data type.
    std::pair<Kind, std::uint64_t> (*element)(const void* values, std::size_t i) = nullptr;
    const types::VarData* var = nullptr;
    const types::VectorArray* vector = nullptr;
};

template <types::DataType D>
std::pair<Kind, std::uint64_t> element_key(const void* values, std::size_t i) {
    const auto v = static_cast<const types::element_t<D>*>(values)[i];
    return {eval::element_key_kind<D>(v), eval::element_key_bits<D>(v)};
}

KeyColumn key_column(const ColumnArray& column) {
    KeyColumn k;
    types::visit_column(
        [&k]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                k.form = KeyColumn::Form::Fixed;
                k.values = a.values.data();
                k.element = &element_key<A::kType>;
            } else if constexpr (types::kIsVarArray<A>) {
                // append_key indexes the offsets without a test, so they are checked here, once
                // for the column.
                a.data.check_offsets();
                k.form = KeyColumn::Form::Bytes;
                k.var = &a.data;
            } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                k.form = KeyColumn::Form::Vector;
                k.vector = &a;
            } else {
                throw InternalFault("a set operation keyed a column view");
            }
            if constexpr (!types::kIsView<A>) {
                k.kind = eval::key_kind(A::kType);
                k.nulls = &a.nulls;
            }
        },
        column.materialized());
    // Worked out once so that a column without NULLs skips the bitmap test for each row. nulls is
    // set by now, as the view branch throws.
    k.any_null = k.nulls->any_set();
    return k;
}

// The low bit tells a value from a NULL and the rest is the kind: kind 3 gives 7 for a value and 6
// for a NULL.
constexpr std::uint8_t key_head(Kind kind, bool present) {
    return static_cast<std::uint8_t>(static_cast<unsigned>(kind) << 1 | (present ? 1u : 0u));
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t v) {
    base::append_u32(out, static_cast<std::uint32_t>(v));
}

// Appends one column's part of a row key. The length in front of variable data keeps neighbours
// apart: ('ab', 'c') writes lengths 2 and 1, ('a', 'bc') writes 1 and 2, so the keys differ though
// the joined text is the same. A NULL is its head byte alone, which makes two NULLs of one kind
// equal, as set operations need.
void append_key(const KeyColumn& c, std::size_t row, std::vector<std::uint8_t>& out) {
    if (c.any_null && c.nulls->is_set(row)) {
        out.push_back(key_head(c.kind, false));
        return;
    }
    switch (c.form) {
        case KeyColumn::Form::Fixed: {
            const auto [kind, bits] = c.element(c.values, row);
            out.push_back(key_head(kind, true));
            base::append_u64(out, bits);
            return;
        }
        case KeyColumn::Form::Bytes: {
            const std::uint32_t begin = c.var->offsets[row];
            const std::uint32_t end = c.var->offsets[row + 1];
            out.push_back(key_head(c.kind, true));
            put_u32(out, end - begin);
            out.insert(out.end(), c.var->bytes.data() + begin, c.var->bytes.data() + end);
            return;
        }
        case KeyColumn::Form::Vector: {
            const std::span<const float> elements = c.vector->row(row);
            out.push_back(key_head(c.kind, true));
            put_u32(out, elements.size());
            for (float f : elements)
                base::append_u64(out, types::value_order::float_key_bits(static_cast<double>(f)));
            return;
        }
    }
}

// The distinct row keys met so far, as the row-list positions of their first rows: open addressing over
// (hash tag, row) slots that hold no key bytes, a candidate being compared by writing its row's bytes
// again. The tag is the low half of the hash, so the table regrows from its slots alone. One mark bit per
// slot is the combining step's.
class RowKeySet {
  public:
    // The top bit is free because a stored ref is at most the row count, and the combiner refuses
    // more than 0x7FFFFFFE rows.
    static constexpr std::uint32_t kMark = 0x80000000u;
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t ref = 0;  // 0: empty; else (row + 1) | kMark when marked
        // Meant for a filled slot: the stored number is one more than the row so that row 0
        // differs from an empty slot.
        std::uint32_t row() const { return (ref & ~kMark) - 1; }
        bool marked() const { return (ref & kMark) != 0; }
    };

    // The slot count is a power of two and doubles on growth, so the mask equals a remainder: tag
    // 4095 starts at slot 4095 & 1023 = 1023 and wraps to 0.
    RowKeySet() : slots_(kInitialSlots), mask_(kInitialSlots - 1) {}

    // The slot of the key hashed `hash` whose row `same(row)` accepts, else the empty slot it belongs in.
    template <class Same>
    Slot& find(std::uint64_t hash, Same&& same) {
        const auto tag = static_cast<std::uint32_t>(hash);
        // Linear probing. It ends because fill keeps at least a quarter of the slots empty, and
        // the cheap tag test comes before same, which has to rebuild a key. Slots with an equal
        // tag but another key are passed over.
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.ref == 0 || (s.tag == tag && same(s.row()))) return s;
        }
    }
    // Fills the empty slot `find` gave; that reference is not to be used afterwards.
    void fill(Slot& slot, std::uint64_t hash, std::uint32_t row, bool marked) {
        slot.tag = static_cast<std::uint32_t>(hash);
        slot.ref = (row + 1) | (marked ? kMark : 0u);
        // Grows past three quarters: with 1024 slots, entry 768 gives 3072 > 3072, which is false,
        // and entry 769 gives 3076 > 3072 and doubles the table. The slots move then, which ends
        // the life of any reference from find.
        if (++size_ * 4 > slots_.size() * 3) grow();
    }

  private:
    static constexpr std::size_t kInitialSlots = 1024;

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        // Entries are distinct already, so each goes to the first empty slot from its home onward
        // without comparing keys; copying the whole slot carries the mark along.
        for (const Slot& s : old) {
            if (s.ref == 0) continue;
            std::size_t i = s.tag & mask_;
            while (slots_[i].ref != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

// ---- the combining step

// One input batch with columns, at its first position in the row list.
struct Source {
    const RecordBatch* batch = nullptr;
    // The position of the batch's first row in the combined list; a row's index inside the batch
    // is its position minus this.
    std::uint32_t first = 0;
    std::vector<KeyColumn> keys;
};

// Holds both operands as one row list: the left rows take positions 0 to left_rows_ - 1 and the
// right rows follow. The constructor numbers and checks the batches, combine picks positions, and
// values and build read the data back from them.
class SetCombiner {
  public:
    SetCombiner(const QueryResult::Rows& left, const QueryResult::Rows& right, std::size_t width,
                std::uint64_t limit) {
        std::uint64_t accounted = 0;
        std::size_t rows = 0;
        const auto take = [&](const QueryResult::Rows& side) {
            for (const RecordBatch& batch : side.batches) {
                if (batch.columns().empty()) continue;
                common::query_cancel::check_current();
                accounted = base::saturating_add(accounted, scan::batch_memory_size(batch));
                if (accounted > limit) over_limit(limit);
                if (batch.columns().size() != width) {
                    throw InternalFault(
                        fmt::format("a set operand's batch has {} columns under {} result columns",
                                    batch.columns().size(), width));
                }
                // Only views could hold this many rows within the limit.
                if (batch.num_rows() > kMaxRows - rows) over_limit(limit);
                sources_.push_back(Source{&batch, static_cast<std::uint32_t>(rows), {}});
                rows += batch.num_rows();
            }
        };
        take(left);
        left_rows_ = rows;
        take(right);
        rows_ = rows;
        starts_.reserve(sources_.size());
        for (const Source& s : sources_) starts_.push_back(s.first);
    }

    std::size_t rows() const { return rows_; }

    // The row-list positions that survive `op`, in row-list order.
    std::vector<std::uint32_t> combine(SetOperator op, bool all) {
        std::vector<std::uint32_t> kept;
        if (op == SetOperator::Union && all) {
            kept.resize(rows_);
            std::iota(kept.begin(), kept.end(), std::uint32_t{0});
            return kept;
        }
        // Adds to each source's keys, so combine is to run once for a combiner.
        for (Source& s : sources_) {
            s.keys.reserve(s.batch->columns().size());
            for (const ColumnArray& c : s.batch->columns()) s.keys.push_back(key_column(c));
        }
        RowKeySet set;
        if (op == SetOperator::Union) {
            // An empty slot means the key is new. Walking in list order makes the first occurrence
            // stay, so a left row is preferred to an equal right one.
            walk(set, 0, rows_, [&](RowKeySet::Slot& slot, std::uint64_t hash, std::uint32_t row) {
                if (slot.ref != 0) return;
                set.fill(slot, hash, row, false);
                kept.push_back(row);
            });
            return kept;
        }
        // The right rows' keys, unmarked; a left row then marks the key it is the first to meet.
        walk(set, left_rows_, rows_, [&](RowKeySet::Slot& slot, std::uint64_t hash, std::uint32_t row) {
            if (slot.ref == 0) set.fill(slot, hash, row, false);
        });
        const bool intersect = op == SetOperator::Intersect;
        // With left rows 1, 1, 2, 3 and right rows 2, 2, INTERSECT finds empty slots for 1 and 3,
        // marks the slot of 2 and keeps 2. EXCEPT fills a slot for the first 1, so the second 1
        // meets a filled one and is dropped, drops 2, and keeps 3: the result is 1, 3.
        walk(set, 0, left_rows_, [&](RowKeySet::Slot& slot, std::uint64_t hash, std::uint32_t row) {
            if (slot.ref == 0) {
                if (intersect) return;
                set.fill(slot, hash, row, true);
                kept.push_back(row);
            } else if (intersect && !slot.marked()) {
                slot.ref |= RowKeySet::kMark;
                kept.push_back(row);
            }
        });
        return kept;
    }

    // The values at `column` of the rows, in their order.
    std::vector<types::ScalarValue> values(std::span<const std::uint32_t> rows, std::size_t column) const {
        std::vector<types::ScalarValue> out;
        out.reserve(rows.size());
        for (std::uint32_t row : rows) {
            const Source& s = sources_[source_of(row)];
            out.push_back(s.batch->columns()[column].scalar(row - s.first));
        }
        return out;
    }

    // The output batch of the rows, in their order. Runs of rows from one batch whose column has the
    // output type are gathered; any other value goes through `push_scalar`, which refuses a value of
    // another type.
    RecordBatch build(std::span<const ColumnDef> schema, std::vector<std::uint32_t> rows) const {
        // rows is taken by value because it is rewritten here from list positions to positions
        // inside a batch; the batch number must be found first, from the unchanged position.
        std::vector<std::uint32_t> from(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            from[i] = static_cast<std::uint32_t>(source_of(rows[i]));
            rows[i] -= sources_[from[i]].first;
        }
        std::vector<ColumnArray> columns;
        columns.reserve(schema.size());
        for (std::size_t c = 0; c < schema.size(); ++c) {
            ColumnArray out = ColumnArray::with_capacity(schema[c].data_type, rows.size());
            // Cuts the rows into runs from one batch: batch numbers 0, 0, 1, 0 give three runs, of
            // 2, 1 and 1 rows.
            for (std::size_t i = 0; i < rows.size();) {
                std::size_t end = i + 1;
                while (end < rows.size() && from[end] == from[i]) ++end;
                const ColumnArray& source = sources_[from[i]].batch->columns()[c];
                const std::span<const std::uint32_t> run(rows.data() + i, end - i);
                if (source.data_type() == out.data_type()) {
                    source.gather_into(out, run);
                } else {
                    for (std::uint32_t r : run) out.push_scalar(source.scalar(r));
                }
                i = end;
            }
            columns.push_back(std::move(out));
        }
        return RecordBatch::try_new(types::Schema{std::vector<ColumnDef>(schema.begin(), schema.end())},
                                    std::move(columns));
    }

  private:
    // Finds the last source that starts at or before the row. With batches of 3, 0 and 2 rows the
    // starts are 0, 3, 3, and row 3 gives index 2, so an empty batch is passed over. The row must
    // be below rows_.
    std::size_t source_of(std::uint32_t row) const {
        return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), row) -
                                        starts_.begin()) -
               1;
    }

    void write_key(std::uint32_t row, std::vector<std::uint8_t>& out) const {
        const Source& s = sources_[source_of(row)];
        out.clear();
        for (const KeyColumn& k : s.keys) append_key(k, row - s.first, out);
    }

    // Hands every row of [begin, end) to `step` with the slot of its key: the slot holding an equal key,
    // or the empty one it would fill.
    template <class Step>
    void walk(RowKeySet& set, std::size_t begin, std::size_t end, Step&& step) {
        std::vector<std::uint8_t> candidate;
        const auto same = [&](std::uint32_t other) {
            write_key(other, candidate);
            return candidate == probe_;
        };
        // Goes batch by batch, so source_of runs once for each batch and not for each row of the
        // range. The source found holds the row, so stop is beyond first and the loop advances.
        for (std::size_t first = begin; first < end;) {
            const Source& s = sources_[source_of(static_cast<std::uint32_t>(first))];
            const std::size_t stop = std::min<std::size_t>(end, s.first + s.batch->num_rows());
            for (std::size_t row = first; row < stop; ++row) {
                probe_.clear();
                for (const KeyColumn& k : s.keys) append_key(k, row - s.first, probe_);
                // same compares against probe_, so the probe must hold this row's key until find
                // returns. The step may fill the slot at once, as nothing touches the set in
                // between.
                const std::uint64_t hash = common::seeded_bytes_hash(probe_.data(), probe_.size());
                step(set.find(hash, same), hash, static_cast<std::uint32_t>(row));
            }
            first = stop;
        }
    }

    std::vector<Source> sources_;
    std::vector<std::uint32_t> starts_;
    std::size_t left_rows_ = 0;
    std::size_t rows_ = 0;
    std::vector<std::uint8_t> probe_;
};

// ---- the right operand in the left operand's column types

bool same_column_type(const ColumnDef& a, const ColumnDef& b) {
    // Precision is left out: the stored integer depends on the scale alone, so 150 is 1.50 at
    // scale 2 and 0.150 at scale 3.
    return a.data_type == b.data_type && (a.data_type != types::DataType::Decimal || a.scale == b.scale);
}

// 10^38 is the highest power of ten that a signed 128-bit integer holds, so a larger count of
// digits gives none rather than an overflow.
std::optional<__int128> pow10_of(std::int32_t digits) {
    if (digits < 0 || digits > 38) return std::nullopt;
    __int128 p = 1;
    for (std::int32_t i = 0; i < digits; ++i) p *= 10;
    return p;
}

// Takes the span from the smallest Int64 to the largest UInt64, the two wide types that can carry
// the value into the coercion; the target's own range is tested there, and its DbError becomes
// none.
std::optional<types::ScalarValue> integer_in(types::DataType target, __int128 v) {
    if (v < std::numeric_limits<std::int64_t>::min() || v > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
    const types::ScalarValue wide = v > std::numeric_limits<std::int64_t>::max()
                                        ? types::ScalarValue::uint64(static_cast<std::uint64_t>(v))
                                        : types::ScalarValue::int64(static_cast<std::int64_t>(v));
    try {
        return helpers::scalar_utils::coerce_integer_scalar(wide, target);
    } catch (const DbError&) {
        return std::nullopt;  // beyond the target's range
    }
}

// The value in the column type `to` when that holds it exactly: numbers of equal value (a DECIMAL read at
// its column's scale), NULL of any type. None for every other value.
std::optional<types::ScalarValue> exactly_in(const types::ScalarValue& v, const ColumnDef& from, const ColumnDef& to) {
    using types::DataType;
    using types::ScalarValue;
    const DataType t = to.data_type;
    if (v.is_null()) return ScalarValue::null(t);
    const DataType f = v.data_type();
    // An exact source as an integer count of 10^-scale units; a float as itself.
    std::optional<__int128> units;
    std::int32_t scale = 0;
    if (types::is_integer(f)) {
        units = v.to_i128();
    } else if (f == DataType::Decimal) {
        units = v.as_i64();
        // The scalar holds only the stored integer, so the scale has to come from the column
        // definition; a negative one counts as 0.
        scale = std::max(from.scale, 0);
    } else if (!types::is_float(f)) {
        return std::nullopt;
    }
    const double real = units ? static_cast<double>(*units) / std::pow(10.0, scale) : v.as_f64();
    if (types::is_integer(t)) {
        if (units) {
            const std::optional<__int128> p = pow10_of(scale);
            // A remainder means a fraction that the integer would lose: 150 at scale 2 leaves 50
            // and is refused, 200 gives 2.
            if (!p || *units % *p != 0) return std::nullopt;
            return integer_in(t, *units / *p);
        }
        // NaN, infinities, fractions and magnitudes from 2^64 up are refused before the cast to
        // __int128, which is undefined for a value that does not fit; negatives below the Int64
        // range are left to integer_in.
        if (!std::isfinite(real) || std::trunc(real) != real || std::fabs(real) >= 18446744073709551616.0) {
            return std::nullopt;
        }
        return integer_in(t, static_cast<__int128>(real));
    }
    if (t == DataType::Float64) return ScalarValue::float64(real);
    if (t == DataType::Float32) {
        const auto narrow = static_cast<float>(real);
        // The narrowed value has to widen back to the same double: 0.5 does and 0.1 does not. NaN
        // is excepted because it does not equal itself.
        if (static_cast<double>(narrow) != real && !std::isnan(real)) return std::nullopt;
        return ScalarValue::float32(narrow);
    }
    if (t == DataType::Decimal) {
        const std::int32_t target_scale = std::max(to.scale, 0);
        std::optional<__int128> stored;
        if (units && target_scale >= scale) {
            // More digits multiply: 15 at scale 1 becomes 1500 at scale 3, and the integer 7
            // becomes 700 at scale 2. The builtin reports a product beyond 128 bits instead of
            // wrapping.
            const std::optional<__int128> up = pow10_of(target_scale - scale);
            __int128 product = 0;
            if (!up || __builtin_mul_overflow(*units, *up, &product)) return std::nullopt;
            stored = product;
        } else if (units) {
            // Fewer digits divide, without rounding: from scale 2 to 1, 150 becomes 15 and 155 is
            // refused.
            const std::optional<__int128> down = pow10_of(scale - target_scale);
            if (!down || *units % *down != 0) return std::nullopt;
            stored = *units / *down;
        } else {
            const std::optional<eval::DecimalConstant> c = eval::decimal_constant(v, target_scale);
            if (!c || !c->exact) return std::nullopt;
            stored = c->floor;
        }
        if (*stored < std::numeric_limits<std::int64_t>::min() || *stored > std::numeric_limits<std::int64_t>::max()) {
            return std::nullopt;
        }
        return ScalarValue::decimal(static_cast<std::int64_t>(*stored));
    }
    return std::nullopt;
}

// The right operand with every column in its left column's type (a DECIMAL in its scale); `rows` is none
// when they already agree. A UNION outputs every right value, so one the left type cannot hold exactly is
// its `refusal`, the cast error, whatever the combining and a LIMIT keep; INTERSECT and EXCEPT only match
// right rows, and a row holding such a value can equal no left row, so it is dropped.
struct AlignedRight {
    std::optional<QueryResult::Rows> rows;
    std::optional<DbError> refusal;
};

AlignedRight aligned_right_operand(const QueryResult::Rows& left, const QueryResult::Rows& right, SetOperator op) {
    const std::size_t width = left.schema.size();
    std::vector<std::size_t> differing;
    for (std::size_t c = 0; c < width; ++c) {
        bool differs = !same_column_type(left.schema[c], right.schema[c]);
        // The arrays count as well as the schema: a batch may hold another type than its column
        // declares. Batches without rows are ignored, having no value to convert.
        for (const RecordBatch& b : right.batches) {
            if (c < b.columns().size() && b.num_rows() != 0 && b.columns()[c].data_type() != left.schema[c].data_type) {
                differs = true;
            }
        }
        if (differs) differing.push_back(c);
    }
    AlignedRight aligned;
    if (differing.empty()) return aligned;
    QueryResult::Rows out;
    out.schema = right.schema;
    for (const std::size_t c : differing) out.schema[c] = left.schema[c];
    for (const RecordBatch& batch : right.batches) {
        if (batch.columns().size() != width) {
            out.batches.push_back(batch);
            continue;
        }
        const std::size_t n = batch.num_rows();
        std::vector<ColumnArray> columns = batch.columns();
        // One flag per row over all differing columns. Rows are removed only after the last
        // column, so that indexes agree between columns while they are converted.
        std::vector<std::uint8_t> dropped(n, 0);
        for (const std::size_t c : differing) {
            ColumnArray converted = ColumnArray::with_capacity(left.schema[c].data_type, n);
            for (std::size_t i = 0; i < n; ++i) {
                const types::ScalarValue v = batch.columns()[c].scalar(i);
                std::optional<types::ScalarValue> x = exactly_in(v, right.schema[c], left.schema[c]);
                if (!x) {
                    // With an integer left column and 1.5 on the right, UNION records the cast
                    // error, the first one only, and INTERSECT and EXCEPT flag the row. Either way
                    // a NULL fills the place so that the array keeps n values; it does not reach
                    // the result, as the row is dropped or the refusal is thrown.
                    if (op != SetOperator::Union) {
                        dropped[i] = 1;
                    } else if (!aligned.refusal) {
                        aligned.refusal = helpers::scalar_utils::cast_error(v, left.schema[c].data_type);
                    }
                    x = types::ScalarValue::null(left.schema[c].data_type);
                }
                converted.push_scalar(*x);
            }
            columns[c] = std::move(converted);
        }
        std::vector<std::uint32_t> kept;
        kept.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (dropped[i] == 0) kept.push_back(static_cast<std::uint32_t>(i));
        }
        if (kept.size() != n) {
            for (ColumnArray& column : columns) column = column.take(kept);
        }
        out.batches.push_back(RecordBatch::try_new(types::Schema{out.schema}, std::move(columns)));
    }
    aligned.rows = std::move(out);
    return aligned;
}

struct SortColumn {
    std::size_t column = 0;
    bool desc = false;
};

// Accepts a position or a plain column name, looked up in the result schema, which has the left
// operand's names; any other expression is an error.
std::vector<SortColumn> sort_columns(const std::vector<parser::OrderByItem>& order_by,
                                     std::span<const ColumnDef> schema) {
    std::vector<SortColumn> out;
    out.reserve(order_by.size());
    for (const parser::OrderByItem& item : order_by) {
        if (const auto* lit = item.expr.as_if<Expr::Literal>();
            lit != nullptr && lit->value.data_type() == types::DataType::Int64 && !lit->value.is_null()) {
            const std::int64_t v = lit->value.as_i64();
            // Positions count from 1: with two columns, ORDER BY 2 gives index 1 and ORDER BY 3
            // gives index 2, which is refused.
            const auto p = static_cast<std::uint64_t>(std::max<std::int64_t>(v, 1) - 1);
            if (p >= schema.size())
                throw DbError::sql(fmt::format("ORDER BY position {} is out of range in UNION", v));
            out.push_back({static_cast<std::size_t>(p), item.desc});
        } else if (const auto* col = item.expr.as_if<Expr::Column>()) {
            const std::optional<std::size_t> p = types::Schema::column_index(schema, col->name);
            if (!p) throw DbError::sql(fmt::format("unknown ORDER BY column '{}' in UNION", col->name));
            out.push_back({*p, item.desc});
        } else {
            throw DbError::sql(
                fmt::format("unsupported UNION ORDER BY expression: {}", expr_debug(item.expr)));
        }
    }
    return out;
}

// Stable: rows equal under every key keep their order.
void sort_rows(const SetCombiner& combiner, std::span<const SortColumn> keys,
               std::vector<std::uint32_t>& rows) {
    // The key values are read once, before sorting, so that a comparison does not search for a
    // row's batch. values[k][i] belongs to rows[i] as it was passed in, so the sort moves the
    // indexes in order and leaves rows alone until the end.
    std::vector<std::vector<types::ScalarValue>> values;
    values.reserve(keys.size());
    for (const SortColumn& k : keys) values.push_back(combiner.values(rows, k.column));
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // The direction is handed to the comparison, so its result is used as it is and must
            // not be reversed for DESC. The first key that differs decides.
            const std::weak_ordering o = sort::compare_key_values(values[k][a], values[k][b], keys[k].desc);
            if (o != 0) return o < 0;
        }
        return false;
    });
    std::vector<std::uint32_t> sorted(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = rows[order[i]];
    rows = std::move(sorted);
}

}  // namespace

engine::QueryResult exec_union(engine::EngineServices& engine, std::string_view current_database,
                               const parser::Statement& statement, std::uint64_t txn_id) {
    const auto* u = statement.as_if<Statement::Union>();
    if (u == nullptr) throw DbError::internal("exec_union called with non-UNION");
    QueryResult left = run_nested_query(engine, current_database, *u->left, txn_id);
    QueryResult right = run_nested_query(engine, current_database, *u->right, txn_id);
    return combine_set_operands(std::move(left), std::move(right), *u, result_memory_limit());
}

// The order of steps matters: combining fixes which rows exist, sorting arranges them, and only
// then do OFFSET and LIMIT cut. l and r point into the two parameters, which live until the return
// and so outlast the combiner.
engine::QueryResult combine_set_operands(engine::QueryResult left, engine::QueryResult right,
                                         const parser::Statement::Union& statement, std::uint64_t limit) {
    const auto* l = std::get_if<QueryResult::Rows>(&left.value);
    const auto* r = std::get_if<QueryResult::Rows>(&right.value);
    if (l == nullptr || r == nullptr) throw DbError::sql("UNION operands must be SELECT queries");
    std::vector<ColumnDef> schema = l->schema;
    if (schema.size() != r->schema.size()) {
        throw DbError::sql(fmt::format("UNION operands must have the same column count ({} vs {})",
                                       schema.size(), r->schema.size()));
    }
    const AlignedRight aligned = aligned_right_operand(*l, *r, statement.op);
    SetCombiner combiner(*l, aligned.rows ? *aligned.rows : *r, schema.size(), limit);
    std::vector<std::uint32_t> rows = combiner.combine(statement.op, statement.all);
    if (!statement.order_by.empty()) {
        const std::vector<SortColumn> keys = sort_columns(statement.order_by, schema);
        sort_rows(combiner, keys, rows);
    }
    if (statement.offset) {
        const std::uint64_t k = planner::limit_literal(*statement.offset);
        // The count is held to the number of rows, so an OFFSET past the end empties the list.
        // With five rows, OFFSET 2 and LIMIT 2 leave the third and the fourth.
        rows.erase(rows.begin(),
                   rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, rows.size())));
    }
    if (statement.limit) {
        const std::uint64_t k = planner::limit_literal(*statement.limit);
        // Only shrinks: resizing upward would add zeros, and 0 is the position of the first row.
        if (k < rows.size()) rows.resize(k);
    }
    // Thrown even if the cut removed the offending row, and after the steps above, so an error
    // from one of them comes first.
    if (aligned.refusal) throw *aligned.refusal;
    RecordBatch batch = combiner.build(schema, std::move(rows));
    std::vector<RecordBatch> batches;
    batches.push_back(std::move(batch));
    return QueryResult::rows(std::move(schema), std::move(batches));
}

}  // namespace korvel::sql::execution::query::select_exec
