#pragma once
// One column of one DataType: a plain variant per type, or one of three read-only views
// (`DictionaryVarChar`, `RunLength`, `Gathered`). A column has one owner and is not synchronised; any
// number of threads may read it and the shared parts of its views. Views are never changed: an operation
// that changes a column first makes it plain (`make_plain`); row-copying operations return plain columns.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "types/bitmap.h"
#include "types/data_type.h"
#include "types/once_cell.h"
#include "types/scalar_value.h"
#include "types/var_data.h"

namespace korvel::types {

class ColumnArray;

// The element stored per row by a plain fixed-width column of type D.
template <DataType D>
struct ElementOf;
template <> struct ElementOf<DataType::Bool> { using type = std::uint8_t; };
template <> struct ElementOf<DataType::Int8> { using type = std::int8_t; };
template <> struct ElementOf<DataType::Int16> { using type = std::int16_t; };
template <> struct ElementOf<DataType::Int32> { using type = std::int32_t; };
template <> struct ElementOf<DataType::Int64> { using type = std::int64_t; };
template <> struct ElementOf<DataType::UInt8> { using type = std::uint8_t; };
template <> struct ElementOf<DataType::UInt16> { using type = std::uint16_t; };
template <> struct ElementOf<DataType::UInt32> { using type = std::uint32_t; };
template <> struct ElementOf<DataType::UInt64> { using type = std::uint64_t; };
template <> struct ElementOf<DataType::Float32> { using type = float; };
template <> struct ElementOf<DataType::Float64> { using type = double; };
template <> struct ElementOf<DataType::Decimal> { using type = std::int64_t; };
template <> struct ElementOf<DataType::Date> { using type = std::int32_t; };
template <> struct ElementOf<DataType::Time> { using type = std::int64_t; };
template <> struct ElementOf<DataType::Timestamp> { using type = std::int64_t; };
template <> struct ElementOf<DataType::Interval> { using type = std::int64_t; };
template <DataType D>
using element_t = typename ElementOf<D>::type;

// Plain fixed-width column: one element per row and the null bitmap.
template <DataType D>
struct FixedArray {
    static constexpr DataType kType = D;
    using Elem = element_t<D>;
    std::vector<Elem> values;
    Bitmap nulls;
};

using BoolArray = FixedArray<DataType::Bool>;
using Int8Array = FixedArray<DataType::Int8>;
using Int16Array = FixedArray<DataType::Int16>;
using Int32Array = FixedArray<DataType::Int32>;
using Int64Array = FixedArray<DataType::Int64>;
using UInt8Array = FixedArray<DataType::UInt8>;
using UInt16Array = FixedArray<DataType::UInt16>;
using UInt32Array = FixedArray<DataType::UInt32>;
using UInt64Array = FixedArray<DataType::UInt64>;
using Float32Array = FixedArray<DataType::Float32>;
using Float64Array = FixedArray<DataType::Float64>;
using DecimalArray = FixedArray<DataType::Decimal>;
using DateArray = FixedArray<DataType::Date>;
using TimeArray = FixedArray<DataType::Time>;
using TimestampArray = FixedArray<DataType::Timestamp>;
using IntervalArray = FixedArray<DataType::Interval>;

struct VarCharArray {
    static constexpr DataType kType = DataType::VarChar;
    VarData data;
    Bitmap nulls;
};

struct BlobArray {
    static constexpr DataType kType = DataType::Blob;
    VarData data;
    Bitmap nulls;
};

struct VectorArray {
    static constexpr DataType kType = DataType::Vector;
    std::vector<std::vector<float>> values;
    Bitmap nulls;
};

// A run of `count` equal non-NULL values, widened to 64 bits.
struct RunEntry {
    std::int64_t value = 0;
    std::uint32_t count = 0;
    friend bool operator==(const RunEntry&, const RunEntry&) = default;
};

// Rows `rows` of a shared source column.
struct GatherChunk {
    std::shared_ptr<const ColumnArray> column;
    std::shared_ptr<const std::vector<std::uint32_t>> rows;
};

// VARCHAR as one code per row into a dictionary of distinct strings. A code at or beyond the dictionary
// size reads as the empty string.
struct DictionaryVarChar {
    std::vector<std::uint32_t> codes;
    VarData dictionary;
    Bitmap nulls;
    OnceCell<ColumnArray> plain;  // the plain VARCHAR copy, built on first use
};

// Runs of the non-NULL rows of an integer-like column; the runs are shared and never changed.
struct RunLength {
    Bitmap nulls;
    std::shared_ptr<const std::vector<RunEntry>> runs;
    std::uint64_t row_count = 0;
    DataType data_type = DataType::Int64;
    OnceCell<ColumnArray> decoded;  // the plain copy, built on first use
};

// Rows of other columns picked by shared index lists, chunk after chunk.
struct Gathered {
    std::shared_ptr<const std::vector<GatherChunk>> chunks;
    std::uint64_t row_count = 0;
    DataType data_type = DataType::Int64;
    OnceCell<Bitmap> null_cache;
    OnceCell<ColumnArray> plain;
};

class ColumnArray {
public:
    // Alternatives in the order of the internal tags (0 = Gathered, 1..16 fixed, 17 VarChar, ...).
    using Variant = std::variant<Gathered, BoolArray, Int8Array, Int16Array, Int32Array, Int64Array, UInt8Array,
                                 UInt16Array, UInt32Array, UInt64Array, Float32Array, Float64Array, DecimalArray,
                                 DateArray, TimeArray, TimestampArray, IntervalArray, VarCharArray,
                                 DictionaryVarChar, RunLength, BlobArray, VectorArray>;

    ColumnArray();  // an empty INT64 column
    template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, ColumnArray>>>
    explicit ColumnArray(V&& v) : v_(std::forward<V>(v)) {}
    ColumnArray(const ColumnArray&);  // deep copy (`clone`): views share what they share
    ColumnArray(ColumnArray&&) noexcept;
    ColumnArray& operator=(const ColumnArray&);
    ColumnArray& operator=(ColumnArray&&) noexcept;
    ~ColumnArray();

    // ---- construction
    static ColumnArray new_empty(DataType t);
    static ColumnArray with_capacity(DataType t, std::size_t n);
    static ColumnArray new_run_length(std::vector<RunEntry> runs, DataType t, Bitmap nulls, std::uint64_t rows);
    ColumnArray clone() const { return *this; }

    // ---- variant access
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    template <class V>
    bool is() const { return std::holds_alternative<V>(v_); }
    // Checked down-casts: a wrong variant is an internal fault.
    template <class V>
    const V& as() const;
    template <class V>
    V& as();
    bool is_view() const { return is<Gathered>() || is<DictionaryVarChar>() || is<RunLength>(); }

    // ---- row access (row numbers must be below len(); see the invariants above)
    DataType data_type() const;
    std::size_t len() const;
    std::size_t row_count() const { return len(); }
    ScalarValue scalar(std::size_t i) const;
    std::optional<std::int64_t> int_at(std::size_t i) const;
    std::optional<double> f64_at(std::size_t i) const;
    bool is_null(std::size_t i) const { return null_bitmap().is_set(i); }
    // The column's bitmap; for a `Gathered` view its cache, filled on first use.
    const Bitmap& null_bitmap() const;
    std::size_t non_null_count() const;
    Bitmap null_or_nan_bitmap() const;

    // ---- appending single rows (a view is made plain first)
    void push_scalar(const ScalarValue& v);
    void push_null();

    std::uint64_t memory_size() const;

    // ---- plain forms
    const ColumnArray& materialized() const;
    void make_plain();
    ColumnArray to_plain() const;
    ColumnArray decode_run_length() const;
    ColumnArray decode_dictionary() const;

    // ---- slicing, taking and gathering (row-copying operations return plain columns)
    // Rows [start, end).
    ColumnArray slice(std::size_t start, std::size_t end) const;
    ColumnArray take(std::span<const std::uint32_t> indices) const;
    ColumnArray take_u64(std::span<const std::uint64_t> indices) const;
    // Appends rows `indices` of this column to `dest`, which must be plain and of the same variant.
    void gather_into(ColumnArray& dest, std::span<const std::uint32_t> indices) const;


    // ---- appending whole columns (column_append.cpp)
    // Whole columns of the same data type go behind this column's rows. This column is made plain first,
    // also when the call then fails; a failure (`Internal` DbError) appends nothing.
    // Takes `other` over in every case and moves its buffers where it can.
    void append(ColumnArray&& other);
    void extend(const ColumnArray& other);
    // Rows [start, end) of `other`; a range beyond its rows is an internal fault.
    void extend_from_range(const ColumnArray& other, std::size_t start, std::size_t end);

    // ---- row comparison and key bytes (column_compare.cpp, key_bytes.cpp)
    // Row a against row b in the one order of every sort: NULLs after all values and equal to each other,
    // floats by `float_total_order` (NaN after numbers, -0.0 equal to 0.0), bytes unsigned, shorter first.
    std::weak_ordering compare_rows(std::size_t a, std::size_t b) const;
    // Row i against a constant, never converted: none for a NULL side or a pair without an order
    // (`compare_with_constant`); views give the answer of their plain column.
    std::optional<std::weak_ordering> compare_with_scalar(std::size_t i, const ScalarValue& v) const;
    // Appends the self-delimiting group-key encoding of row i (type tag, presence byte, value).
    void append_key_bytes(std::size_t i, std::vector<std::uint8_t>& key) const;

    // ---- filtering and raw value export (column_filter.cpp)
    // The rows whose mask byte is non-zero, in order, as a new plain column; `expected_rows` only sizes the
    // buffers. A non-zero byte at or beyond len() is an internal fault.
    ColumnArray filter(std::span<const std::uint8_t> mask, std::uint64_t expected_rows) const;
    // Appends every row's value in the little-endian wire layout (no counts, no null flags).
    void write_raw_values(std::vector<std::uint8_t>& out) const;

    // ---- building and compacting gathered views (gathered_view.cpp)
    // Rows at `indices`, in order: over a `Gathered` column a new view composed with its index lists
    // (indices non-decreasing and below len(), else an internal fault); over any other column `take`.
    ColumnArray gather_view(std::shared_ptr<const std::vector<std::uint32_t>> indices) const;
    // A `Gathered` column that shows under half of the rows (or bytes) its sources keep alive becomes one
    // chunk over a compact copy; otherwise it is shared unchanged. Any other column is copied.
    ColumnArray compact_view() const;
    // A `Gathered` column equal to this one except that rows with a non-zero mask byte hold `v` (one mask
    // byte per row); throws the error of `push_scalar` when `v` is not of this column's type.
    ColumnArray assign_scalar_where(std::span<const std::uint8_t> mask, const ScalarValue& v) const;
    // Copies of every column; a `Gathered` one shares its chunk list and starts with empty caches.
    static std::vector<ColumnArray> clone_vec(std::span<const ColumnArray> columns);
    // `take` of every column with the same indices, in column order.
    static std::vector<ColumnArray> take_all(std::span<const ColumnArray> columns,
                                             std::span<const std::uint32_t> indices);

    // ---- vectorised kernels (types/array/analytics)
    // Reductions (types/array/analytics/aggregate.cpp). Absent means "no value" or "not covered here":
    // an empty range, only NULL rows, a type the kernel does not handle, or an integer sum that does not
    // fit in 64 bits (the caller's exact path decides then).
    std::optional<std::int64_t> sum_int_range(std::uint64_t start, std::uint64_t length) const;
    std::optional<std::int64_t> sum_int() const;
    std::optional<double> sum_float() const;
    std::optional<ScalarValue> min_value() const;
    std::optional<ScalarValue> max_value() const;
    std::vector<std::uint8_t> is_null_mask() const;
    std::vector<std::uint8_t> is_not_null_mask() const;

    // Row i of a plain integer or DECIMAL column as a 128-bit integer; absent for NULL, other types and
    // views (types/array/analytics/arithmetic.cpp).
    std::optional<__int128> int128_at(std::size_t i) const;

    // One byte per row, 1 where the row stands to the constant as asked; NULL and unordered rows give 0
    // (types/array/analytics/constant_compare.cpp).
    std::vector<std::uint8_t> eq_scalar(const ScalarValue& constant) const;
    std::vector<std::uint8_t> ne_scalar(const ScalarValue& constant) const;
    std::vector<std::uint8_t> lt_scalar(const ScalarValue& constant) const;
    std::vector<std::uint8_t> le_scalar(const ScalarValue& constant) const;
    std::vector<std::uint8_t> gt_scalar(const ScalarValue& constant) const;
    std::vector<std::uint8_t> ge_scalar(const ScalarValue& constant) const;
    // 1 per NULL row of [start, end); empty when end <= start.
    std::vector<std::uint8_t> null_flags_range(std::size_t start, std::size_t end) const;

private:
    // The views' caches, filled once through their cells.
    static ColumnArray decode_runs(const RunLength& rl);
    static ColumnArray decode_codes(const DictionaryVarChar& d);
    static Bitmap gathered_nulls(const Gathered& g);
    static ColumnArray gathered_plain(const Gathered& g);
    // Gathers from a plain column into a plain destination of the same type.
    void gather_plain_into(ColumnArray& dest, std::span<const std::uint32_t> indices) const;

    Variant v_;
};

template <class V>
const V& ColumnArray::as() const {
    if (const V* p = std::get_if<V>(&v_)) return *p;
    throw InternalFault("ColumnArray::as: wrong column variant");
}

template <class V>
V& ColumnArray::as() {
    if (V* p = std::get_if<V>(&v_)) return *p;
    throw InternalFault("ColumnArray::as: wrong column variant");
}

// Calls `f(FixedArray<D>&)`-style visitors with the plain alternative of a column; for use by kernels that
// switch once per call.
template <class F>
decltype(auto) visit(const ColumnArray& c, F&& f) {
    return std::visit(std::forward<F>(f), c.variant());
}

}  // namespace korvel::types
