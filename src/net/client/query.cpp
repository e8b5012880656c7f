/*
 * Runs a statement as one or more attempts over a single connection. execute_query calls
 * query_attempt, which sends one QUERY frame and reads replies until a final frame;
 * query_final_outcome turns that frame, with the batches gathered from a stream, into the outcome.
 * From the end of the send until the answer is decoded a QueryInFlight guard is in charge: leaving
 * by an exception marks the connection out of step. A retry needs a ServerError outcome, so it
 * only ever follows an attempt that was answered in full.
 */
#include "net/client/query.h"

#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/password_mask.h"
#include "protocol/message_type.h"
#include "protocol/result_decode.h"
#include "protocol/wire_bytes.h"
#include "sql/functions/utf8.h"
#include "storage/segment/path_text.h"

namespace korvel::net::client {
namespace {

namespace message_type = protocol::codec::message_type;
namespace utf8 = sql::execution::functions::utf8;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kQueryLogTarget = "korvel::net::client";
constexpr std::string_view kRetryableMarker = "[RETRYABLE]";

// white_space_at gives the byte length of the white space at a position, 0 for none, so a
// multi-byte space is stepped over whole. The result is a view into `s` and lives no longer than
// its text.
std::string_view query_skip_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t w = utf8::white_space_at(s, i);
        if (w == 0) break;
        i += w;
    }
    return s.substr(i);
}

std::vector<std::uint8_t> query_payload(std::string_view sql) {
    std::vector<std::uint8_t> payload;
    payload.reserve(8 + sql.size());
    // The database name goes empty: the session's current database applies.
    protocol::codec::put_string(payload, {});
    protocol::codec::put_string(payload, sql);
    return payload;
}

std::string query_type_hex(std::uint8_t type) { return fmt::format("0x{:02X}", type); }

// Names, types, scales, precisions and the remaining fields, as the decoder fills them.
bool query_same_columns(const std::vector<types::ColumnDef>& a, const std::vector<types::ColumnDef>& b) {
    return a == b;
}

ResultSet query_result_set(std::span<const std::uint8_t> payload) {
    protocol::result::DecodedResult decoded = protocol::result::decode_binary_result(payload);
    ResultSet out;
    out.columns = std::move(decoded.columns);
    out.batches = std::move(decoded.batches);
    out.server = decoded.server;
    return out;
}

// The final frame of one attempt as its outcome; `recv` is measured up to its arrival.
QueryOutcome query_final_outcome(Frame frame, std::vector<types::ColumnDef>* streamed_columns,
                                 std::vector<types::RecordBatch>* streamed_batches, ClientTimings timings) {
    const Clock::time_point t0 = Clock::now();
    QueryOutcome outcome;
    switch (frame.msg_type) {
        case message_type::ERROR:
            return ServerError{storage::segment::path_text::utf8_lossy(frame.payload.span())};
        case message_type::OK: {
            // The row count fills the first 8 bytes, little-endian; the optional timing trailer
            // starts at offset 8.
            if (frame.payload.size() < 8) throw DbError::protocol("OK payload too short");
            Affected a{.rows_affected = protocol::wire::load_le(frame.payload.data(), 8),
                       .server = protocol::parse_timing_trailer(frame.payload.span(), 8)};
            outcome = std::move(a);
            break;
        }
        case message_type::BINARY_RESULT:
            outcome = query_result_set(frame.payload.span());
            break;
        case message_type::RESULT_END: {
            ResultSet r;
            // Both pointers are null when RESULT_END is the first reply; the result set then has
            // no columns and no batches.
            if (streamed_columns != nullptr) r.columns = std::move(*streamed_columns);
            if (streamed_batches != nullptr) r.batches = std::move(*streamed_batches);
            r.server = protocol::parse_timing_trailer(frame.payload.span(), 0);
            outcome = std::move(r);
            break;
        }
        default:
            // query_attempt passes on only the four types handled above, so this marks a mistake
            // in the client, not in the server's reply.
            throw InternalFault("final query frame of an unchecked type");
    }
    timings.decode = Clock::now() - t0;
    std::visit(
        [&](auto& o) {
            // ServerError has no `client` member, so the compile-time check leaves it out.
            if constexpr (requires { o.client; }) o.client = timings;
        },
        outcome);
    return outcome;
}

// Every way out of a sent request but its answer (a time-out, a decode error, an unexpected frame, a lost
// connection) leaves the rest of its replies unread, and the next request would take them for its own.
class QueryInFlight {
  public:
    explicit QueryInFlight(Client& client) : client_(client) {}
    ~QueryInFlight() {
        if (!answered_) client_.mark_out_of_step();
    }
    QueryInFlight(const QueryInFlight&) = delete;
    QueryInFlight& operator=(const QueryInFlight&) = delete;

    // The argument is fully built before this body runs, so an exception while the final frame is
    // decoded still finds answered_ false and the destructor marks the connection.
    QueryOutcome answered(QueryOutcome outcome) {
        answered_ = true;
        return outcome;
    }

  private:
    Client& client_;
    bool answered_ = false;
};

QueryOutcome query_attempt(Client& client, std::string_view sql) {
    ClientTimings timings;
    const Clock::time_point start = Clock::now();
    client.send_frame(Frame(message_type::QUERY, query_payload(sql)));
    // Created after send_frame returns, so it covers just the time in which replies are due.
    QueryInFlight in_flight(client);
    const Clock::time_point sent_at = Clock::now();
    timings.send = sent_at - start;
    Frame frame = client.recv_frame();
    switch (frame.msg_type) {
        case message_type::ERROR:
        case message_type::OK:
        case message_type::BINARY_RESULT:
        case message_type::RESULT_END:
            timings.recv = Clock::now() - sent_at;
            return in_flight.answered(query_final_outcome(std::move(frame), nullptr, nullptr, timings));
        case message_type::RESULT_CHUNK:
            break;
        default:
            throw DbError::protocol(
                fmt::format("unexpected query response type: {}", query_type_hex(frame.msg_type)));
    }
    // The stream: chunks are kept as the batches the decoder made, not merged.
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
    bool first = true;
    for (;;) {
        ResultSet chunk = query_result_set(frame.payload.span());
        // The first chunk fixes the schema; later ones must match it, since all batches are
        // returned under one column list.
        if (first) {
            columns = std::move(chunk.columns);
            first = false;
        } else if (!query_same_columns(columns, chunk.columns)) {
            throw DbError::protocol("query stream schema changed between chunks");
        }
        for (types::RecordBatch& b : chunk.batches) batches.push_back(std::move(b));
        frame = client.recv_frame();
        switch (frame.msg_type) {
            case message_type::RESULT_CHUNK:
                continue;
            case message_type::RESULT_END:
            case message_type::ERROR:
                // An ERROR in mid-stream also ends it: the batches gathered so far are dropped and
                // the outcome is the ServerError alone.
                timings.recv = Clock::now() - sent_at;
                return in_flight.answered(query_final_outcome(std::move(frame), &columns, &batches, timings));
            default:
                throw DbError::protocol(
                    fmt::format("unexpected query stream response type: {}", query_type_hex(frame.msg_type)));
        }
    }
}

}  // namespace

bool is_read_only_statement(std::string_view sql) {
    const std::string_view rest = query_skip_white_space(sql);
    std::size_t end = 0;
    while (end < rest.size() && utf8::white_space_at(rest, end) == 0) ++end;
    // The word runs to the next white space and must match whole: "select 1" gives SELECT, but
    // "SELECT(1)" stays one word and counts as not read-only, which merely rules out a retry.
    std::string word(rest.substr(0, end));
    for (char& ch : word) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return word == "SELECT" || word == "SHOW" || word == "EXPLAIN";
}

bool is_retryable_error(std::string_view text) { return query_skip_white_space(text).starts_with(kRetryableMarker); }

std::chrono::nanoseconds retry_delay(int attempt) {
    // Attempt 1 gives shift 2 and 10 << 2 = 40; attempt 3 gives 640, cut to 160. The clamp keeps
    // the shift between 0 and 12 for any argument.
    const int shift = 2 * std::clamp(attempt, 0, 6);
    const std::int64_t base = std::min<std::int64_t>(std::int64_t{10} << shift, 160);
    // The wall clock's sub-second nanoseconds, 0 before 1970.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t sub_second = now.tv_sec < 0 ? 0 : static_cast<std::int64_t>(now.tv_nsec);
    // The + 1 makes half of the base itself reachable: for base 40 the remainder is 0 to 20 and
    // the delay 40 to 60 ms.
    return std::chrono::milliseconds(base + sub_second % (base / 2 + 1));
}

QueryOutcome execute_query(Client& client, std::string_view sql) {
    const bool read_only = is_read_only_statement(sql);
    for (int attempt = 0;; ++attempt) {
        QueryOutcome outcome = query_attempt(client, sql);
        const ServerError* error = std::get_if<ServerError>(&outcome);
        // Attempts count from 0, so with the limit at 4 the one numbered 3 is returned whatever it
        // brought. A statement not recognised as read-only is sent once, even if its error is
        // marked retryable.
        if (error == nullptr || attempt + 1 >= kMaxQueryAttempts || !read_only || !is_retryable_error(error->message)) {
            return outcome;
        }
        const std::chrono::nanoseconds delay = retry_delay(attempt);
        const std::int64_t delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        if (common::log::enabled(common::log::Level::Debug, kQueryLogTarget)) {
            // Masking runs only when the message will be logged, and the log gets the masked text,
            // not `sql` itself.
            const std::string shown = common::mask_password_literals(sql);
            common::log::debug(kQueryLogTarget,
                               "retryable server error on read-only statement; backing off before retry",
                               {{"attempt", attempt}, {"delay_ms", delay_ms}, {"sql", shown}});
        }
        client.sleep_for(delay);
    }
}

}  // namespace korvel::net::client
