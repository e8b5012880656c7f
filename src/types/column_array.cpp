/*
 * Keeps one typed column in raw storage and covers its lifetime, row reads, single-row appends and
 * memory count. The tag names the live alternative, and visit_column casts the storage by it, so
 * tag and stored object must change together. Reads of a gathered view are forwarded to the source
 * column that find_row names, run-length reads go to the plain form, and dictionary reads go
 * through the codes. Appends make the column plain first, then add the value and its null bit in
 * step. Fixed-width value buffers go back to buffer_pool on destruction, and copies are built
 * through it.
 */
#include "types/column_array.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "types/buffer_pool.h"
#include "types/gathered_view.h"
#include "types/plain_traits.h"
#include "types/reserve_more.h"
#include "types/scalar_value.h"

namespace korvel::types {

// ---- the view boxes

template <class T>
ViewBox<T>::ViewBox(T&& v) : p_(new T(std::move(v))) {}
// Dereferences the other box's pointer, so a moved-from box, whose pointer is null, must not be
// copied.
template <class T>
ViewBox<T>::ViewBox(const ViewBox& other) : p_(new T(*other.p_)) {}
template <class T>
ViewBox<T>& ViewBox<T>::operator=(const ViewBox& other) {
    if (this != &other) {
        // The copy is made before the old view is deleted: if it throws, this box still owns a
        // valid view.
        T* copy = new T(*other.p_);
        delete p_;
        p_ = copy;
    }
    return *this;
}
// The source is left with a null pointer. It may then be destroyed or assigned to, but get() on it
// would dereference null.
template <class T>
ViewBox<T>& ViewBox<T>::operator=(ViewBox&& other) noexcept {
    if (this != &other) {
        delete p_;
        p_ = other.p_;
        other.p_ = nullptr;
    }
    return *this;
}
template <class T>
ViewBox<T>::~ViewBox() {
    delete p_;
}

// The member definitions are in this source, where the view types are complete, so these
// instantiations supply them to code that sees only the header. A new view type needs a line here
// as well.
template class ViewBox<Gathered>;
template class ViewBox<DictionaryVarChar>;
template class ViewBox<RunLength>;

void column_detail::wrong_variant() {
    throw InternalFault("ColumnArray::as: wrong column variant");
}

namespace {

// Multiplies and clamps at the largest 64-bit value instead of wrapping. Dividing the maximum by a
// finds the overflow beforehand: with a = 8 the limit is 2^61-1, so b = 2^61 clamps while b =
// 2^61-1 gives 2^64-8. Testing a for zero first avoids a division by zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

[[noreturn]] void row_out_of_bounds(const char* op, std::size_t i) {
    throw InternalFault(fmt::format("ColumnArray::{}: index {} out of bounds", op, i));
}

// The plain column of a type, empty.
ColumnArray plain_alternative(DataType t) {
    // There is no default case, so a compiler can warn when a new DataType has no column here. A
    // value outside the enumeration ends in the unreachable call below.
    switch (t) {
        case DataType::Bool: return ColumnArray(BoolArray{});
        case DataType::Int8: return ColumnArray(Int8Array{});
        case DataType::Int16: return ColumnArray(Int16Array{});
        case DataType::Int32: return ColumnArray(Int32Array{});
        case DataType::Int64: return ColumnArray(Int64Array{});
        case DataType::UInt8: return ColumnArray(UInt8Array{});
        case DataType::UInt16: return ColumnArray(UInt16Array{});
        case DataType::UInt32: return ColumnArray(UInt32Array{});
        case DataType::UInt64: return ColumnArray(UInt64Array{});
        case DataType::Float32: return ColumnArray(Float32Array{});
        case DataType::Float64: return ColumnArray(Float64Array{});
        case DataType::Decimal: return ColumnArray(DecimalArray{});
        case DataType::Date: return ColumnArray(DateArray{});
        case DataType::Time: return ColumnArray(TimeArray{});
        case DataType::Timestamp: return ColumnArray(TimestampArray{});
        case DataType::Interval: return ColumnArray(IntervalArray{});
        case DataType::VarChar: return ColumnArray(VarCharArray{});
        case DataType::Blob: return ColumnArray(BlobArray{});
        case DataType::Vector: return ColumnArray(VectorArray{});
    }
    common::unreachable("invalid DataType");
}

// A row of a plain fixed-width column as a scalar of its type; `present` false gives the NULL.
template <class E>
ScalarValue fixed_scalar(DataType t, bool present, E v) {
    // Decided before v is looked at, because a NULL row holds only a filler value.
    if (!present) return ScalarValue::null(t);
    // The type has to be chosen at run time because several types share one element type, for
    // example INT64, DECIMAL and TIME. Every case is compiled for each E, hence the casts;
    // scalar() passes the column's own kType, so the case taken matches E.
    switch (t) {
        case DataType::Bool: return ScalarValue::boolean(v != 0);
        case DataType::Int8: return ScalarValue::int8(static_cast<std::int8_t>(v));
        case DataType::Int16: return ScalarValue::int16(static_cast<std::int16_t>(v));
        case DataType::Int32: return ScalarValue::int32(static_cast<std::int32_t>(v));
        case DataType::Int64: return ScalarValue::int64(static_cast<std::int64_t>(v));
        case DataType::UInt8: return ScalarValue::uint8(static_cast<std::uint8_t>(v));
        case DataType::UInt16: return ScalarValue::uint16(static_cast<std::uint16_t>(v));
        case DataType::UInt32: return ScalarValue::uint32(static_cast<std::uint32_t>(v));
        case DataType::UInt64: return ScalarValue::uint64(static_cast<std::uint64_t>(v));
        case DataType::Float32: return ScalarValue::float32(static_cast<float>(v));
        case DataType::Float64: return ScalarValue::float64(static_cast<double>(v));
        case DataType::Decimal: return ScalarValue::decimal(static_cast<std::int64_t>(v));
        case DataType::Date: return ScalarValue::date(static_cast<std::int32_t>(v));
        case DataType::Time: return ScalarValue::time(static_cast<std::int64_t>(v));
        case DataType::Timestamp: return ScalarValue::timestamp(static_cast<std::int64_t>(v));
        case DataType::Interval: return ScalarValue::interval(static_cast<std::int64_t>(v));
        default: break;
    }
    common::unreachable("fixed_scalar of a variable-length type");
}

// The reverse of fixed_scalar: turns a scalar into the element to store. A NULL becomes zero, so
// the caller must also set the null bit. The scalar must already have type t, which push_scalar
// checks before it calls this.
template <class E>
E fixed_element(DataType t, const ScalarValue& v) {
    if (v.is_null()) return E{};
    // BOOL is told apart by t, not by E, since it shares the one-byte element with UINT8.
    if (t == DataType::Bool) return static_cast<E>(v.as_bool() ? 1 : 0);
    if constexpr (std::is_floating_point_v<E>) {
        return static_cast<E>(v.as_f64());
    } else {
        return static_cast<E>(v.as_i64());
    }
}

// The 64-bit integer reading of a stored element: none for BOOL and floats, and for a UINT64 above 2^63-1.
template <class E>
std::optional<std::int64_t> fixed_int(DataType t, E e) {
    if constexpr (std::is_floating_point_v<E>) {
        return std::nullopt;
    } else {
        if (t == DataType::Bool) return std::nullopt;
        if constexpr (std::is_same_v<E, std::uint64_t>) {
            // 2^63-1 still passes and 2^63 gives none; without the test the cast below would turn
            // 2^63 into a negative number.
            if (e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        }
        return static_cast<std::int64_t>(e);
    }
}

// Floats widen to double exactly. Integers go through fixed_int and share its gaps, so BOOL and a
// UINT64 of 2^63 give none. A DECIMAL yields its stored integer with no scale applied, and
// integers beyond 2^53 may be rounded.
template <class E>
std::optional<double> fixed_f64(DataType t, E e) {
    if constexpr (std::is_floating_point_v<E>) {
        return static_cast<double>(e);
    } else {
        const auto v = fixed_int(t, e);
        if (!v) return std::nullopt;
        return static_cast<double>(*v);
    }
}

}  // namespace

// ---- construction

ColumnArray::ColumnArray() : ColumnArray(Int64Array{}) {}
// The three view constructors box the view first and delegate to the template constructor, which
// stores the box and sets its tag.
ColumnArray::ColumnArray(Gathered&& v) : ColumnArray(GatheredBox(std::move(v))) {}
ColumnArray::ColumnArray(DictionaryVarChar&& v) : ColumnArray(DictionaryBox(std::move(v))) {}
ColumnArray::ColumnArray(RunLength&& v) : ColumnArray(RunLengthBox(std::move(v))) {}

// The tag is copied first and the matching alternative is then built in the raw storage. If that
// throws, the destructor does not run for this object, so destroy() never sees the unbuilt
// storage.
ColumnArray::ColumnArray(const ColumnArray& other) : tag_(other.tag_) {
    visit_column(
        [this]<class A>(const A& a) {
            // Only the fixed-width arrays declare Elem, so this test singles out the columns whose
            // value buffer goes through the pool.
            if constexpr (requires { typename A::Elem; }) {
                // The copy gives its buffer back when it dies (`destroy`), so it takes one as a decoder does:
                // copies that only gave would fill the kept buffers while each new copy faults in fresh pages.
                new (storage_) A{buffer_pool::copy_of(std::span<const typename A::Elem>(a.values)), a.nulls};
            } else {
                new (storage_) A(a);
            }
        },
        other);
}

// The source keeps its tag and a moved-from alternative, so its destructor still works. If it was
// a view, its box is now empty and it may only be destroyed or assigned to.
ColumnArray::ColumnArray(ColumnArray&& other) noexcept : tag_(other.tag_) {
    visit_column([this]<class A>(A& a) { new (storage_) A(std::move(a)); }, other);
}

ColumnArray& ColumnArray::operator=(const ColumnArray& other) {
    if (this != &other) {
        // Copying into a temporary first leaves this column unchanged when the copy throws; the
        // move that follows cannot throw.
        ColumnArray copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ColumnArray& ColumnArray::operator=(ColumnArray&& other) noexcept {
    if (this != &other) {
        // destroy() dispatches on tag_, so it must run before the tag is overwritten. Until the
        // new alternative is built the storage holds no live object. The self-assignment test
        // above matters for the same reason: the column would otherwise destroy what it is about
        // to move.
        destroy();
        tag_ = other.tag_;
        visit_column([this]<class A>(A& a) { new (storage_) A(std::move(a)); }, other);
    }
    return *this;
}

ColumnArray::~ColumnArray() { destroy(); }

// Ends the life of the stored alternative by hand, since the raw storage has no destructor of its
// own. It must run once per built alternative, and the storage must be refilled before the column
// is used again.
void ColumnArray::destroy() noexcept {
    visit_column(
        []<class A>(A& a) {
            // The buffer is handed over before the destructor call, which would otherwise free it.
            // The vector itself is still destroyed afterwards.
            if constexpr (requires { typename A::Elem; }) buffer_pool::give(std::move(a.values));
            a.~A();
        },
        *this);
}

ColumnArray ColumnArray::new_empty(DataType t) {
    return plain_alternative(t);
}

// Returns an empty column with room for n rows; len() stays 0. The null bitmap is reserved along
// with the values so that appending n rows need not regrow it.
ColumnArray ColumnArray::with_capacity(DataType t, std::size_t n) {
    ColumnArray c = new_empty(t);
    visit_column(
        [n]<class A>(A& a) {
            if constexpr (kIsVarArray<A>) {
                a.data = VarData::with_capacity(n);
                a.nulls.reserve(n);
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                // Offsets have one entry more than there are rows, so 3 rows need 4. The element
                // buffer is not reserved, as the row lengths are unknown here.
                a.offsets.reserve(n + 1);
                a.nulls.reserve(n);
            } else if constexpr (kIsFixedArray<A>) {
                a.values.reserve(n);
                a.nulls.reserve(n);
            }
        },
        c);
    return c;
}

ColumnForm ColumnArray::form() const {
    switch (index()) {
        case kGatheredIndex: return ColumnForm::Gathered;
        case kDictionaryIndex: return ColumnForm::Dictionary;
        case kRunLengthIndex: return ColumnForm::RunLength;
        default: return ColumnForm::Plain;
    }
}

// ---- VECTOR rows

std::span<const float> VectorArray::row(std::size_t i) const {
    // With offsets {0, 2, 5}, row 1 is elements 2 to 4 and row 2 is rejected because 3 >= 3. The
    // other two tests catch offsets that run backwards or past the elements, before a span is
    // formed from them.
    if (i + 1 >= offsets.size() || offsets[i] > offsets[i + 1] || offsets[i + 1] > elements.size()) {
        throw InternalFault(fmt::format("VectorArray::row: row {} outside offsets of {} rows", i, len()));
    }
    return {elements.data() + offsets[i], offsets[i + 1] - offsets[i]};
}

// Adds the elements and then their end offset, leaving the null bit to the caller. v must not
// point into this array's own elements, since inserting may move that buffer.
void VectorArray::push_row(std::span<const float> v) {
    // An array whose offsets were moved away has lost its leading 0. It is put back here, and
    // leftover elements are dropped so that the first row starts at 0.
    if (offsets.empty()) {
        elements.clear();
        offsets.push_back(0);
    }
    // Offsets are 32-bit, so the total may reach 4294967295 but not pass it. Testing before the
    // insert means a refused row leaves no elements behind.
    if (elements.size() + v.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::internal("VECTOR column would exceed 4294967295 elements");
    }
    elements.insert(elements.end(), v.begin(), v.end());
    offsets.push_back(static_cast<std::uint32_t>(elements.size()));
}

void VectorArray::reserve(std::size_t rows, std::size_t more_elements) {
    reserve_more(offsets, rows);
    reserve_more(elements, more_elements);
}

// Sums the row lengths first so that both buffers are reserved once. A NULL row still needs an
// entry in rows, usually an empty list, to keep later rows at their numbers.
VectorArray VectorArray::from_rows(const std::vector<std::vector<float>>& rows, Bitmap nulls) {
    VectorArray out;
    std::size_t total = 0;
    for (const auto& r : rows) total += r.size();
    out.reserve(rows.size(), total);
    for (const auto& r : rows) out.push_row(r);
    // The bitmap is taken as given and is not compared with the number of rows.
    out.nulls = std::move(nulls);
    return out;
}

// The bitmap is not consulted: a NULL row comes out as the list stored for it, which is empty when
// it was appended by push_null or push_scalar.
std::vector<std::vector<float>> VectorArray::rows() const {
    std::vector<std::vector<float>> out;
    out.reserve(len());
    for (std::size_t i = 0; i < len(); ++i) {
        const auto r = row(i);
        out.emplace_back(r.begin(), r.end());
    }
    return out;
}

// ---- row access

DataType ColumnArray::data_type() const {
    // Gathered and run-length views carry their type as run-time data and a dictionary is always
    // VARCHAR, so all three are answered before the visit, which relies on the static kType of
    // plain arrays.
    switch (index()) {
        case kGatheredIndex: return stored<GatheredBox>().get().data_type;
        case kDictionaryIndex: return DataType::VarChar;
        case kRunLengthIndex: return stored<RunLengthBox>().get().data_type;
        default: break;
    }
    return visit_column(
        []<class A>(const A&) -> DataType {
            if constexpr (kIsView<A>) {
                common::unreachable("views handled above");
            } else {
                return A::kType;
            }
        },
        *this);
}

// Rows are counted from the values, codes or offsets, or from a view's row_count, and not from the
// null bitmap, which can be shorter until an append pads it.
std::size_t ColumnArray::len() const {
    return visit_column(
        []<class A>(const A& a) -> std::size_t {
            if constexpr (std::is_same_v<A, DictionaryBox>) {
                return a.get().codes.size();
            } else if constexpr (kIsView<A>) {
                return a.get().row_count;
            } else if constexpr (kIsVarArray<A>) {
                return a.data.len();
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                return a.len();
            } else {
                return a.values.size();
            }
        },
        *this);
}

// Builds an owning scalar, copying strings, blobs and vectors out of the column. An out-of-range
// row is an internal fault, and a NULL row gives a NULL of the column's type without its stored
// value being read.
ScalarValue ColumnArray::scalar(std::size_t i) const {
    return visit_column(
        [this, i]<class A>(const A& a) -> ScalarValue {
            if constexpr (std::is_same_v<A, GatheredBox>) {
                // find_row turns the view's row number into a source column and a row in it, and
                // the call then recurses into that column.
                const auto loc = find_row(a.get(), i);
                if (!loc) row_out_of_bounds("scalar", i);
                return loc->column->scalar(loc->row);
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                return materialized().scalar(i);
            } else if constexpr (std::is_same_v<A, DictionaryBox>) {
                const DictionaryVarChar& d = a.get();
                if (i >= d.codes.size()) row_out_of_bounds("scalar", i);
                // The null test comes before the code is used, so the code stored for a NULL row
                // has no meaning.
                if (d.nulls.is_set(i)) return ScalarValue::varchar(std::nullopt);
                const std::uint32_t code = d.codes[i];
                // A code beyond the dictionary reads as an empty string and not as a fault or a
                // NULL.
                if (code >= d.dictionary.len()) return ScalarValue::varchar(std::string());
                return ScalarValue::varchar(std::string(d.dictionary.string_at(code)));
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                if (i >= a.data.len()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::varchar(std::nullopt);
                return ScalarValue::varchar(std::string(a.data.string_at(i)));
            } else if constexpr (std::is_same_v<A, BlobArray>) {
                if (i >= a.data.len()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::blob(std::nullopt);
                const auto b = a.data.bytes_at(i);
                return ScalarValue::blob(ScalarValue::Bytes(b.begin(), b.end()));
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                if (i >= a.len()) row_out_of_bounds("scalar", i);
                if (a.nulls.is_set(i)) return ScalarValue::vector(std::nullopt);
                const auto r = a.row(i);
                return ScalarValue::vector(ScalarValue::FloatList(r.begin(), r.end()));
            } else {
                if (i >= a.values.size()) row_out_of_bounds("scalar", i);
                return fixed_scalar(A::kType, !a.nulls.is_set(i), a.values[i]);
            }
        },
        *this);
}

// An empty result can mean a NULL row, a type without an integer reading, or a UINT64 above
// 2^63-1. Callers who need to tell these apart must also ask is_null() and data_type().
std::optional<std::int64_t> ColumnArray::int_at(std::size_t i) const {
    return visit_column(
        [this, i]<class A>(const A& a) -> std::optional<std::int64_t> {
            if constexpr (std::is_same_v<A, GatheredBox>) {
                if (const auto loc = find_row(a.get(), i)) return loc->column->int_at(loc->row);
                // Reached when find_row has no answer. The question goes to the plain form, which
                // makes its own bounds check, so this differs from scalar(), which faults at once.
                return materialized().int_at(i);
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                return materialized().int_at(i);
            } else if constexpr (kIsFixedArray<A>) {
                if (i >= a.values.size()) row_out_of_bounds("int_at", i);
                if (a.nulls.is_set(i)) return std::nullopt;
                return fixed_int(A::kType, a.values[i]);
            } else {
                // VARCHAR, BLOB, VECTOR and dictionary columns have no integer reading, yet an
                // out-of-range row still faults, as it does for the other forms.
                if (i >= len()) row_out_of_bounds("int_at", i);
                return std::nullopt;
            }
        },
        *this);
}

// Follows int_at step by step but converts with fixed_f64, so float columns give values too. A
// stored NaN is returned as a value, not as an empty result.
std::optional<double> ColumnArray::f64_at(std::size_t i) const {
    return visit_column(
        [this, i]<class A>(const A& a) -> std::optional<double> {
            if constexpr (std::is_same_v<A, GatheredBox>) {
                if (const auto loc = find_row(a.get(), i)) return loc->column->f64_at(loc->row);
                return materialized().f64_at(i);
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                return materialized().f64_at(i);
            } else if constexpr (kIsFixedArray<A>) {
                if (i >= a.values.size()) row_out_of_bounds("f64_at", i);
                if (a.nulls.is_set(i)) return std::nullopt;
                return fixed_f64(A::kType, a.values[i]);
            } else {
                if (i >= len()) row_out_of_bounds("f64_at", i);
                return std::nullopt;
            }
        },
        *this);
}

// Returns a reference into the column or its view, so it must not be kept across a change to the
// column or beyond its life.
const Bitmap& ColumnArray::null_bitmap() const {
    return visit_column(
        []<class A>(const A& a) -> const Bitmap& {
            if constexpr (std::is_same_v<A, GatheredBox>) {
                return gathered_null_bitmap(a.get());
            } else if constexpr (kIsView<A>) {
                return a.get().nulls;
            } else {
                return a.nulls;
            }
        },
        *this);
}

// For a gathered view the count is summed chunk by chunk from the source bitmaps, which avoids
// building a bitmap for the view itself. Other forms subtract the set null bits from the row
// count.
std::size_t ColumnArray::non_null_count() const {
    if (const Gathered* g = get_if<Gathered>()) {
        std::size_t count = 0;
        if (!g->chunks) return 0;
        for (const GatherChunk& c : *g->chunks) {
            if (!c.rows) continue;
            // A chunk that has a row list must also have a column, as it is dereferenced here.
            // Scanning a bitmap costs one word per 64 rows, so the factor 128 allows at most two
            // words per gathered row: 10 gathered rows justify scanning a source bitmap of up to
            // 1280 rows, and for a longer one the 10 rows are tested singly.
            const Bitmap& nulls = c.column->null_bitmap();
            // Scan the source's words only when the chunk is not tiny next to it.
            if (nulls.empty() || (c.rows->size() * 128 >= nulls.len() && !nulls.any_set())) {
                count += c.rows->size();
                continue;
            }
            // A source row listed more than once counts each time: rows {5, 5, 7} with row 5 NULL
            // add 1.
            for (std::uint32_t r : *c.rows) count += nulls.is_set(r) ? 0 : 1;
        }
        return count;
    }
    const std::size_t rows = len();
    const std::size_t nulls = null_bitmap().count_set();
    // Clamped at 0, because the unsigned subtraction would wrap if the bitmap held more set bits
    // than there are rows.
    return nulls > rows ? 0 : rows - nulls;
}

namespace {
// Marks a row that is NULL or holds NaN. The result has one bit for each value, whatever the
// length of the given bitmap, and the value of a NULL row is not tested.
template <class E>
Bitmap null_or_nan_of(const std::vector<E>& values, const Bitmap& nulls) {
    Bitmap out = Bitmap::with_capacity(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out.push(nulls.is_set(i) || std::isnan(values[i]));
    return out;
}
}  // namespace

Bitmap ColumnArray::null_or_nan_bitmap() const {
    if (const auto* f = get_if<Float32Array>()) return null_or_nan_of(f->values, f->nulls);
    if (const auto* f = get_if<Float64Array>()) return null_or_nan_of(f->values, f->nulls);
    return null_bitmap();
}

// ---- appending single rows

void ColumnArray::push_scalar(const ScalarValue& v) {
    // Runs before the type check, so a view becomes plain even when the scalar is then refused.
    make_plain();
    // The types must match exactly, with no conversion. The branches below rely on it when they
    // call the accessor for their own type.
    if (v.data_type() != data_type()) {
        throw DbError::internal(fmt::format("type mismatch: column is {} but value is {}",
                                            data_type_sql_name(data_type()),
                                            data_type_sql_name(v.data_type())));
    }
    visit_column(
        [&v]<class A>(A& a) {
            if constexpr (kIsView<A>) {
                common::unreachable("flattened above");
            } else if constexpr (std::is_same_v<A, VarCharArray>) {
                // The bitmap may lag behind the rows, so it is brought up to the old row count
                // before anything is added. With 5 rows and an empty bitmap, the new bit would
                // otherwise land at row 0 instead of row 5.
                a.nulls.pad_to(a.data.len());
                // A NULL still appends an empty string, so that each row keeps its own entry and
                // later rows do not shift.
                a.data.push_str(v.is_null() ? std::string_view() : std::string_view(v.as_string()));
                a.nulls.push(v.is_null());
            } else if constexpr (std::is_same_v<A, BlobArray>) {
                a.nulls.pad_to(a.data.len());
                if (v.is_null()) {
                    a.data.push_slice({});
                } else {
                    a.data.push_slice(v.as_bytes());
                }
                a.nulls.push(v.is_null());
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                a.nulls.pad_to(a.len());
                if (v.is_null()) {
                    a.push_row({});
                } else {
                    a.push_row(v.as_vector());
                }
                // Pushed only after the row went in: if push_row refuses the vector, the bitmap
                // gains no bit for a row that does not exist.
                a.nulls.push(v.is_null());
            } else {
                a.nulls.pad_to(a.values.size());
                a.values.push_back(fixed_element<typename A::Elem>(A::kType, v));
                a.nulls.push(v.is_null());
            }
        },
        *this);
}

// Appends as push_scalar does for a NULL, but needs no typed scalar and so no type check. Each
// branch pads the bitmap, adds a filler entry and then sets the null bit; that order keeps rows
// and bits aligned.
void ColumnArray::push_null() {
    make_plain();
    visit_column(
        []<class A>(A& a) {
            if constexpr (kIsView<A>) {
                common::unreachable("flattened above");
            } else if constexpr (kIsVarArray<A>) {
                a.nulls.pad_to(a.data.len());
                a.data.push_slice({});
                a.nulls.push_set();
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                a.nulls.pad_to(a.len());
                a.push_row({});
                a.nulls.push_set();
            } else {
                a.nulls.pad_to(a.values.size());
                // Value-initialises the element, so the filler is zero, the same as fixed_element
                // gives for a NULL.
                a.values.emplace_back();
                a.nulls.push_set();
            }
        },
        *this);
}

// ---- memory accounting

std::uint64_t ColumnArray::memory_size() const {
    // An estimate in bytes that saturates instead of wrapping. Plain arrays are measured by buffer
    // capacity and not by length, so reserved but unused room counts as well.
    return visit_column(
        []<class A>(const A& a) -> std::uint64_t {
            if constexpr (std::is_same_v<A, GatheredBox>) {
                const Gathered& g = a.get();
                std::uint64_t total = 0;
                if (g.chunks) {
                    // Chunks can share a source column or a row list, and the pointer sets make
                    // each count once: three chunks over one column add its size a single time.
                    // The sets belong to this call, so two views over the same source each count
                    // it in full.
                    std::unordered_set<const ColumnArray*> columns;
                    std::unordered_set<const std::vector<std::uint32_t>*> lists;
                    for (const GatherChunk& c : *g.chunks) {
                        if (c.column && columns.insert(c.column.get()).second) {
                            total = base::saturating_add(total, c.column->memory_size());
                        }
                        if (c.rows && lists.insert(c.rows.get()).second) {
                            total = base::saturating_add(total, sat_mul(4, c.rows->size()));
                        }
                    }
                }
                if (const ColumnArray* p = g.plain.get())
                    total = base::saturating_add(total, p->memory_size());
                // Counted only when present. Since the null cache is filled on first use, the same
                // view can report more after its nulls have been read.
                if (const Bitmap* b = g.null_cache.get())
                    total = base::saturating_add(total, sat_mul(8, b->word_capacity()));
                return total;
            } else if constexpr (std::is_same_v<A, RunLengthBox>) {
                // A run counts as 12 bytes, 8 for the value and 4 for the count, leaving out
                // struct padding: 1000 runs add 12000.
                const RunLength& rl = a.get();
                return base::saturating_add(sat_mul(8, rl.nulls.word_capacity()),
                                            sat_mul(12, rl.runs ? rl.runs->size() : 0));
            } else if constexpr (std::is_same_v<A, DictionaryBox>) {
                const DictionaryVarChar& d = a.get();
                // Codes and dictionary offsets are both taken at 4 bytes each, so they are summed
                // before the multiplication; codes count by capacity, offsets by size.
                const std::uint64_t codes =
                    sat_mul(4, base::saturating_add(d.codes.capacity(), d.dictionary.offsets.size()));
                return base::saturating_add(base::saturating_add(codes, d.dictionary.bytes.capacity()),
                                            sat_mul(8, d.nulls.word_capacity()));
            } else {
                const std::uint64_t bitmap = sat_mul(8, a.nulls.word_capacity());
                if constexpr (kIsVarArray<A>) {
                    return base::saturating_add(
                        base::saturating_add(sat_mul(4, a.data.offsets.capacity()), a.data.bytes.capacity()),
                        bitmap);
                } else if constexpr (std::is_same_v<A, VectorArray>) {
                    // Rows are counted as the list-of-lists estimate did (24 bytes per row), the elements
                    // by the capacity of the one element buffer.
                    const std::uint64_t rows = a.offsets.capacity() == 0 ? 0 : a.offsets.capacity() - 1;
                    // With an offsets capacity of 5 and an element capacity of 16, this gives 4 *
                    // 24 + 16 * 4 = 160 bytes plus the bitmap.
                    return base::saturating_add(
                        base::saturating_add(sat_mul(24, rows), sat_mul(4, a.elements.capacity())), bitmap);
                } else {
                    // An INT32 column with capacity for 100 values counts 400 bytes plus its
                    // bitmap, even if it holds only a few rows.
                    return base::saturating_add(sat_mul(sizeof(typename A::Elem), a.values.capacity()),
                                                bitmap);
                }
            }
        },
        *this);
}

}  // namespace korvel::types
