/*
 * Answers aggregates over a run-length block by folding whole runs, without expanding them into
 * rows. decode_runs skips the bitmap, reads the kind byte and hands the payload to one of two run
 * readers; each feeds its value and length pairs to a Folder, which checks coverage, tests the
 * conditions and accumulates. condition_from_constant builds the conditions from typed constants.
 * A block that does not apply gives an empty optional, while a truncated or overlong run list
 * throws.
 */
#include "storage/codec/rleblock.h"

#include <fmt/format.h>

#include "base/error.h"
#include "storage/codec/block_format.h"
#include "storage/column_encoding/varint.h"
#include "types/value_order.h"

namespace korvel::storage::codec::rleblock {

using types::DataType;

namespace {

// The run value against the bound in the order of the value-semantics module; no order (a NaN bound)
// holds for no operator.
bool holds(std::optional<std::weak_ordering> o, std::uint8_t op) {
    if (!o) return false;
    switch (op) {
        case 0: return *o == 0;
        case 1: return *o < 0;
        case 2: return *o <= 0;
        case 3: return *o > 0;
        case 4: return *o >= 0;
        default: return false;
    }
}

// The conditions are joined by AND, so the first one that fails decides, and an empty list accepts
// every run.
bool satisfies(std::int64_t value, std::span<const RunCondition> conditions) {
    for (const auto& c : conditions) {
        switch (c.kind) {
            case 0:
                // Comparing in 128 bits keeps an unsigned bound above the int64 range in order: -1
                // is less than 18446744073709551615, while a cast to 64 signed bits would make
                // them equal.
                if (!holds(types::value_order::order_of<__int128>(value, c.int_bound), c.op)) return false;
                break;
            case 1:
                // Unordered comparisons (a NaN bound) are false for every operator.
                if (!holds(types::value_order::float_ieee_order(static_cast<double>(value), c.float_bound), c.op)) {
                    return false;
                }
                break;
            default: return false;
        }
    }
    return true;
}

// Folds runs one at a time; the sum is kept exact in 128 bits (coverage is bounded by the capacity, so it
// cannot overflow there) and the fold is abandoned when it does not fit in 64 bits.
class Folder {
public:
    Folder(std::span<const RunCondition> conditions, std::uint64_t capacity, const char* overflow_message)
        : conditions_(conditions), capacity_(capacity), overflow_message_(overflow_message) {}

    // Coverage counts every run, including those the conditions reject, so an overlong run list
    // throws whatever the conditions are.
    void add(std::int64_t value, std::uint64_t length) {
        // A length read from a varint is 64 bits wide, so the total could wrap to a small number
        // and slip under the capacity test.
        if (__builtin_add_overflow(covered_, length, &covered_)) throw DbError::storage(overflow_message_);
        if (covered_ > capacity_) {
            throw DbError::storage(fmt::format(
                "run lengths cover {} rows, exceeding the block's bitmap capacity of {}", covered_, capacity_));
        }
        if (!satisfies(value, conditions_)) return;
        fold_.rows += length;
        sum_ += static_cast<__int128>(value) * static_cast<__int128>(length);
        // Until the first match min and max hold placeholder zeros, so that run sets both; matched
        // must change only after the two tests.
        if (!fold_.matched || value < fold_.min) fold_.min = value;
        if (!fold_.matched || value > fold_.max) fold_.max = value;
        fold_.matched = true;
    }

    std::optional<RunFold> finish() {
        constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
        constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
        // A value of 4611686018427387904 with length 2 sums to 9223372036854775808, one above hi,
        // and yields no fold.
        if (sum_ < lo || sum_ > hi) return std::nullopt;
        fold_.sum = static_cast<std::int64_t>(sum_);
        return fold_;
    }

private:
    std::span<const RunCondition> conditions_;
    std::uint64_t capacity_;
    const char* overflow_message_;
    std::uint64_t covered_ = 0;
    __int128 sum_ = 0;
    RunFold fold_;
};

}  // namespace

// A NULL constant, or one of a type outside the integer and floating-point groups, leaves kind at
// 2, so the condition rejects every run.
RunCondition condition_from_constant(const types::ScalarValue& constant, std::uint8_t op) {
    RunCondition c;
    c.op = op;
    if (constant.is_null()) return c;
    switch (constant.data_type()) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            c.kind = 0;
            c.int_bound = constant.as_i64();
            break;
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            c.kind = 0;
            c.int_bound = static_cast<__int128>(constant.as_u64());
            break;
        case DataType::Float32:
        case DataType::Float64:
            c.kind = 1;
            c.float_bound = constant.as_f64();
            break;
        case DataType::Bool:
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector: break;
    }
    return c;
}

std::optional<RunFold> decode_rle_runs(std::span<const std::uint8_t> payload, std::span<const RunCondition> conditions,
                                       std::uint64_t capacity) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t r = load_u32(payload.data());
    Folder f(conditions, capacity, "RLE run lengths overflow row coverage");
    for (std::uint64_t i = 0; i < r; ++i) {
        // Record i takes 12 bytes, an 8-byte value and a 4-byte length, after the 4-byte count, so
        // it ends at 16 + 12 * i: 16 for the first, 28 for the second.
        if (payload.size() < 16 + 12 * i) throw unexpected_eof();
        f.add(static_cast<std::int64_t>(load_u64(payload.data() + 4 + 12 * i)), load_u32(payload.data() + 12 + 12 * i));
    }
    return f.finish();
}

std::optional<RunFold> decode_delta_rle_runs(std::span<const std::uint8_t> payload,
                                             std::span<const RunCondition> conditions, std::uint64_t capacity) {
    if (payload.size() < 4) throw unexpected_eof();
    const std::uint32_t r = load_u32(payload.data());
    Folder f(conditions, capacity, "delta-RLE run lengths overflow row coverage");
    column_encoding::Cursor c{payload.data() + 4, payload.data() + payload.size()};
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < r; ++i) {
        // Each run is a zigzag delta from the previous value, then a length. Deltas 10 and -3 with
        // lengths 2 and 4 give values 10 and 7, 6 rows and sum 48. Unsigned addition keeps a
        // wrap-around defined.
        value += static_cast<std::uint64_t>(column_encoding::unzigzag(column_encoding::read_varint(c)));
        const std::uint64_t length = column_encoding::read_varint(c);
        f.add(static_cast<std::int64_t>(value), length);
    }
    return f.finish();
}

std::optional<RunFold> decode_runs(std::span<const std::uint8_t> block, std::span<const RunCondition> conditions) {
    if (block.size() < 4) return std::nullopt;
    const std::uint64_t l = load_u32(block.data());
    // The first test must come first, or the subtraction in the second would wrap. l is held in 64
    // bits, so l + 4 and 8 * l cannot overflow.
    if (block.size() < l + 4 || block.size() - 4 - l < kEnvelopeHeaderLen) return std::nullopt;
    const auto body = block.subspan(4 + l);
    if (!starts_with_envelope(body)) return std::nullopt;
    const auto payload = body.subspan(kEnvelopeHeaderLen);
    switch (body[4]) {
        case static_cast<std::uint8_t>(ColumnEncoding::Rle): return decode_rle_runs(payload, conditions, 8 * l);
        case static_cast<std::uint8_t>(ColumnEncoding::DeltaRle):
            return decode_delta_rle_runs(payload, conditions, 8 * l);
        default: return std::nullopt;
    }
}

}  // namespace korvel::storage::codec::rleblock
