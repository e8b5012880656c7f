#include "storage/index/unique_key.h"

#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvel::storage::index {

namespace {

using types::DataType;
using types::ScalarValue;

bool values_equal(const ScalarValue& a, const ScalarValue& b) {
    if (a.data_type() != b.data_type() || a.is_null() != b.is_null()) return false;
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
                if (!(x[k] == y[k])) return false;
            }
            return true;
        }
        default:
            return a.as_i64() == b.as_i64();
    }
}

void mix(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// -0.0 + 0.0 is 0.0, so the two zeros that compare equal also hash equal.
std::size_t hash_real(double v) {
    return std::hash<double>{}(v + 0.0);
}

std::size_t hash_value(const ScalarValue& v) {
    std::size_t seed = static_cast<std::size_t>(v.data_type());
    mix(seed, v.is_null() ? 0 : 1);
    if (v.is_null()) return seed;
    switch (v.data_type()) {
        case DataType::Float32:
        case DataType::Float64:
            mix(seed, hash_real(v.as_f64()));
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
            for (float f : v.as_vector()) mix(seed, hash_real(f));
            break;
        default:
            mix(seed, std::hash<std::int64_t>{}(v.as_i64()));
            break;
    }
    return seed;
}

std::string value_text(const ScalarValue& v) {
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
            return fmt::format("{}", v.as_f32());
        case DataType::Float64:
            return fmt::format("{}", v.as_f64());
        case DataType::VarChar:
            return v.as_string();
        case DataType::Blob:
            return fmt::format("[{}]", fmt::join(v.as_bytes(), ", "));
        case DataType::Vector:
            return fmt::format("[{}]", fmt::join(v.as_vector(), ", "));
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

}  // namespace

bool KeyTupleEq::operator()(const KeyTuple& a, const KeyTuple& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!values_equal(a[k], b[k])) return false;
    }
    return true;
}

std::size_t KeyTupleHash::operator()(const KeyTuple& key) const {
    std::size_t seed = key.size();
    for (const ScalarValue& v : key) mix(seed, hash_value(v));
    return seed;
}

std::string key_values_text(std::span<const ScalarValue> key) {
    std::string out;
    for (std::size_t k = 0; k < key.size(); ++k) {
        if (k != 0) out += ", ";
        out += value_text(key[k]);
    }
    return out;
}

DbError duplicate_unique_key_error(std::string_view table, std::string_view index,
                                   std::span<const ScalarValue> key) {
    return DbError::sql(
        fmt::format("duplicate unique key '{}' for table '{}': ({})", index, table, key_values_text(key)));
}

}  // namespace korvel::storage::index
