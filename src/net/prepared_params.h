#pragma once
// Parameter values of EXECUTE and BATCH_EXECUTE as the wire carries them: a type tag (0 for NULL, else a
// `DataType` tag) and the value in its binary form. Decoding reports where it stopped instead of throwing,
// so each request words its own error. Pure functions; any thread.
//
//   ParamRows r = decode_param_rows(payload.subspan(8), rows, entry.param_count);
//   if (r.error) return reply_for(*r.error);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/scalar_value.h"

namespace korvel::net {

enum class ParamFault {
    Truncated,  // no byte left where a value starts
    BadTag,     // a tag `DataType` does not know
    BadValue,   // the value's bytes cannot be read for its type
};

struct ParamDecodeError {
    ParamFault fault = ParamFault::Truncated;
    std::uint64_t row = 0;    // from 0
    std::uint64_t param = 0;  // from 0: also the number of values of the row decoded before
    std::uint8_t tag = 0;
    std::string detail;  // the display text of the refusal (BadTag, BadValue)
};

struct ParamRows {
    std::vector<std::vector<types::ScalarValue>> rows;  // empty when `error` is set
    std::optional<ParamDecodeError> error;
};

// `row_count` rows of `param_count` values each, read from the front of `bytes`; bytes after the last one
// are left alone. Nothing is reserved beyond what `bytes` can hold (each value takes a byte at least), so
// an announced count costs nothing until its values are there; rows without values take no bytes, and for
// `param_count` 0 the caller bounds `row_count`. A NULL is bound as a NULL VARCHAR.
ParamRows decode_param_rows(std::span<const std::uint8_t> bytes, std::uint64_t row_count,
                            std::uint64_t param_count);

// One row of `param_count` values from `bytes[at]` into `row` (cleared first), `at` moved past them; the
// failure, with `param` set and `row` 0, otherwise. For a caller that runs the rows one at a time and so
// need not hold them all.
std::optional<ParamDecodeError> decode_param_row(std::span<const std::uint8_t> bytes, std::size_t& at,
                                                 std::uint64_t param_count, std::vector<types::ScalarValue>& row);
// The first failure `decode_param_rows` would meet, holding one row at a time.
std::optional<ParamDecodeError> check_param_rows(std::span<const std::uint8_t> bytes, std::uint64_t row_count,
                                                 std::uint64_t param_count);

}  // namespace korvel::net
