/*
 * Values are decoded by one helper that reads a tag, then the value, and advances a shared offset;
 * the row functions loop over it and add the position to its failure. `decode_param_rows` keeps
 * the rows it decodes, while `check_param_rows` runs `decode_param_row` over one reused vector and
 * discards the values. Decoding stops at the first failure.
 */
#include "net/prepared_params.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "protocol/codec.h"
#include "types/data_type.h"

namespace korvel::net {

namespace {

constexpr std::uint8_t kNullTag = 0;

// The value at `bytes[at]` appended to `row` and `at` moved past it; the failure otherwise, with `row` and
// `param` left to the caller.
std::optional<ParamDecodeError> params_decode_one(std::span<const std::uint8_t> bytes, std::size_t& at,
                                                  std::vector<types::ScalarValue>& row) {
    // Past this test `at + 1` is at most the size, so the `subspan` below is valid even when the
    // tag is the last byte; the value decoder then gets an empty span.
    if (at >= bytes.size()) return ParamDecodeError{.fault = ParamFault::Truncated};
    const std::uint8_t tag = bytes[at];
    if (tag == kNullTag) {
        row.push_back(types::ScalarValue::null(types::DataType::VarChar));
        ++at;
        return std::nullopt;
    }
    types::DataType type;
    // The tag and the value have separate `try` blocks so that the same exception type becomes
    // `BadTag` here and `BadValue` below. Exceptions other than `DbError` pass through to the
    // caller.
    try {
        type = types::data_type_from_u8(tag);
    } catch (const DbError& e) {
        return ParamDecodeError{.fault = ParamFault::BadTag, .tag = tag, .detail = e.display()};
    }
    try {
        protocol::codec::DecodedValue v = protocol::codec::decode_value(bytes.subspan(at + 1), type);
        row.push_back(std::move(v.value));
        // The offset moves only once the value is decoded, so after a failure `at` still points at
        // the failing value's tag.
        at += 1 + v.consumed;
    } catch (const DbError& e) {
        return ParamDecodeError{.fault = ParamFault::BadValue, .tag = tag, .detail = e.display()};
    }
    return std::nullopt;
}

}  // namespace

ParamRows decode_param_rows(std::span<const std::uint8_t> bytes, std::uint64_t row_count,
                            std::uint64_t param_count) {
    ParamRows out;
    // Every value takes at least its tag byte: the payload, not the announced counts, bounds what is
    // reserved.
    const std::uint64_t row_room =
        param_count == 0 ? row_count : std::min(row_count, bytes.size() / param_count);
    // Dividing the size avoids a product of two announced counts that could overflow: 12 bytes
    // with 3 parameters reserve at most 4 rows, even if a million are announced.
    out.rows.reserve(static_cast<std::size_t>(row_room));
    std::size_t at = 0;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        std::vector<types::ScalarValue>& row = out.rows.emplace_back();
        row.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(param_count, bytes.size() - at)));
        for (std::uint64_t p = 0; p < param_count; ++p) {
            if (std::optional<ParamDecodeError> e = params_decode_one(bytes, at, row)) {
                e->row = r;
                e->param = p;
                // Rows decoded before the failure are dropped too, so a caller never gets part of
                // a batch.
                out.rows.clear();
                out.error = std::move(e);
                return out;
            }
        }
    }
    return out;
}

std::optional<ParamDecodeError> decode_param_row(std::span<const std::uint8_t> bytes, std::size_t& at,
                                                 std::uint64_t param_count, std::vector<types::ScalarValue>& row) {
    row.clear();
    // `at` comes from the caller and may lie past the end; the inner `min` keeps the subtraction
    // from wrapping around. With `at` 10 and 8 bytes nothing is reserved, and the first value is
    // reported as `Truncated`.
    row.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(param_count, bytes.size() - std::min(at, bytes.size()))));
    for (std::uint64_t p = 0; p < param_count; ++p) {
        if (std::optional<ParamDecodeError> e = params_decode_one(bytes, at, row)) {
            e->param = p;
            return e;
        }
    }
    return std::nullopt;
}

std::optional<ParamDecodeError> check_param_rows(std::span<const std::uint8_t> bytes, std::uint64_t row_count,
                                                 std::uint64_t param_count) {
    std::size_t at = 0;
    std::vector<types::ScalarValue> row;
    for (std::uint64_t r = 0; r < row_count; ++r) {
        // The row is cleared on each call but its capacity is reused. For two parameters and three
        // zero bytes, row 0 reads two NULLs and row 1 one, so the failure is `Truncated` at row 1,
        // param 1.
        if (std::optional<ParamDecodeError> e = decode_param_row(bytes, at, param_count, row)) {
            e->row = r;
            return e;
        }
    }
    return std::nullopt;
}

}  // namespace korvel::net
