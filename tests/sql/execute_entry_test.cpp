// `Engine::execute` and `Engine::run` as the entries of SQL texts: the count of texts in flight on every
// way out, one authorisation and one parse per statement, the refusal of texts with no statement or
// several, the standby's gate, and the metadata events a primary sends after catalog and user statements.

#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include "engine_test_util.h"
#include "platform/fs.h"
#include "sql/execution/engine/result_sink.h"
#include "sql/execution/engine/statement_text.h"
#include "sql/execution/services/authorize_count.h"
#include "sql/parser/parser.h"
#include "storage/replication/replication.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using storage::replication::CatalogEvent;
using storage::replication::UserStoreEvent;

// Adds to the engine fixture a way to open a primary and to read back what it logged for its
// standbys. A test must open an engine before it uses `events`, which goes through `engine_`.
class ExecuteEntry : public EngineTest {
  protected:
    // The role is what gives the engine a replication log; `events` returns an empty list when
    // there is none.
    Engine& open_primary() {
        config::ReplicationSettings r;
        r.role = "primary";
        return open({.replication = r});
    }
    using MetadataEvent = std::variant<CatalogEvent, UserStoreEvent>;
    // The metadata events the primary's log has numbered once `count` have arrived (the commit thread
    // appends them after the statement returned), or what arrived within five seconds.
    std::vector<MetadataEvent> events(std::size_t count) {
        const auto& log = engine_->replication_log();
        if (!log) return {};
        // Reads the backlog from the start on each call and keeps the two metadata kinds in log
        // order, so tests can tie an index to a statement. The events are copied, so the result
        // does not depend on the backlog it was read from.
        auto metadata = [&] {
            std::vector<MetadataEvent> out;
            for (const storage::replication::SequencedEvent& e : log->backlog_since(0)) {
                if (const auto* c = std::get_if<CatalogEvent>(&e.event->body)) out.emplace_back(*c);
                if (const auto* u = std::get_if<UserStoreEvent>(&e.event->body)) out.emplace_back(*u);
            }
            return out;
        };
        // The steady clock keeps the limit right when the system time is changed during the wait.
        const auto deadline = std::chrono::steady_clock::now() + korvel::test::kWaitLimit;
        // Waits for at least `count` events and stops at the first moment they are there. An extra
        // event that arrives later goes unseen.
        while (metadata().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Read once more after the loop, so a timeout returns the partial list and the result may
        // also hold more than `count`. Callers therefore check the exact size.
        return metadata();
    }
    std::vector<std::uint8_t> file_bytes(const fs::path& path) const { return platform::read_file(path); }
};

// The texts leave by different ways: success, a value too large for the column (3000000000 is
// above the INT32 maximum of 2147483647), a syntax error, no statement, two statements, and a
// trailing semicolon. A count not given back on one of them would show up as a number above zero
// after that text.
TEST_F(ExecuteEntry, TextsInFlightComeBackOnEveryWayOut) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT32)"), "ok");
    for (const char* sql : {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (3000000000)", "SELECT * FROM t",
                            "SELEC 1", "", "SELECT 1; SELECT 2", "INSERT INTO t VALUES (1);"}) {
        SCOPED_TRACE(sql);
        // The outcome is not checked; what matters is the count once the call has returned.
        error_of(sql);
        EXPECT_EQ(engine_->statements_in_flight(), 0u);
    }
    // Comes after the table was made, since a read-only engine refuses CREATE. The refusal is one
    // more way out that must give the count back.
    engine_->set_read_only();
    EXPECT_EQ(error_of("INSERT INTO t VALUES (2)"), "SQL error: server is running as a replication standby and is read-only");
    EXPECT_EQ(engine_->statements_in_flight(), 0u);
}

// A client that takes streamed batches (unless told not to); it notes the roads it hears and, at each
// batch, how many statements the engine counts in flight.
class InFlightSink final : public ResultSink {
  public:
    // Keeps a reference to the engine, so the sink must not be used after the engine is gone. With
    // `streams` false the engine goes straight to the whole road.
    explicit InFlightSink(const Engine& engine, bool streams = true) : engine_(engine), streams_(streams) {}
    bool streams() const override { return streams_; }
    void road(Road road) override { roads.push_back(road); }
    // The count is taken inside the callback, while the statement is still running; once `run` has
    // returned it would already be back at zero. The rows themselves are dropped.
    void batch(types::RecordBatch) override { in_flight.push_back(engine_.statements_in_flight()); }

    // In the order they were announced; a statement that falls back lists Streamed and then Whole.
    std::vector<Road> roads;
    // One entry per batch received, so an empty list means that nothing was streamed.
    std::vector<std::uint64_t> in_flight;

  private:
    const Engine& engine_;
    bool streams_;
};

TEST_F(ExecuteEntry, AStreamedSelectIsInFlightForTheWholeStream) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1), (2)"), "ok");
    using Road = ResultSink::Road;
    {
        InFlightSink sink(*engine_);
        StatementText text("SELECT a FROM t");
        // A streamed select returns no result of its own: the rows have gone to the sink.
        EXPECT_FALSE(engine_->run(session_, text, sink).has_value());
        EXPECT_EQ(sink.roads, std::vector<Road>{Road::Streamed});
        // Without this check, a stream with no batches would pass the loop below untested.
        ASSERT_FALSE(sink.in_flight.empty());
        for (const std::uint64_t n : sink.in_flight) EXPECT_EQ(n, 1u);
    }
    EXPECT_EQ(engine_->statements_in_flight(), 0u);
    // A stream that fails, and a text that falls back to the whole road, leave nothing counted.
    for (const char* sql : {"SELECT a FROM missing", "SELECT 1", "SELECT a FROM t WHERE a IN (SELECT a FROM t)"}) {
        SCOPED_TRACE(sql);
        InFlightSink sink(*engine_);
        StatementText text(sql);
        // The missing table throws while the other two texts run through, and both outcomes are
        // accepted here. The checks that follow apply to either.
        try {
            (void)engine_->run(session_, text, sink);
        } catch (const DbError&) {
        }
        // No batch may reach the client before the failure or the change of road; otherwise it
        // would hold rows of an answer that is then given whole.
        EXPECT_TRUE(sink.in_flight.empty());
        EXPECT_EQ(engine_->statements_in_flight(), 0u);
    }
}

// Falling back from the streamed to the whole road must not repeat the check of rights. `SELECT 1`
// from a streaming client passes both roads and still counts one authorization, the same as from a
// client that does not stream.
TEST_F(ExecuteEntry, AStatementIsAuthorizedOnceOnEitherRoad) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1), (2)"), "ok");
    using Road = ResultSink::Road;
    struct Case {
        const char* sql;
        bool streams;  // whether the client takes batches
        // Compared as a sequence, so the order counts as well as the set of roads.
        std::vector<Road> roads;
    };
    const Case cases[] = {
        {"SELECT a FROM t", true, {Road::Streamed}},
        // The streamed road checks these and hands them to the whole road.
        {"SELECT 1", true, {Road::Streamed, Road::Whole}},
        {"SELECT a FROM t WHERE a IN (SELECT a FROM t)", true, {Road::Streamed, Road::Whole}},
        // Not a single SELECT: the whole road checks it.
        {"SELECT a FROM t UNION SELECT a FROM t", true, {Road::Streamed, Road::Whole}},
        {"UPDATE t SET a = 3 WHERE a = 2", true, {Road::Streamed, Road::Whole}},
        {"SELECT 1", false, {Road::Whole}},
        {"SELECT a FROM t", false, {Road::Whole}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sql << (c.streams ? " (streams)" : ""));
        InFlightSink sink(*engine_, c.streams);
        StatementText text(c.sql);
        // The counter belongs to the thread and keeps growing, and the setup statements may have
        // raised it. Only the difference around `run` is meaningful, and the check has to happen
        // on the calling thread to be seen.
        const std::uint64_t before = authorizations_on_this_thread();
        (void)engine_->run(session_, text, sink);
        EXPECT_EQ(sink.roads, c.roads);
        EXPECT_EQ(authorizations_on_this_thread() - before, 1u);
    }
}

// A `StatementText` must remember a failed parse as well as a good one. The first call to
// `statements` parses and throws; `run` on the same object must then give the same error from what
// was kept, which leaves the parse counter up by exactly one.
TEST_F(ExecuteEntry, ATextThatDoesNotParseIsParsedOnce) {
    open();
    for (const bool streams : {true, false}) {
        SCOPED_TRACE(streams ? "streams" : "whole");
        InFlightSink sink(*engine_, streams);
        // A new object for each pass, because a reused one would already hold its parse and the
        // counter would not move.
        StatementText text("SELEC 1");
        const std::uint64_t before = sql::parser::parses_on_this_thread();
        // The query log's test reads the parse first; the engine gives the same error without a second one.
        std::string first;
        try {
            (void)text.statements();
        } catch (const DbError& e) {
            first = e.display();
        }
        // Proves that `statements` threw. Otherwise the comparison below would be made against an
        // empty text.
        ASSERT_FALSE(first.empty());
        try {
            (void)engine_->run(session_, text, sink);
            // Reached only when `run` returns normally, which would otherwise let the test pass
            // without an error.
            ADD_FAILURE() << "a text that does not parse ran";
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), first);
        }
        EXPECT_EQ(sql::parser::parses_on_this_thread() - before, 1u);
        EXPECT_EQ(engine_->statements_in_flight(), 0u);
    }
}

// The number of statements is checked before anything runs, so a text with two of them must leave
// no trace of the first. Blank space and comments do not count as statements.
TEST_F(ExecuteEntry, ATextMustHoldExactlyOneStatement) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    for (const char* sql : {"", "  \n ", "-- nothing but a comment"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), "SQL error: empty query");
    }
    EXPECT_EQ(error_of("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"),
              "SQL error: multi-statement strings are not supported here (2 statements); send them one at a time");
    const QueryResult r = run("SELECT COUNT(*) FROM t");
    // Zero rows shows that the first INSERT of the refused text was not carried out before the
    // refusal.
    EXPECT_EQ(std::get<QueryResult::Rows>(r.value).batches.at(0).columns().at(0).scalar(0).as_i64(), 0);
}

TEST_F(ExecuteEntry, AStandbyRunsOnlyWhatItsGateLetsThrough) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1)"), "ok");
    // The table and its row must exist before this call, since the gate refuses the statements
    // that make them.
    engine_->set_read_only();
    // The lower-case INSERT shows that the gate does not depend on how the keywords are written.
    for (const char* sql : {"INSERT INTO t VALUES (2)", "insert into t values (2)", "CREATE TABLE u (a INT64)"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of(sql), "SQL error: server is running as a replication standby and is read-only");
    }
    EXPECT_EQ(error_of("SELECT * FROM t"), "ok");
    // The refusal must come before the catalog changes: no table `u` may be left behind.
    EXPECT_EQ(table_meta("main", "u"), nullptr);
}

// The events carry the whole metadata file as it stood after the statement, so each file is read
// right after the statement that wrote it and compared later. The failed CREATE, the INSERT and
// the SELECT lie between the others; an event from one of them would shift the indexes checked at
// the end.
TEST_F(ExecuteEntry, APrimarySendsTheMetadataFilesItsStatementsRewrote) {
    open_primary();
    ASSERT_EQ(error_of("CREATE DATABASE db1"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE db1.t (a INT64)"), "ok");
    // Must be read before DROP DATABASE, after which this content is no longer the current state
    // of `db1`.
    const std::vector<std::uint8_t> catalog = file_bytes(catalog_file("db1"));
    // Keeps the later comparison from passing on two empty contents.
    ASSERT_FALSE(catalog.empty());
    // Failures and statements that change no metadata send nothing.
    EXPECT_NE(error_of("CREATE TABLE db1.t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO db1.t VALUES (1)"), "ok");
    ASSERT_EQ(error_of("SELECT * FROM db1.t"), "ok");
    ASSERT_EQ(error_of("CREATE USER ann IDENTIFIED BY 'pw'"), "ok");
    const std::vector<std::uint8_t> users = file_bytes(data_ / "meta" / "auth.json");
    ASSERT_EQ(error_of("DROP DATABASE db1"), "ok");

    // One event each for CREATE DATABASE, CREATE TABLE, CREATE USER and DROP DATABASE, in that
    // order.
    const auto got = events(4);
    ASSERT_EQ(got.size(), 4u);
    const auto* created = std::get_if<CatalogEvent>(&got[0]);
    // `get_if` gives null for the other kind of event, so the test has to stop here rather than
    // follow the pointer.
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->database, "db1");
    const auto* table = std::get_if<CatalogEvent>(&got[1]);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->database, "db1");
    EXPECT_EQ(table->content, catalog);
    const auto* user = std::get_if<UserStoreEvent>(&got[2]);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->content, users);
    const auto* dropped = std::get_if<CatalogEvent>(&got[3]);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->database, "db1");
    // A dropped database is sent as a catalog event with empty content, which is how it differs
    // from a rewrite.
    EXPECT_TRUE(dropped->content.empty());
}

// The statement names no database, so the event must carry the resolved one, `main`, along with
// the bytes of that database's catalog file.
TEST_F(ExecuteEntry, AnUnqualifiedTableNamesTheSessionsDatabase) {
    open_primary();
    ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    const auto got = events(1);
    ASSERT_EQ(got.size(), 1u);
    // Stops the test on the wrong kind of event; `std::get` below would throw instead.
    ASSERT_TRUE(std::holds_alternative<CatalogEvent>(got[0]));
    EXPECT_EQ(std::get<CatalogEvent>(got[0]).database, "main");
    EXPECT_EQ(std::get<CatalogEvent>(got[0]).content, file_bytes(catalog_file("main")));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
