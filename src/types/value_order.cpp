/*
 * Decides how two whole values compare, hash and print by switching on the type tag and reading
 * the payload through the accessors. The functions settle NULL, and the comparisons also the
 * types, before any payload is read. They build on one another: `key_equal` falls back to
 * `bitwise_equal`, and both partial orders end in `total_order` for types without special cases.
 * `key_hash` must mix the same key bits that `key_equal` compares, so the two have to change
 * together. Nothing here keeps state between calls.
 */
#include "types/value_order.h"

#include <bit>
#include <functional>

#include <fmt/format.h>

#include "base/float_plain.h"

namespace korvel::types::value_order {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool is_float_type(DataType t) { return t == DataType::Float32 || t == DataType::Float64; }

// Folds `h` into `seed` in place. The old seed enters the result, so order counts and callers must
// feed the parts in one fixed order.
void mix(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// The payload of a present integer-like or BOOL value as its 64-bit two's complement pattern.
std::uint64_t integer_bits(const ScalarValue& v) { return v.as_u64(); }

// A bracketed list of the items' shortest texts, joined by ", ".
template <class Seq>
std::string list_text(const Seq& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k != 0) out += ", ";
        out += fmt::format("{}", items[k]);
    }
    out += ']';
    return out;
}

}  // namespace

// The first unequal element decides, whatever the lengths: [1, 5] sorts before [2]. Only when one
// vector is a prefix of the other does the length count, so [1] precedes [1, 0].
std::weak_ordering vector_total_order(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (const auto c = float_total_order(a[k], b[k]); c != 0) return c;
    }
    return order_of(a.size(), b.size());
}

bool ieee_equal(const ScalarValue& a, const ScalarValue& b) {
    if (a.data_type() != b.data_type() || a.is_null() != b.is_null()) return false;
    // Two NULLs of one type count as equal here; NULLs of different types have already been
    // rejected by their tags.
    if (a.is_null()) return true;
    switch (a.data_type()) {
        case DataType::Float32:
        case DataType::Float64:
            return a.as_f64() == b.as_f64();
        case DataType::VarChar:
            return a.as_string() == b.as_string();
        case DataType::Blob:
            return a.as_bytes() == b.as_bytes();
        case DataType::Vector: {
            const auto& x = a.as_vector();
            const auto& y = b.as_vector();
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k) {
                // A NaN element makes the vectors unequal, even when a vector is compared with
                // itself.
                if (!(x[k] == y[k])) return false;
            }
            return true;
        }
        default:
            return integer_bits(a) == integer_bits(b);
    }
}

bool bitwise_equal(const ScalarValue& a, const ScalarValue& b) {
    if (a.data_type() != b.data_type() || a.is_null() != b.is_null()) return false;
    if (a.is_null()) return true;
    switch (a.data_type()) {
        case DataType::Float32:
        case DataType::Float64:
            return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
        case DataType::VarChar:
            return a.as_string() == b.as_string();
        case DataType::Blob:
            return a.as_bytes() == b.as_bytes();
        case DataType::Vector: {
            const auto& x = a.as_vector();
            const auto& y = b.as_vector();
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (std::bit_cast<std::uint32_t>(x[k]) != std::bit_cast<std::uint32_t>(y[k])) return false;
            }
            return true;
        }
        default:
            return integer_bits(a) == integer_bits(b);
    }
}

bool key_equal(const ScalarValue& a, const ScalarValue& b) {
    if (a.data_type() != b.data_type() || a.is_null() != b.is_null()) return false;
    if (a.is_null()) return true;
    switch (a.data_type()) {
        case DataType::Float32:
        case DataType::Float64:
            // A FLOAT32 goes through the double overload here and in `key_hash`; both must use the
            // same overload, as the two give different patterns.
            return float_key_bits(a.as_f64()) == float_key_bits(b.as_f64());
        case DataType::Vector: {
            const auto& x = a.as_vector();
            const auto& y = b.as_vector();
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (float_key_bits(x[k]) != float_key_bits(y[k])) return false;
            }
            return true;
        }
        default:
            // The remaining types have no two patterns for one value, so the exact comparison is
            // also the key comparison.
            return bitwise_equal(a, b);
    }
}

std::size_t key_hash(const ScalarValue& v) {
    // The tag starts the seed, so Int32 7 and Int64 7, which `key_equal` tells apart, hash from
    // different starts.
    std::size_t seed = static_cast<std::size_t>(v.data_type());
    mix(seed, v.is_null() ? 0 : 1);
    // NULLs of one type share this hash; the payload is left out, because `key_equal` ignores it
    // too.
    if (v.is_null()) return seed;
    switch (v.data_type()) {
        case DataType::Float32:
        case DataType::Float64:
            mix(seed, std::hash<std::uint64_t>{}(float_key_bits(v.as_f64())));
            break;
        case DataType::VarChar:
            mix(seed, std::hash<std::string>{}(v.as_string()));
            break;
        case DataType::Blob:
            mix(seed, std::hash<std::string_view>{}(std::string_view(
                          reinterpret_cast<const char*>(v.as_bytes().data()), v.as_bytes().size())));
            break;
        case DataType::Vector:
            mix(seed, v.as_vector().size());
            // Elements are hashed by key bits, so [0.0] and [-0.0] agree, as `key_equal` requires;
            // raw bits would let a hash set hold both.
            for (float f : v.as_vector()) mix(seed, float_key_bits(f));
            break;
        default:
            mix(seed, std::hash<std::uint64_t>{}(integer_bits(v)));
            break;
    }
    return seed;
}

std::weak_ordering total_order(const ScalarValue& a, const ScalarValue& b) {
    // Types are settled before NULLs, so NULL comes last only within its own type: a NULL of a
    // lower tag precedes a present value of a higher one.
    if (a.data_type() != b.data_type()) return order_of(data_type_tag(a.data_type()), data_type_tag(b.data_type()));
    if (a.is_null() || b.is_null()) {
        if (a.is_null() && b.is_null()) return std::weak_ordering::equivalent;
        return a.is_null() ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    switch (a.data_type()) {
        case DataType::Float32:
        case DataType::Float64:
            return float_total_order(a.as_f64(), b.as_f64());
        case DataType::VarChar:
            return bytes_order(bytes_of(a.as_string()), bytes_of(b.as_string()));
        case DataType::Blob:
            return bytes_order(a.as_bytes(), b.as_bytes());
        case DataType::Vector:
            return vector_total_order(a.as_vector(), b.as_vector());
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            // UInt64 values from 2^63 up sit in the slot as negative integers; a signed comparison
            // would sort them before 0.
            return order_of(a.as_u64(), b.as_u64());
        default:
            return order_of(a.as_i64(), b.as_i64());
    }
}

std::optional<std::weak_ordering> partial_order(const ScalarValue& a, const ScalarValue& b) {
    if (a.is_null() || b.is_null() || a.data_type() != b.data_type()) return std::nullopt;
    // Floats must branch off here, since `total_order` would give NaN a place instead of none.
    if (is_float_type(a.data_type())) return float_ieee_order(a.as_f64(), b.as_f64());
    if (a.data_type() == DataType::Vector) return std::nullopt;
    return total_order(a, b);
}

std::optional<std::weak_ordering> sql_partial_order(const ScalarValue& a, const ScalarValue& b) {
    if (a.is_null() || b.is_null()) return std::nullopt;
    const DataType ta = a.data_type();
    const DataType tb = b.data_type();
    const bool a_exact = is_integer(ta) || ta == DataType::Decimal;
    const bool b_exact = is_integer(tb) || tb == DataType::Decimal;
    // Once one side is a float, the other must be numeric. Both are then present numbers, so the
    // dereferenced `to_f64` results exist. A large integer can round on the way: Int64
    // 9007199254740993 compares equal to Float64 9007199254740992.
    if (is_float(ta) || is_float(tb)) {
        // FLOAT32 values are held widened exactly, so a FLOAT32 pair orders the same in binary64.
        if ((is_float(ta) || a_exact) && (is_float(tb) || b_exact)) return float_ieee_order(*a.to_f64(), *b.to_f64());
        return std::nullopt;
    }
    // This comes before the type check so that Int8 7 equals UInt64 7. In 128 bits Int64 -1 stays
    // below the largest UInt64, although both have the same stored pattern.
    if (a_exact && b_exact) return order_of(*a.to_i128(), *b.to_i128());
    if (ta != tb) return std::nullopt;
    if (ta == DataType::Vector) {
        const auto& x = a.as_vector();
        const auto& y = b.as_vector();
        const std::size_t n = x.size() < y.size() ? x.size() : y.size();
        for (std::size_t k = 0; k < n; ++k) {
            const auto c = float_ieee_order(x[k], y[k]);
            // A NaN counts only if no earlier element differed: [1, NaN] against [2, 0] is less,
            // but against [1, 0] it has no order.
            if (!c) return std::nullopt;
            if (*c != 0) return c;
        }
        return order_of(x.size(), y.size());
    }
    return total_order(a, b);
}

std::optional<std::string> value_text(const ScalarValue& v) {
    if (v.is_null()) return std::nullopt;
    std::string out;
    switch (v.data_type()) {
        case DataType::Bool:
            out = v.as_bool() ? "true" : "false";
            break;
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            out = fmt::format("{}", v.as_u64());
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
            out = fmt::format("{}", v.as_i64());
            break;
        case DataType::Float32:
            base::append_f32_text(out, v.as_f32());
            break;
        case DataType::Float64:
            base::append_f64_text(out, v.as_f64());
            break;
        case DataType::VarChar:
            out = v.as_string();
            break;
        case DataType::Blob:
            out = list_text(v.as_bytes());
            break;
        case DataType::Vector: {
            out = "[";
            const auto& x = v.as_vector();
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (k != 0) out += ", ";
                // `list_text` is not used here: vector elements take a text form of their own, in
                // which 1.0 keeps its fraction, while a scalar 100.0 prints as 100.
                base::append_vector_element(out, x[k]);
            }
            out += ']';
            break;
        }
    }
    return out;
}

std::string display_text(const ScalarValue& v) {
    // A plain word rather than an absent result as in `value_text`, so the text alone does not
    // tell NULL from a VARCHAR holding that word.
    if (v.is_null()) return "NULL";
    switch (v.data_type()) {
        case DataType::Bool:
            return v.as_bool() ? "true" : "false";
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            return fmt::format("{}", v.as_u64());
        case DataType::Float32:
            // Unlike `value_text`, large numbers may appear in exponent form here, such as 1e+20.
            return fmt::format("{}", v.as_f32());
        case DataType::Float64:
            return fmt::format("{}", v.as_f64());
        case DataType::VarChar:
            return v.as_string();
        case DataType::Blob:
            return list_text(v.as_bytes());
        case DataType::Vector:
            return list_text(v.as_vector());
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            return fmt::format("{}", v.as_i64());
    }
    return {};
}

}  // namespace korvel::types::value_order
