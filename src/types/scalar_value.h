#pragma once
// One typed, possibly NULL value. A NULL keeps its type: a NULL Int8 and a NULL VarChar differ.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "types/data_type.h"

namespace korvel::types {

// Value-semantics tagged value; copying copies strings, bytes and vectors.
class ScalarValue {
public:
    using Bytes = std::vector<std::uint8_t>;
    using FloatList = std::vector<float>;

    // A NULL of the given type.
    static ScalarValue null(DataType t);

    static ScalarValue boolean(std::optional<bool> v) { return make(DataType::Bool, v); }
    static ScalarValue int8(std::optional<std::int8_t> v) { return make(DataType::Int8, v); }
    static ScalarValue int16(std::optional<std::int16_t> v) { return make(DataType::Int16, v); }
    static ScalarValue int32(std::optional<std::int32_t> v) { return make(DataType::Int32, v); }
    static ScalarValue int64(std::optional<std::int64_t> v) { return make(DataType::Int64, v); }
    static ScalarValue uint8(std::optional<std::uint8_t> v) { return make(DataType::UInt8, v); }
    static ScalarValue uint16(std::optional<std::uint16_t> v) { return make(DataType::UInt16, v); }
    static ScalarValue uint32(std::optional<std::uint32_t> v) { return make(DataType::UInt32, v); }
    static ScalarValue uint64(std::optional<std::uint64_t> v) { return make(DataType::UInt64, v); }
    static ScalarValue float32(std::optional<float> v) { return make(DataType::Float32, v); }
    static ScalarValue float64(std::optional<double> v) { return make(DataType::Float64, v); }
    static ScalarValue decimal(std::optional<std::int64_t> v) { return make(DataType::Decimal, v); }
    static ScalarValue date(std::optional<std::int32_t> v) { return make(DataType::Date, v); }
    static ScalarValue time(std::optional<std::int64_t> v) { return make(DataType::Time, v); }
    static ScalarValue timestamp(std::optional<std::int64_t> v) { return make(DataType::Timestamp, v); }
    static ScalarValue interval(std::optional<std::int64_t> v) { return make(DataType::Interval, v); }
    static ScalarValue varchar(std::optional<std::string> v);
    static ScalarValue blob(std::optional<Bytes> v);
    static ScalarValue vector(std::optional<FloatList> v);

    DataType data_type() const { return type_; }
    bool is_null() const { return !present_; }

    // Payload accessors; the caller checks the type and that the value is present.
    bool as_bool() const { return i_ != 0; }
    // Integers of every width, DECIMAL and the temporal types, sign- or zero-extended as stored.
    std::int64_t as_i64() const { return i_; }
    std::uint64_t as_u64() const { return static_cast<std::uint64_t>(i_); }
    float as_f32() const { return static_cast<float>(f_); }
    double as_f64() const { return f_; }
    const std::string& as_string() const { return s_; }
    const Bytes& as_bytes() const { return b_; }
    const FloatList& as_vector() const { return v_; }

    // The numeric reading used by the kernels: integers (UINT64 as unsigned), DECIMAL's scaled integer,
    // floats; none for BOOL, temporal, text, bytes, vectors and every NULL.
    std::optional<double> to_f64() const;
    // The integers (unsigned zero-extended) and DECIMAL's scaled integer; none for every other type and NULL.
    std::optional<__int128> to_i128() const;

    // The text form of casts and conversions: integers, DECIMAL, DATE, TIME, TIMESTAMP and INTERVAL by their
    // stored integers; floats in shortest positional digits ("100", "-0", "NaN"); bytes "[1, 2, 255]";
    // vectors "[1.0, 0.5, 1e-5]". None for NULL.
    std::optional<std::string> to_text() const;

    // SQL equality: same type; two NULLs equal; floats by IEEE (NaN unequal, -0.0 equal to 0.0).
    bool eq(const ScalarValue& o) const;
    // The comparison of SQL across numeric types: floats against any number as binary64 (FLOAT32 pairs as
    // 32-bit floats), integers and DECIMAL exactly; other types only against their own. None for a NULL
    // side, a NaN, and pairs of other types.
    std::optional<std::weak_ordering> partial_cmp(const ScalarValue& o) const;
    // A total order: NULL after every value; `partial_cmp` where it answers, else same-type values directly
    // and the rest by their text forms' bytes.
    std::weak_ordering cmp_nulls_last(const ScalarValue& o) const;

    // Diagnostic text: Int32(Some(7)), VarChar(None), VarChar(Some("a\"b")).
    std::string debug() const;

    // Same type, same presence, same payload bits (floats compared by bit pattern).
    friend bool operator==(const ScalarValue& a, const ScalarValue& b);

private:
    template <class T>
    static ScalarValue make(DataType t, std::optional<T> v);

    DataType type_ = DataType::Int64;
    bool present_ = false;
    std::int64_t i_ = 0;
    double f_ = 0.0;
    std::string s_;
    Bytes b_;
    FloatList v_;
};

template <class T>
ScalarValue ScalarValue::make(DataType t, std::optional<T> v) {
    ScalarValue s;
    s.type_ = t;
    s.present_ = v.has_value();
    if (v) {
        if constexpr (std::is_floating_point_v<T>) {
            s.f_ = static_cast<double>(*v);
        } else if constexpr (std::is_same_v<T, bool>) {
            s.i_ = *v ? 1 : 0;
        } else if constexpr (std::is_unsigned_v<T>) {
            s.i_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(*v));
        } else {
            s.i_ = static_cast<std::int64_t>(*v);
        }
    }
    return s;
}

}  // namespace korvel::types
