#include "sql/execution/eval/scalar_key.h"

#include "common/hash_seed.h"
#include "common/siphash.h"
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
    // Keyed by the process seed: the keys are table values, which a client chooses.
    const common::HashSeed& seed = common::process_hash_seed();
    common::siphash::SipHasher13 h(seed.k0, seed.k1);
    h.write_u8(static_cast<std::uint8_t>(static_cast<unsigned>(k.kind) << 1 | (k.present ? 1u : 0u)));
    h.write_u64(k.bits);
    h.write_u64(k.bytes.size());
    h.write(k.bytes.data(), k.bytes.size());
    for (std::uint64_t e : k.elements) h.write_u64(e);
    return static_cast<std::size_t>(h.finish());
}

}  // namespace korvel::sql::execution::eval
