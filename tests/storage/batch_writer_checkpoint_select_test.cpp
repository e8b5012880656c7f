// The checkpoint's choice of memtables to flush: what the table's tail files say of each memtable, the
// tail-failure mark that needs no barrier, and a failed barrier that leaves the tails untrusted.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <semaphore>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/tail_files.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using namespace std::chrono_literals;

// Holds the commit thread inside the log's next append: the first standby session takes the event, which
// tells the thread is there, and each after it is full, so the append waits half a second for each before it
// drops it (two minutes in all). Released by closing the full sessions' queues.
class CkHeldLog {
  public:
    static constexpr std::size_t kFullSessions = 240;
    // Well inside the hold, so an answer that came only once the thread moved on is never taken as prompt,
    // and far above what a select that waits for nothing takes on a loaded machine.
    static constexpr auto kPromptLimit = std::chrono::seconds(60);
    explicit CkHeldLog(const fs::path& dir) : log(replication::ReplicationLog::open(16, dir)) {
        auto [first_tx, first_rx] = common::bounded_channel::make<replication::SequencedEvent>(16);
        log->register_standby(std::move(first_tx));
        first_ = std::move(first_rx);
        for (std::size_t i = 0; i < kFullSessions; ++i) {
            auto [tx, rx] = common::bounded_channel::make<replication::SequencedEvent>(1);
            (void)tx.try_send({});
            log->register_standby(std::move(tx));
            full_.push_back(std::move(rx));
        }
    }
    bool wait_entered() {
        std::optional<replication::SequencedEvent> got;
        return first_.recv_for(got, korvel::test::kWaitLimit) == common::bounded_channel::RecvStatus::Item;
    }
    void release() { full_.clear(); }

    std::shared_ptr<replication::ReplicationLog> log;

  private:
    replication::StandbyReceiver first_;
    std::vector<replication::StandbyReceiver> full_;
};

class CheckpointSelectTest : public BatchWriterFixture {
  protected:
    void SetUp() override {
        BatchWriterFixture::SetUp();
        start();
    }
    MemtablePtr memtable_of(const std::string& partition) const {
        for (const MemtablePtr& m : live_memtables()) {
            if (m->partition() == partition) return m;
        }
        return nullptr;
    }
    std::vector<std::string> partitions_of(const std::vector<MemtablePtr>& memtables) const {
        std::vector<std::string> out;
        for (const MemtablePtr& m : memtables) out.push_back(m->partition());
        return out;
    }
    std::vector<MemtablePtr> select(const std::vector<std::string>& partitions) {
        std::vector<MemtablePtr> candidates;
        for (const std::string& p : partitions) candidates.push_back(memtable_of(p));
        return select_checkpoint_memtables(bw_->parts(), std::move(candidates));
    }
};

TEST_F(CheckpointSelectTest, TailFilesDecideInCandidateOrder) {
    // A sealed-in segment of 5 rows that flush intents can point at.
    insert_durable(mt_rows(900, 5), "seg");
    bw_->flush_partition_with_locks("db", "t", "seg");
    ASSERT_EQ(segment_files().size(), 1u);
    const std::string segment = segment_files().front().filename().string();
    const fs::path tails = table_ / "memtable_tail";

    struct Case {
        std::string partition;
        std::function<void(const MemtablePtr&)> files;
        bool flushed;
    };
    const std::vector<Case> cases = {
        {"tail", [](const MemtablePtr&) {}, false},
        {"clear", [&](const MemtablePtr& m) { durable_tail::api::write_clear_marker(ctx(), table_, m->id()); }, true},
        {"satisfied",
         [&](const MemtablePtr& m) { durable_tail::flush_intent::write(ctx(), table_, m->id(), segment, 5); }, true},
        {"unsatisfied",
         [&](const MemtablePtr& m) { durable_tail::flush_intent::write(ctx(), table_, m->id(), segment, 6); }, false},
        {"sidecar",
         [&](const MemtablePtr& m) {
             const std::uint32_t rows[] = {0};
             ASSERT_TRUE(durable_tail::sidecar::write_delete_sidecar(ctx(), table_, m->id(), rows, {}));
         },
         false},
        {"nofile",
         [&](const MemtablePtr& m) {
             for (const auto& e : fs::directory_iterator(tails)) {
                 auto entry = durable_tail::generations::parse_file_entry(e.path());
                 if (entry && entry->id == m->id()) fs::remove(e.path());
             }
         },
         true},
    };
    std::vector<std::string> order;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        insert_durable(mt_rows(0, 3), c.partition);
        ASSERT_NO_FATAL_FAILURE(c.files(memtable_of(c.partition)));
        order.insert(order.begin(), c.partition);  // reversed, so the answer's order is the list's
    }
    for (const std::string& p : order) {
        for (const Case& c : cases) {
            if (c.partition == p && c.flushed) expected.push_back(p);
        }
    }
    std::vector<MemtablePtr> candidates;
    for (const std::string& p : order) candidates.push_back(memtable_of(p));
    const MemtablePtr* storage = candidates.data();
    const std::vector<MemtablePtr> selected = select_checkpoint_memtables(bw_->parts(), std::move(candidates));
    EXPECT_EQ(partitions_of(selected), expected);
    EXPECT_EQ(selected.data(), storage);
}

TEST_F(CheckpointSelectTest, MarkedMemtableIsSelectedWithoutWaitingForTheCommitThread) {
    insert_durable(mt_rows(0, 3), "a");
    memtable_of("a")->set_tail_write_failed();
    auto log = std::make_shared<CkHeldLog>(data_ / "held");
    bw_->committer()->attach_replication_log(log->log);
    bw_->committer()->submit_replication_event({replication::TailSidecarEvent{}});
    ASSERT_TRUE(log->wait_entered());
    // A barrier would wait behind the held thread; the marked memtable needs none, whatever its tail holds.
    auto answer = std::async(std::launch::async, [&] { return partitions_of(select({"a"})); });
    const bool prompt = answer.wait_for(CkHeldLog::kPromptLimit) == std::future_status::ready;
    log->release();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(answer.get(), (std::vector<std::string>{"a"}));
}

TEST_F(CheckpointSelectTest, FailedBarrierFlushesEveryMemtableOfTheTable) {
    insert_durable(mt_rows(0, 3), "a");
    insert_durable(mt_rows(10, 3), "b");
    ASSERT_EQ(partitions_of(select({"a", "b"})), std::vector<std::string>{});
    bw_->committer()->shutdown();
    EXPECT_EQ(partitions_of(select({"b", "a"})), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
