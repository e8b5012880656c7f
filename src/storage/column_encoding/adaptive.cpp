/*
 * Turns a row range of a column into a stored block: a header, then either the plain values or an
 * envelope of magic, kind byte and encoded payload. encode_adaptive writes the header, has the
 * choice made by column type and appends the winner. Fixed-width values are first widened to
 * 64-bit integers with NULLs dropped, so sizes are compared over the non-NULL values only. The
 * plain body is tested after it is written, because one that happens to begin with the magic may
 * have to be swapped for an envelope.
 */
#include "storage/column_encoding/adaptive.h"

#include <bit>

#include "storage/codec/column_codec.h"
#include "storage/column_encoding/dictionary.h"
#include "storage/column_encoding/gorilla.h"
#include "storage/column_encoding/integer.h"

namespace korvel::storage::column_encoding {

using codec::ColumnEncoding;
using types::ColumnArray;
using types::DataType;

namespace {

// Keeps all bits of the element, so the widening can be undone. UInt8 200 stays 200 and Int8 -1
// stays -1, but UInt64 2^63 wraps to the smallest int64; collect_values relies on that sign to
// spot it.
template <DataType D>
inline std::int64_t widen(types::element_t<D> v) {
    using E = types::element_t<D>;
    // The 32-bit pattern is zero-extended: -0.0f, pattern 0x80000000, becomes 2147483648 and not a
    // negative number.
    if constexpr (D == DataType::Float32) {
        return static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(v));
    } else if constexpr (D == DataType::Float64) {
        return std::bit_cast<std::int64_t>(v);
    } else if constexpr (std::is_unsigned_v<E>) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(v));
    } else {
        return static_cast<std::int64_t>(v);
    }
}

// Whether x is non-decreasing as signed integers.
bool non_decreasing(std::span<const std::int64_t> x) {
    // Starting at 1 makes empty and one-value input pass; equal neighbours pass too.
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i] < x[i - 1]) return false;
    }
    return true;
}

// Borrows the vector's memory under the unsigned twin of its type, which aliasing rules allow. The
// vector must outlive the view and must not be resized meanwhile.
std::span<const std::uint64_t> as_patterns(const std::vector<std::int64_t>& v) {
    return {reinterpret_cast<const std::uint64_t*>(v.data()), v.size()};
}

template <DataType D>
std::optional<EncodingChoice> choose_fixed(const types::FixedArray<D>& col, std::uint64_t start,
                                           std::uint64_t count) {
    constexpr unsigned W = sizeof(types::element_t<D>);
    std::vector<std::int64_t> values;
    // A single non-NULL UInt64 of 2^63 or more ends the choice here, and the caller then writes
    // plain values.
    if (!collect_values(col, start, count, values)) return std::nullopt;
    const std::uint64_t n = values.size();
    if constexpr (D == DataType::Float32 || D == DataType::Float64) {
        // encode_adaptive tested the row count; n is smaller when the range holds NULLs, so the
        // minimum is tested again.
        if (n < 128) return std::nullopt;
        auto payload = encode_gorilla(as_patterns(values), W * 8);
        // For 128 Float64 values the plain size is 1024, so payload and envelope header together
        // may take at most 1023 bytes.
        if (payload.size() + codec::kEnvelopeHeaderLen < W * n) {
            return EncodingChoice{ColumnEncoding::GorillaXor, std::move(payload)};
        }
        return std::nullopt;
    } else {
        auto choice = choose_integer_encoding(values, W);
        if constexpr (D == DataType::Decimal) {
            if (n >= 128) {
                auto payload = encode_gorilla(as_patterns(values), 64);
                // Gorilla has to pass the strict slack rule on its own and then be shorter than
                // the integer winner; on equal length the integer kind stays.
                if (payload.size() + codec::kEnvelopeHeaderLen < 8 * n &&
                    (!choice || payload.size() < choice->payload.size())) {
                    choice = EncodingChoice{ColumnEncoding::GorillaXor, std::move(payload)};
                }
            }
        }
        return choice;
    }
}

std::optional<EncodingChoice> choose(const ColumnArray& column, std::uint64_t start, std::uint64_t count) {
    return types::visit_column(
        [&](const auto& arr) -> std::optional<EncodingChoice> {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (std::is_same_v<A, types::VarCharArray>) {
                auto dict = encode_dictionary(arr, start, count);
                // plain_size counts a 4-byte length plus the text of each non-NULL value, so both
                // sides of the comparison cover the same rows.
                if (dict && dict->payload.size() + codec::kEnvelopeHeaderLen < dict->plain_size) {
                    return EncodingChoice{ColumnEncoding::Dictionary, std::move(dict->payload)};
                }
                return std::nullopt;
            } else if constexpr (requires { A::kType; } && !std::is_same_v<A, types::BlobArray> &&
                                 !std::is_same_v<A, types::VectorArray>) {
                if constexpr (A::kType == DataType::Bool) {
                    return std::nullopt;
                } else {
                    return choose_fixed(arr, start, count);
                }
            } else {
                return std::nullopt;
            }
        },
        column);
}

// No payload length is written: the payload runs to the end of the block, so nothing may be
// appended after it.
void append_envelope(std::vector<std::uint8_t>& block, const EncodingChoice& c) {
    codec::append_raw(block, codec::kEnvelopeMagic, 4);
    block.push_back(static_cast<std::uint8_t>(c.kind));
    codec::append_raw(block, c.payload.data(), c.payload.size());
}

}  // namespace

// Clears `out` first, so a caller can reuse one vector. The result may be shorter than `count`,
// and row positions are lost: value i is the i-th non-NULL row, not row start + i. On a false
// return `out` is still filled.
template <DataType D>
bool collect_values(const types::FixedArray<D>& column, std::uint64_t start, std::uint64_t count,
                    std::vector<std::int64_t>& out, bool reject_high_u64) {
    out.clear();
    out.reserve(count);
    const auto* v = column.values.data();
    const auto& nulls = column.nulls;
    // This asks about the whole column, so a NULL outside the range merely selects the slower
    // loop, with the same result.
    if (!nulls.any_set()) {
        out.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) out[i] = widen<D>(v[start + i]);
    } else {
        for (std::uint64_t r = start; r < start + count; ++r) {
            if (!nulls.is_set(r)) out.push_back(widen<D>(v[r]));
        }
    }
    if constexpr (D == DataType::UInt64) {
        if (reject_high_u64) {
            // After widening, a negative number here can only be an unsigned value with its top
            // bit set.
            for (std::int64_t x : out) {
                if (x < 0) return false;
            }
        }
    }
    (void)reject_high_u64;
    return true;
}

// The template body lives in this source file, so other files can link only against the types
// instantiated below. A new fixed-width type needs its own line.
#define KORVEL_COLLECT(D)                                                                                    \
    template bool collect_values<DataType::D>(const types::FixedArray<DataType::D>&, std::uint64_t, std::uint64_t, \
                                              std::vector<std::int64_t>&, bool);
KORVEL_COLLECT(Bool)
KORVEL_COLLECT(Int8)
KORVEL_COLLECT(Int16)
KORVEL_COLLECT(Int32)
KORVEL_COLLECT(Int64)
KORVEL_COLLECT(UInt8)
KORVEL_COLLECT(UInt16)
KORVEL_COLLECT(UInt32)
KORVEL_COLLECT(UInt64)
KORVEL_COLLECT(Float32)
KORVEL_COLLECT(Float64)
KORVEL_COLLECT(Decimal)
KORVEL_COLLECT(Date)
KORVEL_COLLECT(Time)
KORVEL_COLLECT(Timestamp)
KORVEL_COLLECT(Interval)
#undef KORVEL_COLLECT

std::optional<EncodingChoice> choose_integer_encoding(std::span<const std::int64_t> x, unsigned width) {
    const std::uint64_t n = x.size();
    if (n < 128) return std::nullopt;
    const std::uint64_t plain = static_cast<std::uint64_t>(width) * n;
    // The slack rule; the integer kinds other than Rle also count at W = 8 when the payload alone is shorter.
    auto counts = [&](std::uint64_t len, bool allowance) {
        // With 128 values of width 8 the plain size is 1024: a BitPacked payload of 1023 bytes
        // counts, while an Rle payload must leave room for the envelope header as well.
        return len + codec::kEnvelopeHeaderLen < plain || (allowance && width == 8 && len < plain);
    };
    ColumnEncoding best = ColumnEncoding::Plain;
    std::uint64_t best_len = 0;
    // An empty length means the kind cannot hold these values, so it drops out.
    auto offer = [&](ColumnEncoding kind, std::optional<std::size_t> len, bool allowance) {
        if (!len || !counts(*len, allowance)) return;
        // Plain doubles as "no winner yet", which is why best_len may start at 0. The strict
        // comparison lets the earlier offer win a tie, so reordering the offers below changes
        // which kind gets stored.
        if (best == ColumnEncoding::Plain || *len < best_len) {
            best = kind;
            best_len = *len;
        }
    };
    // Lengths are exact, so only the winner's payload is built.
    offer(ColumnEncoding::Rle, rle_size(x), false);
    offer(ColumnEncoding::BitPacked, bitpacked_size(x), true);
    offer(ColumnEncoding::DeltaRle, delta_rle_size(x), true);
    // The two delta kinds are considered only for sequences that never step down as signed
    // numbers; DeltaRle is offered for any order.
    if (non_decreasing(x)) {
        offer(ColumnEncoding::Delta, delta_size(x), true);
        offer(ColumnEncoding::DeltaOfDelta, delta_of_delta_size(x), true);
    }
    switch (best) {
        case ColumnEncoding::Plain: return std::nullopt;
        case ColumnEncoding::Rle: return EncodingChoice{best, encode_rle(x)};
        // Dereferencing the result is valid only as long as bitpacked_size and encode_bitpacked
        // accept the same inputs; the Delta case depends on the same agreement.
        case ColumnEncoding::BitPacked: return EncodingChoice{best, *encode_bitpacked(x)};
        case ColumnEncoding::DeltaRle: return EncodingChoice{best, encode_delta_rle(x)};
        case ColumnEncoding::Delta: return EncodingChoice{best, *encode_delta(x)};
        case ColumnEncoding::DeltaOfDelta: return EncodingChoice{best, encode_delta_of_delta(x)};
        // Neither kind is offered above, so landing here means the chooser itself is broken.
        case ColumnEncoding::Dictionary:
        case ColumnEncoding::GorillaXor: break;
    }
    common::unreachable("integer chooser picked a non-integer kind");
}

// Length plays no part here: there is no minimum count, and the envelope is returned even if it is
// longer than the plain values.
std::optional<EncodingChoice> unambiguous_envelope(const ColumnArray& column, std::uint64_t start,
                                                   std::uint64_t count) {
    return types::visit_column(
        [&](const auto& arr) -> std::optional<EncodingChoice> {
            using A = std::decay_t<decltype(arr)>;
            if constexpr (requires { arr.values.data(); A::kType; } && !std::is_same_v<A, types::VectorArray>) {
                constexpr DataType D = A::kType;
                std::vector<std::int64_t> values;
                // High UInt64 values must be kept, since this envelope replaces the whole body.
                // With the check off the call cannot return false, so its result is ignored.
                collect_values(arr, start, count, values, false);
                if constexpr (D == DataType::Float32 || D == DataType::Float64) {
                    return EncodingChoice{ColumnEncoding::GorillaXor,
                                          encode_gorilla(as_patterns(values), D == DataType::Float32 ? 32 : 64)};
                } else if constexpr (D == DataType::Bool) {
                    return std::nullopt;  // BOOL bodies hold only 0 and 1
                } else {
                    return EncodingChoice{ColumnEncoding::DeltaRle, encode_delta_rle(values)};
                }
            } else {
                return std::nullopt;
            }
        },
        column.materialized());
}

// raw_eligible follows the kind of the envelope written and stays false for a plain body.
AdaptiveBlock encode_adaptive(const ColumnArray& column, std::uint64_t start, std::uint64_t count) {
    AdaptiveBlock out;
    out.block = codec::column_codec::new_plain_block(column, start, count);
    // Marks where the body begins, both for the magic test and for cutting the body off again.
    const std::size_t header_len = out.block.size();
    // Fewer than 128 rows cannot hold 128 non-NULL values, so the choice is skipped early. Views
    // skip it as well, but still go through the magic test below.
    if (count >= 128 && !column.is_view()) {
        if (auto choice = choose(column, start, count)) {
            append_envelope(out.block, *choice);
            out.raw_eligible = codec::column_encoding_raw_eligible(choice->kind);
            return out;
        }
    }
    codec::column_codec::append_plain_values(out.block, column, start, count);
    // A plain body beginning with "MXE1" would be read as an envelope; such rows get an envelope that
    // every decoder of their type accepts.
    if (codec::starts_with_envelope(std::span(out.block).subspan(header_len))) {
        if (auto env = unambiguous_envelope(column, start, count)) {
            // Drops the plain values and keeps the header, so the envelope starts exactly where
            // the body did.
            out.block.resize(header_len);
            append_envelope(out.block, *env);
            out.raw_eligible = codec::column_encoding_raw_eligible(env->kind);
        }
    }
    return out;
}

}  // namespace korvel::storage::column_encoding
