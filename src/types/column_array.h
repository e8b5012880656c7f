#pragma once
// One column of one DataType: the physical container. A plain variant per type (values, or offsets and
// bytes, and the null bitmap), or one of three read-only views (`DictionaryVarChar`, `RunLength`,
// `Gathered`, defined in types/column_views.h and held through a box so that this header needs none of
// their shared parts). A column has one owner and is not synchronised; any number of threads may read it
// and the shared parts of its views. Views are never changed: an operation that changes a column first
// makes it plain (`make_plain`); row-copying operations return plain columns.
//
// The kernels are free functions beside this type (types/array/analytics/*.h), the value order and
// equality live in types/value_order.h, gathered views are built in types/gathered_view.h.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <new>
#include <vector>

#include "types/bitmap.h"
#include "types/data_type.h"
#include "types/var_data.h"

namespace korvel::types {

class ColumnArray;
class ScalarValue;
struct Gathered;
struct DictionaryVarChar;
struct RunLength;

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

// VECTOR values stored flat: row i is elements [offsets[i], offsets[i+1]) of `elements`. No allocation
// per row; the offsets list starts with 0 and has one entry more than there are rows.
struct VectorArray {
    static constexpr DataType kType = DataType::Vector;
    std::vector<std::uint32_t> offsets{0};
    std::vector<float> elements;
    Bitmap nulls;

    std::size_t len() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    // Row i's elements; a row or offsets pair out of range is an internal fault.
    std::span<const float> row(std::size_t i) const;
    void push_row(std::span<const float> v);
    void reserve(std::size_t rows, std::size_t elements);

    // Conversions from and to one list per row, for decoders and tests that build rows one by one.
    static VectorArray from_rows(const std::vector<std::vector<float>>& rows, Bitmap nulls);
    std::vector<std::vector<float>> rows() const;
};

// A run of `count` equal non-NULL values, widened to 64 bits.
struct RunEntry {
    std::int64_t value = 0;
    std::uint32_t count = 0;
    friend bool operator==(const RunEntry&, const RunEntry&) = default;
};

// Owns one view of a column. Copying copies the view (which shares its runs or chunks); the view type
// is complete only in types/column_views.h and column sources.
template <class T>
class ViewBox {
  public:
    explicit ViewBox(T&& v);
    ViewBox(const ViewBox& other);
    ViewBox(ViewBox&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ViewBox& operator=(const ViewBox& other);
    ViewBox& operator=(ViewBox&& other) noexcept;
    ~ViewBox();

    const T& get() const { return *p_; }
    T& get() { return *p_; }

  private:
    T* p_;
};

namespace column_detail {
template <class V>
struct Stored {
    using type = V;
};
template <> struct Stored<Gathered> { using type = ViewBox<Gathered>; };
template <> struct Stored<DictionaryVarChar> { using type = ViewBox<DictionaryVarChar>; };
template <> struct Stored<RunLength> { using type = ViewBox<RunLength>; };
template <class V>
using stored_t = typename Stored<std::remove_cv_t<V>>::type;

template <class V>
inline constexpr bool kIsViewType =
    std::is_same_v<V, Gathered> || std::is_same_v<V, DictionaryVarChar> || std::is_same_v<V, RunLength>;

// The tag of each stored alternative (0 = Gathered, 1..16 the fixed-width types by DataType tag,
// 17 VarChar, 18 DictionaryVarChar, 19 RunLength, 20 Blob, 21 Vector).
template <class A>
struct Tag;
template <DataType D> struct Tag<FixedArray<D>> { static constexpr std::uint8_t value = data_type_tag(D); };
template <> struct Tag<ViewBox<Gathered>> { static constexpr std::uint8_t value = 0; };
template <> struct Tag<VarCharArray> { static constexpr std::uint8_t value = 17; };
template <> struct Tag<ViewBox<DictionaryVarChar>> { static constexpr std::uint8_t value = 18; };
template <> struct Tag<ViewBox<RunLength>> { static constexpr std::uint8_t value = 19; };
template <> struct Tag<BlobArray> { static constexpr std::uint8_t value = 20; };
template <> struct Tag<VectorArray> { static constexpr std::uint8_t value = 21; };
template <class A>
inline constexpr std::uint8_t kTag = Tag<stored_t<A>>::value;
template <class A>
concept Alternative = requires { Tag<std::remove_cvref_t<A>>::value; };

inline constexpr std::size_t kStorageSize = 80;

[[noreturn]] void wrong_variant();
}  // namespace column_detail

// How a column holds its rows.
enum class ColumnForm : std::uint8_t { Plain, Dictionary, RunLength, Gathered };

class ColumnArray {
  public:
    ColumnArray();  // an empty INT64 column
    template <class V>
        requires column_detail::Alternative<V> && (!std::is_same_v<std::remove_cvref_t<V>, ColumnArray>)
    explicit ColumnArray(V&& v) {
        using A = std::remove_cvref_t<V>;
        static_assert(sizeof(A) <= column_detail::kStorageSize && alignof(A) <= alignof(std::max_align_t));
        new (storage_) A(std::forward<V>(v));
        tag_ = column_detail::Tag<A>::value;
    }
    explicit ColumnArray(Gathered&& v);
    explicit ColumnArray(DictionaryVarChar&& v);
    explicit ColumnArray(RunLength&& v);
    ColumnArray(const ColumnArray&);  // deep copy (`clone`): views share what they share
    ColumnArray(ColumnArray&&) noexcept;
    ColumnArray& operator=(const ColumnArray&);
    ColumnArray& operator=(ColumnArray&&) noexcept;
    ~ColumnArray();

    // ---- construction
    static ColumnArray new_empty(DataType t);
    static ColumnArray with_capacity(DataType t, std::size_t n);
    // A `RunLength` view; nothing is validated (types/column_views.h).
    static ColumnArray new_run_length(std::vector<RunEntry> runs, DataType t, Bitmap nulls, std::uint64_t rows);
    ColumnArray clone() const { return *this; }

    // ---- the physical form: a tagged union over the plain arrays and the view boxes, visited with
    // `visit_column` (below), one switch per call.
    std::size_t index() const { return tag_; }
    template <class V>
    bool is() const {
        return tag_ == column_detail::kTag<V>;
    }
    // Checked down-casts: a wrong variant is an internal fault.
    template <class V>
    const V& as() const {
        if (const V* p = get_if<V>()) return *p;
        column_detail::wrong_variant();
    }
    template <class V>
    V& as() {
        if (V* p = get_if<V>()) return *p;
        column_detail::wrong_variant();
    }
    // Null unless the column is that variant.
    template <class V>
    const V* get_if() const {
        if (!is<V>()) return nullptr;
        const auto* p = std::launder(reinterpret_cast<const column_detail::stored_t<V>*>(storage_));
        if constexpr (column_detail::kIsViewType<V>) {
            return &p->get();
        } else {
            return p;
        }
    }
    template <class V>
    V* get_if() {
        return const_cast<V*>(static_cast<const ColumnArray*>(this)->get_if<V>());
    }
    // The stored alternative with tag T; for `visit_column`.
    template <class A>
    const A& stored() const {
        return *std::launder(reinterpret_cast<const A*>(storage_));
    }
    template <class A>
    A& stored() {
        return *std::launder(reinterpret_cast<A*>(storage_));
    }
    ColumnForm form() const;
    bool is_view() const { return form() != ColumnForm::Plain; }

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
    // Row a against row b in the one order of every sort (`value_order`): NULLs after all values and
    // equal to each other, floats NaN after numbers and -0.0 equal to 0.0, bytes unsigned, shorter first.
    // Sorts build a `RowComparator` once per key instead (types/row_comparator.h).
    std::weak_ordering compare_rows(std::size_t a, std::size_t b) const;
    // Row i against a constant, never converted: none for a NULL side or a pair without an order;
    // views give the answer of their plain column.
    std::optional<std::weak_ordering> compare_with_scalar(std::size_t i, const ScalarValue& v) const;
    // Appends the self-delimiting group-key encoding of row i (type tag, presence byte, value).
    void append_key_bytes(std::size_t i, std::vector<std::uint8_t>& key) const;

    // ---- filtering and raw value export (column_filter.cpp)
    // The rows whose mask byte is non-zero, in order, as a new plain column; `expected_rows` only sizes the
    // buffers. A non-zero byte at or beyond len() is an internal fault.
    ColumnArray filter(std::span<const std::uint8_t> mask, std::uint64_t expected_rows) const;
    // Appends every row's value in the little-endian wire layout (no counts, no null flags).
    void write_raw_values(std::vector<std::uint8_t>& out) const;

    // Copies of every column; a `Gathered` one shares its chunk list and starts with empty caches.
    static std::vector<ColumnArray> clone_vec(std::span<const ColumnArray> columns);
    // `take` of every column with the same indices, in column order.
    static std::vector<ColumnArray> take_all(std::span<const ColumnArray> columns,
                                             std::span<const std::uint32_t> indices);

  private:
    void destroy() noexcept;

    alignas(std::max_align_t) unsigned char storage_[column_detail::kStorageSize];
    std::uint8_t tag_ = 0;
};


// Calls f with the stored alternative of a column (`FixedArray<D>`, `VarCharArray`, `BlobArray`,
// `VectorArray`, or the box of a view), chosen by one switch.
template <class F, class C>
    requires std::is_same_v<std::remove_const_t<C>, ColumnArray>
decltype(auto) visit_column(F&& f, C& c) {
    auto pass = [&]<class A>() -> decltype(auto) { return f(c.template stored<A>()); };
    switch (c.index()) {
        case 0: return pass.template operator()<ViewBox<Gathered>>();
        case 1: return pass.template operator()<BoolArray>();
        case 2: return pass.template operator()<Int8Array>();
        case 3: return pass.template operator()<Int16Array>();
        case 4: return pass.template operator()<Int32Array>();
        case 5: return pass.template operator()<Int64Array>();
        case 6: return pass.template operator()<UInt8Array>();
        case 7: return pass.template operator()<UInt16Array>();
        case 8: return pass.template operator()<UInt32Array>();
        case 9: return pass.template operator()<UInt64Array>();
        case 10: return pass.template operator()<Float32Array>();
        case 11: return pass.template operator()<Float64Array>();
        case 12: return pass.template operator()<DecimalArray>();
        case 13: return pass.template operator()<DateArray>();
        case 14: return pass.template operator()<TimeArray>();
        case 15: return pass.template operator()<TimestampArray>();
        case 16: return pass.template operator()<IntervalArray>();
        case 17: return pass.template operator()<VarCharArray>();
        case 18: return pass.template operator()<ViewBox<DictionaryVarChar>>();
        case 19: return pass.template operator()<ViewBox<RunLength>>();
        case 20: return pass.template operator()<BlobArray>();
        case 21: return pass.template operator()<VectorArray>();
    }
    column_detail::wrong_variant();
}

}  // namespace korvel::types
