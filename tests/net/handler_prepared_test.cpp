// Prepared statements through the handler and over a socket: the ids a session hands out, the column
// types PREPARE reports, parameter decoding and its refusals, the guard against a table altered after
// PREPARE, and BATCH_EXECUTE with its row-count limit.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "net/handler_test_util.h"
#include "net/prepared_params.h"
#include "net/server_test_util.h"
#include "sql/execution/prepared/prepared_statement.h"

namespace korvel::net {
namespace {

using testing::Bytes;
using testing::describe;
namespace message_type = protocol::codec::message_type;
namespace engine = sql::execution::engine;

// Two uppercase digits per byte in wire order, so a little-endian id of 1 reads "01000000", not
// "00000001".
std::string hex(const Frame& f) {
    std::string out;
    for (std::uint8_t b : f.payload.span()) out += fmt::format("{:02X}", b);
    return out;
}

// "0100 0C03": hex digits grouped by field for the reader, compared without the spaces.
std::string fields(std::string_view spaced) {
    std::string out;
    for (char c : spaced) {
        if (c != ' ') out += c;
    }
    return out;
}

// Payload builder: little-endian ids and counts, then tagged parameter values.
struct Payload {
    // The bytes in wire order; each builder call appends to the end, so the order of the calls is
    // the layout.
    Bytes b;
    // Writes the low byte first: 4097, which is 0x1001, becomes 01 10 00 00.
    Payload& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Writes the tag and then the low `width` bytes of v. The default of eight fits the 64-bit
    // types; fixed(49, 8, 1) gives just 31 08.
    Payload& fixed(std::uint8_t tag, std::uint64_t v, int width = 8) {
        b.push_back(tag);
        for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The cast keeps the two's complement bits, so -1 goes out as eight FF bytes.
    Payload& i64(std::int64_t v) { return fixed(5, static_cast<std::uint64_t>(v)); }
    // Takes the already scaled integer: for the scale of 3 in table p, decimal(1500) stands for
    // 1.5.
    Payload& decimal(std::int64_t scaled) { return fixed(12, static_cast<std::uint64_t>(scaled)); }
    // The length in front of the text counts bytes, not characters, which matters for non-ASCII
    // text.
    Payload& text(std::string_view s) {
        b.push_back(17);
        u32(static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A NULL is its tag alone, with no value and no column type behind it.
    Payload& null() {
        b.push_back(0);
        return *this;
    }
    // Appends bytes without a tag or a length, which lets a test build payloads the other methods
    // can't, such as cut values or unknown tags.
    Payload& raw(std::initializer_list<std::uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    // Lets a finished chain be passed wherever Bytes is expected. The reference points into the
    // builder, so a payload that must outlive the statement has to be copied into a Bytes, as
    // `row` is in the altered-table test.
    operator const Bytes&() const { return b; }
};

Bytes str(std::string_view sql) {
    Bytes b;
    protocol::codec::put_string(b, sql);
    return b;
}

// Fixture with a new, empty table p for each test. Tests use run() to set up and inspect data and
// send the requests under test through a handler, whose session numbers its statements from 1. The
// ids in payloads therefore follow from the order of the prepare() calls.
class Prepared : public testing::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        open();
        run("CREATE TABLE p (id INT64, name VARCHAR, price DECIMAL(10,3))");
    }
    // The PREPARE reply's payload in hex, or the reply described when it is not a PREPARE.
    std::string prepare(RequestHandler& h, const Bytes& payload) {
        const std::vector<Frame> r = frames(h, message_type::PREPARE, payload);
        // The text matches no expected reply, so a missing or extra frame fails the comparison and
        // shows its count.
        if (r.size() != 1) return "replies: " + std::to_string(r.size());
        return r[0].msg_type == message_type::PREPARE ? hex(r[0]) : describe(r[0]);
    }
    std::string prepare(RequestHandler& h, std::string_view sql) { return prepare(h, str(sql)); }
    // Rows joined by ";", values by ","; a DECIMAL shows its scaled integer.
    std::string rows_of(const std::string& sql) {
        std::string out;
        for (const auto& row : engine::testing::display_rows(run(sql))) {
            if (!out.empty()) out += ";";
            // The comma goes in front of each value but the first, so a row of one value has none.
            for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i];
        }
        return out;
    }
    std::string count_p() { return rows_of("SELECT COUNT(*) FROM p"); }
    // Looks into the session's own map, so a test can check state that no reply shows. The result
    // is null for an id that isn't there.
    const sql::execution::prepared::PreparedStatement* entry(RequestHandler& h, std::uint32_t id) {
        return h.session()->prepared.get(id);
    }
};

TEST_F(Prepared, RequiresALogin) {
    auto h = handler();
    for (const std::uint8_t type : {message_type::PREPARE, message_type::EXECUTE,
                                    message_type::CLOSE_STATEMENT, message_type::BATCH_EXECUTE}) {
        SCOPED_TRACE(int(type));
        // Eight bytes are enough for an id and a count, so the refusal comes from the missing
        // login and not from a payload that is too short.
        EXPECT_EQ(answer(*h, type, Payload().u32(1).u32(0)), "ERROR: not logged in");
    }
}

TEST_F(Prepared, EveryRequestButCloseCountsAsActivity) {
    auto h = logged_in();
    // An hour back is far enough that a refreshed time can't equal it, however coarse the clock
    // is.
    const auto long_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
    for (const auto& [type, refreshes] :
         std::vector<std::pair<std::uint8_t, bool>>{{message_type::PREPARE, true},
                                                    {message_type::EXECUTE, true},
                                                    {message_type::BATCH_EXECUTE, true},
                                                    {message_type::CLOSE_STATEMENT, false}}) {
        SCOPED_TRACE(int(type));
        // Set again for each type: the batch before CLOSE_STATEMENT refreshes the time, and
        // without the reset CLOSE_STATEMENT would seem to have done so.
        h->session()->last_activity = long_ago;
        (void)frames(*h, type, Payload().u32(1).u32(0));
        EXPECT_EQ(h->session()->last_activity != long_ago, refreshes);
    }
}

TEST_F(Prepared, IdsCountUpAndAreNeverReissued) {
    auto h = logged_in();
    // The reply is the id and the parameter count, four bytes each. A SELECT reports no types, so
    // nothing follows the count even with one parameter.
    EXPECT_EQ(prepare(*h, "SELECT * FROM p WHERE id = ?"), fields("01000000 01000000"));
    EXPECT_EQ(prepare(*h, "SELECT 1"), fields("02000000 00000000"));
    EXPECT_EQ(answer(*h, message_type::CLOSE_STATEMENT, Payload().u32(1)), "OK: 0");
    EXPECT_EQ(answer(*h, message_type::CLOSE_STATEMENT, Payload().u32(1)), "OK: 0");  // gone already
    // Three bytes can't hold an id. That is an error, while closing an id that is no longer there
    // is answered with OK.
    EXPECT_EQ(answer(*h, message_type::CLOSE_STATEMENT, Bytes{1, 0, 0}),
              "ERROR: invalid close statement message");
    EXPECT_EQ(prepare(*h, "SELECT 2"), fields("03000000 00000000"));
    // A refused PREPARE uses no id; the error keeps its kind.
    EXPECT_EQ(prepare(*h, "SELEC 1").substr(0, 17), "ERROR: SQL error:");
    EXPECT_EQ(prepare(*h, "   "), "ERROR: SQL error: empty query");
    EXPECT_EQ(prepare(*h, "SELECT 3"), fields("04000000 00000000"));

    // Raw text without a length prefix, and only the first of two statements is kept.
    EXPECT_EQ(prepare(*h, testing::text_payload("  SELECT id FROM p WHERE id = ?; SELECT ?, ?  ")),
              fields("05000000 01000000"));
    // The stored text is trimmed at both ends but still holds both statements. The count of 1
    // above comes from the first one alone; the whole text has three placeholders.
    EXPECT_EQ(entry(*h, 5)->sql, "SELECT id FROM p WHERE id = ?; SELECT ?, ?");
    // Ids 2 to 5 are live; id 1 was closed, and the refused statements added no entry.
    EXPECT_EQ(h->session()->prepared.len(), 4u);
}

TEST_F(Prepared, RefusesBeyondTheStatementLimitUntilOneCloses) {
    auto h = logged_in();
    for (int i = 0; i < 4096; ++i) {
        // ASSERT ends the test at the first wrong reply, so one early fault doesn't repeat
        // thousands of times.
        ASSERT_EQ(frames(*h, message_type::PREPARE, str("SELECT 1")).at(0).msg_type, message_type::PREPARE);
    }
    EXPECT_EQ(
        prepare(*h, "SELECT 1"),
        "ERROR: SQL error: too many prepared statements on session (limit 4096); close unused statements "
        "before preparing more");
    // Id 17 stands for any live id in 1 to 4096; closing it makes room for exactly one more
    // statement.
    EXPECT_EQ(answer(*h, message_type::CLOSE_STATEMENT, Payload().u32(17)), "OK: 0");
    // The new statement gets the next number, not the freed 17, and the refused attempt before it
    // used none.
    EXPECT_EQ(prepare(*h, "SELECT 1"), fields("01100000 00000000"));  // 4097
}

TEST_F(Prepared, ReportsTargetColumnTypesOfInserts) {
    run("CREATE TABLE t (a INT32, b DECIMAL(10,2))");
    run("CREATE DATABASE other");
    run("CREATE TABLE other.o (x FLOAT64)");
    struct Case {
        std::string sql;
        std::string reply;
        // The type codes alone, without the second byte of each pair in the reply: 0C02 0400 is
        // cached as 12, 4.
        std::vector<std::uint8_t> cached;
    };
    // Each parameter of an INSERT with a known table gets two bytes, the type code and a second
    // byte that holds the scale for a DECIMAL: 0C02 for DECIMAL(10,2), 0C03 for the price in p.
    // The order follows the placeholders, so (b, a) and the table's own order give swapped pairs.
    // Each reply starts with the case's position, so a new case belongs at the end or shifts the
    // ids after it.
    const std::vector<Case> cases = {
        {"INSERT INTO t (b, a) VALUES (?, ?)", fields("01000000 02000000 0C02 0400"), {12, 4}},
        {"INSERT INTO t VALUES (?, ?)", fields("02000000 02000000 0400 0C02"), {4, 12}},
        {"REPLACE INTO t (B) VALUES (?)", fields("03000000 01000000 0C02"), {12}},  // names match in any case
        {"INSERT INTO other.o VALUES (?)", fields("04000000 01000000 0B00"), {11}},
        // A name the table lacks and a parameter beyond the columns have no target: nothing is cached.
        {"INSERT INTO t (a, nosuch) VALUES (?, ?)", fields("05000000 02000000 0400 0000"), {}},
        {"INSERT INTO t VALUES (?, ?), (?, ?)", fields("06000000 04000000 0400 0C02 0000 0000"), {}},
        {"INSERT INTO missing VALUES (?)", fields("07000000 01000000"), {}},
        {"INSERT INTO t SELECT a, b FROM t WHERE a = ?", fields("08000000 01000000"), {}},
        {"DELETE FROM t WHERE a = ?", fields("09000000 01000000"), {}},
    };
    auto h = logged_in();
    // The id is also the position plus one, which holds because the session is new and each case,
    // even the one with a missing table, is accepted.
    for (std::uint32_t id = 1; id <= cases.size(); ++id) {
        const Case& c = cases[id - 1];
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(prepare(*h, c.sql), c.reply);
        // ASSERT, since the next line dereferences the entry.
        ASSERT_NE(entry(*h, id), nullptr);
        EXPECT_EQ(entry(*h, id)->param_types, c.cached);
    }
}

TEST_F(Prepared, ExecuteRefusesMalformedParametersWithoutTouchingTheMap) {
    auto h = logged_in();
    ASSERT_EQ(prepare(*h, "INSERT INTO p VALUES (?, ?, ?)"), fields("01000000 03000000 0500 1100 0C03"));
    struct Case {
        std::string name;
        Bytes payload;
        std::string reply;
    };
    // Parameters are numbered from 0, so in "short value" the NULL is param 0 and the cut INT64 is
    // param 1. In "bad text" the length of 1 is right and the byte FF is at fault, as it can't
    // occur in UTF-8. The huge count is answered with the number of values found, here 1.
    const std::vector<Case> cases = {
        {"short", Bytes{1, 0, 0}, "ERROR: invalid execute message: missing statement ID"},
        {"count without values", Payload().u32(1).u32(2),
         "ERROR: truncated parameters: expected 2 params, got 0"},
        {"huge count", Payload().u32(1).u32(0xFFFFFFFF).i64(1),
         "ERROR: truncated parameters: expected 4294967295 params, got 1"},
        {"unknown tag", Payload().u32(1).u32(1).raw({20}),
         "ERROR: invalid param type tag 20: protocol error: unknown DataType: 20"},
        {"short value", Payload().u32(1).u32(2).null().raw({5, 1, 2, 3}),
         "ERROR: param 1 decode error: protocol error: no data for Int64 param"},
        {"bad text", Payload().u32(1).u32(1).raw({17, 1, 0, 0, 0, 0xFF}),
         "ERROR: param 0 decode error: protocol error: invalid UTF-8 in VarChar param"},
        {"unknown id", Payload().u32(9).u32(0),
         "ERROR: prepared statement 9 not found (session has 1 prepared statement(s); ids start at 1, next "
         "unissued id is 2)"},
    };
    // Has to be in place before the loop, because the "unknown id" case writes the warning that is
    // checked afterwards.
    common::log::ScopedCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = answer(*h, message_type::EXECUTE, c.payload);
        // Compares the start of the reply, so a case may leave out the rest of a longer message.
        EXPECT_TRUE(got.starts_with(c.reply)) << got;
        // Statement 1 has to survive each refusal; otherwise the following cases would be answered
        // as an unknown id.
        EXPECT_EQ(h->session()->prepared.len(), 1u);
    }
    EXPECT_EQ(count_p(), "0");
    const std::string warning =
        "prepared statement lookup failed on execute; client may reference an unknown id (protocol/version "
        "mismatch or stale connection)";
    // ASSERT, because the loop below checks nothing when no event has this message.
    ASSERT_TRUE(capture.sink().contains(warning));
    for (const auto& e : capture.sink().events()) {
        // The capture may hold other events, which lack these fields.
        if (e.message != warning) continue;
        EXPECT_EQ(engine::testing::log_field(e, "stmt_id"), "9");
        EXPECT_EQ(engine::testing::log_field(e, "live_statements"), "1");
        EXPECT_EQ(engine::testing::log_field(e, "next_unissued_id"), "2");
    }
}

TEST_F(Prepared, ExecuteBindsValuesAndReturnsCountsOrRows) {
    auto h = logged_in();
    // These three get ids 1, 2 and 3, which the payloads below use.
    prepare(*h, "INSERT INTO p VALUES (?, ?, ?)");
    prepare(*h, "SELECT name, price FROM p WHERE id = ?");
    prepare(*h, "INSERT INTO p (id) VALUES (5)");
    // Tag 0 is NULL, 0x34 is INT64 as tag 5 is, and 49 is INT8 as 2 is.
    EXPECT_EQ(answer(*h, message_type::EXECUTE, Payload().u32(1).u32(3).fixed(0x34, 7).text("ab").null()),
              "OK: 1");
    // The id travels as a single INT8 byte and is still stored in the INT64 column as 8.
    EXPECT_EQ(
        answer(*h, message_type::EXECUTE, Payload().u32(1).u32(3).fixed(49, 8, 1).text("c").decimal(1500)),
        "OK: 1");
    // Four bytes alone run without parameters; so do five.
    EXPECT_EQ(answer(*h, message_type::EXECUTE, Payload().u32(3)), "OK: 1");
    EXPECT_EQ(answer(*h, message_type::EXECUTE, Payload().u32(3).raw({0})), "OK: 1");
    // One row for each EXECUTE above. The two rows with id 5 come from the two runs without
    // parameters, and 1500 is 1.5 at scale 3.
    EXPECT_EQ(rows_of("SELECT id, name, price FROM p ORDER BY id"),
              "5,NULL,NULL;5,NULL,NULL;7,ab,NULL;8,c,1500");

    const std::vector<Frame> r = frames(*h, message_type::EXECUTE, Payload().u32(2).u32(1).i64(8));
    ASSERT_EQ(r.size(), 1u);
    // Must stop the test on another reply type: a payload under 28 bytes would make the unsigned
    // subtraction below wrap and substr throw.
    ASSERT_EQ(r[0].msg_type, message_type::BINARY_RESULT) << describe(r[0]);
    // The marker opens the last 28 bytes of the payload, so its place is counted back from the
    // end.
    EXPECT_EQ(std::string(r[0].payload.as_string_view().substr(r[0].payload.size() - 28, 4)), "MXTP");
    // The entry keeps the values of its latest run.
    EXPECT_EQ(entry(*h, 2)->params, (std::vector{types::ScalarValue::int64(8)}));

    // An engine error keeps its kind, and the entry is back in the map for the next run.
    const std::string missing = answer(*h, message_type::EXECUTE, Payload().u32(1).u32(1).i64(1));
    EXPECT_EQ(missing.substr(0, 17), "ERROR: SQL error:") << missing;
    EXPECT_EQ(answer(*h, message_type::EXECUTE, Payload().u32(1).u32(3).i64(9).null().null()), "OK: 1");
}

TEST_F(Prepared, ExecuteTooLargeAResultIsRetryable) {
    max_message_size_ = 64;
    auto h = logged_in();
    run("INSERT INTO p VALUES (1, 'a long enough name to pass the limit', 1.0)");
    prepare(*h, "SELECT * FROM p");
    const std::string got = answer(*h, message_type::EXECUTE, Payload().u32(1));
    // The message gives the limit in whole megabytes, so 64 bytes shows as 0 MB.
    EXPECT_TRUE(
        got.starts_with("ERROR: [RETRYABLE] resource busy: query response exceeded maximum message size of "
                        "0 MB; add filters or LIMIT"))
        << got;
}

TEST_F(Prepared, AlteredTableRejectsTheStatementUntilPreparedAgain) {
    auto h = logged_in();
    // Statement 1 writes the column altered below and statement 2 doesn't, so just the first may
    // be rejected.
    prepare(*h, "INSERT INTO p VALUES (?, ?, ?)");
    prepare(*h, "INSERT INTO p (id, name) VALUES (?, ?)");
    // Dropping price and adding it again leaves the same names, order and number of columns. What
    // differs is the type, DECIMAL before and INT64 after, so comparing names or counts wouldn't
    // notice the change.
    run("ALTER TABLE p DROP COLUMN price");
    run("ALTER TABLE p ADD COLUMN price INT64");
    common::log::ScopedCapture capture;
    const std::string rejected =
        "ERROR: prepared statement 1 no longer matches current schema of main.p (table altered after "
        "PREPARE); "
        "re-prepare the statement";
    // The values fit the new schema, with price as an INT64, so the refusal comes from the altered
    // column and not from the data.
    const Bytes row = Payload().u32(1).u32(3).i64(1).text("a").i64(2);
    EXPECT_EQ(answer(*h, message_type::EXECUTE, row), rejected);
    EXPECT_EQ(answer(*h, message_type::EXECUTE, row), rejected);  // and again: the entry stays rejected
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(1).u32(1).i64(1).text("a").i64(2)),
              rejected);
    EXPECT_TRUE(capture.sink().contains("prepared statement rejected: table schema changed after PREPARE"));
    // A rejected statement keeps its place in the session until the client closes it.
    EXPECT_EQ(h->session()->prepared.len(), 2u);
    // Statement 2's columns kept their types.
    EXPECT_EQ(answer(*h, message_type::EXECUTE, Payload().u32(2).u32(2).i64(3).text("b")), "OK: 1");
    EXPECT_EQ(answer(*h, message_type::CLOSE_STATEMENT, Payload().u32(1)), "OK: 0");
    EXPECT_EQ(h->session()->prepared.len(), 1u);
    // Preparing the same text gives a new id, and price is now reported as 0500 instead of 0C03.
    EXPECT_EQ(prepare(*h, "INSERT INTO p VALUES (?, ?, ?)"), fields("03000000 03000000 0500 1100 0500"));
    EXPECT_EQ(answer(*h, message_type::EXECUTE, Payload().u32(3).u32(3).i64(1).text("a").i64(2)), "OK: 1");
    // One row from statement 2 and one from statement 3; the three rejected runs added nothing.
    EXPECT_EQ(count_p(), "2");
}

TEST_F(Prepared, BatchInsertsEveryRowOrNone) {
    auto h = logged_in();
    // Here price comes before id, unlike in the table, so each row in the payloads is a decimal
    // followed by an INT64.
    prepare(*h, "INSERT INTO p (price, id) VALUES (?, ?)");
    struct Case {
        std::string name;
        Bytes payload;
        std::string reply;
    };
    // A batch carries the number of rows but no parameter count; the statement's two placeholders
    // set the width of a row. "cut row" announces three rows, or six values, and brings five, so
    // row 2 lacks param 1, both counted from 0. "huge count" brings one full row, so the first
    // missing value is row 1, param 0.
    const std::vector<Case> refused = {
        {"short", Payload().u32(1).raw({2, 0, 0}),
         "ERROR: invalid batch execute message: missing statement ID or batch size"},
        {"cut row", Payload().u32(1).u32(3).decimal(1).i64(1).decimal(2).i64(2).decimal(3),
         "ERROR: truncated parameters: row 2, param 1"},
        {"huge count", Payload().u32(1).u32(0xFFFFFFFF).decimal(1).i64(1),
         "ERROR: truncated parameters: row 1, param 0"},
        {"bad tag", Payload().u32(1).u32(2).decimal(1).i64(1).raw({99}),
         "ERROR: invalid param type tag 99: protocol error: unknown DataType: 99"},
        {"bad value", Payload().u32(1).u32(2).decimal(1).i64(1).decimal(2).raw({17, 9, 0, 0, 0}),
         "ERROR: row 1 param 1 decode error: protocol error: VarChar param data truncated"},
        {"unknown id", Payload().u32(4).u32(0),
         "ERROR: prepared statement 4 not found (session has 1 prepared statement(s); ids start at 1, next "
         "unissued id is 2)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, c.payload), c.reply);
        EXPECT_EQ(h->session()->prepared.len(), 1u);
    }
    EXPECT_EQ(count_p(), "0");
    // A refused batch must not mark the session as having written, and neither does the batch of
    // zero rows below.
    EXPECT_FALSE(h->session()->has_written);

    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(1).u32(0)), "OK: 0");
    EXPECT_FALSE(h->session()->has_written);
    // Two rows of two values, followed by two stray bytes that are ignored.
    const std::vector<Frame> ok =
        frames(*h, message_type::BATCH_EXECUTE,
               Payload().u32(1).u32(2).decimal(1250).i64(1).null().i64(2).raw({7, 7}));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(describe(ok[0]), "OK: 2");
    EXPECT_EQ(ok[0].payload.size(), 36u);  // the count and the timings
    EXPECT_TRUE(h->session()->has_written);
    EXPECT_EQ(rows_of("SELECT id, price FROM p ORDER BY id"), "1,1250;2,NULL");
    // The entry keeps the last row of the batch. The NULL tag says nothing about the column, so
    // the value decodes as a VarChar NULL although price is a DECIMAL.
    EXPECT_EQ(entry(*h, 1)->params, (std::vector{types::ScalarValue::null(types::DataType::VarChar),
                                                 types::ScalarValue::int64(2)}));

    // Inside a transaction the batch counts as a write and rolls back with it.
    EXPECT_EQ(answer(*h, message_type::BEGIN).substr(0, 4), "OK: ");
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(1).u32(1).decimal(1).i64(3)), "OK: 1");
    EXPECT_EQ(h->session()->txn_state, engine::kTxnWrites);
    EXPECT_EQ(answer(*h, message_type::ROLLBACK), "OK: 1");
    // The row with id 3 is gone after the rollback; the two from the earlier batch remain.
    EXPECT_EQ(count_p(), "2");
}

TEST_F(Prepared, BatchOfOtherStatementsRunsRowByRow) {
    run("INSERT INTO p VALUES (1, 'a', 1.0), (2, 'b', 2.0), (3, 'c', 3.0), (4, 'd', 4.0)");
    auto h = logged_in();
    prepare(*h, "DELETE FROM p WHERE id = ?");
    prepare(*h, "UPDATE p SET price = ? WHERE id = ?");
    prepare(*h, "SELECT * FROM p WHERE id = ?");
    prepare(*h, "DELETE FROM p");

    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(1).u32(0)), "OK: 0");
    // The reply adds up the rows changed by each run: 1 for id 1, 1 for id 2 and 0 for id 99,
    // which doesn't exist.
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(1).u32(3).i64(1).i64(2).i64(99)),
              "OK: 2");
    EXPECT_EQ(rows_of("SELECT id FROM p ORDER BY id"), "3;4");

    // The first failing row stops the batch; the rows before it stay changed, and the session has written.
    h->session()->has_written = false;
    // The text "abc" decodes well and fails when it is written to the DECIMAL price, so the fault
    // appears during the third run, named row 2. By then the first two updates are done, unlike in
    // a batched INSERT, which keeps every row or none.
    const std::string failed =
        answer(*h, message_type::BATCH_EXECUTE,
               Payload().u32(2).u32(3).decimal(5000).i64(3).decimal(6000).i64(4).text("abc").i64(3));
    EXPECT_TRUE(failed.starts_with("ERROR: SQL error: row 2 execute error: ")) << failed;
    EXPECT_EQ(rows_of("SELECT price FROM p ORDER BY id"), "5000;6000");
    // The flag was cleared before the batch, so the two finished updates set it even though the
    // reply is an error.
    EXPECT_TRUE(h->session()->has_written);
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(3).u32(1).i64(3)),
              "ERROR: SQL error: batch execute returned query result, expected Ok");

    // Without parameters nothing but the count bounds the rows.
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(4).u32(0xFFFFFFFF)),
              "ERROR: batch execute row count 4294967295 exceeds the limit of 1048576");
    // One more than the limit of 1048576, which pins the boundary.
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(4).u32(1048577)),
              "ERROR: batch execute row count 1048577 exceeds the limit of 1048576");
    // Statement 4 has no WHERE, so a single run of it would have emptied the table.
    EXPECT_EQ(count_p(), "2");
    EXPECT_EQ(h->session()->prepared.len(), 4u);
    // The first run deletes both rows and the other two find none: 2 + 0 + 0.
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, Payload().u32(4).u32(3)), "OK: 2");
}

// A NULL takes one byte on the wire and tens once decoded: a batch of 64 MiB of NULLs is refused before it
// is decoded when it inserts, and otherwise is checked and run one row at a time; a bad row anywhere in
// it still runs nothing.
TEST_F(Prepared, ABatchOfNullsIsBoundedBeforeItIsDecoded) {
    run("INSERT INTO p VALUES (1, 'a', 1.0)");
    auto h = logged_in();
    prepare(*h, "INSERT INTO p (id) VALUES (?)");
    prepare(*h, "DELETE FROM p WHERE id = ?");
    // 67108864, the row count in the message below.
    constexpr std::uint32_t kNulls = 64u << 20;
    Payload insert = Payload().u32(1).u32(kNulls);
    // Zero is the NULL tag, so growing the vector with zeros appends one NULL for each announced
    // row.
    insert.b.resize(insert.b.size() + kNulls, 0);
    // The limit for an INSERT is on values, rows times parameters, here 67108864 times 1 against
    // 4194304.
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, insert),
              "ERROR: batch execute of 67108864 rows of 1 values exceeds the limit of 4194304 values");
    Payload remove = Payload().u32(2).u32(2000);
    remove.b.resize(remove.b.size() + 2000, 0);
    // `id = NULL` matches no row, so 2000 runs delete nothing.
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, remove), "OK: 0");
    // The first row would delete id 1 if it ran. That the table still has one row below shows that
    // the bad tag in the third row is found before the first row runs.
    Payload bad = Payload().u32(2).u32(3).i64(1).null();
    bad.raw({0xFF});
    EXPECT_EQ(answer(*h, message_type::BATCH_EXECUTE, bad).substr(0, 29), "ERROR: invalid param type tag");
    EXPECT_EQ(count_p(), "1");
    EXPECT_EQ(h->session()->prepared.len(), 2u);
}

TEST(PreparedParams, DecodesRowsAndStopsAtTheFirstFault) {
    // Four values that make two rows of two. The last is the bit pattern of the double 1.0 under
    // tag 0x3A.
    const Bytes rows = Payload().i64(-1).text("é").null().fixed(0x3A, 0x3FF0000000000000ull);
    ParamRows r = decode_param_rows(rows, 2, 2);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0], (std::vector{types::ScalarValue::int64(-1), types::ScalarValue::varchar("é")}));
    EXPECT_EQ(r.rows[1], (std::vector{types::ScalarValue::null(types::DataType::VarChar),
                                      types::ScalarValue::float64(1.0)}));

    // The announced counts reserve nothing the bytes cannot hold; the fault names where decoding stopped.
    r = decode_param_rows(rows, 0xFFFFFFFF, 0xFFFFFFFF);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->fault, ParamFault::Truncated);
    EXPECT_EQ(r.error->row, 0u);
    // With such a wide row, the four values all belong to row 0 as params 0 to 3, and param 4 is
    // the first one missing.
    EXPECT_EQ(r.error->param, 4u);
    // A row that was cut short isn't handed back.
    EXPECT_TRUE(r.rows.empty());

    // Rows without parameters need no bytes, so an empty input still gives three empty rows.
    EXPECT_EQ(decode_param_rows({}, 3, 0).rows.size(), 3u);
}

// The same exchange as a client makes it, bytes on a socket.
class PreparedWire : public testing::ServerTest {
  protected:
    std::string count_p() { return engine::testing::display_rows(run("SELECT COUNT(*) FROM p")).at(0).at(0); }
};

TEST_F(PreparedWire, PrepareExecuteAndBatchOverASocket) {
    run("CREATE TABLE p (id INT64, name VARCHAR, price DECIMAL(10,3))");
    start();
    auto c = logged_in_client();
    // Sends one request and reads one reply, so the two stay in step. The "PREPARE " prefix keeps
    // a PREPARE reply distinct from a described one, and a missing reply becomes a text that fails
    // the comparison.
    auto ask = [&](std::uint8_t type, const Bytes& payload) {
        c->send(type, payload);
        std::optional<Frame> r = c->read();
        if (!r) return std::string("no reply");
        return r->msg_type == message_type::PREPARE ? "PREPARE " + hex(*r) : describe(*r);
    };
    EXPECT_EQ(ask(message_type::PREPARE, str("INSERT INTO p VALUES (?, ?, ?)")),
              "PREPARE " + fields("01000000 03000000 0500 1100 0C03"));
    EXPECT_EQ(ask(message_type::PREPARE, str("INSERT INTO p (price, id) VALUES (?, ?)")),
              "PREPARE " + fields("02000000 02000000 0C03 0500"));
    // The raw bytes spell out what text("ab") builds: tag 17, a length of 2, then the two letters.
    EXPECT_EQ(ask(message_type::EXECUTE,
                  Payload().u32(1).u32(3).fixed(0x34, 7).raw({0x11, 2, 0, 0, 0, 0x61, 0x62}).null()),
              "OK: 1");
    // Three values are announced and one byte follows; the bad tag is reported rather than the
    // missing values.
    EXPECT_EQ(ask(message_type::EXECUTE, Payload().u32(1).u32(3).raw({0x14})),
              "ERROR: invalid param type tag 20: protocol error: unknown DataType: 20");
    EXPECT_EQ(
        ask(message_type::EXECUTE, Payload().u32(9).u32(0)),
        "ERROR: prepared statement 9 not found (session has 2 prepared statement(s); ids start at 1, next "
        "unissued id is 3)");

    EXPECT_EQ(
        ask(message_type::BATCH_EXECUTE, Payload().u32(2).u32(2).decimal(1000).i64(10).decimal(2000).i64(11)),
        "OK: 2");
    EXPECT_EQ(ask(message_type::BATCH_EXECUTE,
                  Payload().u32(2).u32(3).decimal(1).i64(20).decimal(2).i64(21).decimal(3)),
              "ERROR: truncated parameters: row 2, param 1");
    // One row from the EXECUTE and two from the first batch. The cut batch added none, although
    // its first two rows were complete.
    EXPECT_EQ(count_p(), "3");

    // The same change of type under the same name as in the handler test, here made by the client
    // that holds the statements.
    EXPECT_EQ(ask(message_type::QUERY, testing::text_payload("ALTER TABLE p DROP COLUMN price")), "OK: 0");
    EXPECT_EQ(ask(message_type::QUERY, testing::text_payload("ALTER TABLE p ADD COLUMN price INT64")),
              "OK: 0");
    EXPECT_EQ(ask(message_type::EXECUTE, Payload().u32(1).u32(3).i64(1).null().i64(1)),
              "ERROR: prepared statement 1 no longer matches current schema of main.p (table altered after "
              "PREPARE); re-prepare the statement");
    EXPECT_EQ(ask(message_type::CLOSE_STATEMENT, Payload().u32(1)), "OK: 0");

    EXPECT_EQ(ask(message_type::PREPARE, str("DELETE FROM p")), "PREPARE " + fields("03000000 00000000"));
    EXPECT_EQ(ask(message_type::BATCH_EXECUTE, Payload().u32(3).raw({0xFF, 0xFF, 0xFF, 0xFF})),
              "ERROR: batch execute row count 4294967295 exceeds the limit of 1048576");
    // The DELETE was refused before its first run, so the three rows are still there.
    EXPECT_EQ(count_p(), "3");
}

}  // namespace
}  // namespace korvel::net
