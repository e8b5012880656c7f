// The tail commit thread through its handle: group commit, failures that stay with one tail, the first
// sync's rename, time limits, the backlog warning, the stopped thread and the replication path.

#include "storage/durable_tail/committer.h"

#include <cctype>
#include <cerrno>
#include <future>
#include <mutex>
#include <semaphore>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/sidecar.h"
#include "support/bounded_wait.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A tail is one key however its directory is spelled: two keys of one tail would hold two handles that
// append to the same file, and a barrier given the other spelling would leave one open. Key identity and
// the barrier's test agree on every spelling; ".." is not resolved (a link may stand before it).
TEST(TailKeyTest, SpellingsOfOneDirectoryAreOneKey) {
    const MemtableId one{1};
    const MemtableId two{2};
    struct Case {
        const char* a;
        const char* b;
        MemtableId id_b;
        bool same_dir;
        bool same;
    };
    const Case cases[] = {
        {"/data/db/t", "/data/db/t", one, true, true},
        {"/data/db/t", "/data/db/./t", one, true, true},
        {"/data/db/t", "/data//db/t", one, true, true},
        {"/data/db/t", "\\data\\db\\t", one, true, true},
        {"/data/db/t", "/data/db\\t", one, true, true},
        {"/data/db/t", "/data/db/t/", one, true, true},
        {"/data/db/t", "/data/db/t//", one, true, true},
        {"/data/db/t", "/data/x/../db/t", one, false, false},
        {"/data/db/t", "/data/db/T", one, false, false},
        {"/data/db/t", "data/db/t", one, false, false},
        {"/data/db/t", "/data/db/u", one, false, false},
        {"/data/db/t", "/data/db/t", two, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const TailKey a(c.a, one);
        const TailKey b(c.b, c.id_b);
        EXPECT_EQ(a == b, c.same);
        if (c.same) {
            EXPECT_EQ(TailKeyHash()(a), TailKeyHash()(b));
        }
        // What a barrier for the table's directory compares.
        EXPECT_EQ(tail_key_in_directory(c.b, a), c.same_dir);
        EXPECT_EQ(a.dir_key() == tail_dir_key(c.b), c.same_dir);
    }
}

class CaptureSink : public common::log::Sink {
  public:
    bool enabled(common::log::Level, std::string_view) const override { return true; }
    void write(const common::log::Event& e) override {
        std::lock_guard lock(mu_);
        events_.push_back(e);
    }
    std::optional<common::log::Event> find(std::string_view message) {
        std::lock_guard lock(mu_);
        for (const auto& e : events_) {
            if (e.message == message) return e;
        }
        return std::nullopt;
    }

  private:
    std::mutex mu_;
    std::vector<common::log::Event> events_;
};

class TailCommit : public TailTable {
  protected:
    void SetUp() override {
        TailTable::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        faults_->on_crash_point([this](std::string_view step) {
            if (step == "tail.commit.before_write" && parking_.exchange(false)) {
                entered_.release();
                gate_.acquire();
            }
            if (step == "tail.commit.after_sync" && !skip_sync_.exchange(false)) syncs_.fetch_add(1);
        });
        ctx_ = make_context(false, faults_);
        fs::create_directories(tails_);
        fs::create_directories(park_dir());
    }
    void TearDown() override {
        if (committer_) committer_->shutdown();
        committer_.reset();
        TailTable::TearDown();
    }
    void start(bool async = false, std::size_t queue_capacity = 8192) {
        async_ = async;
        committer_ = TailCommitter::start(ctx_, {.async_fsync = async, .queue_capacity = queue_capacity});
        log_ = replication::ReplicationLog::open(65536, root_ / "log");
        committer_->attach_replication_log(log_);
    }
    fs::path park_dir() const { return table_.parent_path() / "park"; }
    // Stops the commit thread in the write of an append to another table until `release()`, so that what
    // is sent meanwhile forms one batch. That append's own sync is not counted.
    void park_thread() {
        parking_ = true;
        skip_sync_ = !async_;
        TailPayload p;
        p.batch = std::make_shared<RecordBatch>(int64_batch({0}));
        p.rows = 1;
        (void)committer_->submit_append(park_dir(), mid(200), "", std::move(p));
        if (!entered_.try_acquire_for(test::kWaitLimit)) {
            test::abandon("the commit thread to reach the parked append's write", test::kWaitLimit);
        }
    }
    void release() { gate_.release(); }
    // What the log numbered, in order.
    std::vector<replication::ReplicationEvent> events() const {
        std::vector<replication::ReplicationEvent> out;
        for (const replication::SequencedEvent& e : log_->backlog_since(0)) out.push_back(*e.event);
        return out;
    }
    AckSlotPtr append(const MemtableId& id, const std::vector<std::int64_t>& rows, const std::string& key = "") {
        TailPayload p;
        p.batch = std::make_shared<RecordBatch>(int64_batch(rows));
        p.rows = rows.size();
        return committer_->submit_append(table_, id, key, std::move(p));
    }
    // The text the commit thread stored: the display text of its own error, kind prefix included.
    static std::string wait(AckSlot& slot, std::uint64_t timeout = 5) {
        try {
            TailCommitter::wait_ack(slot, timeout, 5);
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            return e.message();
        }
        return "<no error>";
    }
    std::vector<std::int64_t> durable_rows(const MemtableId& id) const {
        std::optional<fs::path> p = generations::current_tail_path(ctx(), tails_, id);
        if (!p) return {};
        return ids_of(format::decode_tail_log(ctx(), *p, id_columns()).batch);
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::atomic<int> syncs_{0};
    bool async_ = false;
    std::atomic<bool> parking_{false};
    std::atomic<bool> skip_sync_{false};
    std::counting_semaphore<> entered_{0};
    std::binary_semaphore gate_{0};
    std::shared_ptr<TailCommitter> committer_;
    std::shared_ptr<replication::ReplicationLog> log_;
};

TEST_F(TailCommit, TwoAppendsToOneTailShareOneSyncAndOneEvent) {
    start();
    // The two must meet within the batch window; a thread descheduled for longer than that (a loaded or
    // instrumented run) splits them, and the case is tried again on a fresh memtable.
    MemtableId id{};
    int attempt = 0;
    for (;; ++attempt) {
        ASSERT_LT(attempt, 5) << "the two appends never met in one batch";
        id = mid(static_cast<std::uint8_t>(1 + attempt));
        const int syncs_before = syncs_.load();
        park_thread();
        AckSlotPtr a = append(id, {1, 2});
        AckSlotPtr b = append(id, {3});
        release();
        EXPECT_EQ(wait(*a), "<no error>");
        EXPECT_EQ(wait(*b), "<no error>");
        if (syncs_.load() - syncs_before == 1) break;
    }
    EXPECT_EQ(durable_rows(id), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(listing().size(), 1u + attempt) << "the new tail took its final name at its first sync";

    committer_->drain_tail(table_);
    std::vector<replication::ReplicationEvent> events = this->events();
    ASSERT_GE(events.size(), 2u);
    const auto& e = std::get<replication::TailAppendEvent>(events.back().body);
    EXPECT_EQ(e.database, "db");
    EXPECT_EQ(e.table, "t");
    EXPECT_EQ(e.memtable_id, id);
    const auto frames = format::decode_tail_bytes(
        [&] {
            Bytes file = format::encode_tail_header("");
            file.insert(file.end(), e.frames.begin(), e.frames.end());
            return file;
        }(),
        id_columns());
    ASSERT_EQ(frames.frames.size(), 2u);
    EXPECT_EQ(e.first_sequence, frames.frames[0].sequence);
    EXPECT_EQ(e.last_sequence, frames.frames[1].sequence);
    EXPECT_LT(e.first_sequence, e.last_sequence);
}

TEST_F(TailCommit, ATailThatCannotBeLookedAtFailsTheAppendAndStays) {
    // An existing tail the thread opens afresh: one EMFILE made it a torn tail, deleted, and its rows with it.
    const fs::path tail = write_tail(mid(1), 10, {{1, 2}});
    start();
    for (const platform::Fault& f : {platform::Fault(platform::FileOp::Open, EMFILE, ".tail"),
                                     platform::Fault(platform::FileOp::Read, EIO, ".tail")}) {
        faults_->add(f);
        EXPECT_TRUE(wait(*append(mid(1), {3}), 30).starts_with("I/O error: ")) << f.error;
        EXPECT_TRUE(fs::exists(tail));
    }
    EXPECT_EQ(wait(*append(mid(1), {3}), 30), "<no error>");
    EXPECT_EQ(durable_rows(mid(1)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(listing(), std::vector<std::string>{tail.filename().string()});
}

TEST_F(TailCommit, NoFrameGoesBehindADamagedOne) {
    Bytes b = tail_bytes({{1}, {2}});
    b[format::kTailHeaderFixed + format::kFrameHeaderSize + 2] ^= 1;  // frame 1's payload
    const fs::path tail = name(mid(1), 10, "tail");
    write(tail, b);
    start();
    EXPECT_TRUE(wait(*append(mid(1), {3}), 30).starts_with("storage error: unsupported or corrupt durable tail version: "));
    EXPECT_EQ(read(tail), b);
}

TEST_F(TailCommit, ManyTailsOfOneBatchAreEachSyncedOnceAndRenamed) {
    start();
    park_thread();
    std::vector<AckSlotPtr> slots;
    // One append per tail, so the count holds however a loaded machine splits the batch.
    for (std::uint8_t n = 1; n <= 40; ++n) slots.push_back(append(mid(n), {n}));
    release();
    for (auto& s : slots) EXPECT_EQ(wait(*s), "<no error>");
    EXPECT_EQ(syncs_.load(), 40);
    for (std::uint8_t n = 1; n <= 40; ++n) EXPECT_EQ(durable_rows(mid(n)), (std::vector<std::int64_t>{n}));
    std::vector<std::string> names = listing();
    EXPECT_EQ(names.size(), 40u);
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& f) { return f.ends_with(".tmp"); }));
}

TEST_F(TailCommit, FailedWriteStaysWithItsTailUntilABarrierAndLeavesNoPartialFrame) {
    start();
    // The first write of the tail is its header; the frame after it fails.
    faults_->add({platform::FileOp::Write, EIO, id_hex(mid(2)), 1});
    park_thread();
    AckSlotPtr ok = append(mid(1), {1});
    AckSlotPtr bad = append(mid(2), {2});
    release();
    EXPECT_EQ(wait(*ok), "<no error>");
    EXPECT_TRUE(wait(*bad).starts_with("I/O error: ")) << wait(*bad);
    EXPECT_EQ(wait(*append(mid(2), {3})), "storage error: durable tail is unavailable after an earlier write failure");

    committer_->drain_tail(table_);
    EXPECT_EQ(wait(*append(mid(2), {4})), "<no error>");
    EXPECT_EQ(durable_rows(mid(2)), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(durable_rows(mid(1)), (std::vector<std::int64_t>{1}));
}

TEST_F(TailCommit, BarrierReachesItsDirectoryHoweverSpelledButNotAnotherCase) {
    start();
    faults_->add({platform::FileOp::Write, EIO, id_hex(mid(2)), 1});
    EXPECT_TRUE(wait(*append(mid(2), {2})).starts_with("I/O error: "));
    const std::string unavailable = "storage error: durable tail is unavailable after an earlier write failure";
    std::string other_case = table_.string();
    other_case.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case.back())));
    ASSERT_NE(other_case, table_.string());
    committer_->drain_tail(other_case);
    EXPECT_EQ(wait(*append(mid(2), {3})), unavailable);
    committer_->drain_tail(table_.parent_path().string() + "\\" + table_.filename().string() + "//");
    EXPECT_EQ(wait(*append(mid(2), {4})), "<no error>");
    EXPECT_EQ(durable_rows(mid(2)), (std::vector<std::int64_t>{4}));
}

TEST_F(TailCommit, TailWhoseSyncFailedIsNeverTrustedAgain) {
    struct Case {
        const char* name;
        platform::Fault fault;
    };
    const Case cases[] = {
        {"flush", {platform::FileOp::Sync, EIO, ".tmp"}},
        // The directory entry of the renamed tail: an ack before it could vanish with the rename.
        {"directory sync after the rename", {platform::FileOp::SyncDir, EIO, "memtable_tail"}},
        {"rename", {platform::FileOp::Rename, EIO, ".tmp"}},
    };
    start();
    std::uint8_t n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faults_->clear();
        faults_->add(c.fault);
        const MemtableId id = mid(n++);
        EXPECT_TRUE(wait(*append(id, {1})).starts_with("I/O error: "));
        committer_->drain_tail(table_);
        EXPECT_EQ(wait(*append(id, {2})), "storage error: durable tail is unavailable after an earlier write failure");
    }
}

// Frames whose sync failed were answered as lost: the tail is cut back to the frames synced before them, so
// that no later read of it (a restart, or the memtable going back to its tail) finds them.
TEST_F(TailCommit, FramesWhoseSyncFailedAreCutFromTheTail) {
    start();
    const MemtableId id = mid(30);
    EXPECT_EQ(wait(*append(id, {1})), "<no error>");
    faults_->add({platform::FileOp::Sync, EIO, id_hex(id)});
    EXPECT_TRUE(wait(*append(id, {2})).starts_with("I/O error: "));
    committer_->drain_tail(table_);
    EXPECT_EQ(durable_rows(id), (std::vector<std::int64_t>{1}));
}

TEST_F(TailCommit, ExistingTailThatCannotTakeFramesIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        Bytes file;
        std::string append_key;
    };
    Bytes legacy = format::encode_tail_header("p1");
    legacy[0] = 'H';  // the older layout, only read
    const Case cases[] = {
        {"another partition key", tail_bytes({{1}}, "p1"), "p2"},
        {"older layout", legacy, "p1"},
    };
    start();
    std::uint8_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = name(mid(n), 5, "tail");
        write(p, c.file);
        EXPECT_EQ(wait(*append(mid(n), {2}, c.append_key)), "storage error: unsupported durable tail version");
        EXPECT_EQ(read(p), c.file);
        ++n;
    }
    EXPECT_EQ(wait(*append(mid(1), {3}, "p1")), "<no error>");
    EXPECT_EQ(durable_rows(mid(1)), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(TailCommit, DeferredPolicyAcknowledgesFirstAndABarrierSyncs) {
    start(true);
    park_thread();
    AckSlotPtr a = append(mid(1), {1});
    release();
    EXPECT_EQ(wait(*a), "<no error>");
    committer_->drain_tail(table_);
    EXPECT_GE(syncs_.load(), 1);
    EXPECT_EQ(durable_rows(mid(1)), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(listing().size(), 1u);
}

TEST(AckSlotWait, TimesOutWithTheLimitAndKeepsTheFirstCompletion) {
    AckSlot slot;
    EXPECT_EQ(error_text([&] { TailCommitter::wait_ack(slot, 1, 1); }),
              "storage error: durable tail commit timed out after 1000ms");
    slot.complete("first");
    slot.complete(std::nullopt);
    EXPECT_EQ(error_text([&] { TailCommitter::wait_ack(slot, 1, 1); }), "storage error: first");
}

TEST_F(TailCommit, BarrierWarnsWhenTheBacklogIsLarge) {
    auto sink = std::make_shared<CaptureSink>();
    auto previous = common::log::set_sink(sink);
    start();
    park_thread();
    std::vector<AckSlotPtr> slots;
    for (int i = 0; i < 1024; ++i) slots.push_back(append(mid(1), {i}));
    EXPECT_EQ(committer_->pending(), 1024u);
    auto barrier = std::async(std::launch::async, [&] { committer_->drain_tail(table_); });
    // Up to 10 s for the barrier to start and warn; a loaded machine may start it late.
    for (int i = 0; i < 5000 && !sink->find("durable tail committer backlog is large; fsync throughput cannot keep "
                                            "up with writes");
         ++i) {
        std::this_thread::sleep_for(2ms);
    }
    release();
    barrier.get();
    common::log::set_sink(previous);
    auto warned = sink->find("durable tail committer backlog is large; fsync throughput cannot keep up with writes");
    ASSERT_TRUE(warned);
    ASSERT_EQ(warned->fields.size(), 1u);
    EXPECT_EQ(warned->fields[0].name, "backlog");
    EXPECT_EQ(warned->fields[0].value, "1025");
    for (auto& s : slots) ASSERT_EQ(wait(*s), "<no error>");
    EXPECT_EQ(durable_rows(mid(1)).size(), 1024u);
    EXPECT_EQ(committer_->pending(), 0u);
}

TEST_F(TailCommit, StoppedThreadAnswersAtOnce) {
    start();
    EXPECT_EQ(wait(*append(mid(1), {1})), "<no error>");
    committer_->shutdown();
    const auto t0 = std::chrono::steady_clock::now();
    AckSlotPtr late = append(mid(1), {2});
    EXPECT_TRUE(late->done());
    EXPECT_EQ(wait(*late), "durable tail commit thread stopped");
    EXPECT_EQ(error_text([&] { committer_->drain_tail(table_); }), "storage error: durable tail commit thread stopped");
    committer_->submit_replication_event({replication::TailSidecarEvent{}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(committer_->pending(), 0u);
    EXPECT_EQ(durable_rows(mid(1)), (std::vector<std::int64_t>{1}));
}

// Requests that reach the queue behind a stop while the thread is busy: the thread ends at the first stop
// and answers each of them, a second stop too, rather than leaving them to wait for ever or for the timeout.
TEST_F(TailCommit, RequestsQueuedBehindAStopAreAnswered) {
    start();
    park_thread();
    std::vector<std::thread> waiters;
    std::atomic<int> stops{0};
    std::mutex mu;
    std::vector<std::string> barriers;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            committer_->shutdown();
            ++stops;
        });
    }
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            const std::string e = error_text([&] { committer_->drain_tail(table_); });
            std::lock_guard lock(mu);
            barriers.push_back(e);
        });
    }
    ASSERT_TRUE(korvel::test::wait_until([&] { return committer_->pending() == 2; }, "both barriers to be queued"));
    AckSlotPtr late = append(mid(1), {1});
    release();
    if (!korvel::test::wait_until([&] { return stops.load() == 2 && late->done(); }, "both stops to return")) {
        korvel::test::abandon("both stops to return", korvel::test::kWaitLimit);
    }
    for (std::thread& t : waiters) t.join();
    // Whether a request came before or after the first stop depends on the threads; each got an answer.
    const std::string appended = wait(*late);
    EXPECT_TRUE(appended == "<no error>" || appended == "durable tail commit thread stopped") << appended;
    for (const std::string& e : barriers) {
        EXPECT_TRUE(e == "<no error>" || e == "storage error: durable tail commit thread stopped") << e;
    }
    EXPECT_EQ(committer_->pending(), 0u);
}

TEST_F(TailCommit, ReplicationEventsReachTheLogOnlyThroughAWiredCommitThread) {
    auto sink = std::make_shared<CaptureSink>();
    auto previous = common::log::set_sink(sink);
    start();
    replication::LogHooks unwired(log_);
    unwired.submit_sidecar({});
    EXPECT_TRUE(sink->find("replication event dropped: no commit thread wired"));

    ASSERT_TRUE(log_->attach_committer(committer_));
    EXPECT_FALSE(log_->attach_committer(committer_));
    replication::LogHooks hooks(log_);
    hooks.submit_sidecar({.unique = 7});
    hooks.submit_event(segment::DeleteBitmapEvent{.segment = "s1"});
    committer_->drain_tail(table_);
    common::log::set_sink(previous);
    std::vector<replication::ReplicationEvent> events = this->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<replication::TailSidecarEvent>(events[0].body).unique, 7u);
    EXPECT_EQ(std::get<segment::DeleteBitmapEvent>(events[1].body).segment, "s1");
}

TEST_F(TailCommit, APrimarysSidecarsAndSegmentEventsTakeTheContextsOneWayToTheLog) {
    start();
    ASSERT_TRUE(replication::install(log_, ctx_->replication()));
    EXPECT_FALSE(replication::install(replication::ReplicationLog::open(16, root_ / "other"), ctx_->replication()));  // set once
    ASSERT_TRUE(log_->attach_committer(committer_));
    write_tail(mid(1), 10, {range(0, 3)});
    ASSERT_TRUE(sidecar::write_delete_sidecar(*ctx_, table_, mid(1), std::vector<std::uint32_t>{1}, {}));
    segment::emit_delete_bitmap_event(*ctx_, table_ / "seg_00001.dat", std::vector<std::uint8_t>{2}, 1);
    committer_->drain_tail(table_);
    std::vector<replication::ReplicationEvent> events = this->events();
    ASSERT_EQ(events.size(), 2u);
    const auto& side = std::get<replication::TailSidecarEvent>(events[0].body);
    EXPECT_EQ(side.memtable_id, mid(1));
    EXPECT_EQ(side.kind, 0);
    EXPECT_EQ(std::get<segment::DeleteBitmapEvent>(events[1].body).segment, "seg_00001.dat");
}

// A standby must not hold rows its primary told the writer were lost: a group whose sync failed is not
// shipped, the synced group beside it is.
TEST_F(TailCommit, OnlyGroupsThatSyncedAreShipped) {
    start();
    faults_->add({platform::FileOp::Sync, EIO, id_hex(mid(2))});
    park_thread();
    AckSlotPtr ok = append(mid(1), {1});
    AckSlotPtr bad = append(mid(2), {2});
    release();
    EXPECT_EQ(wait(*ok), "<no error>");
    EXPECT_TRUE(wait(*bad).starts_with("I/O error: ")) << wait(*bad);
    committer_->drain_tail(table_);
    std::vector<MemtableId> shipped;
    for (const replication::ReplicationEvent& e : events()) {
        if (const auto* a = std::get_if<replication::TailAppendEvent>(&e.body)) shipped.push_back(a->memtable_id);
    }
    EXPECT_EQ(std::count(shipped.begin(), shipped.end(), mid(1)), 1);
    EXPECT_EQ(std::count(shipped.begin(), shipped.end(), mid(2)), 0);
}

// An event the commit queue could not take is never skipped silently: the standbys are cut off and one that
// comes back at a position before it is told to re-bootstrap.
TEST_F(TailCommit, AnEventTheQueueCouldNotTakeCutsTheStandbysOff) {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    parts.files = platform::FileLayer(faults_);
    parts.settings = segment::StorageSettings::installed();
    parts.settings.lock_timeouts.tail_commit_timeout_secs = 1;
    ctx_ = segment::StorageContext::create(std::move(parts));
    start(false, 1);
    auto [tx, rx] = common::bounded_channel::make<replication::SequencedEvent>(replication::kStandbyQueueCapacity);
    log_->register_standby(std::move(tx));
    common::log::ScopedCapture capture;
    park_thread();
    committer_->submit_replication_event({replication::TailSidecarEvent{.unique = 1}});  // fills the queue
    committer_->submit_replication_event({replication::TailSidecarEvent{.unique = 2}});  // waits 1 s, lost
    release();
    committer_->drain_tail(table_);
    EXPECT_TRUE(capture.sink().contains("replication event dropped: commit queue stayed full for the tail-commit timeout"));
    EXPECT_TRUE(capture.sink().contains("replication session fell behind and was dropped"));
    EXPECT_EQ(log_->session_count(), 0u);
    std::optional<replication::SequencedEvent> got;
    while (rx.try_recv(got) == common::bounded_channel::RecvStatus::Item) got.reset();
    EXPECT_EQ(rx.try_recv(got), common::bounded_channel::RecvStatus::Closed);
    try {
        (void)log_->backlog_since(0);
        ADD_FAILURE() << "a standby at 0 was served past the lost event";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "standby at seq 0 is behind the replication ring (oldest 1); re-bootstrap from a backup is required");
    }
}

}  // namespace
}  // namespace korvel::storage::durable_tail
