/*
 * Checks how appended batches travel from a table log to a subscriber's channel, first through
 * filter_batch alone and then through a whole delivery session. The log numbers batches from 1;
 * the session sends them as pushes that cover a range of those numbers, or as a gap when it has
 * fallen behind. SessionFixture needs subscribe() before start(), and the session makes progress
 * only while its io context runs. The last two tests run that context on a second thread; the
 * others run it on the test's own thread through pushes() and session_ended().
 */
#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "net/pubsub_session/delivery_session.h"
#include "net/pubsub_session/filter.h"
#include "storage/pubsub/reliable_push.h"
#include "storage/pubsub/table_log.h"
#include "types/record_batch.h"

namespace korvel::net::pubsub_session {
namespace {

namespace ps = storage::pubsub;
namespace chan = common::bounded_channel;
using namespace std::chrono_literals;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

using Region = std::optional<std::string>;

std::shared_ptr<const types::Schema> orders_schema() {
    static const auto schema = std::make_shared<const types::Schema>(types::Schema{
        {ColumnDef::make("id", DataType::Int64), ColumnDef::make("region", DataType::VarChar)}});
    return schema;
}

// Rows (first_id, region 0), (first_id + 1, region 1), ...
ps::BatchPtr orders(const std::vector<Region>& regions, std::int64_t first_id = 0) {
    ColumnArray ids = ColumnArray::new_empty(DataType::Int64);
    ColumnArray region = ColumnArray::new_empty(DataType::VarChar);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        ids.push_scalar(ScalarValue::int64(first_id + static_cast<std::int64_t>(i)));
        region.push_scalar(ScalarValue::varchar(regions[i]));
    }
    // Same order as the schema, id before region; ids_of reads column 0 and depends on it.
    std::vector<ColumnArray> columns;
    columns.push_back(std::move(ids));
    columns.push_back(std::move(region));
    return std::make_shared<const RecordBatch>(RecordBatch::try_new(orders_schema(), std::move(columns)));
}

std::vector<std::int64_t> ids_of(const RecordBatch& batch) {
    std::vector<std::int64_t> out;
    for (std::size_t r = 0; r < batch.num_rows(); ++r) out.push_back(*batch.columns()[0].int_at(r));
    return out;
}

// An empty list gives an empty set, which lets no row pass. That differs from subscribe() without
// a set, which means no filter.
ps::FilterValues values(std::initializer_list<const char*> texts) {
    ps::FilterValues out;
    for (const char* t : texts) out.emplace(t);
    return out;
}

// The result has three forms: null when no row passes, the input batch itself when every row does,
// and otherwise a new batch of the passing rows.
TEST(PubsubFilterBatch, KeepsRowsWhoseTextIsInTheSet) {
    const ps::BatchPtr mixed = orders({"EU", "eu", std::nullopt, "EU", "US"});
    struct Case {
        const char* name;
        ps::BatchPtr batch;
        const char* column;
        ps::FilterValues set;
        std::optional<std::vector<std::int64_t>> ids;  // none: no row passes
        bool same_batch;
    };
    // The mixed batch has ids 0 to 4. "EU" matches rows 0 and 3; row 1 differs in case and row 2
    // is NULL. The integer cases hold ids 6, 7 and 8, compared by their text, so "7" finds id 7
    // while "07" finds nothing.
    const std::vector<Case> cases = {
        {"exact bytes only, NULL never", mixed, "region", values({"EU"}), std::vector<std::int64_t>{0, 3}, false},
        {"several values", mixed, "region", values({"EU", "US"}), std::vector<std::int64_t>{0, 3, 4}, false},
        {"every row passes", orders({"EU", "EU"}), "region", values({"EU"}), std::vector<std::int64_t>{0, 1}, true},
        {"no row passes", orders({"eu", std::nullopt}), "region", values({"EU"}), std::nullopt, false},
        {"empty value set", mixed, "region", values({}), std::nullopt, false},
        {"integer by its text", orders({"a", "b", "c"}, 6), "id", values({"7"}), std::vector<std::int64_t>{7}, false},
        {"integer text is not a number", orders({"a", "b", "c"}, 6), "id", values({"07"}), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ps::BatchPtr out = filter_batch(c.batch, c.column, c.set);
        if (!c.ids) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(ids_of(*out), *c.ids);
        // Compares pointers, not contents: a batch that passes whole must come back without a
        // copy.
        EXPECT_EQ(out == c.batch, c.same_batch);
        EXPECT_EQ(out->schema(), c.batch->schema());
    }
}

TEST(PubsubFilterBatch, UnknownColumnIsAProtocolError) {
    // Byte for byte: a column differing in case is not the column.
    for (const char* column : {"region2", "Region"}) {
        SCOPED_TRACE(column);
        try {
            filter_batch(orders({"EU"}), column, values({"EU"}));
            // Reached when nothing was thrown; FAIL records the failure and returns from the test.
            FAIL() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Protocol);
            EXPECT_EQ(e.message(), fmt::format("filter column {} not found in table schema", column));
        }
    }
}

// One table log, one subscription and its notification channel; sessions run on `io`.
struct SessionFixture {
    // The first limit is how many batches the log keeps: with 8, ten appends leave 3 to 10. The
    // capacity is how many pushes the channel holds before the session has to wait.
    explicit SessionFixture(ps::TableLog::Limits limits = {1024, 64}, std::size_t capacity = 1024)
        : live(std::make_shared<std::atomic<std::uint64_t>>(0)),
          log(std::make_shared<ps::TableLog>("shop", "orders", live, limits)) {
        auto [tx, rx] = chan::make<ps::ReliablePush>(capacity);
        notifier = std::move(tx);
        receiver = std::move(rx);
    }

    // The id is fixed at 1, so a fixture is meant for one subscription. The default start of 0
    // still delivers from sequence 1, the first the log gives out.
    ps::SubscriptionPtr subscribe(std::optional<std::string> column = std::nullopt,
                                  std::optional<ps::FilterValues> set = std::nullopt, std::uint64_t start = 0) {
        ps::ReliableSubscription::Init init;
        init.db = "shop";
        init.table = "orders";
        init.filter_column = std::move(column);
        init.filter_values = std::move(set);
        init.notifier = notifier;
        init.id = 1;
        init.start = start;
        sub = std::make_shared<ps::ReliableSubscription>(std::move(init));
        log->add_subscription(sub);
        return sub;
    }

    // Nothing is delivered yet, as the context is not running. The default poll of an hour is far
    // longer than a test, so a waiting session that goes on was woken by the log and not by its
    // timer.
    void start(std::uint64_t batch_limit, std::chrono::milliseconds poll = 1h) {
        spawn(io.get_executor(), log, sub, poll, batch_limit, notifier);
    }

    // Runs the session until `n` pushes have arrived (or 5 s passed), then a little longer to catch extras.
    std::vector<ps::ReliablePush> pushes(std::size_t n) {
        // With n of 0 the loop is skipped and the session gets just the 20 ms below, which is how
        // tests check that nothing is sent. If too few pushes arrive, the short list comes back
        // for the caller's size check to fail.
        std::vector<ps::ReliablePush> out;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            io.run_for(2ms);
            take_ready(out);
        }
        io.run_for(20ms);
        take_ready(out);
        return out;
    }

    // True once the session's task has ended: nothing is left for the context to run.
    bool session_ended() {
        // A waiting session leaves work pending, so run_for comes back at its time limit with the
        // context not stopped. Once the session ends the context runs out of work and stops, and
        // it stays stopped if that already happened inside pushes().
        io.run_for(200ms);
        return io.stopped();
    }

    // Takes what is there without waiting; an empty and a closed channel both end the loop.
    void take_ready(std::vector<ps::ReliablePush>& out) {
        std::optional<ps::ReliablePush> item;
        while (receiver.try_recv(item) == chan::RecvStatus::Item) out.push_back(std::move(*item));
    }

    asio::io_context io;
    ps::LiveCount live;
    ps::TableLogPtr log;
    ps::ReliableNotifier notifier;
    chan::Receiver<ps::ReliablePush> receiver;
    ps::SubscriptionPtr sub;
};

// A range of sequences with both ends included, so {33, 40} stands for eight batches.
struct Step {
    std::uint64_t first;
    std::uint64_t last;
    bool operator==(const Step&) const = default;
};

std::vector<Step> steps_of(const std::vector<ps::ReliablePush>& pushes) {
    std::vector<Step> out;
    for (const ps::ReliablePush& p : pushes) {
        // std::get throws if the push is a gap, so an unexpected gap fails the test.
        const auto& m = std::get<ps::ChangeBatch>(p);
        out.push_back({m.first_seq, m.last_seq});
    }
    return out;
}

TEST(PubsubDeliverySession, SplitsPendingBatchesByTheBatchLimit) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t pending;
        std::vector<Step> steps;
    };
    // Past a few hundred messages in a row the session lets other tasks run, and carries on after.
    std::vector<Step> singles;
    for (std::uint64_t seq = 1; seq <= 600; ++seq) singles.push_back({seq, seq});
    // Forty pending batches at a limit of 32 make one full push and one of eight. A limit of 0
    // must still move on, giving 600 pushes of one batch each.
    const std::vector<Case> cases = {
        {32, 40, {{1, 32}, {33, 40}}},
        {0, 600, singles},  // 0 counts as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        SessionFixture f;
        f.subscribe();
        std::vector<ps::BatchPtr> appended;
        for (std::uint64_t i = 0; i < c.pending; ++i) {
            appended.push_back(orders({"EU"}, static_cast<std::int64_t>(i)));
            // Appended before the session starts, so it finds the whole backlog at once and the
            // split depends on the limit alone.
            f.log->append(appended.back());
        }
        f.start(c.limit);
        const std::vector<ps::ReliablePush> got = f.pushes(c.steps.size());
        EXPECT_EQ(steps_of(got), c.steps);
        // Without a filter the ring's batches go out as they are: shared, no row copied.
        std::size_t k = 0;
        for (const ps::ReliablePush& p : got) {
            const auto& m = std::get<ps::ChangeBatch>(p);
            EXPECT_EQ(m.db, "shop");
            EXPECT_EQ(m.table, "orders");
            EXPECT_EQ(m.subscription_id, 1u);
            ASSERT_EQ(m.batches.size(), m.last_seq - m.first_seq + 1);
            // k runs on across the pushes, so this checks that batches arrive in append order with
            // none skipped or repeated, and by pointer that they are the appended objects.
            for (const ps::BatchPtr& b : m.batches) EXPECT_EQ(b, appended[k++]);
        }
        // next_seq is the sequence wanted next: 41 after 40 batches.
        EXPECT_EQ(f.sub->next_seq.load(), c.pending + 1);
    }
}

TEST(PubsubDeliverySession, FilteredStepWithoutPassingRowsSendsNothingButMovesOn) {
    SessionFixture f;
    f.subscribe("region", values({"EU"}));
    f.log->append(orders({"eu", std::nullopt}));
    f.start(32);
    // Sequence 1 has no passing row, so there is no push, yet next_seq has to reach 2 or the
    // session would look at the same batch again.
    EXPECT_TRUE(f.pushes(0).empty());
    EXPECT_EQ(f.sub->next_seq.load(), 2u);

    // The step's sequences cover the dropped batch too; an all-passing batch goes out unchanged.
    f.log->append(orders({"eu"}, 10));
    const ps::BatchPtr some = orders({"EU", "eu", std::nullopt, "EU"}, 20);
    const ps::BatchPtr all = orders({"EU"}, 30);
    f.log->append(some);
    f.log->append(all);
    // The three appends were made while the context was not running, so the session finds them
    // together and sends one push for 2 to 4. It carries two batches because sequence 2 was
    // filtered out whole.
    const std::vector<ps::ReliablePush> got = f.pushes(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& m = std::get<ps::ChangeBatch>(got[0]);
    EXPECT_EQ((Step{m.first_seq, m.last_seq}), (Step{2, 4}));
    ASSERT_EQ(m.batches.size(), 2u);
    // Rows 20 and 23 hold "EU"; 21 differs in case and 22 is NULL.
    EXPECT_EQ(ids_of(*m.batches[0]), (std::vector<std::int64_t>{20, 23}));
    EXPECT_EQ(m.batches[1], all);
    EXPECT_EQ(f.sub->next_seq.load(), 5u);
}

TEST(PubsubDeliverySession, MissingFilterColumnWarnsPerBatchAndDeliversUnfiltered) {
    common::log::ScopedCapture capture;
    SessionFixture f;
    f.subscribe("region2", values({"EU"}));
    const ps::BatchPtr a = orders({"eu"});
    const ps::BatchPtr b = orders({"US", std::nullopt});
    f.log->append(a);
    f.log->append(b);
    f.start(32);
    const std::vector<ps::ReliablePush> got = f.pushes(1);
    ASSERT_EQ(got.size(), 1u);
    // Pointer comparison again: both batches go out as appended, although neither holds an "EU"
    // row.
    EXPECT_EQ(std::get<ps::ChangeBatch>(got[0]).batches, (std::vector<ps::BatchPtr>{a, b}));

    std::size_t warnings = 0;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "pubsub filter failed; passing batch through") continue;
        ++warnings;
        EXPECT_EQ(e.level, common::log::Level::Warn);
        EXPECT_EQ(e.target, "korvel::net::pubsub_session");
        std::map<std::string, std::string> fields;
        for (const common::log::Field& field : e.fields) fields[field.name] = field.value;
        EXPECT_EQ(fields["db"], "shop");
        EXPECT_EQ(fields["table"], "orders");
        EXPECT_EQ(fields["sub_id"], "1");
        EXPECT_EQ(fields["error"], "\"protocol error: filter column region2 not found in table schema\"");
    }
    // The two batches share one push but are filtered one at a time, hence two warnings.
    EXPECT_EQ(warnings, 2u);
}

TEST(PubsubDeliverySession, ClientColumnNameCannotForgeLogFields) {
    common::log::ScopedCapture capture;
    SessionFixture f;
    // The name holds a quote, something shaped like a field, and a line feed followed by the look
    // of a new log line.
    f.subscribe("x\" sub_id=99\n2026-12-18T00:00:00Z ERROR forged", values({"EU"}));
    f.log->append(orders({"EU"}));
    f.start(32);
    ASSERT_EQ(f.pushes(1).size(), 1u);
    // Without this flag the loop would pass even if no warning had been logged.
    bool seen = false;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "pubsub filter failed; passing batch through") continue;
        seen = true;
        const std::string line = common::log::format_line(e);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // The whole text sits in one quoted value, its quote and line feed escaped.
        EXPECT_TRUE(line.ends_with(
            R"( sub_id=1 error="protocol error: filter column x\" sub_id=99\n2026-12-18T00:00:00Z ERROR forged )"
            R"(not found in table schema")"))
            << line;
    }
    EXPECT_TRUE(seen);
}

// The log keeps 8 of 10 batches, so the oldest left is 3 while the subscription still wants 1. The
// gap reports that oldest sequence as its floor, and the session then removes its own
// subscription.
TEST(PubsubDeliverySession, GapSendsOneGapAndEnds) {
    SessionFixture f({8, 64});
    f.subscribe();
    for (int i = 0; i < 10; ++i) f.log->append(orders({"EU"}, i));  // evicts 1 and 2, which it still needs
    f.start(32);
    const std::vector<ps::ReliablePush> got = f.pushes(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& gap = std::get<ps::Gap>(got[0]);
    EXPECT_EQ(gap.floor, 3u);
    EXPECT_EQ(gap.subscription_id, 1u);
    EXPECT_EQ(gap.db, "shop");
    EXPECT_EQ(gap.table, "orders");
    EXPECT_TRUE(f.session_ended());
    EXPECT_FALSE(f.log->has_subscriptions());
    EXPECT_TRUE(f.sub->removed.load());
}

TEST(PubsubDeliverySession, ClosedChannelEndsTheSessionAtItsNextSend) {
    SessionFixture f;
    f.subscribe();
    f.start(32);
    // Lets the session reach its wait before the channel closes, so the append below is what leads
    // it to a send.
    EXPECT_TRUE(f.pushes(0).empty());
    f.receiver.close();
    f.log->append(orders({"EU"}));
    EXPECT_TRUE(f.session_ended());
    // Only the connection's release removes it.
    EXPECT_TRUE(f.log->has_subscriptions());
}

// The session runs on its own thread here, as on the server's runtime, while the test appends and removes.
struct ThreadedSession {
    // The parameter hides the member, hence this->f in the lambda. While this object lives, tests
    // read the receiver directly, since pushes() would run the context on the test's thread as
    // well.
    explicit ThreadedSession(SessionFixture& f) : f(f), thread([this] {
        this->f.io.run();
        ended = true;
    }) {}
    // A session still waiting would keep run() from returning, so the context is stopped before
    // the join. Declare this object after its fixture, so that the thread is gone before the
    // fixture's members are destroyed.
    ~ThreadedSession() {
        f.io.stop();
        thread.join();
    }
    // Before the destructor nothing stops the context, so true means run() ran out of work, that
    // is, the session ended by itself.
    bool ends_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return ended;
    }
    SessionFixture& f;
    std::atomic<bool> ended{false};
    // Declared last because the thread starts at once and uses f and ended, which must be
    // constructed by then.
    std::thread thread;
};

TEST(PubsubDeliverySession, AppendWakesAWaitingSessionAndRemovalEndsIt) {
    SessionFixture f;
    f.subscribe();
    f.start(32, 1h);  // only the log's wake-ups can end the wait
    ThreadedSession running(f);
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        // Gives the session time to go back to waiting, so that each append has to wake it.
        std::this_thread::sleep_for(5ms);
        f.log->append(orders({"EU"}));
        std::optional<ps::ReliablePush> item;
        ASSERT_EQ(f.receiver.recv_for(item, 5s), chan::RecvStatus::Item) << seq;
        EXPECT_EQ(std::get<ps::ChangeBatch>(*item).first_seq, seq);
    }
    EXPECT_NE(f.log->remove_subscription(1), nullptr);
    // No further append follows and the poll is an hour away, so the removal itself has to wake
    // the session.
    EXPECT_TRUE(running.ends_within(5s));
}

// With room for one push and one batch per push, the first fills the channel and the second has to
// wait until the test reads. All five must still come out in order.
TEST(PubsubDeliverySession, FullChannelHoldsTheSessionWithoutLosingMessages) {
    SessionFixture f({1024, 64}, 1);
    f.subscribe();
    for (int i = 0; i < 5; ++i) f.log->append(orders({"EU"}, i));
    f.start(1, 1h);
    ThreadedSession running(f);
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(10ms);  // the session meets a full channel each time
        std::optional<ps::ReliablePush> item;
        ASSERT_EQ(f.receiver.recv_for(item, 5s), chan::RecvStatus::Item) << i;
        seqs.push_back(std::get<ps::ChangeBatch>(*item).first_seq);
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace korvel::net::pubsub_session
