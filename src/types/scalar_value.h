#pragma once
// One typed, possibly NULL value. A NULL keeps its type: a NULL Int8 and a NULL VarChar differ.

#include <compare>
#include <new>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "types/data_type.h"

namespace korvel::types {

// Value-semantics tagged value; copying copies strings, bytes and vectors. The type tag chooses the one
// payload held, which keeps a value at 40 bytes: literals, keys and statistics hold many.
class ScalarValue {
public:
    using Bytes = std::vector<std::uint8_t>;
    using FloatList = std::vector<float>;

    ScalarValue() noexcept : type_(DataType::Int64) {}
    ScalarValue(const ScalarValue& o) : type_(o.type_), present_(o.present_) { copy_payload(o); }
    ScalarValue(ScalarValue&& o) noexcept : type_(o.type_), present_(o.present_) { take_payload(o); }
    ScalarValue& operator=(const ScalarValue& o);
    ScalarValue& operator=(ScalarValue&& o) noexcept;
    ~ScalarValue() { drop_payload(); }

    // A NULL of the given type.
    static ScalarValue null(DataType t);
    // A value of a fixed-width type from the bits it is stored in: integers from their low bytes, floats
    // bit for bit, BOOL from non-zero. A variable-width type is a broken invariant.
    static ScalarValue from_fixed_bits(DataType t, std::uint64_t raw);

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

    // Payload accessors; the caller checks the type and that the value is present. A type that does not
    // hold the payload asked for reads as zero or empty.
    bool as_bool() const { return as_i64() != 0; }
    // Integers of every width, DECIMAL and the temporal types, sign- or zero-extended as stored.
    std::int64_t as_i64() const { return slot_of(type_) == Slot::Int ? p_.i : 0; }
    std::uint64_t as_u64() const { return static_cast<std::uint64_t>(as_i64()); }
    float as_f32() const { return static_cast<float>(as_f64()); }
    double as_f64() const { return slot_of(type_) == Slot::Float ? p_.f : 0.0; }
    const std::string& as_string() const { return type_ == DataType::VarChar ? p_.s : empty_payload().s; }
    const Bytes& as_bytes() const { return type_ == DataType::Blob ? p_.b : empty_payload().b; }
    const FloatList& as_vector() const { return type_ == DataType::Vector ? p_.v : empty_payload().v; }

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

    // The bytes the value holds outside itself, as the memory budgets count them: the capacity of text and
    // bytes, 4 per element of a vector's capacity; 0 for every other type and for NULL.
    std::size_t heap_size() const;

    // Diagnostic text: Int32(Some(7)), VarChar(None), VarChar(Some("a\"b")).
    std::string debug() const;

    // Same type, same presence, same payload bits (floats compared by bit pattern).
    friend bool operator==(const ScalarValue& a, const ScalarValue& b);

private:
    template <class T>
    static ScalarValue make(DataType t, std::optional<T> v);

    // The payload member a type keeps live: floats the double, text, bytes and vectors their containers,
    // every other type the integer.
    enum class Slot : std::uint8_t { Int, Float, Text, Bytes, Floats };
    static constexpr Slot slot_of(DataType t) {
        switch (t) {
            case DataType::Float32:
            case DataType::Float64:
                return Slot::Float;
            case DataType::VarChar:
                return Slot::Text;
            case DataType::Blob:
                return Slot::Bytes;
            case DataType::Vector:
                return Slot::Floats;
            case DataType::Bool:
            case DataType::Int8:
            case DataType::Int16:
            case DataType::Int32:
            case DataType::Int64:
            case DataType::UInt8:
            case DataType::UInt16:
            case DataType::UInt32:
            case DataType::UInt64:
            case DataType::Decimal:
            case DataType::Date:
            case DataType::Time:
            case DataType::Timestamp:
            case DataType::Interval:
                return Slot::Int;
        }
        return Slot::Int;
    }

    // One payload at a time, chosen by `type_`; the containers are built and destroyed by hand.
    union Payload {
        std::int64_t i = 0;
        double f;
        std::string s;
        Bytes b;
        FloatList v;
        Payload() noexcept {}
        ~Payload() {}
    };
    // Empty containers for the accessors of a type that holds none.
    struct EmptyPayloads {
        std::string s;
        Bytes b;
        FloatList v;
    };
    static const EmptyPayloads& empty_payload();

    // Builds this value's payload member from `o`'s, `o` of the same type; `o` keeps an empty container.
    void take_payload(ScalarValue& o) noexcept;
    void copy_payload(const ScalarValue& o);
    // Destroys the payload member `type_` names; the value must be given a payload again before use.
    void drop_payload() noexcept {
        switch (slot_of(type_)) {
            case Slot::Int:
            case Slot::Float:
                return;
            case Slot::Text:
                p_.s.~basic_string();
                return;
            case Slot::Bytes:
                p_.b.~Bytes();
                return;
            case Slot::Floats:
                p_.v.~FloatList();
                return;
        }
    }

    DataType type_;
    bool present_ = false;
    Payload p_;
};

inline void ScalarValue::take_payload(ScalarValue& o) noexcept {
    switch (slot_of(type_)) {
        case Slot::Int:
            p_.i = o.p_.i;
            return;
        case Slot::Float:
            p_.f = o.p_.f;
            return;
        case Slot::Text:
            new (&p_.s) std::string(std::move(o.p_.s));
            return;
        case Slot::Bytes:
            new (&p_.b) Bytes(std::move(o.p_.b));
            return;
        case Slot::Floats:
            new (&p_.v) FloatList(std::move(o.p_.v));
            return;
    }
}

inline void ScalarValue::copy_payload(const ScalarValue& o) {
    switch (slot_of(type_)) {
        case Slot::Int:
            p_.i = o.p_.i;
            return;
        case Slot::Float:
            p_.f = o.p_.f;
            return;
        case Slot::Text:
            new (&p_.s) std::string(o.p_.s);
            return;
        case Slot::Bytes:
            new (&p_.b) Bytes(o.p_.b);
            return;
        case Slot::Floats:
            new (&p_.v) FloatList(o.p_.v);
            return;
    }
}

inline ScalarValue& ScalarValue::operator=(const ScalarValue& o) {
    if (this == &o) return *this;
    if (slot_of(type_) == slot_of(o.type_)) {
        switch (slot_of(type_)) {
            case Slot::Int:
                p_.i = o.p_.i;
                break;
            case Slot::Float:
                p_.f = o.p_.f;
                break;
            case Slot::Text:
                p_.s = o.p_.s;
                break;
            case Slot::Bytes:
                p_.b = o.p_.b;
                break;
            case Slot::Floats:
                p_.v = o.p_.v;
                break;
        }
        type_ = o.type_;
        present_ = o.present_;
        return *this;
    }
    ScalarValue copy(o);
    return *this = std::move(copy);
}

inline ScalarValue& ScalarValue::operator=(ScalarValue&& o) noexcept {
    if (this == &o) return *this;
    if (slot_of(type_) == slot_of(o.type_)) {
        switch (slot_of(type_)) {
            case Slot::Int:
                p_.i = o.p_.i;
                break;
            case Slot::Float:
                p_.f = o.p_.f;
                break;
            case Slot::Text:
                p_.s = std::move(o.p_.s);
                break;
            case Slot::Bytes:
                p_.b = std::move(o.p_.b);
                break;
            case Slot::Floats:
                p_.v = std::move(o.p_.v);
                break;
        }
    } else {
        drop_payload();
        type_ = o.type_;
        take_payload(o);
    }
    type_ = o.type_;
    present_ = o.present_;
    return *this;
}

template <class T>
ScalarValue ScalarValue::make(DataType t, std::optional<T> v) {
    ScalarValue s;
    s.type_ = t;
    s.present_ = v.has_value();
    if constexpr (std::is_floating_point_v<T>) {
        s.p_.f = v ? static_cast<double>(*v) : 0.0;
    } else if (v) {
        if constexpr (std::is_same_v<T, bool>) {
            s.p_.i = *v ? 1 : 0;
        } else if constexpr (std::is_unsigned_v<T>) {
            s.p_.i = static_cast<std::int64_t>(static_cast<std::uint64_t>(*v));
        } else {
            s.p_.i = static_cast<std::int64_t>(*v);
        }
    }
    return s;
}

}  // namespace korvel::types
