// The SQL requests through the handler: the payload forms, a database named for one statement, the
// streamed SELECT and its limits, the whole result and its size check, and the query-log records.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "net/bulk_insert.h"
#include "net/handler_test_util.h"
#include "net/in_child_test_util.h"
#include "net/query_log.h"
#include "protocol/server_timings.h"
#include "sql/execution/query_registry/query_registry.h"
#include "sql/parser/parser.h"
#include "storage/bulk_test_util.h"
#include "support/bounded_wait.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Bytes;
using testing::describe;
using testing::query_payload;
using testing::text_of;
using testing::text_payload;
namespace message_type = protocol::codec::message_type;

const std::string kBlanks(22, ' ');

std::string retryable(const std::string& message) {
    return "ERROR: [RETRYABLE] resource busy: " + message + " (transient server-side contention; the" + kBlanks +
           "built-in client auto-retries this only for read-only statements" + kBlanks +
           "\xE2\x80\x94 SELECT/SHOW/EXPLAIN; writes must be retried by the application)";
}

class Query : public testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        fs::create_directories(data_ / "a");
        fs::create_directories(data_ / "b");
        open();
    }
    // `rows` INT64 rows 0.. in table `name` of main, written straight into segments.
    void fill(const std::string& name, std::int64_t rows) {
        run("CREATE TABLE " + name + " (id INT64)");
        std::vector<std::int64_t> ids;
        for (std::int64_t i = 0; i < rows; ++i) ids.push_back(i);
        insert_bulk_payload(
            *engine_, "main",
            storage::bulk_test::payload(name, static_cast<std::uint32_t>(rows),
                                        {storage::bulk_test::fixed("id", types::DataType::Int64, ids)}),
            false, "root");
    }
    // The streamed frames and the reply of one query on a streaming connection.
    struct Streamed {
        std::vector<Frame> chunks;
        std::vector<Frame> replies;
    };
    Streamed stream(RequestHandler& h, const std::string& text) {
        auto [tx, rx] = common::bounded_channel::make<Frame>(64);
        Streamed out;
        out.replies = frames(h, message_type::QUERY, text_payload(text), std::move(tx));
        while (std::optional<Frame> f = rx.recv()) out.chunks.push_back(std::move(*f));
        return out;
    }
};

TEST_F(Query, PayloadFormsAndTheProbeText) {
    common::log::ScopedCapture capture;
    auto h = logged_in();
    const std::vector<Frame> one = frames(*h, message_type::QUERY, text_payload("SELECT 1;"));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].msg_type, message_type::BINARY_RESULT);
    ASSERT_GT(one[0].payload.size(), 28u);
    const std::size_t trailer = one[0].payload.size() - 28;
    EXPECT_EQ(std::string(one[0].payload.as_string_view().substr(trailer, 4)), "MXTP");
    EXPECT_EQ(describe(frames(*h, message_type::QUERY, text_payload("select   1 ;"))[0]).substr(0, 7), "type 36");
    EXPECT_FALSE(capture.sink().contains("query received"));
    run("CREATE TABLE t (id INT64)");
    EXPECT_EQ(sql(*h, "SELECT 1 FROM t").substr(0, 7), "type 36");
    EXPECT_TRUE(capture.sink().contains("query received"));

    // An empty database string runs against the session's database; a second string that cannot be read
    // makes the whole payload the text (here not SQL), the first still naming the database.
    EXPECT_EQ(answer(*h, message_type::QUERY, query_payload("", "SELECT id FROM t")).substr(0, 7), "type 36");
    Bytes torn = query_payload("nosuch", "SELECT 1");
    torn.resize(torn.size() - 1);
    EXPECT_EQ(answer(*h, message_type::QUERY, torn), "ERROR: database 'nosuch' does not exist");
    EXPECT_EQ(answer(*h, message_type::QUERY, Bytes{0xff, 0xfe}), "ERROR: SQL error: empty query");
    EXPECT_EQ(answer(*h, message_type::QUERY_SHARED, text_payload("  SELECT id FROM t  ")).substr(0, 7), "type 36");
    EXPECT_EQ(h->session()->database, "main");
}

// A constant SELECT handed over parsed is kept: the same text asked again is answered without a parse, byte
// for byte as before apart from the timings; a request that names a database, or a session under another
// time zone, takes the whole road again.
TEST_F(Query, AConstantSelectAskedAgainIsAnsweredFromTheKeptAnswer) {
    auto h = logged_in();
    const std::string text = "SELECT 1, 'x' AS name";
    const auto body = [](const Frame& f) {
        EXPECT_EQ(f.msg_type, message_type::BINARY_RESULT) << describe(f);
        EXPECT_TRUE(f.payload.size() >= 28 && protocol::parse_timing_trailer(f.payload.span(), f.payload.size() - 28))
            << "no timing trailer";
        const std::string_view p = f.payload.as_string_view();
        return std::string(p.substr(0, p.size() < 28 ? 0 : p.size() - 28));
    };
    h->hand_parsed(sql::parser::parse_sql(text), false, true);
    const std::string first = body(frames(*h, message_type::QUERY, text_payload(text)).at(0));
    ASSERT_TRUE(h->keeps_constant_answer(text_payload(text)));
    EXPECT_FALSE(h->keeps_constant_answer(text_payload("SELECT 2")));

    struct Case {
        const char* name;
        Bytes payload;
        std::int32_t tz;
        std::uint64_t parses;
    };
    const std::vector<Case> cases{
        {"asked again", text_payload(text), 0, 0},
        {"with blanks around it", text_payload(" \n" + text + "  "), 0, 0},
        {"under no database named", query_payload("", text), 0, 0},
        {"under a named database", query_payload("main", text), 0, 1},
        {"under another time zone", text_payload(text), 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h->session()->tz_offset_hours = c.tz;
        EXPECT_EQ(h->keeps_constant_answer(c.payload), c.parses == 0);
        const std::uint64_t before = sql::parser::parses_on_this_thread();
        EXPECT_EQ(body(frames(*h, message_type::QUERY, c.payload).at(0)), first);
        EXPECT_EQ(sql::parser::parses_on_this_thread() - before, c.parses);
    }
    h->session()->tz_offset_hours = 0;
    // Another constant SELECT takes the place; one answered without being handed over keeps nothing.
    h->hand_parsed(sql::parser::parse_sql("SELECT 2"), false, true);
    EXPECT_EQ(describe(frames(*h, message_type::QUERY, text_payload("SELECT 2")).at(0)).substr(0, 7), "type 36");
    EXPECT_TRUE(h->keeps_constant_answer(text_payload("SELECT 2")));
    EXPECT_FALSE(h->keeps_constant_answer(text_payload(text)));
    EXPECT_EQ(describe(frames(*h, message_type::QUERY, text_payload("SELECT 3")).at(0)).substr(0, 7), "type 36");
    EXPECT_FALSE(h->keeps_constant_answer(text_payload("SELECT 3")));
}

// The kept answer is listed as its text under the session's database, also after that database changed.
TEST_F(Query, AKeptAnswerIsListedUnderTheSessionsCurrentDatabase) {
    auto h = logged_in();
    h->hand_parsed(sql::parser::parse_sql("SELECT  5"), false, true);
    ASSERT_EQ(sql(*h, "SELECT  5").substr(0, 7), "type 36");
    ASSERT_TRUE(h->keeps_constant_answer(text_payload("SELECT  5")));
    const auto& registry = engine_->query_registry();
    for (const char* database : {"main", "a", "b"}) {
        SCOPED_TRACE(database);
        if (h->session()->database != database) ASSERT_EQ(sql(*h, std::string("USE ") + database).substr(0, 2), "OK");
        const auto token = common::query_cancel::CancelToken::create(0);
        const sql::execution::query_registry::QueryRegistration listed = h->list_kept_answer(token);
        const auto rows = registry->list();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].id, token->query_id());
        EXPECT_EQ(rows[0].info, "SELECT 5");
        EXPECT_EQ(rows[0].database, database);
        EXPECT_EQ(rows[0].session_id, h->session()->session_id);
    }
    EXPECT_TRUE(registry->list().empty());
}

TEST_F(Query, ADatabaseNamedInTheRequestHoldsForThatStatement) {
    auto h = logged_in("a");
    EXPECT_EQ(answer(*h, message_type::QUERY, query_payload("nosuch", "SELECT 1")),
              "ERROR: database 'nosuch' does not exist");
    EXPECT_EQ(h->session()->database, "a");
    EXPECT_EQ(answer(*h, message_type::QUERY, query_payload("main", "use\tb")), "OK: 0");
    EXPECT_EQ(h->session()->database, "a");
    EXPECT_EQ(answer(*h, message_type::QUERY, query_payload("main", "USE b")), "OK: 0");
    EXPECT_EQ(h->session()->database, "b");
    // A failed statement leaves the session where it was.
    EXPECT_EQ(answer(*h, message_type::QUERY, query_payload("a", "SELECT * FROM nosuch")).substr(0, 17),
              "ERROR: SQL error:");
    EXPECT_EQ(h->session()->database, "b");
}

TEST_F(Query, NothingRunsBeforeLogin) {
    auto h = handler();
    EXPECT_EQ(sql(*h, "SELECT 1"), "ERROR: not logged in");
    EXPECT_EQ(sql(*h, "START BULK IMPORT"), "ERROR: not logged in");
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 0u);
}

// A password written with an escape the lexer does not know runs past its literal: the statement fails,
// and neither its log events nor its error show any part of it.
TEST_F(Query, APasswordThatRunsOnIsMaskedWhereverTheStatementIsLogged) {
    auto h = logged_in();
    common::log::ScopedCapture capture;
    for (const char* text : {"CREATE USER u IDENTIFIED BY 'hunter\\'-021", "ALTER USER root PASSWORD = 'hun\\';ter-021'"}) {
        SCOPED_TRACE(text);
        const std::string reply = sql(*h, text);
        EXPECT_TRUE(reply.starts_with("ERROR: ")) << reply;
        EXPECT_EQ(reply.find("021"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("hun"), std::string::npos) << reply;
    }
    ASSERT_TRUE(capture.sink().contains("query received"));
    for (const common::log::Event& e : capture.sink().events()) {
        for (const common::log::Field& f : e.fields) {
            EXPECT_EQ(f.value.find("021"), std::string::npos) << e.message << ": " << f.value;
            EXPECT_EQ(f.value.find("hun"), std::string::npos) << e.message << ": " << f.value;
        }
    }
}

TEST_F(Query, InsertsMarkTheSessionAsWritten) {
    run("CREATE TABLE t (id INT64)");
    auto h = logged_in();
    EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
    const std::vector<Frame> ok = frames(*h, message_type::QUERY, text_payload("insert INTO t VALUES (1)"));
    ASSERT_EQ(ok.size(), 1u);
    ASSERT_EQ(ok[0].payload.size(), 36u);
    EXPECT_EQ(testing::u64_at(ok[0], 0), 1u);
    EXPECT_EQ(std::string(ok[0].payload.as_string_view().substr(8, 4)), "MXTP");
    EXPECT_TRUE(h->session()->has_written);
    EXPECT_EQ(h->session()->txn_state, sql::execution::engine::kTxnWrites);
}

TEST_F(Query, ASelectStreamsOneChunkPerBatch) {
    fill("t", 20000);
    auto h = logged_in("main", true);
    const Streamed s = stream(*h, "SELECT id FROM t");
    ASSERT_EQ(s.chunks.size(), 3u);
    for (const Frame& c : s.chunks) EXPECT_EQ(c.msg_type, message_type::RESULT_CHUNK);
    // 8192 INT64 rows of the column "id": their own schema, 8192 null flags, the values, no trailer.
    EXPECT_EQ(s.chunks[0].payload.size(), 17u + 4 + 8192 + 4 + 8 * 8192);
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(s.replies[0].msg_type, message_type::RESULT_END);
    ASSERT_EQ(s.replies[0].payload.size(), 28u);
    EXPECT_EQ(std::string(s.replies[0].payload.as_string_view().substr(0, 4)), "MXTP");

    // Whole results instead: without FROM, with a subquery, inside a transaction, two statements.
    for (const char* text : {"SELECT 1", "SELECT id FROM t WHERE id IN (SELECT id FROM t)"}) {
        SCOPED_TRACE(text);
        const Streamed whole = stream(*h, text);
        EXPECT_TRUE(whole.chunks.empty());
        ASSERT_EQ(whole.replies.size(), 1u);
        EXPECT_NE(whole.replies[0].msg_type, message_type::RESULT_END);
    }
    const Streamed two = stream(*h, "SELECT id FROM t; SELECT id FROM t");
    EXPECT_TRUE(two.chunks.empty());
    EXPECT_EQ(describe(two.replies.at(0)).substr(0, 48), "ERROR: SQL error: multi-statement strings are no");
    EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
    const Streamed in_txn = stream(*h, "SELECT id FROM t LIMIT 3");
    EXPECT_TRUE(in_txn.chunks.empty());
    EXPECT_NE(in_txn.replies.at(0).msg_type, message_type::RESULT_END);
}

TEST_F(Query, ResultSizeLimitsAreRetryable) {
    fill("t", 8192);
    max_message_size_ = 65536;
    auto streaming = logged_in("main", true);
    const Streamed s = stream(*streaming, "SELECT id FROM t");
    EXPECT_TRUE(s.chunks.empty());  // one chunk of 73,752 bytes, refused
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(describe(s.replies[0]), retryable("query result chunk exceeded maximum message size of 0 MB"));

    auto whole = logged_in();
    EXPECT_EQ(sql(*whole, "SELECT id FROM t"),
              retryable("query response exceeded maximum message size of 0 MB; add filters or LIMIT"));
    EXPECT_EQ(sql(*whole, "SELECT id FROM t LIMIT 10").substr(0, 7), "type 36");
}

TEST_F(Query, AStreamWhoseClientIsGoneEndsWithANetworkError) {
    fill("t", 10);
    auto h = logged_in("main", true);
    auto [tx, rx] = common::bounded_channel::make<Frame>(1);
    rx.close();
    const std::vector<Frame> r = frames(*h, message_type::QUERY, text_payload("SELECT id FROM t"), std::move(tx));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(describe(r[0]), "ERROR: network error: client disconnected during query stream");
    // A failure while streaming leaves a database named in the request behind.
    auto [tx2, rx2] = common::bounded_channel::make<Frame>(4);
    EXPECT_EQ(describe(frames(*h, message_type::QUERY, query_payload("a", "SELECT id FROM t"), std::move(tx2)).at(0)),
              "ERROR: SQL error: table 'a.t' does not exist");
    EXPECT_EQ(h->session()->database, "main");
}

TEST_F(Query, ARunningRequestIsListedWithItsTextUntilItEnds) {
    fill("t", 10);
    auto h = logged_in("main", true);
    const std::string session_id = h->session()->session_id;
    const auto& registry = engine_->query_registry();
    auto [tx, rx] = common::bounded_channel::make<Frame>(1);
    // The channel is full before the request starts, so its first chunk waits until the test drains it.
    ASSERT_EQ(tx.send(Frame(message_type::PONG, Bytes{})), common::bounded_channel::SendResult::Sent);
    std::vector<Frame> replies;
    std::thread worker([&, sender = std::move(tx)]() mutable {
        replies = frames(*h, message_type::QUERY, text_payload("SELECT\n\tid   FROM t"), std::move(sender));
    });
    std::vector<sql::execution::query_registry::RunningQuerySnapshot> listed;
    (void)korvel::test::wait_until(
        [&] {
            listed = registry->list();
            return !listed.empty();
        },
        "the query to be listed");
    while (rx.recv()) {
    }
    worker.join();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].info, "SELECT id FROM t");
    EXPECT_EQ(listed[0].session_id, session_id);
    EXPECT_EQ(listed[0].user, "root");
    EXPECT_EQ(listed[0].database, "main");
    EXPECT_EQ(listed[0].phase, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].msg_type, message_type::RESULT_END);
    EXPECT_TRUE(registry->list().empty());

    // Failed requests and the requests without a text leave nothing behind either.
    EXPECT_EQ(sql(*h, "SELECT * FROM nosuch").substr(0, 17), "ERROR: SQL error:");
    EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
    EXPECT_EQ(answer(*h, message_type::COMMIT), "OK: 0");
    EXPECT_EQ(answer(*h, message_type::FLUSH), "OK: 0");
    EXPECT_TRUE(registry->list().empty());
}

// The lines of the query log at `path` holding `needle`, once a line holding `until` is written.
std::vector<std::string> lines_with(const fs::path& path, const std::string& needle, const std::string& until) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::ifstream in(path);
        std::vector<std::string> found;
        bool done = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) found.push_back(line);
            if (line.find(until) != std::string::npos) done = true;
        }
        if (done) return found;
        std::this_thread::sleep_for(10ms);
    }
    return {"no line with " + until};
}

// The line without its time and elapsed milliseconds.
std::string without_times(const std::string& line) {
    std::string out = line.substr(line.find('\t') + 1);
    const std::size_t ms = out.find("elapsed_ms=");
    if (ms == std::string::npos) return out;
    return out.erase(ms, out.find('\t', ms) + 1 - ms);
}

class QueryLog : public Query {
  protected:
    // The engine opens in the child.
    void SetUp() override {
        HandlerTest::SetUp();
        fs::create_directories(data_ / "sales");
    }
    // The records of a few requests against the expected ones; empty when they match.
    std::string record_some_requests() {
        const fs::path path = root_ / "log" / "query.log";
        query_log::init_query_log(path, 0);
        open();
        Session sales;  // another database than the root session's
        sales.user = "root";
        sales.database = "sales";
        run(sales, "CREATE TABLE t (id INT64)");
        run("CREATE TABLE s (id INT64)");
        auto before = handler();
        sql(*before, "SELECT 1 AS before_login");
        auto h = logged_in("sales");
        // The log's test and the engine read one parse, on either road.
        const std::uint64_t parses_before = sql::parser::parses_on_this_thread();
        sql(*h, "SELECT 'a\tb' FROM t");
        const std::uint64_t whole_parses = sql::parser::parses_on_this_thread() - parses_before;
        sql(*h, "INSERT INTO t VALUES (7)");
        // A constant SELECT asked twice: the second answer comes from what the connection kept.
        h->hand_parsed(sql::parser::parse_sql("SELECT 3 AS kept"), false, true);
        sql(*h, "SELECT 3 AS kept");
        const bool kept = h->keeps_constant_answer(text_payload("SELECT 3 AS kept"));
        sql(*h, "SELECT 3 AS kept");
        auto streaming = logged_in("main", true);
        const std::uint64_t stream_before = sql::parser::parses_on_this_thread();
        const std::uint8_t streamed = stream(*streaming, "SELECT id AS streamed FROM s").replies.at(0).msg_type;
        const std::uint64_t streamed_parses = sql::parser::parses_on_this_thread() - stream_before;
        sql(*h, "SELECT 2 AS last_one");
        engine_->shutdown();

        std::vector<std::string> mine;
        for (const std::string& l : lines_with(path, "", "last_one")) {
            if (l.find("last_one") == std::string::npos) mine.push_back(without_times(l));
        }
        const std::vector<std::string> want{
            "user=\tdatabase=\tstatus=error:not_logged_in\tsql=SELECT 1 AS before_login",
            "user=root\tdatabase=sales\tstatus=ok\tsql=SELECT 'a\\tb' FROM t",
            "user=root\tdatabase=sales\tstatus=ok\tsql=SELECT 3 AS kept",
            "user=root\tdatabase=sales\tstatus=ok\tsql=SELECT 3 AS kept",
        };
        if (mine == want && kept && streamed == message_type::RESULT_END && whole_parses == 1 && streamed_parses == 1) {
            return "";
        }
        std::string failure = fmt::format("kept {}, streamed reply type {}, parses whole {}, streamed {}", kept,
                                          streamed, whole_parses, streamed_parses);
        for (const std::string& l : mine) failure += "\nline: " + l;
        return failure;
    }
};

// The engine and all run in the forked child.
TEST_F(QueryLog, RecordsTheReadStatementsAnsweredWhole) {
    testing::expect_in_child([&] { return record_some_requests(); });
}

}  // namespace
}  // namespace korvel::net
