#pragma once
// What one statement sent by the client came back as: a completion with a row count, a result set, or the
// server's error text. Transport, codec and protocol failures are thrown as `DbError` instead. Plain values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/server_timings.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::net::client {

using protocol::ServerTimings;

// Measured by the client on the monotonic clock for the attempt that produced the outcome.
struct ClientTimings {
    // From building the request to the end of its send.
    std::chrono::nanoseconds send{0};
    // From the end of the send until the frame that completes the outcome arrived (every chunk of a stream).
    std::chrono::nanoseconds recv{0};
    // The handling of that final frame.
    std::chrono::nanoseconds decode{0};
};

struct Affected {
    std::uint64_t rows_affected = 0;
    std::optional<ServerTimings> server;
    ClientTimings client;
};

// Every batch's schema holds `columns`.
struct ResultSet {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
    std::optional<ServerTimings> server;
    ClientTimings client;
};

struct ServerError {
    std::string message;
};

using QueryOutcome = std::variant<Affected, ResultSet, ServerError>;

}  // namespace korvel::net::client
