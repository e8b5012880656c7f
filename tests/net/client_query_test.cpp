/*
 * Checks how the client library sends a statement and turns the reply frames into a result set, a
 * count of affected rows or a server error. Scripted servers choose their reply by the statement's
 * text, which in many tests is just a label for a list of frames. An ERROR frame comes back as an
 * ordinary outcome, while a broken exchange throws DbError and leaves the client out of step,
 * after which it refuses further calls without sending them. Other tests cover the retries of
 * read-only statements, the queues for pushed frames, and time limits. Several tests depend on
 * real delays, so their limits and pauses have to be changed together.
 */
#include "net/client/query.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/client_test_util.h"
#include "net/handler_replies.h"
#include "protocol/result.h"
#include "protocol/server_timings.h"
#include "protocol/wire_bytes.h"
#include "types/scalar_value.h"

namespace korvel::net::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
namespace message_type = protocol::codec::message_type;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

std::vector<ColumnDef> int_columns(const char* name) { return {ColumnDef::make(name, DataType::Int64)}; }

// Builds a batch of one Int64 column, so columns has to describe exactly that. Each batch owns its
// arrays, which is why they are moved in.
RecordBatch int_batch(const std::vector<ColumnDef>& columns, std::initializer_list<std::int64_t> values) {
    ColumnArray a = ColumnArray::new_empty(DataType::Int64);
    for (const std::int64_t v : values) a.push_scalar(ScalarValue::int64(v));
    std::vector<ColumnArray> arrays;
    arrays.push_back(std::move(a));
    return RecordBatch::try_new(types::Schema{columns}, std::move(arrays));
}

// One chunk carries one batch here, so the number of chunks in a script is the number of batches
// expected from the client.
Frame chunk_frame(const std::vector<ColumnDef>& columns, std::initializer_list<std::int64_t> values) {
    const std::vector<RecordBatch> batches = {int_batch(columns, values)};
    return Frame(message_type::RESULT_CHUNK, protocol::result::encode_batches(columns, batches));
}

Frame result_end(const ServerTimings& timings) {
    std::vector<std::uint8_t> payload;
    protocol::put_timings(payload, timings);
    return Frame(message_type::RESULT_END, std::move(payload));
}

// Takes the raw bytes, unlike ok_frame, so that a test can send a payload that is too short or has
// a shortened trailer.
Frame ok_payload(std::vector<std::uint8_t> payload) { return Frame(message_type::OK, std::move(payload)); }

// Connects and logs in, so that the next frame the server sees is the test's own.
Client connected(const FakeServer& server) {
    Client c = Client::connect(server.address());
    c.login("root", "pw", "main");
    return c;
}

const std::string kOutOfStep = "network error: connection out of step after an earlier failure; reconnect";

// Gives the text of a thrown DbError. A ServerError is a returned outcome, so it yields "no
// failure" too, and an exception of another type goes on to fail the test.
std::string failure_of(Client& c, std::string_view sql) {
    try {
        execute_query(c, sql);
    } catch (const DbError& e) {
        return e.display();
    }
    return "no failure";
}

TEST(ClientQuery, ReadOnlyAndRetryableTexts) {
    struct Case {
        std::string text;
        bool read_only;
    };
    // The first word decides, in either case and after blanks, including the ideographic space
    // written here as \xE3\x80\x80. "select*from t" is not recognised as its first word runs on
    // into the star, and neither are a leading bracket or WITH.
    const Case statements[] = {
        {"SELECT 1", true},        {"select 1", true},          {"  show tables", true},
        {"\xE3\x80\x80\tExplain analyze select 1", true},       {"select*from t", false},
        {"(SELECT 1)", false},     {"WITH x AS (SELECT 1) SELECT 1", false},
        {"INSERT INTO t VALUES (1)", false}, {"", false},       {" \n ", false},
        {"S\xC3\x89LECT 1", false},
    };
    for (const Case& c : statements) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_read_only_statement(c.text), c.read_only);
    }
    // Reuses Case, with read_only now meaning "retryable". The marker has to come first, after
    // blanks at most, of which the no-break space \xC2\xA0 is one, and it has to be complete.
    const Case errors[] = {
        {"[RETRYABLE] busy", true}, {"  [RETRYABLE] busy", true}, {"\xC2\xA0[RETRYABLE]", true},
        {"[retryable] busy", false}, {"SQL error: [RETRYABLE]", false}, {"[RETRYABLE", false},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_retryable_error(c.text), c.read_only);
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        // The base grows fourfold from 10 to 40 to 160 ms and then stays there. Up to half of it
        // may be added, so attempt 1 waits 40 to 60 ms and attempt 7 still 160 to 240 ms.
        const std::int64_t base = attempt == 0 ? 10 : attempt == 1 ? 40 : 160;
        const auto delay = retry_delay(attempt);
        EXPECT_GE(delay, std::chrono::milliseconds(base));
        EXPECT_LE(delay, std::chrono::milliseconds(base + base / 2));
    }
}

// A read-only statement answered "[RETRYABLE]" three times, then with rows: four attempts spaced by the
// back-off; the same answers to a write are returned at once; four retryable answers give the fourth. The
// marker counts after blanks, in upper case only; the logged statement has its passwords masked.
TEST(ClientQuery, RetriesReadOnlyStatementsOnRetryableErrors) {
    // The field attempts is the number of QUERY frames the server has to see, and logged is the
    // statement as the back-off events show it, empty where no event is expected.
    struct Case {
        std::string sql;
        std::string error;
        int errors_before_rows;
        std::size_t attempts;
        bool rows;
        std::string logged;
    };
    const Case cases[] = {
        {"SELECT 1", "[RETRYABLE] x", 3, 4, true, "SELECT 1"},
        {"INSERT INTO t VALUES (1)", "[RETRYABLE] x", 3, 1, false, ""},
        {"select 1", "[RETRYABLE] x", 10, 4, false, "select 1"},
        {"select 1", "  [RETRYABLE] busy", 1, 2, true, "select 1"},
        {"select 1", "[retryable] busy", 1, 1, false, ""},
        {"select 1; alter user bob password 'secret'", "[RETRYABLE] x", 1, 2, true,
         "select 1; alter user bob password '***'"},
    };
    const std::int64_t bases[] = {10, 40, 160};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql + " / " + c.error);
        // The script runs while this thread waits for the reply, so the counter is shared between
        // threads and has to be atomic.
        std::atomic<int> answered{0};
        FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
            if (f.msg_type != message_type::QUERY) return std::nullopt;
            // Compares the count before raising it: with errors_before_rows at 3, queries 0, 1 and
            // 2 get the error and the fourth gets rows.
            if (answered++ < c.errors_before_rows) {
                return std::vector<Frame>{Frame::text(message_type::ERROR, c.error)};
            }
            const auto columns = int_columns("a");
            const std::vector<RecordBatch> batches = {int_batch(columns, {2})};
            return std::vector<Frame>{binary_result_frame(columns, batches, {.total = 3us})};
        });
        Client client = connected(server);
        common::log::ScopedCapture capture;
        const QueryOutcome outcome = execute_query(client, c.sql);
        const std::vector<std::chrono::steady_clock::time_point> times = server.query_times();
        // One debug event per back-off, naming the attempt that failed, the delay and the statement.
        std::vector<std::string> backoffs;
        for (const common::log::Event& e : capture.sink().events()) {
            // Other events may be captured as well; they are skipped and not counted as back-offs.
            if (e.message != "retryable server error on read-only statement; backing off before retry") continue;
            EXPECT_EQ(e.level, common::log::Level::Debug);
            EXPECT_EQ(e.target, "korvel::net::client");
            std::string fields;
            for (const common::log::Field& f : e.fields) {
                // The delay is partly random, so its value is left out of the compared text and
                // checked against its range below.
                fields += f.name + "=" + (f.name == "delay_ms" ? "" : f.value) + " ";
                if (f.name != "delay_ms") continue;
                // The number of back-offs collected so far is the index of this one. The min keeps
                // an unexpected additional event from reading past the three bases; the comparison
                // of the lists then fails.
                const std::int64_t base = bases[std::min<std::size_t>(backoffs.size(), 2)];
                EXPECT_GE(std::stoll(f.value), base) << f.value;
                EXPECT_LE(std::stoll(f.value), base + base / 2) << f.value;
            }
            backoffs.push_back(fields);
        }
        std::vector<std::string> expected_backoffs;
        // The last attempt is followed by no back-off, so four attempts give three events,
        // numbered 0 to 2. Written as i + 1 < attempts, the test has no subtraction that could
        // wrap.
        for (std::size_t i = 0; i + 1 < c.attempts; ++i) {
            expected_backoffs.push_back(fmt::format("attempt={} delay_ms= sql={} ", i, c.logged));
        }
        EXPECT_EQ(backoffs, expected_backoffs);
        // Has to stop the test on a mismatch: the loop below indexes bases, which has room for the
        // three gaps of four attempts.
        ASSERT_EQ(times.size(), c.attempts);
        if (c.rows) {
            const ResultSet& r = std::get<ResultSet>(outcome);
            EXPECT_EQ(r.batches.at(0).columns().at(0).scalar(0), ScalarValue::int64(2));
        } else {
            // When the attempts run out, or no retry is allowed, the server's message comes back
            // whole, with its marker.
            EXPECT_EQ(std::get<ServerError>(outcome).message, c.error);
        }
        for (std::size_t i = 1; i < times.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count();
            SCOPED_TRACE(i);
            EXPECT_GE(gap, bases[i - 1]);
            // The delay chosen is checked from the log above; how long past it the client runs again is the
            // scheduler's (125 ms for a 60 ms delay was seen on a loaded machine). A ceiling far above any
            // load still catches a delay taken in the wrong unit.
            EXPECT_LT(gap, 1000);
        }
    }
}

TEST(ClientQuery, AssemblesEachKindOfAnswer) {
    const auto a = int_columns("a");
    // A row count of 3 in eight little-endian bytes, then the trailer's four-byte tag and a single
    // u64. Such a trailer gives a total of 9 microseconds and no other timing.
    std::vector<std::uint8_t> short_trailer(8, 0);
    short_trailer[0] = 3;
    short_trailer.insert(short_trailer.end(), {'M', 'X', 'T', 'M'});
    protocol::wire::put_u64(short_trailer, 9);

    std::map<std::string, std::vector<Frame>> answers = {
        {"ok8", {ok_payload(std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0})}},
        {"ok short", {ok_payload(short_trailer)}},
        {"ok full", {ok_frame(7, {.total = 1ms, .execution = 2us})}},
        {"end first", {result_end({.total = 4us})}},
        {"stream", {chunk_frame(a, {1, 2}), chunk_frame(a, {3}), result_end({.total = 5us})}},
        {"stream then error", {chunk_frame(a, {1}), chunk_frame(a, {2}), Frame::text(message_type::ERROR, "boom")}},
        {"invalid utf-8 error", {Frame::text(message_type::ERROR, "bad \xFF")}},
    };
    FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        return answers.at(testing::query_text(f));
    });
    // One client runs all the statements in turn, so each answer has to be read to its end; a
    // frame left over would be taken as the answer to the next statement.
    Client client = connected(server);

    Affected ok = std::get<Affected>(execute_query(client, "ok8"));
    EXPECT_EQ(ok.rows_affected, 5u);
    // Eight bytes are a bare row count: without a trailer the server timings are absent, not zero.
    EXPECT_FALSE(ok.server.has_value());
    ok = std::get<Affected>(execute_query(client, "ok short"));
    EXPECT_EQ(ok.rows_affected, 3u);
    EXPECT_EQ(ok.server, ServerTimings{.total = 9us});
    ok = std::get<Affected>(execute_query(client, "ok full"));
    EXPECT_EQ(ok.rows_affected, 7u);
    // The assembly time was not given to ok_frame and comes back as 0.
    EXPECT_EQ(ok.server, (ServerTimings{.total = 1ms, .execution = 2us, .assembly = 0us}));
    EXPECT_GT(ok.client.recv, 0ns);

    ResultSet r = std::get<ResultSet>(execute_query(client, "end first"));
    // No chunk came before the end frame, so there was nothing to take columns from. That is an
    // empty result set, not an error.
    EXPECT_TRUE(r.columns.empty());
    EXPECT_TRUE(r.batches.empty());
    EXPECT_EQ(r.server->total, 4us);

    r = std::get<ResultSet>(execute_query(client, "stream"));
    EXPECT_EQ(r.columns, a);
    // Each chunk stays a batch of its own, and the timings come from the end frame.
    ASSERT_EQ(r.batches.size(), 2u);
    EXPECT_EQ(r.batches[0].num_rows(), 2u);
    EXPECT_EQ(r.batches[1].columns()[0].scalar(0), ScalarValue::int64(3));
    EXPECT_EQ(r.server->total, 5us);

    // An error in the middle of a stream replaces the result: the two chunks already received are
    // dropped.
    EXPECT_EQ(std::get<ServerError>(execute_query(client, "stream then error")).message, "boom");
    // The invalid byte \xFF is replaced by U+FFFD, written here as \xEF\xBF\xBD, so the message is
    // still valid UTF-8.
    EXPECT_EQ(std::get<ServerError>(execute_query(client, "invalid utf-8 error")).message, "bad \xEF\xBF\xBD");
}

TEST(ClientQuery, FailsOnAnswersThatBreakTheExchange) {
    const auto a = int_columns("a");
    const auto b = int_columns("b");
    // The first three break the rules for a first frame, and the next three start a stream and
    // then leave it. The renamed column has the same type in both chunks, so the name alone makes
    // the schema differ.
    std::map<std::string, std::vector<Frame>> answers = {
        {"short ok", {ok_payload(std::vector<std::uint8_t>(7, 0))}},
        {"pong", {Frame(message_type::PONG)}},
        {"change type 99", {Frame(99)}},
        {"renamed column", {chunk_frame(a, {1}), chunk_frame(b, {2}), result_end({})}},
        {"binary in stream", {chunk_frame(a, {1}), Frame(message_type::BINARY_RESULT)}},
        {"ok in stream", {chunk_frame(a, {1}), ok_frame(1, {})}},
        {"bad chunk", {Frame(message_type::RESULT_CHUNK, std::vector<std::uint8_t>{1, 2})}},
    };
    FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        return answers.at(testing::query_text(f));
    });
    struct Case {
        std::string sql;
        std::string error;
    };
    // The type is printed in hex, so frame type 99 appears as 0x63. The same wrong type is worded
    // differently once a stream has begun.
    const Case cases[] = {
        {"short ok", "protocol error: OK payload too short"},
        {"pong", "protocol error: unexpected query response type: 0x05"},
        {"change type 99", "protocol error: unexpected query response type: 0x63"},
        {"renamed column", "protocol error: query stream schema changed between chunks"},
        {"binary in stream", "protocol error: unexpected query stream response type: 0x24"},
        {"ok in stream", "protocol error: unexpected query stream response type: 0x07"},
        {"bad chunk", "protocol error: binary result payload too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // A new connection for each case, since a client that is out of step cannot be used again.
        Client client = connected(server);
        EXPECT_EQ(failure_of(client, c.sql), c.error);
        // What the server sent after the refused frame is still on the stream: nothing more is sent.
        EXPECT_TRUE(client.out_of_step());
        // Had this statement been sent, its own error would be "OK payload too short"; getting the
        // out-of-step text shows that it was not.
        EXPECT_EQ(failure_of(client, "short ok"), kOutOfStep);
        EXPECT_THROW(client.ping(), DbError);
    }
}

TEST(ClientQuery, SetsPushesAsideAndBoundsTheirQueues) {
    // Two more than the queue holds, so that exactly two have to be dropped.
    const int kPushes = static_cast<int>(Client::kMaxQueuedPushes) + 2;
    FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        std::vector<Frame> replies;
        for (int i = 0; i < kPushes; ++i) {
            std::vector<std::uint8_t> payload;
            // Numbers the pushes from 0. The low byte comes first, so payload[0] tells which push
            // is at the front of the queue.
            protocol::wire::put_u32(payload, static_cast<std::uint32_t>(i));
            replies.emplace_back(message_type::CHANGE_INSERT, std::move(payload));
        }
        // Goes to the reliable queue, apart from the change pushes, so their overflow does not
        // push it out.
        replies.push_back(Frame::text(message_type::SEQUENCE_GAP, "gap"));
        replies.push_back(ok_frame(1, {}));
        return replies;
    });
    Client client = connected(server);
    EXPECT_EQ(std::get<Affected>(execute_query(client, "INSERT")).rows_affected, 1u);
    ASSERT_EQ(client.push_queue().size(), Client::kMaxQueuedPushes);
    // The two oldest were dropped.
    EXPECT_EQ(client.push_queue().front().payload[0], 2);
    EXPECT_EQ(client.reliable_queue().size(), 1u);
    // Pushes that arrived in one read hold their own bytes, not the receive block they came in.
    EXPECT_FALSE(client.push_queue()[0].payload.shares_storage_with(client.push_queue()[1].payload));
}

// Each push set aside restarts the limit: two pushes 250 ms apart and the reply 250 ms later arrive within a
// 400 ms limit although the whole answer takes longer.
TEST(ClientQuery, EachPushSetAsideRestartsTheReceiveLimit) {
    FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        // Both pauses of 250 ms are below the 400 ms limit, but together they are 500 ms. A single
        // limit for the whole answer would run out before the OK frame.
        return std::vector<Frame>{Frame::text(message_type::CHANGE_BATCH, "batch"), testing::pause(250),
                                  Frame::text(message_type::CHANGE_INSERT, "insert"), testing::pause(250),
                                  ok_frame(3, {})};
    });
    Client client = connected(server);
    client.set_io_timeout(400ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::get<Affected>(execute_query(client, "INSERT")).rows_affected, 3u);
    // Shows that the exchange really took longer than one limit; otherwise the test would pass
    // without any restart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ASSERT_EQ(client.reliable_queue().size(), 1u);
    // The two kinds of push are kept apart: CHANGE_BATCH in the reliable queue, CHANGE_INSERT in
    // the bounded one.
    EXPECT_EQ(client.reliable_queue().front().msg_type, message_type::CHANGE_BATCH);
    ASSERT_EQ(client.push_queue().size(), 1u);
    EXPECT_EQ(client.push_queue().front().msg_type, message_type::CHANGE_INSERT);
    EXPECT_FALSE(client.out_of_step());
}

// The first address is tried on an IPv4 socket first; an IPv6 one is then reached on a socket of its own.
TEST(ClientQuery, ReachesAnIpv6Server) {
    FakeServer server([](const Frame&) { return std::nullopt; }, FakeServer::Family::V6);
    Client client = connected(server);
    EXPECT_TRUE(client.session_id().has_value());
    EXPECT_GE(client.ping(), 0ns);
}

TEST(ClientQuery, ReportsClosedConnectionsAndSilentServers) {
    FakeServer server([&](const Frame& f) -> std::optional<std::vector<Frame>> {
        if (f.msg_type != message_type::QUERY) return std::nullopt;
        const std::string sql = testing::query_text(f);
        // The reply comes, but after the client's limit.
        if (sql == "late") return std::vector<Frame>{testing::pause(300), ok_frame(1, {})};
        // Raw bytes (half a frame, a header the codec refuses), then the connection ends.
        const std::map<std::string, std::vector<std::uint8_t>> raw = {
            {"torn", {0x01, 0xDB, 7, 9}},
            {"torn payload", {0x01, 0xDB, 7, 10, 0, 0, 0, 1, 2, 3}},
            {"bad magic", {0x02, 0xDB, 7, 0, 0, 0, 0}},
            {"over 64 MiB", {0x01, 0xDB, 7, 0x01, 0, 0, 0x04}},
        };
        std::vector<Frame> replies;
        // "close" has no entry in raw, so it gets the hang-up with no bytes before it.
        if (const auto it = raw.find(sql); it != raw.end()) replies.push_back(Frame(testing::kRawBytes, it->second));
        replies.push_back(Frame(testing::kHangUp));
        return replies;
    });
    struct Case {
        std::string sql;
        std::string error;
    };
    // A header is two magic bytes, a type and a little-endian length. "torn" stops inside the
    // header, and "torn payload" announces 10 bytes but sends 3. The length 01 00 00 04 is
    // 0x04000001, or 67108865, one above the limit, and is refused from the header alone. A close
    // between frames is a network error, while one inside a frame is an I/O error.
    const Case cases[] = {
        {"close", "network error: connection closed"},
        {"torn", "I/O error: bytes remaining on stream"},
        {"torn payload", "I/O error: bytes remaining on stream"},
        {"bad magic", "protocol error: invalid magic: expected [0x01, 0xDB], got [0x02, 0xDB]"},
        {"over 64 MiB", "protocol error: payload length 67108865 exceeds max 67108864"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Client client = connected(server);
        client.set_io_timeout(100ms);
        EXPECT_EQ(failure_of(client, c.sql), c.error);
        // A plain close would read "connection closed" again, so this text shows that the first
        // failure is remembered.
        EXPECT_EQ(failure_of(client, "close"), kOutOfStep);
    }

    // The late reply would be taken for the answer to the next statement: that one fails at once, unsent.
    Client client = connected(server);
    // Well below the 300 ms the server waits before replying, so the client gives up first.
    client.set_io_timeout(100ms);
    EXPECT_EQ(failure_of(client, "late"), "network error: recv timeout");
    // Taken after the timeout, so it already includes the "late" statement.
    const std::size_t sent = server.received().size();
    // The client gave up after about 100 ms; another 300 ms takes the test past the moment the
    // late reply is sent.
    std::this_thread::sleep_for(300ms);
    // A client that went on to read would either take the late reply as its answer or sit out its whole
    // limit; a limit far above any scheduling delay tells the second apart however loaded the machine is.
    client.set_io_timeout(30s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(client, "SELECT 1"), kOutOfStep);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // An unchanged count shows that the refused statement never reached the server.
    EXPECT_EQ(server.received().size(), sent);
}

}  // namespace
}  // namespace korvel::net::client
