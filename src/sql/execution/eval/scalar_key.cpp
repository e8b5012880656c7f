#include "sql/execution/eval/scalar_key.h"

#include "common/fnv1a.h"
#include "types/value_order.h"

namespace korvel::sql::execution::eval {

using types::DataType;
using Kind = ScalarKey::Kind;

Kind key_kind(DataType t) {
    switch (t) {
        case DataType::Bool: return Kind::Bool;
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::Decimal:
        case DataType::Interval: return Kind::Int64;
        case DataType::UInt64: return Kind::UInt64;
        case DataType::Float32:
        case DataType::Float64: return Kind::Float;
        case DataType::Date: return Kind::Date;
        case DataType::Time: return Kind::Time;
        case DataType::Timestamp: return Kind::Timestamp;
        case DataType::VarChar: return Kind::Text;
        case DataType::Blob: return Kind::Blob;
        case DataType::Vector: return Kind::Vector;
    }
    return Kind::Int64;
}

ScalarKey key_from_scalar(const types::ScalarValue& v) {
    ScalarKey k;
    k.kind = key_kind(v.data_type());
    k.present = !v.is_null();
    if (!k.present) return k;
    switch (k.kind) {
        case Kind::Float: k.bits = types::value_order::float_key_bits(v.as_f64()); break;
        case Kind::Text: k.bytes = v.as_string(); break;
        case Kind::Blob: k.bytes.assign(v.as_bytes().begin(), v.as_bytes().end()); break;
        case Kind::Vector:
            k.elements.reserve(v.as_vector().size());
            for (float f : v.as_vector()) k.elements.push_back(types::value_order::float_key_bits(static_cast<double>(f)));
            break;
        case Kind::Bool:
        case Kind::Int64:
        case Kind::UInt64:
        case Kind::Date:
        case Kind::Time:
        case Kind::Timestamp: k.bits = v.as_u64(); break;
    }
    return k;
}

std::size_t ScalarKeyHash::operator()(const ScalarKey& k) const noexcept {
    // FNV-1a over the variant, the presence and the payload.
    std::uint64_t h = common::fnv1a::kOffsetBasis64;
    auto mix = [&h](std::uint64_t x) {
        for (int i = 0; i < 8; ++i) {
            h ^= (x >> (8 * i)) & 0xff;
            h *= common::fnv1a::kPrime64;
        }
    };
    mix(static_cast<std::uint64_t>(k.kind) << 1 | (k.present ? 1 : 0));
    mix(k.bits);
    for (char c : k.bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= common::fnv1a::kPrime64;
    }
    for (std::uint64_t e : k.elements) mix(e);
    return static_cast<std::size_t>(h);
}

}  // namespace korvel::sql::execution::eval
