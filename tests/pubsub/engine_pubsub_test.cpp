// The hub behind the engine's writers: statements run by `Engine::execute`, subscribers over bounded
// channels.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "protocol/compress.h"
#include "pubsub/pubsub_test_util.h"
#include "sql/engine_bulk_test_util.h"
#include "sql/execution/ddl/table/truncate_table.h"
#include "platform/uuid.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using change_events::test::Push;
using change_events::test::Subscriber;

// The row count of a result payload, inflated first when it was compressed.
std::uint32_t payload_rows(const std::vector<std::uint8_t>& sent) {
    // Works on a copy because a compressed payload is replaced by its inflated bytes before
    // parsing.
    std::vector<std::uint8_t> p = sent;
    // 0x78 is the first byte of a zlib stream. A plain payload opens with its column count, and
    // the tables here have two or three columns, so the two forms cannot be confused.
    if (!p.empty() && p[0] == 0x78) {
        std::optional<std::vector<std::uint8_t>> inflated = protocol::compress::zlib_decompress(p);
        EXPECT_TRUE(inflated);
        if (inflated) p = std::move(*inflated);
    }
    // Cursor shared with the lambda below; each read moves it on by four bytes.
    std::size_t at = 0;
    auto u32 = [&] {
        // EXPECT_LE only records the failure and lets the function run on, so the check after it
        // returns 0 instead of reading past the end of a short payload.
        EXPECT_LE(at + 4, p.size());
        if (at + 4 > p.size()) return std::uint32_t{0};
        const std::uint32_t v = protocol::wire::load_u32(p.data() + at);
        at += 4;
        return v;
    };
    const std::uint32_t columns = u32();
    // Skips one column header: a length, that many bytes, then three more. The right side is
    // evaluated before `at` is read for the addition, so the four bytes consumed by u32() count
    // too: a length of 2 moves `at` by 4 and then by 5. The bound on `at` ends the loop early on a
    // damaged payload with a huge column count.
    for (std::uint32_t c = 0; c < columns && at < p.size(); ++c) at += u32() + 3;
    return u32();
}

// Fixture that reopens the engine with chosen pubsub settings and subscribes to its hub. A test
// calls open_hub first, then subscribe, then runs statements and reads the pushes with drain.
class EnginePubSub : public BulkEngineTest {
  protected:
    // Shuts down and destroys the current engine before opening the next one on the same
    // settings(), so two engines never hold the data at once. The test push encoder is filled in
    // only when the caller gave none. The returned reference is good until the next open_hub.
    Engine& open_hub(config::PubSubSettings pubsub = {}, EngineOptions options = {}) {
        if (engine_) engine_->shutdown();
        engine_.reset();
        if (!options.push_encoder) options.push_encoder = change_events::test::encoder();
        engine_ = Engine::open(settings(), pubsub, std::move(options));
        return *engine_;
    }
    // Connects to the hub of the current engine, so it must follow open_hub. The subscription id
    // is dropped; a test that wants to end the subscription does so through the handle.
    Subscriber subscribe(const std::string& topic) {
        Subscriber s = change_events::test::connect(*engine_->pubsub());
        engine_->pubsub()->subscribe(s.handle, topic);
        return s;
    }
    // Every push that arrives within a short wait after the last.
    static std::vector<Push> drain(Subscriber& s) {
        // Each push restarts the 300 ms wait. An empty result therefore means 300 ms of silence,
        // and every call spends at least that long at its end.
        std::vector<Push> out;
        while (std::optional<Push> p = s.next(std::chrono::milliseconds(300))) out.push_back(std::move(*p));
        return out;
    }
    // Builds a VALUES list with consecutive ids: values(10, 2) gives "(10, 'n'), (11, 'n')". With
    // n = 0 the text is empty, which no INSERT would accept.
    static std::string values(std::int64_t first, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            out += "(" + std::to_string(first + static_cast<std::int64_t>(i)) + ", 'n')";
        }
        return out;
    }
};

// Follows one table through five changes seen by a catch-all subscription, and checks kind,
// number, topic and row count of each push.
TEST_F(EnginePubSub, InsertsADeleteAndAnUpdateArriveInOrderWithTheirRows) {
    open_hub();
    run("CREATE DATABASE shop");
    run("CREATE TABLE shop.orders (id BIGINT, name VARCHAR)");
    run("CREATE TABLE shop.empty (id BIGINT, name VARCHAR)");
    Subscriber s = subscribe(">");
    run("INSERT INTO shop.orders VALUES (1, 'a'), (2, 'b')");
    run("INSERT INTO shop.orders VALUES (3, 'c')");
    run("DELETE FROM shop.orders WHERE id = 2");
    run("UPDATE shop.orders SET name = 'z' WHERE id >= 1");
    // An INSERT ... SELECT of no row sends nothing and takes no number.
    run("INSERT INTO shop.orders SELECT id, name FROM shop.empty");
    // This push must carry number 5. Had the empty INSERT above taken a number, it would be 6.
    run("INSERT INTO shop.orders VALUES (4, 'd')");

    struct Want {
        std::uint8_t type;
        std::uint32_t rows;
    };
    // 98 marks inserted rows, 100 deleted and 101 updated ones. The UPDATE matches ids 1 and 3,
    // since 2 is already gone, hence two rows.
    const std::vector<Want> want = {{98, 2}, {98, 1}, {100, 1}, {101, 2}, {98, 1}};
    const std::vector<Push> got = drain(s);
    // ASSERT rather than EXPECT, because the loop below indexes `got` by the size of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].seq, i + 1);
        // The first subscription of a freshly opened hub has id 1.
        EXPECT_EQ(got[i].sub_id, 1u);
        EXPECT_EQ(got[i].topic, "shop.orders");
        EXPECT_EQ(payload_rows(got[i].payload), want[i].rows);
    }
}

// Every road that writes rows tells a subscriber about them.
TEST_F(EnginePubSub, EveryWriteRoadPublishesItsRows) {
    // One way of writing: `durability` goes into the CREATE TABLE text, `type` is expected on each
    // push, and `rows` is the sum over all pushes of the write.
    struct Road {
        std::string name;
        std::string durability;
        std::function<void()> write;
        std::uint8_t type;
        std::uint32_t rows;
    };
    // A REPLACE of the existing id 1 is expected to arrive as one inserted row with no deletion
    // beside it. The inserts use ids from 100 up, clear of the seeded ids 1 to 3.
    const std::vector<Road> roads = {
        {"insert", "STRICT", [this] { run("INSERT INTO t VALUES " + values(100, 3)); }, 98, 3},
        {"relaxed insert", "RELAXED", [this] { run("INSERT INTO t VALUES " + values(100, 3)); }, 98, 3},
        {"relaxed direct batch", "RELAXED",
         [this] { run("INSERT INTO t VALUES " + values(100, 1500)); }, 98, 1500},
        {"bulk insert", "STRICT",
         [this] {
             EXPECT_EQ(bulk(storage::bulk_test::payload(
                           "t", 2, {fixed("id", DataType::Int64, std::vector<std::int64_t>{100, 101}),
                                    storage::bulk_test::variable("name", DataType::VarChar, {"x", "y"})})),
                       "2");
         },
         98, 2},
        {"replace", "STRICT", [this] { run("REPLACE INTO t VALUES (1, 'r')"); }, 98, 1},
        {"update", "STRICT", [this] { run("UPDATE t SET name = 'u' WHERE id < 3"); }, 101, 2},
        {"delete", "STRICT", [this] { run("DELETE FROM t WHERE id < 3"); }, 100, 2},
        {"truncate", "STRICT", [this] { run("TRUNCATE TABLE t"); }, 100, 3},
        {"relaxed truncate", "RELAXED", [this] { run("TRUNCATE TABLE t"); }, 100, 3},
        {"transaction", "STRICT",
         [this] {
             run("BEGIN");
             run("INSERT INTO t VALUES (200, 'x')");
             run("COMMIT");
         },
         98, 1},
    };
    open_hub();
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // Each road starts from a new table. The three seed rows are written before the
        // subscription, so only the road's own rows are counted: id < 3 matches two of them, a
        // TRUNCATE removes all three.
        run("DROP TABLE IF EXISTS t");
        run("CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR) DURABILITY = " + road.durability);
        run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
        Subscriber s = subscribe("main.t");
        road.write();
        const std::vector<Push> got = drain(s);
        // Summed because the test does not fix how many pushes a write is split into.
        std::uint32_t rows = 0;
        for (const Push& p : got) {
            EXPECT_EQ(p.type, road.type);
            rows += payload_rows(p.payload);
        }
        EXPECT_EQ(rows, road.rows);
        // Without this the old subscription would stay in the hub into the next round, until an
        // event found its channel closed.
        engine_->pubsub()->remove_connection(s.handle);
    }
}

// The rows a TRUNCATE removes reach a mirror once, from segments (less their deleted rows) and memtables
// alike, and only when the statement commits.
TEST_F(EnginePubSub, TruncatePublishesTheRowsItRemovedOnlyOnceCommitted) {
    // The injector is shared with the engine's file layer, so the test can change the faults while
    // the engine runs.
    auto faults = std::make_shared<platform::FaultInjector>();
    open_hub({}, {.files = platform::FileLayer(faults)});
    run("CREATE TABLE t (id BIGINT PRIMARY KEY, name VARCHAR)");
    run("CREATE TABLE e (id BIGINT PRIMARY KEY, name VARCHAR)");
    // Five rows are flushed and one of them deleted, then two more stay in memory: 5 - 1 + 2 = 6
    // rows for the TRUNCATE to announce.
    run("INSERT INTO t VALUES " + values(1, 5));
    run("FLUSH");
    run("DELETE FROM t WHERE id = 1");
    run("INSERT INTO t VALUES " + values(10, 2));
    Subscriber s = subscribe(">");

    // The catalog save fails: the rows stay, and nobody is told they went.
    faults->on_crash_point([&](std::string_view step) {
        // The rename fault is added only once the truncate has reached its staged step, so the
        // failure strikes the catalog save of this statement and no earlier one.
        if (step == execution::ddl::table::kTruncateStaged) faults->add({platform::FileOp::Rename, EIO, "catalogs/main.json"});
    });
    EXPECT_NE(error_of("TRUNCATE TABLE t"), "ok");
    // Both the hook and the fault must go, or the next TRUNCATE would arm the failure again.
    faults->on_crash_point({});
    faults->clear();
    // Truncating an empty table is silent as well; the one drain below covers this and the failed
    // statement.
    run("TRUNCATE TABLE e");
    EXPECT_TRUE(drain(s).empty());

    run("TRUNCATE TABLE t");
    run("INSERT INTO t VALUES (1, 'a')");
    const std::vector<Push> got = drain(s);
    ASSERT_GE(got.size(), 2u);
    std::uint32_t deleted = 0;
    // Every push but the last must be a deletion of t. How many there are is left open, as the
    // rows come from more than one source.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].type, 100);
        EXPECT_EQ(got[i].topic, "main.t");
        deleted += payload_rows(got[i].payload);
    }
    EXPECT_EQ(deleted, 6u);
    EXPECT_EQ(got.back().type, 98);  // the next row comes after the removal
    EXPECT_EQ(payload_rows(got.back().payload), 1u);
}

// A partition's rows, flushed or still in memory, and no other's.
TEST_F(EnginePubSub, TruncateAndDropPartitionPublishThePartitionsRows) {
    open_hub();
    run("CREATE TABLE t (id INT64 AUTO_INCREMENT, ts TIMESTAMP, v INT64) PARTITION BY YEAR(ts)");
    run("INSERT INTO t (ts, v) VALUES ('2023-03-01 00:00:00', 1), ('2024-03-01 00:00:00', 2), "
        "('2024-04-01 00:00:00', 3)");
    run("FLUSH");
    // After this p2024 holds two flushed rows and one in memory. The 2025 row belongs to neither
    // partition touched below and must never be counted.
    run("INSERT INTO t (ts, v) VALUES ('2024-05-01 00:00:00', 4), ('2025-01-01 00:00:00', 5)");
    Subscriber s = subscribe("main.t");
    // Draining empties the channel, so each call counts only what was sent since the previous one.
    const auto deleted_rows = [&] {
        std::uint32_t rows = 0;
        for (const Push& p : drain(s)) {
            EXPECT_EQ(p.type, 100);
            rows += payload_rows(p.payload);
        }
        return rows;
    };
    run("ALTER TABLE t TRUNCATE PARTITION p2024");
    EXPECT_EQ(deleted_rows(), 3u);
    run("ALTER TABLE t DROP PARTITION p2023");
    EXPECT_EQ(deleted_rows(), 1u);
}

// Nobody subscribed: TRUNCATE opens none of the table's segments.
TEST_F(EnginePubSub, TruncateReadsNoRowWithoutASubscriber) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_hub({}, {.files = platform::FileLayer(faults)});
    for (const char* table : {"t", "u", "v"}) {
        run(std::string("CREATE TABLE ") + table + " (id BIGINT PRIMARY KEY, name VARCHAR)");
        run(std::string("INSERT INTO ") + table + " VALUES " + values(1, 4));
    }
    run("FLUSH");
    // Atomic because the hook may run on the engine's own threads.
    std::atomic<int> reads{0};
    faults->on_call([&](platform::FileOp op, const fs::path& path) {
        if ((op == platform::FileOp::Open || op == platform::FileOp::Read || op == platform::FileOp::Map) &&
            path.extension() == ".dat") {
            ++reads;
        }
    });
    run("TRUNCATE TABLE t");
    EXPECT_EQ(reads.load(), 0);
    // With a subscriber on u alone, truncating v must still read nothing: the decision is made per
    // table, not by whether the hub has any subscriber.
    Subscriber s = subscribe("main.u");
    run("TRUNCATE TABLE v");  // nobody hears of this one's rows
    EXPECT_EQ(reads.load(), 0);
    run("TRUNCATE TABLE u");  // the subscribed one is read, so the count does see segment reads
    EXPECT_GT(reads.load(), 0);
    // The hook refers to the local counter, while the engine belongs to the fixture and outlives
    // this body, so the hook is taken off first.
    faults->on_call({});
    std::uint32_t rows = 0;
    for (const Push& p : drain(s)) rows += payload_rows(p.payload);
    EXPECT_EQ(rows, 4u);
}

TEST_F(EnginePubSub, InsertsOfATableWithAReliableSubscriptionReachItsCommitLogOnly) {
    open_hub();
    run("CREATE TABLE t (id BIGINT, name VARCHAR)");
    run("CREATE TABLE u (id BIGINT, name VARCHAR)");
    const std::shared_ptr<storage::pubsub::ReliablePubSub>& reliable = engine_->reliable_pubsub();
    ASSERT_TRUE(reliable->active());
    // The hub knows the reliable side, which is why wants_changes below turns true for t without
    // any ordinary subscription.
    EXPECT_EQ(engine_->pubsub()->reliable(), reliable.get());
    EXPECT_FALSE(engine_->pubsub()->wants_changes("main", "t"));

    // `rx` is never read; it keeps the receiving end of the notifier alive while the subscription
    // stands.
    auto [tx, rx] = common::bounded_channel::make<storage::pubsub::ReliablePush>(16);
    storage::pubsub::ReliableSubscribeRequest request;
    request.db = "main";
    request.table = "t";
    request.notifier = tx;
    request.owner = platform::random_uuid();
    const storage::pubsub::SubscribeGrant grant = reliable->subscribe(std::move(request));
    EXPECT_TRUE(engine_->pubsub()->wants_changes("main", "t"));
    EXPECT_FALSE(engine_->pubsub()->wants_changes("main", "u"));

    run("INSERT INTO u VALUES (1, 'a')");
    run("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
    run("DELETE FROM t WHERE id = 1");
    run("INSERT INTO t VALUES (3, 'c')");
    (void)korvel::test::wait_until([&] { return grant.table_log->tip() >= 2; }, "two batches in the table log");
    EXPECT_EQ(grant.table_log->tip(), 2u);  // the two inserted batches; deletions never go there
    // The INSERT into u, which has no reliable subscription, did not create a log for it.
    EXPECT_EQ(reliable->table_log("main", "u"), nullptr);
}

TEST_F(EnginePubSub, ADisabledHubSendsNothingAndRefusesReliableSubscriptions) {
    config::PubSubSettings pubsub;
    pubsub.enabled = false;
    open_hub(pubsub);
    run("CREATE TABLE t (id BIGINT, name VARCHAR)");
    EXPECT_FALSE(engine_->pubsub()->wants_changes("main", "t"));
    EXPECT_FALSE(engine_->reliable_pubsub()->active());
    // The reliable object exists and stays linked to the hub even when pubsub is off; it is merely
    // inactive.
    EXPECT_EQ(engine_->pubsub()->reliable(), engine_->reliable_pubsub().get());
    EXPECT_FALSE(fs::exists(data_ / "pubsub"));
    try {
        storage::pubsub::ReliableSubscribeRequest request;
        request.db = "main";
        request.table = "t";
        engine_->reliable_pubsub()->subscribe(std::move(request));
        ADD_FAILURE() << "subscribed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "pubsub is disabled on this server");
    }
    // Writes themselves must go on working with the hub off.
    run("INSERT INTO t VALUES (1, 'a')");
}

// A transaction's deletes and updates reach subscribers only at COMMIT, ahead of its inserted rows; a rolled
// back one sends nothing.
TEST_F(EnginePubSub, ATransactionsChangesArriveAtCommitBeforeItsInsertedRows) {
    open_hub();
    run("CREATE TABLE t (id BIGINT, name VARCHAR)");
    // The flush puts ids 1 to 3 in a segment while id 5 stays in memory, which gives the later
    // DELETE two different sources.
    run("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    run("FLUSH TABLE t");
    run("INSERT INTO t VALUES (5, 'e')");
    Subscriber s = subscribe("main.t");

    run("BEGIN");
    run("DELETE FROM t WHERE id = 1");
    run("UPDATE t SET name = 'q' WHERE id = 5");
    run("ROLLBACK");
    EXPECT_TRUE(drain(s).empty());

    run("BEGIN");
    run("INSERT INTO t VALUES (4, 'd')");
    // Id 1 comes from the segment and id 5 from the memtable, so this one statement yields two
    // pushes of one row each.
    run("DELETE FROM t WHERE id IN (1, 5)");
    run("UPDATE t SET name = 'z' WHERE id = 2");
    EXPECT_TRUE(drain(s).empty());
    // A later INSERT of the transaction is its own row, announced as inserted.
    run("INSERT INTO t VALUES (6, 'f')");
    run("COMMIT");

    // COMMIT sends the two deletions, the update of id 2, and then ids 4 and 6, one push for each
    // INSERT.
    struct Want {
        std::uint8_t type;
        std::uint32_t rows;
    };
    // The deletes come per source (a segment row, a memtable row); the updated row's new version is not
    // announced a second time as an inserted row.
    const std::vector<Want> want = {{100, 1}, {100, 1}, {101, 1}, {98, 1}, {98, 1}};
    const std::vector<Push> got = drain(s);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(payload_rows(got[i].payload), want[i].rows);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
