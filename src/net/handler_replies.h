#pragma once
// The reply frames every request kind builds: ERROR with its retry rule, OK with a row count, LOGIN_OK and
// LOGIN_FAILED, BINARY_RESULT, and the 28-byte "MXTP" trailer of server timings that statement replies
// carry, with the size check of a whole result. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/codec.h"
#include "protocol/server_timings.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::net {

using protocol::codec::Frame;

using protocol::kTimingsSize;
using protocol::ServerTimings;
using protocol::timing_micros;

// The reply list of a request answered by one frame.
std::vector<Frame> one_reply(Frame frame);

// ERROR whose payload is the text's bytes.
Frame error_frame(std::string_view text);
// ERROR with the error's client text: "[RETRYABLE] ..." for a busy server, else the display text.
Frame error_frame_for(const DbError& error);
// OK with a u64 alone (transaction control, FLUSH, the bulk-import commands).
Frame ok_count_frame(std::uint64_t value);
// OK after a statement: the u64 row count, then the trailer.
Frame ok_frame(std::uint64_t rows, const ServerTimings& timings);
Frame login_ok_frame(std::string_view session_id);
Frame login_failed_frame(std::string_view reason);

// The frame's payload with the trailer appended, same type.
Frame append_timings(const Frame& frame, const ServerTimings& timings);
// The binary result payload of the columns and batches, then the trailer. The encoder's `Protocol` error for
// a result beyond its u32 fields passes unchanged.
Frame binary_result_frame(std::span<const types::ColumnDef> columns, std::span<const types::RecordBatch> batches,
                          const ServerTimings& timings);
// A binary result payload already encoded (without its trailer), then the trailer.
Frame binary_result_frame(std::span<const std::uint8_t> encoded, const ServerTimings& timings);
// `frame` when its payload is at most min(`max_message_size`, 2^32 - 1) - 28 bytes; else `ResourceBusy`
// "query response exceeded maximum message size of {} MB; add filters or LIMIT".
Frame check_response_size(std::uint64_t max_message_size, Frame frame);

}  // namespace korvel::net
