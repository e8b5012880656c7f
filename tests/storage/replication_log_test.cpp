// The primary's replication log: numbering from the seq file, the ring and its catch-up answer, the
// periodic persist, standby sessions (a full one dropped, the healthy ones served), the re-stamp after a
// stale seq file, superseded segments, a lost event, and the path through the tail-commit thread.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/replication/replication.h"

namespace korvel::storage::replication {
namespace {

using namespace std::chrono_literals;

// A small filler event for the tests where only numbering, delivery or eviction matters.
ReplicationEvent catalog(std::string db) { return {CatalogEvent{std::move(db), {}}}; }

std::vector<std::uint64_t> seqs(const std::vector<SequencedEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const SequencedEvent& e : events) out.push_back(e.seq);
    return out;
}

// Both ends are included: range(5, 20) holds sixteen numbers, as many as the smallest ring.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = from; s <= to; ++s) out.push_back(s);
    return out;
}

// Returns the displayed form, which puts "storage error: " before the message, so expected texts
// carry that prefix. "<no error>" marks a call that returned normally.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "<no error>";
}

// The result points into the vector passed in, so the caller has to keep that vector alive while
// it uses the event. The first match wins, and no match gives null.
const common::log::Event* find(const std::vector<common::log::Event>& events, std::string_view message) {
    for (const common::log::Event& e : events) {
        if (e.message == message) return &e;
    }
    return nullptr;
}

std::string field(const common::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
    }
    return "<none>";
}

class ReplLog : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories. A directory left by an earlier run is removed before use.
        dir_ = fs::temp_directory_path() / ("korvel-repl-log-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Plays the part of an earlier run. The `wal` directory is made here because the file is
    // written before any log has been opened on it.
    void put_seq(std::string_view text) const {
        fs::create_directories(dir_ / "wal");
        platform::FileLayer().replace_atomic(seq_file_path(dir_), text);
    }
    // A file that does not exist gives nullopt, which the persist test needs to tell "not written
    // yet" from a written value.
    std::optional<std::string> seq_text() const {
        if (!fs::exists(seq_file_path(dir_))) return std::nullopt;
        return platform::FileLayer().read_file_text(seq_file_path(dir_));
    }
    static void append_n(ReplicationLog& log, int n) {
        for (int i = 0; i < n; ++i) log.append(catalog("d"));
    }
    fs::path dir_;
};

TEST_F(ReplLog, TheRingHoldsAtLeastSixteenAndServesOnlyWhatItStillHolds) {
    // Sixteen is a floor, not a default: 0 and 1 are both raised to it, while 17 is kept as given.
    for (auto [configured, held] : {std::pair<std::uint64_t, std::uint64_t>{0, 16}, {1, 16}, {16, 16}, {17, 17}}) {
        EXPECT_EQ(ReplicationLog::open(configured, dir_ / "caps")->ring_capacity(), held);
    }
    auto log = ReplicationLog::open(16, dir_);
    EXPECT_EQ(log->next_seq(), 1u);
    // Twenty appends into sixteen slots leave 5 to 20. A standby at 4 needs 5 next and can be
    // served; one at 3 needs 4, which is gone. The "oldest 4" in the message is thus the lowest
    // position that can resume, not the oldest event held.
    append_n(*log, 20);
    EXPECT_EQ(error_of([&] { log->backlog_since(3); }),
              "storage error: standby at seq 3 is behind the replication ring (oldest 4); re-bootstrap from a "
              "backup is required");
    EXPECT_EQ(seqs(log->backlog_since(4)), range(5, 20));
    EXPECT_TRUE(log->backlog_since(20).empty());
    // A standby ahead of the numbering gets an empty answer here and not an error; the re-stamp is
    // left to record_standby_ack.
    EXPECT_TRUE(log->backlog_since(25).empty());
    // One event, shared by the ring and every answer.
    EXPECT_EQ(log->backlog_since(19).front().event.get(), log->backlog_since(18).back().event.get());
}

TEST_F(ReplLog, NumberingFollowsTheSeqFile) {
    EXPECT_EQ(ReplicationLog::open(16, dir_)->resumed_from(), 0u) << "no run before";
    put_seq("41");
    auto log = ReplicationLog::open(16, dir_);
    EXPECT_EQ(log->next_seq(), 42u);
    // Standbys at or below it get a snapshot: the run before may have lost events it never sent.
    EXPECT_EQ(log->resumed_from(), 41u);
    EXPECT_TRUE(log->backlog_since(41).empty());
    // The ring is empty after a restart, so the number from the file becomes the lowest position
    // served: 41 passes with nothing to send, and 39 is refused.
    EXPECT_EQ(error_of([&] { log->backlog_since(39); }),
              "storage error: standby at seq 39 is behind the replication ring (oldest 41); re-bootstrap from a "
              "backup is required");
    auto [tx, rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
    StandbyRegistration r = log->register_standby(tx);
    EXPECT_EQ(r.lowest_servable, 41u);
    EXPECT_EQ(r.last_seq, 41u);
    log->unregister_standby(r);
    append_n(*log, 20);  // 42 to 61, the ring 46 to 61
    r = log->register_standby(tx);
    // The oldest event held is 46, so a standby that has applied 45 can still go on.
    EXPECT_EQ(r.lowest_servable, 45u);
    EXPECT_EQ(r.last_seq, 61u);

    // The largest u64 has no successor. The next number stays at that value, where adding one
    // would wrap to 0 and start the numbering again.
    put_seq("18446744073709551615");
    EXPECT_EQ(ReplicationLog::open(16, dir_)->next_seq(), 18446744073709551615ull);
}

TEST_F(ReplLog, EveryTwoHundredFiftySixthAppendPersistsTheSeq) {
    auto log = ReplicationLog::open(16, dir_);
    // One append short of the interval, the file must not exist yet; the 256th creates it.
    append_n(*log, 255);
    EXPECT_EQ(seq_text(), std::nullopt);
    append_n(*log, 1);
    EXPECT_EQ(seq_text(), "256");
    append_n(*log, 255);
    EXPECT_EQ(seq_text(), "256");
    append_n(*log, 1);
    EXPECT_EQ(seq_text(), "512");
    EXPECT_EQ(ReplicationLog::open(16, dir_)->next_seq(), 513u);
}

TEST_F(ReplLog, AFullSessionIsDroppedWhileAHealthyOneGetsTheEvent) {
    auto log = ReplicationLog::open(16, dir_);
    auto [full_tx, full_rx] = common::bounded_channel::make<SequencedEvent>(1);
    auto [ok_tx, ok_rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
    auto [gone_tx, gone_rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
    // The only slot is taken before registration, and nothing reads this queue during the append,
    // so the session stays full.
    ASSERT_EQ(full_tx.try_send({}), common::bounded_channel::SendResult::Sent);
    log->register_standby(std::move(full_tx));
    log->register_standby(std::move(ok_tx));
    log->register_standby(std::move(gone_tx));
    // A closed receiver also ends its session, but without the "fell behind" warning: of the three
    // sessions one remains, and exactly one warning is expected.
    gone_rx.close();

    common::log::ScopedCapture capture;
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t seq = log->append(catalog("d"));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The append gives a full queue some time to drain before it drops the session. The lower
    // bound shows that it waits, and the upper one that a stuck standby cannot hold the append for
    // long.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(log->session_count(), 1u);
    std::size_t warnings = 0;
    for (const auto& e : capture.sink().events()) warnings += e.message == "replication session fell behind and was dropped";
    EXPECT_EQ(warnings, 1u);
    std::optional<SequencedEvent> got;
    ASSERT_EQ(ok_rx.try_recv(got), common::bounded_channel::RecvStatus::Item);
    EXPECT_EQ(got->seq, seq);
    // The session gets the very object the ring holds, so sending to standbys does not copy the
    // event.
    EXPECT_EQ(got->event.get(), log->backlog_since(0).back().event.get());
    // The dropped session's queue ends once it is drained: its push thread sees the end.
    std::optional<SequencedEvent> stale;
    EXPECT_EQ(full_rx.try_recv(stale), common::bounded_channel::RecvStatus::Item);
    EXPECT_EQ(full_rx.try_recv(stale), common::bounded_channel::RecvStatus::Closed);
}

TEST_F(ReplLog, AStandbyAheadOfTheNumberingReStampsTheRing) {
    put_seq("39");
    auto log = ReplicationLog::open(16, dir_);
    append_n(*log, 11);  // 40 to 50
    ASSERT_EQ(log->next_seq(), 51u);

    // An acknowledgement below the next number is the ordinary case of a standby catching up, and
    // neither the numbering nor the file may change.
    log->record_standby_ack(30);  // behind: nothing moves
    EXPECT_EQ(log->next_seq(), 51u);
    EXPECT_EQ(seq_text(), "39");

    common::log::ScopedCapture capture;
    // The standby has applied 100 while the next number is 51, so new events would look old to it.
    // The eleven events in the ring are renumbered in order from 101 to 111, the next becomes 112,
    // and 100 goes to the file so that a restart begins above it.
    log->record_standby_ack(100);
    EXPECT_EQ(seq_text(), "100");
    EXPECT_EQ(seqs(log->backlog_since(100)), range(101, 111));
    EXPECT_EQ(log->next_seq(), 112u);
    // Kept in a local because find returns a pointer into it.
    const auto events = capture.sink().events();
    const common::log::Event* w =
        find(events, "replication seq fell behind a standby watermark (primary restarted on a stale seq file); ring re-stamped");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(field(*w, "standby_applied"), "100");
    EXPECT_EQ(field(*w, "renumbered"), "11");
    EXPECT_EQ(field(*w, "new_next_seq"), "112");
    EXPECT_EQ(log->append(catalog("d")), 112u);
}

TEST_F(ReplLog, ASegmentIsSupersededWhileItsRemovalIsRetained) {
    auto log = ReplicationLog::open(16, dir_);
    // "y" is an input that the replacement removed and "x" its output, so only "y" counts as
    // superseded. The cases also require database and table to match exactly, including letter
    // case.
    log->append({segment::SegmentReplacementEvent{"d", "t", {"x"}, {"y"}}});
    log->append({SegmentsRemovedEvent{"d", "t", {"z"}}});
    struct Case {
        const char* db;
        const char* table;
        const char* segment;
        bool superseded;
    };
    for (const Case& c : {Case{"d", "t", "y", true}, Case{"d", "t", "z", true}, Case{"d", "t", "x", false},
                          Case{"d", "u", "y", false}, Case{"D", "t", "y", false}}) {
        SCOPED_TRACE(std::string(c.table) + "/" + c.segment);
        EXPECT_EQ(log->segment_superseded(c.db, c.table, c.segment), c.superseded);
    }
    // Sixteen more appends push both removals out of the ring, and with them goes the answer: it
    // rests on retained events alone.
    append_n(*log, 16);
    EXPECT_FALSE(log->segment_superseded("d", "t", "y"));
    EXPECT_FALSE(log->segment_superseded("d", "t", "z"));
}

// The commit thread could not queue an event, or a tail changed in place where no event carries it: no
// standby may go on from the ring past it, not even after a restart, so each comes back for a snapshot.
TEST_F(ReplLog, ACutOffDropsEveryStandbyAndSpendsANumber) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<ReplicationLog>&)> cut;
        const char* warning;
    };
    const Case cases[] = {
        {"lost event", [](const auto& log) { log->lose_event(); }, "replication session fell behind and was dropped"},
        {"tail rewritten in place", [](const auto& log) { LogHooks(log).require_snapshot("rewrite"); },
         "replication session dropped: the standby needs a snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory, so the numbers 5, 6 and 7 below hold for both.
        const fs::path dir = dir_ / c.name;
        auto log = ReplicationLog::open(16, dir);
        // Events take 1 to 5 and the cut takes 6, a number with no event behind it. A standby at 5
        // would need 6 next and so cannot resume, and the append after the cut gets 7.
        append_n(*log, 5);
        auto [tx, rx] = common::bounded_channel::make<SequencedEvent>(kStandbyQueueCapacity);
        log->register_standby(std::move(tx));
        common::log::ScopedCapture capture;
        c.cut(log);
        EXPECT_TRUE(capture.sink().contains(c.warning));
        EXPECT_EQ(log->session_count(), 0u);
        std::optional<SequencedEvent> none;
        // The queue is closed with nothing in it: the standby is told of the cut by the end of its
        // session, not by an event.
        EXPECT_EQ(rx.try_recv(none), common::bounded_channel::RecvStatus::Closed);
        // A standby that had applied everything must not resume over an empty ring either.
        const std::string behind = "storage error: standby at seq 5 is behind the replication ring (oldest 6); "
                                   "re-bootstrap from a backup is required";
        EXPECT_EQ(error_of([&] { log->backlog_since(5); }), behind);
        EXPECT_EQ(log->append(catalog("d")), 7u);
        // Event 7 is now in the ring, but a standby at 5 must still be refused because it would
        // skip 6.
        EXPECT_NE(error_of([&] { log->backlog_since(5); }), "<no error>");
        // A reopened log knows only the file, so "oldest 6" shows that the cut wrote its number at
        // once and did not wait for the periodic persist.
        EXPECT_EQ(error_of([&] { ReplicationLog::open(16, dir)->backlog_since(5); }), behind);
    }
}

// Stands in for the tail-commit thread: appends what it is given at once.
class DirectCommitter : public EventCommitter {
  public:
    explicit DirectCommitter(std::shared_ptr<ReplicationLog> log) : log_(std::move(log)) {}
    // Runs on the caller's thread, so the event has its number by the time the submit call returns
    // and the test can read the log straight away.
    void submit_replication_event(ReplicationEvent event) override { log_->append(std::move(event)); }
    // With no queue there is no event in progress to wait for, so the call runs at once; true
    // reports that it ran.
    bool run_between_events(std::function<void()> call) override {
        call();
        return true;
    }

  private:
    std::shared_ptr<ReplicationLog> log_;
};

TEST_F(ReplLog, EventsReachTheLogOnlyThroughAWiredCommitter) {
    auto log = ReplicationLog::open(16, dir_);
    segment::ReplicationSink sink;
    ASSERT_TRUE(install(log, sink));
    // A sink takes one log. The second install is refused and the first stays in place.
    EXPECT_FALSE(install(log, sink));
    common::log::ScopedCapture capture;
    // With no committer attached the event is dropped with a warning and uses up no number, so the
    // first one that gets through is still 1.
    sink.log()->submit_removal_event({"d", "t", {"s"}});
    EXPECT_TRUE(capture.sink().contains("replication event dropped: no commit thread wired"));
    EXPECT_EQ(log->next_seq(), 1u);

    auto committer = std::make_shared<DirectCommitter>(log);
    ASSERT_TRUE(log->attach_committer(committer));
    // The committer can be attached once; a later one is turned away.
    EXPECT_FALSE(log->attach_committer(std::make_shared<DirectCommitter>(log)));
    sink.log()->submit_removal_event({"d", "t", {}});  // nothing removed, nothing sent
    sink.log()->submit_removal_event({"d", "t", {"s"}});
    sink.log()->submit_sidecar({.unique = 7});
    const std::vector<SequencedEvent> got = log->backlog_since(0);
    // Three submissions give two events, because the removal with an empty list is filtered out
    // before it reaches the committer.
    ASSERT_EQ(seqs(got), range(1, 2));
    EXPECT_EQ(*got[0].event, (ReplicationEvent{SegmentsRemovedEvent{"d", "t", {"s"}}}));
    EXPECT_EQ(std::get<TailSidecarEvent>(got[1].event->body).unique, 7u);
}

}  // namespace
}  // namespace korvel::storage::replication
