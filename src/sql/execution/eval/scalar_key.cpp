/*
 * Turns scalar values into keys that can be hashed, and back again. A key carries a kind, a
 * presence flag and a payload held in `bits`, `bytes` or `elements` according to the kind.
 * `key_from_scalar` and `to_scalar` must agree on which of them a kind uses, while the hash feeds
 * all of them in, whatever the kind.
 */
#include "sql/execution/eval/scalar_key.h"

#include <cstring>

#include "common/hash_seed.h"
#include "common/siphash.h"
#include "types/value_order.h"

namespace korvel::sql::execution::eval {

using types::DataType;
using Kind = ScalarKey::Kind;

ScalarKey key_from_scalar(const types::ScalarValue& v) {
    ScalarKey k;
    k.kind = key_kind(v.data_type());
    k.present = !v.is_null();
    // A NULL keeps its kind and gets no payload, so `to_scalar` can still return a typed NULL.
    if (!k.present) return k;
    switch (k.kind) {
        case Kind::Float: k.bits = types::value_order::float_key_bits(v.as_f64()); break;
        case Kind::Text: k.bytes = v.as_string(); break;
        case Kind::Blob: k.bytes.assign(v.as_bytes().begin(), v.as_bytes().end()); break;
        case Kind::Vector:
            k.elements.reserve(v.as_vector().size());
            // Widening a float to double is exact, so elements can share the key form of scalar
            // floats and be narrowed again in `to_scalar`.
            for (float f : v.as_vector()) k.elements.push_back(types::value_order::float_key_bits(static_cast<double>(f)));
            break;
        case Kind::Int64:
            k.bits = v.as_u64();
            // For an unsigned value the kind depends on the value itself, not on its type alone,
            // so the bits must be set first.
            if (v.data_type() == DataType::UInt64) k.kind = uint64_key_kind(k.bits);
            break;
        case Kind::Bool:
        case Kind::UInt64:
        case Kind::Date:
        case Kind::Time:
        case Kind::Timestamp: k.bits = v.as_u64(); break;
    }
    return k;
}

// The result has the type of the key's kind, which need not be the type the key was made from: a
// Float key comes back as Float64.
types::ScalarValue ScalarKey::to_scalar() const {
    using types::ScalarValue;
    switch (kind) {
        case Kind::Bool: return present ? ScalarValue::boolean(bits != 0) : ScalarValue::null(DataType::Bool);
        case Kind::Int64:
            return present ? ScalarValue::int64(static_cast<std::int64_t>(bits)) : ScalarValue::null(DataType::Int64);
        case Kind::UInt64: return present ? ScalarValue::uint64(bits) : ScalarValue::null(DataType::UInt64);
        case Kind::Float: {
            if (!present) return ScalarValue::null(DataType::Float64);
            double d;
            // The integer holds a double's bit pattern, so it is copied bytewise; a numeric cast
            // would give another value.
            std::memcpy(&d, &bits, sizeof d);
            return ScalarValue::float64(d);
        }
        case Kind::Text: return present ? ScalarValue::varchar(bytes) : ScalarValue::null(DataType::VarChar);
        case Kind::Date:
            return present ? ScalarValue::date(static_cast<std::int32_t>(bits)) : ScalarValue::null(DataType::Date);
        case Kind::Time:
            return present ? ScalarValue::time(static_cast<std::int64_t>(bits)) : ScalarValue::null(DataType::Time);
        case Kind::Timestamp:
            return present ? ScalarValue::timestamp(static_cast<std::int64_t>(bits))
                           : ScalarValue::null(DataType::Timestamp);
        case Kind::Blob:
            return present ? ScalarValue::blob(ScalarValue::Bytes(bytes.begin(), bytes.end()))
                           : ScalarValue::null(DataType::Blob);
        case Kind::Vector: {
            if (!present) return ScalarValue::null(DataType::Vector);
            ScalarValue::FloatList out;
            out.reserve(elements.size());
            for (std::uint64_t e : elements) {
                double d;
                std::memcpy(&d, &e, sizeof d);
                out.push_back(static_cast<float>(d));
            }
            return ScalarValue::vector(std::move(out));
        }
    }
    return ScalarValue::null(DataType::Int64);
}

std::size_t ScalarKeyHash::operator()(const ScalarKey& k) const noexcept {
    // Keyed by the process seed: the keys are table values, which a client chooses.
    const common::HashSeed& seed = common::process_hash_seed();
    common::siphash::SipHasher13 h(seed.k0, seed.k1);
    // Presence takes the low bit and the kind the bits above it, so kind 3 gives 7 when present
    // and 6 when NULL.
    h.write_u8(static_cast<std::uint8_t>(static_cast<unsigned>(k.kind) << 1 | (k.present ? 1u : 0u)));
    h.write_u64(k.bits);
    // The length goes in ahead of the bytes, which fixes where they end and the elements begin in
    // the hashed stream.
    h.write_u64(k.bytes.size());
    h.write(k.bytes.data(), k.bytes.size());
    for (std::uint64_t e : k.elements) h.write_u64(e);
    return static_cast<std::size_t>(h.finish());
}

}  // namespace korvel::sql::execution::eval
