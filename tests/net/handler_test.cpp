// The request handler's sessions and dispatch: LOGIN with its checks and back-off, the types answered
// without a session, transaction control, and the clean-up when a connection ends.

#include "net/handler.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/handler_test_util.h"
#include "storage/bulk_test_util.h"
#include "storage/index/index_manager.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::kRootPassword;
using testing::login_payload;
using testing::text_of;
namespace message_type = protocol::codec::message_type;

// Drives a request handler with raw frames against an engine opened fresh for each test, and
// checks the outcome from the reply's text, the session's fields, the engine's state and the
// captured log events. Each handler stands for one connection, so a test that needs two clients
// makes two handlers on the same engine. Work that needs no connection, such as creating tables,
// goes through run() instead. Back-off time is moved by hand through now_, so those tests never
// sleep.
class Handler : public testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        open();
    }
    // Folds the answer into one string, so success and each kind of refusal compare the same way.
    // The session id in a LOGIN_OK is dropped here; a test that needs it calls frames() itself.
    // Any count of frames other than one, so also two, gives "no reply".
    std::string login(RequestHandler& h, const std::string& user, const std::string& password,
                      const std::string& database = "") {
        const std::vector<Frame> r = frames(h, message_type::LOGIN, login_payload(user, password, database));
        if (r.size() != 1) return "no reply";
        return r[0].msg_type == message_type::LOGIN_OK ? "LOGIN_OK" : describe(r[0]);
    }
    // Matches the whole message, not a part of it, and ignores the fields, so events for different
    // peers or users add up.
    std::size_t count_events(const common::log::CaptureSink& sink, std::string_view message) const {
        std::size_t n = 0;
        for (const auto& e : sink.events()) n += e.message == message ? 1 : 0;
        return n;
    }
};

TEST_F(Handler, LoginGivesASessionOnceAndRefusesWithoutTouchingIt) {
    auto h = handler();
    EXPECT_EQ(answer(*h, message_type::FLUSH), "ERROR: not logged in");
    // Built by hand rather than through login(), because the test needs the capability bytes and
    // the session id. Only the last of the five bytes is set, and streaming_results is expected to
    // be on afterwards.
    const std::vector<Frame> ok =
        frames(*h, message_type::LOGIN, login_payload("root", kRootPassword, "", {0, 0, 0, 0, 1}));
    ASSERT_EQ(ok.size(), 1u);
    ASSERT_EQ(ok[0].msg_type, message_type::LOGIN_OK);
    const std::string id = text_of(ok[0]);
    // The pattern is a random UUID in lower case: the fixed 4 is its version, and the digit after
    // the next dash must be 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Stops the test here if there is no session, since the lines below dereference it.
    ASSERT_TRUE(h->session());
    EXPECT_EQ(h->session()->database, "main");  // the configured default
    EXPECT_EQ(h->session()->session_id, id);
    EXPECT_TRUE(h->session()->streaming_results);
    // Opens a transaction so that the refused logins below have something they could disturb. Only
    // the prefix is compared, because the rest depends on the transaction.
    EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");

    // A second login is authenticated first, then refused; the session and its transaction stay.
    EXPECT_EQ(login(*h, "root", "wrong"), "LOGIN_FAILED: invalid username or password");
    // The three attempts fix the order of the checks: password, then database, then whether the
    // connection already has a session. A wrong password is therefore reported as such even on a
    // connection that is logged in.
    EXPECT_EQ(login(*h, "root", kRootPassword, "nosuch"), "LOGIN_FAILED: database 'nosuch' does not exist");
    EXPECT_EQ(login(*h, "root", kRootPassword),
              "LOGIN_FAILED: connection already logged in; reuse the established session or open a new connection");
    EXPECT_EQ(h->session()->session_id, id);
    EXPECT_NE(h->session()->txn_state, sql::execution::engine::kTxnNone);

    // On a connection without a session, the right password with an unknown database must not
    // leave a half-made session behind.
    auto other = handler();
    EXPECT_EQ(login(*other, "root", kRootPassword, "nosuch"), "LOGIN_FAILED: database 'nosuch' does not exist");
    EXPECT_FALSE(other->session());
}

TEST_F(Handler, LoginCapabilitiesAreExactlyFiveBytes) {
    // No bytes at all, and the two lengths next to the accepted five.
    for (const std::size_t n : {0u, 4u, 6u}) {
        SCOPED_TRACE(n);
        auto h = handler();
        // A malformed payload comes out of call() as a DbError, not as a LOGIN_FAILED reply.
        // ADD_FAILURE records the failure without throwing, so the catch below can't swallow it.
        try {
            call(*h, message_type::LOGIN, login_payload("root", kRootPassword, "", testing::Bytes(n, 0)));
            ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), "protocol error: invalid login capabilities");
        }
        EXPECT_FALSE(h->session());
    }
}

TEST_F(Handler, FailedLoginsBackOffPerAddressAndAccountWithoutHashing) {
    common::log::ScopedCapture capture;
    auto h = handler("10.0.0.1");
    // Five wrong passwords are all that is answered by a real check; they start the back-off for
    // this address and account.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(*h, "root", "wrong"), "LOGIN_FAILED: invalid username or password");
    // The right password is refused at once, as a wrong one is.
    const auto start = std::chrono::steady_clock::now();
    // The text is the same as for a wrong password, so the client can't tell from it that the
    // back-off is running or that the password was right.
    EXPECT_EQ(login(*h, "root", kRootPassword), "LOGIN_FAILED: invalid username or password");
    EXPECT_EQ(login(*h, "root", kRootPassword), "LOGIN_FAILED: invalid username or password");
    // Measured on the real clock, not now_, because the bound is on work done: both refusals
    // together must take less time than checking a password would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms);
    // Two attempts were refused by the back-off but only one event is written, so repeated
    // attempts don't fill the log.
    EXPECT_EQ(count_events(capture.sink(), "login throttled"), 1u);
    EXPECT_FALSE(h->session());

    // The same account from another address has no failures counted against it and gets in while
    // the first address is still held back.
    auto elsewhere = handler("10.0.0.2");
    EXPECT_EQ(login(*elsewhere, "root", kRootPassword), "LOGIN_OK");

    // One second on the test's clock is enough to end the back-off after five failures.
    now_ += 1s;
    EXPECT_EQ(login(*h, "root", kRootPassword), "LOGIN_OK");
    for (const auto& e : capture.sink().events()) {
        if (e.message != "login throttled") continue;
        // The fields are read by index below, so a wrong count has to end the test first.
        ASSERT_EQ(e.fields.size(), 2u);
        EXPECT_EQ(e.fields[0].name, "peer");
        EXPECT_EQ(e.fields[0].value, "10.0.0.1");
        EXPECT_EQ(e.fields[1].value, "root");
    }
    // No field of any event carries the password.
    for (const auto& e : capture.sink().events()) {
        for (const auto& f : e.fields) EXPECT_EQ(f.value.find(kRootPassword), std::string::npos) << e.message;
    }
}

// Logging in to an account of one's own between guesses buys no more guesses at another: the loop of a
// wrong root password and a right password of u gets the back-off's five real checks of root, no more.
TEST_F(Handler, ASuccessClearsTheBackOffOfItsOwnAccountOnly) {
    run("CREATE USER u IDENTIFIED BY 'pw'");
    common::log::ScopedCapture capture;
    // Every attempt uses a new handler, so the failure count must live outside the connection:
    // reconnecting doesn't reset it.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(login(*handler("10.0.0.1"), "root", "wrong"), "LOGIN_FAILED: invalid username or password");
        EXPECT_EQ(login(*handler("10.0.0.1"), "u", "pw"), "LOGIN_OK");
    }
    std::size_t root_checks = 0;
    for (const auto& e : capture.sink().events()) {
        // Counts only attempts whose password was really checked; those refused by the back-off
        // don't log this message. Of the 20 wrong root logins, the first 5 count and the other 15
        // don't. The message is compared first, so at(0) is reached only for events that are
        // expected to have fields.
        root_checks += e.message == "login failed: invalid credentials" && e.fields.at(0).value == "root";
    }
    EXPECT_EQ(root_checks, 5u);
    // Twenty successful logins of u from the same address have not shortened root's back-off.
    EXPECT_EQ(login(*handler("10.0.0.1"), "root", kRootPassword), "LOGIN_FAILED: invalid username or password");
    // u's own failures back u off, and root's back-off ends as before.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(*handler("10.0.0.1"), "u", "no"), "LOGIN_FAILED: invalid username or password");
    EXPECT_EQ(login(*handler("10.0.0.1"), "u", "pw"), "LOGIN_FAILED: invalid username or password");
    // The same second ends both back-offs, root's and u's.
    now_ += 1s;
    EXPECT_EQ(login(*handler("10.0.0.1"), "root", kRootPassword), "LOGIN_OK");
    EXPECT_EQ(login(*handler("10.0.0.1"), "u", "pw"), "LOGIN_OK");
}

TEST_F(Handler, TypesAnsweredWithoutASession) {
    auto h = handler();
    struct Case {
        std::uint8_t type;
        const char* reply;
    };
    // The requests carry no payload, which separates two orders of checks: SUBSCRIBE fails on its
    // empty payload, while RELIABLE_SUBSCRIBE is refused for the missing login. Unknown types are
    // printed as two upper-case hex digits, so 10 gives 0x0A and 200 gives 0xC8.
    const Case cases[] = {
        {message_type::PING, "PONG"},
        {message_type::LOGIN_FAILED, "ERROR: authentication failed"},
        {message_type::BINARY_RESULT, "ERROR: unexpected binary result message"},
        {message_type::BULK_INSERT, "ERROR: not logged in"},
        {message_type::BEGIN, "ERROR: not logged in"},
        {message_type::COMMIT, "ERROR: not logged in"},
        {message_type::ROLLBACK, "ERROR: not logged in"},
        {message_type::PREPARE, "ERROR: not logged in"},
        // Their payload is read before the login is checked.
        {message_type::SUBSCRIBE, "ERROR: invalid subscribe message"},
        {message_type::UNSUBSCRIBE, "ERROR: invalid unsubscribe message"},
        {message_type::RELIABLE_SUBSCRIBE, "ERROR: not logged in"},
        {message_type::RELIABLE_ACK, "ERROR: not logged in"},
        {message_type::RELIABLE_UNSUBSCRIBE, "ERROR: not logged in"},
        {message_type::REPL_HELLO, "ERROR: REPL_HELLO requires LOGIN first"},
        {message_type::REPL_SEGMENT_FETCH, "ERROR: REPL_SEGMENT_FETCH requires LOGIN first"},
        {0, "ERROR: unsupported message type: 0x00"},
        {3, "ERROR: unsupported message type: 0x03"},
        {5, "ERROR: unsupported message type: 0x05"},
        {7, "ERROR: unsupported message type: 0x07"},
        {10, "ERROR: unsupported message type: 0x0A"},
        {38, "ERROR: unsupported message type: 0x26"},
        {39, "ERROR: unsupported message type: 0x27"},
        {200, "ERROR: unsupported message type: 0xC8"},
    };
    // One handler serves all the cases in turn, so no refused type may spoil the connection for
    // the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(answer(*h, c.type), c.reply);
    }
    // An acknowledgement gets no frame back, not even an error, so it can't be a row of the table
    // above.
    EXPECT_TRUE(frames(*h, message_type::REPL_ACK).empty());
    // LOGOUT works without a session too. std::get throws if the handler answered with frames
    // instead of asking for the connection to be closed.
    EXPECT_EQ(std::get<CloseConnection>(call(*h, message_type::LOGOUT)), CloseConnection{});
    EXPECT_FALSE(h->session());
}

TEST_F(Handler, TransactionControl) {
    auto h = logged_in();
    EXPECT_EQ(answer(*h, message_type::COMMIT), "ERROR: no active transaction");
    EXPECT_EQ(answer(*h, message_type::ROLLBACK), "ERROR: no active transaction");
    const std::vector<Frame> begun = frames(*h, message_type::BEGIN);
    ASSERT_EQ(begun.size(), 1u);
    ASSERT_EQ(begun[0].payload.size(), 8u);
    // The eight payload bytes of the reply are the transaction's id as the session holds it.
    EXPECT_EQ(testing::u64_at(begun[0], 0), h->session()->txn_id);
    // The refused second BEGIN leaves the first transaction open, which the COMMIT after it relies
    // on.
    EXPECT_EQ(answer(*h, message_type::BEGIN), "ERROR: transaction already in progress");
    EXPECT_EQ(answer(*h, message_type::COMMIT), "OK: 0");
    // The outcome outlives the transaction: txn_state is back to none while txn_outcome still
    // tells how it ended.
    EXPECT_EQ(h->session()->txn_outcome, sql::execution::engine::kTxnOutcomeCommitted);
    EXPECT_EQ(h->session()->txn_state, sql::execution::engine::kTxnNone);

    run("CREATE TABLE t (id INT64)");
    EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
    // A new BEGIN replaces the committed outcome of the transaction before it.
    EXPECT_EQ(h->session()->txn_outcome, sql::execution::engine::kTxnOutcomePending);
    EXPECT_EQ(sql(*h, "INSERT INTO t VALUES (1), (2)").substr(0, 5), "OK: 2");
    // The number is the rows the transaction had written, here the two inserted; the empty
    // transaction above answered 0.
    EXPECT_EQ(answer(*h, message_type::ROLLBACK), "OK: 2");
    EXPECT_EQ(h->session()->txn_outcome, sql::execution::engine::kTxnOutcomeRolledBack);
}

TEST_F(Handler, TheRequestTokenIsRegisteredForItsThreadAndCancellableByType) {
    auto h = logged_in();
    auto previous = common::query_cancel::CancelToken::create(0);
    // Stands for a registration the thread already had, which handle() must put back when it
    // returns.
    common::query_cancel::ScopedCurrent outer(previous);
    for (const auto& [type, state] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
             {message_type::PING, common::query_cancel::CancelToken::kRunning},
             {message_type::FLUSH, common::query_cancel::CancelToken::kNotCancellable},
             {message_type::COMMIT, common::query_cancel::CancelToken::kNotCancellable}}) {
        // A fresh token for each type, since the state a request leaves on its token is what is
        // compared. PING stays cancellable; FLUSH and COMMIT must not be stopped halfway.
        auto token = common::query_cancel::CancelToken::create(0);
        auto [tx, rx] = common::bounded_channel::make<Frame>(1);
        h->handle(Frame(type, testing::Bytes{}), token, tx);
        EXPECT_EQ(token->state(), state);
        // The registration before the request is back, and the request's stream sender is gone.
        token->cancel("killed");
        // If the request's token were still the thread's current one, its cancellation would
        // surface here; the outer token was never cancelled.
        EXPECT_NO_THROW(common::query_cancel::check_current());
        // The test's own sender has to be closed first, or the channel would still count as open.
        // An empty recv() then also shows that no stream frame was left queued.
        tx.close();
        EXPECT_FALSE(rx.recv().has_value());
    }
}

// The FLUSH frame and the engine's own flushes pass no SQL gate: on a standby they refuse by themselves
// and write no segment, so its segments stay the primary's copies that the primary's deletes reach.
TEST_F(Handler, AStandbyFlushesNothing) {
    auto h = logged_in();
    run("CREATE TABLE t (id INT64)");
    EXPECT_EQ(sql(*h, "INSERT INTO t VALUES (1), (2)").substr(0, 5), "OK: 2");
    // The rows go in before the switch to read-only, so there is unflushed data that a flush could
    // write.
    engine_->set_read_only();
    const std::string refusal = "SQL error: server is running as a replication standby and is read-only";
    // The frame's reply puts "ERROR: " before the text, while the engine's direct calls below
    // throw a DbError with the bare text.
    EXPECT_EQ(answer(*h, message_type::FLUSH), "ERROR: " + refusal);
    for (const auto& flush : std::vector<std::function<void()>>{[&] { engine_->flush_all_tables(); },
                                                                 [&] { engine_->flush_table_buffers("main", "t"); }}) {
        try {
            flush();
            ADD_FAILURE() << "a flush ran on a standby";
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), refusal);
        }
    }
    // The iterator throws if the table's directory is missing, so the loop can't pass because of a
    // wrong path; it passes when no .dat file lies anywhere below it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_ / "main" / "t")) {
        EXPECT_NE(entry.path().extension(), ".dat") << entry.path();
    }
}

TEST_F(Handler, ADisconnectRollsBackTheOpenTransaction) {
    run("CREATE TABLE t (id INT64)");
    common::log::ScopedCapture capture;
    {
        auto h = logged_in();
        EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
        EXPECT_EQ(sql(*h, "INSERT INTO t VALUES (1)").substr(0, 5), "OK: 1");
        // The session object stays readable after the disconnect, with its transaction gone.
        h->disconnect();
        EXPECT_EQ(h->session()->txn_state, sql::execution::engine::kTxnNone);
    }
    // The handler was also destroyed at the end of the block, and the count is still one: the drop
    // after a disconnect doesn't roll back again.
    EXPECT_EQ(count_events(capture.sink(), "open transaction rolled back on disconnect"), 1u);
    // A handler dropped without a disconnect rolls back as well.
    {
        auto h = logged_in();
        EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
        EXPECT_EQ(sql(*h, "INSERT INTO t VALUES (2)").substr(0, 5), "OK: 1");
    }
    EXPECT_EQ(count_events(capture.sink(), "open transaction rolled back on disconnect"), 2u);
    EXPECT_EQ(sql(*logged_in(), "SELECT id FROM t").substr(0, 7), "type 36");
    // Neither inserted row survived. The reply to a SELECT frame is not plain text, so the result
    // is checked through run().
    EXPECT_EQ(std::get<sql::execution::engine::QueryResult::Rows>(run("SELECT id FROM t").value).batches.size(), 0u);
}

TEST_F(Handler, BulkImportModeAcrossSessionsAndTheLastDisconnect) {
    run("CREATE TABLE t (id INT64, v INT64)");
    common::log::ScopedCapture capture;
    auto a = logged_in();
    auto b = logged_in();
    EXPECT_EQ(sql(*a, "START BULK IMPORT"), "OK: 0");
    // A repeated start in the same session is accepted but doesn't raise the count, so one leave
    // per session is enough to bring it back to zero.
    EXPECT_EQ(sql(*a, "START BULK IMPORT;"), "OK: 0");  // counted once
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 1u);
    EXPECT_EQ(sql(*b, "START BULK IMPORT"), "OK: 0");
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 2u);
    EXPECT_TRUE(engine_->index_manager()->compaction_paused());
    // With a semicolon it is a statement, and the engine's to refuse.
    EXPECT_EQ(sql(*a, "STOP BULK IMPORT;").substr(0, 17), "ERROR: SQL error:");
    // The refused statement has not taken the session out of the mode.
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 2u);

    const storage::bulk_test::Bytes rows = storage::bulk_test::payload(
        "t", 3,
        {storage::bulk_test::fixed("id", types::DataType::Int64, std::vector<std::int64_t>{1, 2, 3}),
         storage::bulk_test::fixed("v", types::DataType::Int64, std::vector<std::int64_t>{10, 20, 30})});
    // The rows come in through b, which stays in the mode longest, so they are still unflushed
    // when a leaves.
    EXPECT_EQ(answer(*b, message_type::BULK_INSERT, rows), "OK: 3");
    EXPECT_TRUE(b->session()->has_written);
    EXPECT_FALSE(engine_->bulk().bulk_loaded_tables().empty());

    // The first of two leaves flushes nothing; compaction waits for the other.
    EXPECT_EQ(sql(*a, "STOP BULK IMPORT"), "OK: 0");
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 1u);
    EXPECT_TRUE(engine_->index_manager()->compaction_paused());
    EXPECT_FALSE(engine_->bulk().bulk_loaded_tables().empty());

    // Dropping the connection of the last importing session does what its STOP would have done: it
    // flushes the loaded tables, lets compaction run again and clears the session's marks.
    b->disconnect();
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 0u);
    EXPECT_TRUE(engine_->bulk().bulk_loaded_tables().empty());
    EXPECT_FALSE(engine_->index_manager()->compaction_paused());
    EXPECT_FALSE(b->session()->has_written);
    EXPECT_EQ(b->session()->bulk_import_mode, 0);
    const auto events = capture.sink().events();
    std::vector<std::string> ended;
    for (const auto& e : events) {
        if (e.message != "bulk import session ended on disconnect") continue;
        ASSERT_FALSE(e.fields.empty());
        ended.push_back(e.fields[0].name + "=" + e.fields[0].value);
    }
    // Exactly one entry is expected: a left by its own STOP, so only b's disconnect logs this
    // event.
    EXPECT_EQ(ended, std::vector<std::string>{"remaining_bulk_sessions=0"});
    EXPECT_EQ(count_events(capture.sink(), "flushed bulk-import dirty tables on disconnect"), 1u);
    b.reset();  // the handler's drop finds nothing left to do
    EXPECT_EQ(count_events(capture.sink(), "flushed bulk-import dirty tables on disconnect"), 1u);
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 0u);
}

// The rows a bulk import writes are the table's count, which the planner's estimates read: while the
// import runs, once it stopped, and after a restart.
TEST_F(Handler, ABulkImportCountsItsRowsForThePlannerAlsoAfterARestart) {
    run("CREATE TABLE t (id INT64, v INT64)");
    constexpr std::uint32_t kRows = 100000;
    constexpr int kMessages = 3;
    auto h = logged_in();
    EXPECT_EQ(sql(*h, "START BULK IMPORT"), "OK: 0");
    for (int m = 0; m < kMessages; ++m) {
        std::vector<std::int64_t> ids(kRows);
        // The cast comes first, so the product is 64-bit and signed. The ids run on across the
        // messages: message 2, row 5 gives 2 * 100000 + 5 = 200005.
        for (std::uint32_t i = 0; i < kRows; ++i) ids[i] = static_cast<std::int64_t>(m) * kRows + i;
        const storage::bulk_test::Bytes rows = storage::bulk_test::payload(
            "t", kRows,
            {storage::bulk_test::fixed("id", types::DataType::Int64, ids),
             storage::bulk_test::fixed("v", types::DataType::Int64, ids)});
        ASSERT_EQ(answer(*h, message_type::BULK_INSERT, rows), "OK: " + std::to_string(kRows));
    }
    const std::int64_t total = std::int64_t{kRows} * kMessages;
    // Reads the planner's estimate for a full scan of t out of the EXPLAIN text. It gives -1 when
    // no scan line matches, which can't equal the total, so a changed plan format fails the test.
    const auto estimated = [&]() -> std::int64_t {
        const std::vector<std::vector<std::string>> plan =
            korvel::sql::execution::engine::testing::display_rows(run("EXPLAIN SELECT * FROM t"));
        for (const auto& line : plan) {
            std::smatch m;
            if (std::regex_search(line.at(0), m, std::regex("Scan: table=t,.* estimated_rows=([0-9]+)")))
                return std::stoll(m[1]);
        }
        return -1;
    };
    // Checked before the STOP: the count must already hold all 300000 rows while the import is
    // still open.
    EXPECT_EQ(table_meta("main", "t")->row_count, total);
    EXPECT_EQ(estimated(), total);
    // STOP answers with the rows it flushed, here those of all three messages.
    EXPECT_EQ(sql(*h, "STOP BULK IMPORT"), "OK: " + std::to_string(total));
    // Read from the stored catalog rather than the engine's memory, since this is what a restart
    // starts from.
    EXPECT_EQ(read_catalog("main").tables.at("t")->row_count, total);
    // The handler goes before open() brings the engine up again, so no connection outlives the
    // engine it worked on.
    h.reset();
    open();
    EXPECT_EQ(table_meta("main", "t")->row_count, total);
    EXPECT_EQ(estimated(), total);
}

TEST_F(Handler, StopWithNoSessionInBulkImportModeStillFlushes) {
    run("CREATE TABLE t (id INT64, v INT64)");
    auto h = logged_in();
    EXPECT_EQ(sql(*h, "START BULK IMPORT"), "OK: 0");
    const storage::bulk_test::Bytes rows = storage::bulk_test::payload(
        "t", 2,
        {storage::bulk_test::fixed("id", types::DataType::Int64, std::vector<std::int64_t>{1, 2}),
         storage::bulk_test::fixed("v", types::DataType::Int64, std::vector<std::int64_t>{10, 20})});
    EXPECT_EQ(answer(*h, message_type::BULK_INSERT, rows), "OK: 2");
    // As the only importing session, this one flushes on leaving and reports its two rows.
    EXPECT_EQ(sql(*h, "STOP BULK IMPORT"), "OK: 2");
    // The session is no longer in the mode, yet a second STOP is no error: it finds nothing to
    // flush and answers 0.
    EXPECT_EQ(sql(*h, "STOP BULK IMPORT"), "OK: 0");
    // The second STOP must not lower the count again, which would take it below zero.
    EXPECT_EQ(engine_->bulk().active_bulk_imports(), 0u);
}

}  // namespace
}  // namespace korvel::net
