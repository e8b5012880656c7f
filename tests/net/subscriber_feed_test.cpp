// What a subscriber connected to a real server hears of the writes of another connection: each change
// once, only after it is durable, nothing for a write that failed or a transaction rolled back, and exactly
// what a write that failed part way left applied.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/server_test_util.h"
#include "platform/fault.h"
#include "protocol/compress.h"
#include "protocol/result_decode.h"
#include "protocol/wire_bytes.h"
#include "storage/bulk_test_util.h"

namespace korvel::net {
namespace {

namespace fs = std::filesystem;
namespace message_type = protocol::codec::message_type;

std::string push_kind(std::uint8_t type) {
    switch (type) {
        case message_type::CHANGE_INSERT: return "insert";
        case message_type::CHANGE_DELETE: return "delete";
        case message_type::CHANGE_UPDATE: return "update";
        default: return "type " + std::to_string(type);
    }
}

// A push as "<kind> <topic>" and its rows, each the texts of its values joined by ':'.
struct Push {
    std::string head;
    std::vector<std::string> rows;
};

Push read_push(const Frame& f) {
    Push p{push_kind(f.msg_type), {}};
    if (f.payload.size() < 20) return {"short push", {}};
    const std::uint32_t n = protocol::wire::load_u32(f.payload.data() + 16);
    if (f.payload.size() < 20u + n) return {"short push", {}};
    p.head += " " + std::string(reinterpret_cast<const char*>(f.payload.data() + 20), n);
    std::vector<std::uint8_t> body(f.payload.data() + 20 + n, f.payload.data() + f.payload.size());
    // A zlib stream, never the column count of these few-column results.
    if (!body.empty() && body[0] == 0x78) {
        std::optional<std::vector<std::uint8_t>> inflated = protocol::compress::zlib_decompress(body);
        if (!inflated) return {p.head + " (does not inflate)", {}};
        body = std::move(*inflated);
    }
    const protocol::result::DecodedResult decoded = protocol::result::decode_binary_result(body);
    for (const types::RecordBatch& b : decoded.batches) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            std::string row;
            for (const types::ColumnArray& c : b.columns()) {
                if (!row.empty()) row += ":";
                row += c.scalar(r).to_text().value_or("NULL");
            }
            p.rows.push_back(std::move(row));
        }
    }
    return p;
}

class SubscriberFeed : public testing::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        ASSERT_NO_FATAL_FAILURE(start_feed());
    }
    void TearDown() override {
        faults_->clear();
        disconnect();
        ServerTest::TearDown();
    }
    // The engine over the data directory, a server, the three connections and the subscription.
    void start_feed() {
        open({.files = platform::FileLayer(faults_)});
        start();
        writer_ = logged_in_client();
        marker_ = logged_in_client();
        feed_ = logged_in_client();
        ASSERT_EQ(sql("CREATE TABLE IF NOT EXISTS mark (n BIGINT)"), "OK: 0");
        feed_->send(message_type::SUBSCRIBE, testing::wire_strings({">"}));
        std::optional<Frame> ok = feed_->read();
        ASSERT_TRUE(ok && ok->msg_type == message_type::OK) << (ok ? testing::describe(*ok) : "no reply");
    }
    void disconnect() {
        feed_.reset();
        marker_.reset();
        writer_.reset();
    }
    // What a new process finds on disk.
    void restart() {
        disconnect();
        stop_server();
        ASSERT_NO_FATAL_FAILURE(start_feed());
    }

    std::string sql(const std::string& text) { return reply_of(*writer_, text); }
    // Runs each statement; the first that does not answer as `want` says so.
    void run_all(const std::vector<std::string>& statements) {
        for (const std::string& s : statements) {
            const std::string r = sql(s);
            ASSERT_TRUE(r.starts_with("OK")) << s << ": " << r;
        }
    }

    // Every push before the one of a row written to `mark` now, by a connection of its own outside any
    // transaction, which the fan-out sends after all of them.
    // Consecutive pushes of one kind and table are merged, their rows sorted: "delete main.t: 1:a 2:b".
    std::vector<std::string> changes() {
        const std::string mark = std::to_string(++marks_);
        EXPECT_EQ(reply_of(*marker_, "INSERT INTO mark VALUES (" + mark + ")"), "OK: 1");
        std::vector<Push> merged;
        for (;;) {
            std::optional<Frame> f = feed_->read();
            if (!f) {
                merged.push_back({"no push within the wait", {}});
                break;
            }
            Push p = read_push(*f);
            if (p.head == "insert main.mark" && p.rows == std::vector<std::string>{mark}) break;
            if (!merged.empty() && merged.back().head == p.head) {
                merged.back().rows.insert(merged.back().rows.end(), p.rows.begin(), p.rows.end());
            } else {
                merged.push_back(std::move(p));
            }
        }
        std::vector<std::string> out;
        for (Push& p : merged) {
            std::sort(p.rows.begin(), p.rows.end());
            std::string line = p.head + ":";
            for (const std::string& r : p.rows) line += " " + r;
            out.push_back(std::move(line));
        }
        return out;
    }
    std::vector<std::string> ids(const std::string& table) { return rows("SELECT id FROM " + table + " ORDER BY id"); }
    // Each row's values joined by ':', as `changes` shows them.
    std::vector<std::string> rows(const std::string& query) {
        std::vector<std::string> out;
        const sql::execution::engine::QueryResult r = run(query);
        for (const types::RecordBatch& b : std::get<sql::execution::engine::QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                std::string row;
                for (const types::ColumnArray& c : b.columns()) {
                    if (!row.empty()) row += ":";
                    row += c.scalar(i).to_text().value_or("NULL");
                }
                out.push_back(std::move(row));
            }
        }
        return out;
    }
    // Neither the durable tail nor a segment takes rows.
    void fail_durability() {
        faults_->add({platform::FileOp::Sync, EIO, "memtable_tail", 0, 0});
        faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::unique_ptr<testing::WireClient> writer_;
    std::unique_ptr<testing::WireClient> marker_;
    std::unique_ptr<testing::WireClient> feed_;
    int marks_ = 0;
};

constexpr const char* kPlainTable = "CREATE TABLE t (id BIGINT, name VARCHAR)";
constexpr const char* kKeyedTable = "CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR)";
constexpr const char* kPartitionedTable = "CREATE TABLE t (id BIGINT, name VARCHAR) PARTITION BY name";

// Rows 1 and 2 in a segment, 3 in memory; then the writes, and what the subscriber hears of them.
TEST_F(SubscriberFeed, EachChangeArrivesOnceWhateverRoadWroteIt) {
    struct Road {
        std::string name;
        const char* ddl;
        std::vector<std::string> writes;
        std::vector<std::string> heard;
    };
    const std::vector<Road> roads = {
        {"insert", kPlainTable, {"INSERT INTO t VALUES (10, 'x'), (11, 'y')"}, {"insert main.t: 10:x 11:y"}},
        {"update in memory and in a segment", kPlainTable, {"UPDATE t SET name = 'u'"},
         {"update main.t: 1:u 2:u 3:u"}},
        {"delete in memory and in a segment", kPlainTable, {"DELETE FROM t WHERE id <> 2"},
         {"delete main.t: 1:a 3:c"}},
        {"replace", kKeyedTable, {"REPLACE INTO t VALUES (1, 'r'), (20, 's')"}, {"insert main.t: 1:r 20:s"}},
        {"truncate", kPlainTable, {"TRUNCATE TABLE t"}, {"delete main.t: 1:a 2:b 3:c"}},
        {"drop table", kPlainTable, {"DROP TABLE t"}, {"delete main.t: 1:a 2:b 3:c"}},
        {"drop partition in a segment", kPartitionedTable, {"ALTER TABLE t DROP PARTITION a"}, {"delete main.t: 1:a"}},
        {"truncate partition in memory", kPartitionedTable, {"ALTER TABLE t TRUNCATE PARTITION c"},
         {"delete main.t: 3:c"}},
        {"rolled back transaction", kPlainTable,
         {"BEGIN", "INSERT INTO t VALUES (4, 'd')", "UPDATE t SET name = 'q'", "DELETE FROM t WHERE id = 1",
          "ROLLBACK"},
         {}},
        // Deletes first, then the new versions and the inserted rows as the transaction left them.
        {"transaction changing its own rows", kPlainTable,
         {"BEGIN", "INSERT INTO t VALUES (4, 'd'), (5, 'e')", "UPDATE t SET name = 'y' WHERE id = 4",
          "DELETE FROM t WHERE id = 5", "UPDATE t SET name = 'z' WHERE id = 1",
          "UPDATE t SET name = 'w' WHERE id = 1", "UPDATE t SET name = 'q' WHERE id = 2",
          "DELETE FROM t WHERE id = 2", "DELETE FROM t WHERE id = 3", "COMMIT"},
         {"delete main.t: 2:q 3:c", "update main.t: 1:w", "insert main.t: 4:y"}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_NO_FATAL_FAILURE(run_all({"DROP TABLE IF EXISTS t", road.ddl, "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
                                         "FLUSH TABLE t", "INSERT INTO t VALUES (3, 'c')"}));
        (void)changes();
        ASSERT_NO_FATAL_FAILURE(run_all(road.writes));
        EXPECT_EQ(changes(), road.heard);
    }
}

// Parameters of EXECUTE and BATCH_EXECUTE: a BIGINT or a VARCHAR value, tagged.
struct Params {
    testing::WireBytes b;
    Params& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Params& i64(std::int64_t v) {
        b.push_back(5);
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
        return *this;
    }
    Params& text(std::string_view s) {
        b.push_back(17);
        u32(static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// The same rows as above, written by the frames that are not SQL text: each heard once, as its SQL would be.
TEST_F(SubscriberFeed, BulkAndPreparedWritesArriveOnceAsTheirStatementsWould) {
    struct Road {
        std::string name;
        std::string prepare;  // none for BULK_INSERT
        std::uint8_t type;
        testing::WireBytes payload;  // after the statement id, for the prepared ones
        std::vector<std::string> heard;
    };
    namespace bulk = storage::bulk_test;
    const std::vector<Road> roads = {
        {"bulk insert", "", message_type::BULK_INSERT,
         bulk::payload("t", 2,
                       {bulk::fixed("id", types::DataType::Int64, std::vector<std::int64_t>{10, 11}),
                        bulk::variable("name", types::DataType::VarChar, {"x", "y"})}),
         {"insert main.t: 10:x 11:y"}},
        {"execute insert", "INSERT INTO t VALUES (?, ?)", message_type::EXECUTE,
         Params().u32(2).i64(10).text("x").b, {"insert main.t: 10:x"}},
        {"batch execute insert", "INSERT INTO t VALUES (?, ?)", message_type::BATCH_EXECUTE,
         Params().u32(2).i64(10).text("x").i64(11).text("y").b, {"insert main.t: 10:x 11:y"}},
        {"execute update", "UPDATE t SET name = ? WHERE id <> ?", message_type::EXECUTE,
         Params().u32(2).text("u").i64(2).b, {"update main.t: 1:u 3:u"}},
        {"execute delete", "DELETE FROM t WHERE id <> ?", message_type::EXECUTE, Params().u32(1).i64(2).b,
         {"delete main.t: 1:a 3:c"}},
    };
    std::uint32_t next_id = 1;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_NO_FATAL_FAILURE(run_all({"DROP TABLE IF EXISTS t", kPlainTable, "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
                                         "FLUSH TABLE t", "INSERT INTO t VALUES (3, 'c')"}));
        (void)changes();
        testing::WireBytes payload;
        if (!road.prepare.empty()) {
            writer_->send(message_type::PREPARE, testing::text_payload(road.prepare));
            const std::optional<Frame> prepared = writer_->read();
            ASSERT_TRUE(prepared && prepared->msg_type == message_type::PREPARE)
                << (prepared ? testing::describe(*prepared) : "no reply");
            payload = Params().u32(next_id++).b;
        }
        payload.insert(payload.end(), road.payload.begin(), road.payload.end());
        writer_->send(road.type, payload);
        const std::optional<Frame> reply = writer_->read();
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_TRUE(testing::describe(*reply).starts_with("OK")) << testing::describe(*reply);
        EXPECT_EQ(changes(), road.heard);
    }
}

// DROP DATABASE tells the subscribers of each of its tables that every row went, as DROP TABLE does; a
// table without rows is heard of not at all, and so is a drop that failed and put the database back.
TEST_F(SubscriberFeed, ADroppedDatabaseAnnouncesTheRowsOfEachOfItsTables) {
    ASSERT_NO_FATAL_FAILURE(run_all({"CREATE DATABASE shop", "CREATE TABLE shop.a (id BIGINT, name VARCHAR)",
                                     "CREATE TABLE shop.b (id BIGINT)", "CREATE TABLE shop.none (id BIGINT)",
                                     "INSERT INTO shop.a VALUES (1, 'x'), (2, 'y')", "FLUSH TABLE shop.a",
                                     "INSERT INTO shop.a VALUES (3, 'z')", "INSERT INTO shop.b VALUES (7)"}));
    (void)changes();
    faults_->add({platform::FileOp::Unlink, EIO, "shop.json", 0, 0});
    EXPECT_TRUE(sql("DROP DATABASE shop").starts_with("ERROR"));
    faults_->clear();
    EXPECT_EQ(changes(), std::vector<std::string>{});
    EXPECT_EQ(rows("SELECT id FROM shop.b"), std::vector<std::string>{"7"});

    ASSERT_NO_FATAL_FAILURE(run_all({"DROP DATABASE shop"}));
    std::vector<std::string> heard = changes();
    std::sort(heard.begin(), heard.end());  // the tables go in catalog order
    EXPECT_EQ(heard, (std::vector<std::string>{"delete shop.a: 1:x 2:y 3:z", "delete shop.b: 7"}));
}

// A write the durable tail and the segments both refuse is answered with an error and announced to nobody;
// a transaction whose COMMIT failed is announced once a later COMMIT finishes it.
TEST_F(SubscriberFeed, NothingIsHeardOfAWriteUntilItIsDurable) {
    ASSERT_NO_FATAL_FAILURE(run_all({kKeyedTable, "INSERT INTO t VALUES (1, 'a')"}));
    (void)changes();

    for (const std::string write : {"INSERT INTO t VALUES (2, 'b')", "REPLACE INTO t VALUES (1, 'r')"}) {
        SCOPED_TRACE(write);
        fail_durability();
        EXPECT_TRUE(sql(write).starts_with("ERROR"));
        faults_->clear();
        EXPECT_EQ(changes(), std::vector<std::string>{});
        EXPECT_EQ(ids("t"), std::vector<std::string>{"1"});
    }

    // The first COMMIT fails applying the deferred delete, or, with inserts alone, cannot tell whether its
    // rows are durable; either way the transaction stays open and a second COMMIT finishes it.
    struct Txn {
        std::vector<std::string> writes;
        std::vector<std::string> heard;
    };
    const std::vector<Txn> txns = {
        {{"INSERT INTO u VALUES (7, 'x')", "DELETE FROM u WHERE id = 1"}, {"delete main.u: 1:a", "insert main.u: 7:x"}},
        {{"INSERT INTO u VALUES (8, 'y')"}, {"insert main.u: 8:y"}},
    };
    for (const Txn& t : txns) {
        SCOPED_TRACE(t.writes.back());
        ASSERT_NO_FATAL_FAILURE(run_all({"DROP TABLE IF EXISTS u", "CREATE TABLE u (id BIGINT, name VARCHAR)",
                                         "INSERT INTO u VALUES (1, 'a')", "BEGIN"}));
        ASSERT_NO_FATAL_FAILURE(run_all(t.writes));
        (void)changes();
        fail_durability();
        EXPECT_TRUE(sql("COMMIT").starts_with("ERROR"));
        faults_->clear();
        EXPECT_EQ(changes(), std::vector<std::string>{});
        EXPECT_EQ(sql("COMMIT"), "OK: 0");
        EXPECT_EQ(changes(), t.heard);
    }
}

// One partition's segment refuses its new delete bitmap: the rows of the others and of the memtable stay
// deleted, and those are exactly the rows announced.
TEST_F(SubscriberFeed, ADeleteThatFailsPartWayAnnouncesWhatItRemoved) {
    ASSERT_NO_FATAL_FAILURE(run_all({"CREATE TABLE d (id BIGINT, p BIGINT) PARTITION BY p",
                                     "INSERT INTO d VALUES (1, 1), (2, 1), (3, 2), (4, 2), (5, 3), (6, 3)",
                                     "FLUSH TABLE d", "INSERT INTO d VALUES (7, 1)"}));
    (void)changes();
    std::vector<fs::path> segments;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(data_ / "main" / "d")) {
        if (e.path().extension() == ".dat") segments.push_back(e.path());
    }
    std::sort(segments.begin(), segments.end());
    ASSERT_EQ(segments.size(), 3u);
    faults_->add({platform::FileOp::Write, EIO, segments[1].stem().string(), 0, 0});
    EXPECT_TRUE(sql("DELETE FROM d WHERE id IN (2, 4, 6, 7)").starts_with("ERROR"));
    faults_->clear();

    const std::vector<std::string> left = ids("d");
    const std::map<std::string, std::string> rows = {{"2", "2:1"}, {"4", "4:2"}, {"6", "6:3"}, {"7", "7:1"}};
    std::vector<std::string> removed;
    for (const auto& [id, row] : rows) {
        if (std::find(left.begin(), left.end(), id) == left.end()) removed.push_back(row);
    }
    ASSERT_EQ(removed.size(), 3u) << "one segment's row stays";
    std::string heard = "delete main.d:";
    for (const std::string& r : removed) heard += " " + r;
    EXPECT_EQ(changes(), std::vector<std::string>{heard});
}

// The segment rows' new versions are committed when the memtables' rewrite meets a tail that refuses its
// change: the fallback flush makes them durable, or fails too. What stays changed is announced once, also
// before a failure is answered, and only what is durable: exactly the rows a new process reads changed.
TEST_F(SubscriberFeed, AnUpdateThatFailsPartWayAnnouncesWhatIsDurable) {
    struct Case {
        std::string name;
        std::uint32_t tails_taken;  // memtable rewrites whose tail takes its change
        bool flush_fails;
        std::size_t heard_rows;
    };
    const std::vector<Case> cases = {{"the flush takes what the tails refused", 0, false, 4},
                                     {"every memtable's tail refuses", 0, true, 2},
                                     {"the second one's refuses", 1, true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(run_all({"DROP TABLE IF EXISTS t",
                                         "CREATE TABLE t (id BIGINT, name VARCHAR, p BIGINT) PARTITION BY p",
                                         "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2)", "FLUSH TABLE t",
                                         "INSERT INTO t VALUES (3, 'c', 1), (4, 'd', 2)"}));
        (void)changes();
        faults_->on_crash_point([this, &c](std::string_view step) {
            if (step != "update.after_commit") return;
            faults_->add({platform::FileOp::Open, EIO, ".upd", c.tails_taken, 0});
            if (c.flush_fails) faults_->add({platform::FileOp::Open, EIO, ".dat", 0, 0});
        });
        EXPECT_EQ(sql("UPDATE t SET name = 'u'").starts_with("ERROR"), c.flush_fails);
        faults_->on_crash_point({});
        faults_->clear();
        const std::vector<std::string> heard = changes();

        ASSERT_NO_FATAL_FAILURE(restart());
        const std::vector<std::string> durable = rows("SELECT id, name, p FROM t WHERE name = 'u' ORDER BY id");
        ASSERT_EQ(durable.size(), c.heard_rows);
        std::string line = "update main.t:";
        for (const std::string& r : durable) line += " " + r;
        EXPECT_EQ(heard, std::vector<std::string>{line});
    }
}

}  // namespace
}  // namespace korvel::net
