#pragma once
// Running one SQL statement over a `Client`: the QUERY request, the three ways a server answers it (a
// completion, one result, a stream of chunks), the client's own timings, and up to three re-sends of a
// read-only statement that the server refused with a retryable error.

#include <chrono>
#include <string_view>

#include "net/client/connection.h"
#include "net/client/outcome.h"

namespace korvel::net::client {

inline constexpr int kMaxQueryAttempts = 4;

// The outcome of the last attempt. Transport, codec and protocol failures are thrown (never retried).
QueryOutcome execute_query(Client& client, std::string_view sql);

// The first word (after Unicode white space) is SELECT, SHOW or EXPLAIN, ASCII letters in any case.
bool is_read_only_statement(std::string_view sql);
// After leading Unicode white space the text begins with "[RETRYABLE]", exactly.
bool is_retryable_error(std::string_view text);
// 10, 40 or 160 ms (capped there) for the 0-based attempt that failed, plus a jitter of up to half of it
// taken from the wall clock's sub-second nanoseconds.
std::chrono::nanoseconds retry_delay(int attempt);

}  // namespace korvel::net::client
