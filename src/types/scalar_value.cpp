/*
 * Builds typed, possibly NULL values from optional payloads or raw stored bits and reads them back
 * as numbers, text, sizes and diagnostics. The container factories first go through `null`, which
 * constructs the payload member that the tag names, and only then move content in and set
 * `present_`. Because a NULL keeps a live payload, the readers test `present_` before they touch
 * it. Comparison and text conversion hold no rules here: they pass the value to `value_order`,
 * which reads it through the public accessors.
 */
#include "types/scalar_value.h"

#include <bit>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "types/value_order.h"

namespace korvel::types {
namespace {

// Shortest round-trip text, with ".0" on integral values so a float never reads as an integer.
template <class F>
std::string float_text(F v) {
    std::string s = fmt::format("{}", v);
    // `isfinite` keeps nan and inf free of a suffix, and the search leaves text such as 0.5 or
    // 1e+20 alone; 3.0 formats as "3" and becomes "3.0".
    if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

template <class Seq, class Fmt>
std::string list_text(const Seq& items, Fmt&& one) {
    std::string out = "[";
    bool first = true;
    for (const auto& x : items) {
        if (!first) out += ", ";
        first = false;
        out += one(x);
    }
    out += ']';
    return out;
}

}  // namespace

static_assert(sizeof(ScalarValue) <= 40, "a value is its tag and one payload");

// Each integer cast drops the bits above the type's width, then the factory widens again: raw 0xFF
// becomes -1 as Int8 but 255 as UInt8. The result is a present value; NULL has to be decided by
// the caller.
ScalarValue ScalarValue::from_fixed_bits(DataType t, std::uint64_t raw) {
    switch (t) {
        case DataType::Bool: return boolean(raw != 0);
        case DataType::Int8: return int8(static_cast<std::int8_t>(raw));
        case DataType::Int16: return int16(static_cast<std::int16_t>(raw));
        case DataType::Int32: return int32(static_cast<std::int32_t>(raw));
        case DataType::Int64: return int64(static_cast<std::int64_t>(raw));
        case DataType::UInt8: return uint8(static_cast<std::uint8_t>(raw));
        case DataType::UInt16: return uint16(static_cast<std::uint16_t>(raw));
        case DataType::UInt32: return uint32(static_cast<std::uint32_t>(raw));
        case DataType::UInt64: return uint64(raw);
        // The low 32 bits are reinterpreted, not converted, so 0x3F800000 gives 1.0; `make` then
        // stores it widened to a double.
        case DataType::Float32: return float32(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
        case DataType::Float64: return float64(std::bit_cast<double>(raw));
        case DataType::Decimal: return decimal(static_cast<std::int64_t>(raw));
        case DataType::Date: return date(static_cast<std::int32_t>(raw));
        case DataType::Time: return time(static_cast<std::int64_t>(raw));
        case DataType::Timestamp: return timestamp(static_cast<std::int64_t>(raw));
        case DataType::Interval: return interval(static_cast<std::int64_t>(raw));
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector: break;
    }
    common::unreachable("fixed-width value of a variable-width type");
}

// The default constructor gives an Int64 with a zeroed integer, so the tag can be changed freely,
// but a container type then needs its member constructed before `s` is returned or destroyed: the
// destructor destroys whatever member `type_` names.
ScalarValue ScalarValue::null(DataType t) {
    ScalarValue s;
    s.type_ = t;
    switch (slot_of(t)) {
        case Slot::Int:
            break;
        case Slot::Float:
            s.p_.f = 0.0;
            break;
        case Slot::Text:
            // Placement new, because assigning to a string that was never constructed would be
            // undefined behaviour.
            new (&s.p_.s) std::string();
            break;
        case Slot::Bytes:
            new (&s.p_.b) Bytes();
            break;
        case Slot::Floats:
            new (&s.p_.v) FloatList();
            break;
    }
    return s;
}

ScalarValue ScalarValue::varchar(std::optional<std::string> v) {
    ScalarValue s = null(DataType::VarChar);
    if (v) {
        s.present_ = true;
        // Plain move assignment is enough since `null` has already constructed the string. An
        // empty text stays present and so differs from NULL.
        s.p_.s = std::move(*v);
    }
    return s;
}

ScalarValue ScalarValue::blob(std::optional<Bytes> v) {
    ScalarValue s = null(DataType::Blob);
    if (v) {
        s.present_ = true;
        s.p_.b = std::move(*v);
    }
    return s;
}

ScalarValue ScalarValue::vector(std::optional<FloatList> v) {
    ScalarValue s = null(DataType::Vector);
    if (v) {
        s.present_ = true;
        s.p_.v = std::move(*v);
    }
    return s;
}

// A function-local static is built once, on first use, even with concurrent callers. Accessors
// hand out references into it, so it must not be a temporary or change later.
const ScalarValue::EmptyPayloads& ScalarValue::empty_payload() {
    static const EmptyPayloads empty;
    return empty;
}

std::optional<double> ScalarValue::to_f64() const {
    if (!present_) return std::nullopt;
    switch (type_) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
            // Above 2^53 the conversion can round: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(p_.i);
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            // The integer slot holds the largest UInt64 as -1; reading it through `as_u64` keeps
            // the result near 1.8e19 instead of -1.0.
            return static_cast<double>(as_u64());
        case DataType::Float32:
        case DataType::Float64:
            return p_.f;
        case DataType::Bool:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            return std::nullopt;
    }
    return std::nullopt;
}

// 128 bits hold the full range of both Int64 and UInt64, so a caller can compare across signedness
// without wrapping or rounding.
std::optional<__int128> ScalarValue::to_i128() const {
    if (!present_) return std::nullopt;
    switch (type_) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
            return static_cast<__int128>(p_.i);
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            return static_cast<__int128>(as_u64());
        case DataType::Bool:
        case DataType::Float32:
        case DataType::Float64:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> ScalarValue::to_text() const { return value_order::value_text(*this); }

bool ScalarValue::eq(const ScalarValue& o) const { return value_order::ieee_equal(*this, o); }

std::optional<std::weak_ordering> ScalarValue::partial_cmp(const ScalarValue& o) const {
    return value_order::sql_partial_order(*this, o);
}

std::size_t ScalarValue::heap_size() const {
    if (!present_) return 0;
    switch (slot_of(type_)) {
        case Slot::Text: {
            // A short text lives inside the string object.
            const auto* at = reinterpret_cast<const char*>(&p_.s);
            // If the characters lie within the string object itself there is no separate
            // allocation and the answer is 0; otherwise the capacity is reported, which leaves out
            // the terminating byte.
            const bool inline_text = p_.s.data() >= at && p_.s.data() < at + sizeof p_.s;
            return inline_text ? 0 : p_.s.capacity();
        }
        case Slot::Bytes:
            return p_.b.capacity();
        case Slot::Floats:
            return 4 * p_.v.capacity();
        case Slot::Int:
        case Slot::Float:
            return 0;
    }
    return 0;
}

std::string ScalarValue::debug() const {
    const std::string_view name = data_type_variant_name(type_);
    if (!present_) return fmt::format("{}(None)", name);
    std::string value;
    switch (type_) {
        case DataType::Bool:
            value = as_bool() ? "true" : "false";
            break;
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            value = fmt::format("{}", p_.i);
            break;
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            value = fmt::format("{}", as_u64());
            break;
        case DataType::Float32:
            // Narrowed back to float first: the widened 0.1f would print as 0.10000000149011612
            // instead of 0.1.
            value = float_text(as_f32());
            break;
        case DataType::Float64:
            value = float_text(p_.f);
            break;
        case DataType::VarChar:
            value = common::debug_quote(p_.s);
            break;
        case DataType::Blob:
            value = list_text(p_.b, [](std::uint8_t x) { return fmt::format("{}", x); });
            break;
        case DataType::Vector:
            value = list_text(p_.v, [](float x) { return float_text(x); });
            break;
    }
    return fmt::format("{}(Some({}))", name, value);
}

bool operator==(const ScalarValue& a, const ScalarValue& b) {
    return value_order::bitwise_equal(a, b);
}

}  // namespace korvel::types
