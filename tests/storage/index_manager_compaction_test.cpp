// Background compaction: thresholds, one job per state, pausing and replay, and the swap that keeps what
// was appended during the merge.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class IndexCompactionTest : public IndexManagerTest {
  protected:
    void TearDown() override {
        release();
        EXPECT_TRUE(manager_->wait_for_compactions(10s));
        faults_->on_crash_point({});
        IndexManagerTest::TearDown();
    }
    // Runs `during` on the compaction thread once its new base is synced; with `hold`, that thread then
    // waits for `release`.
    void on_merged(std::function<void()> during, bool hold = false) {
        faults_->on_crash_point([this, during, hold](std::string_view step) {
            if (step != kCompactionNewBaseSynced) return;
            ++merges_;
            if (during) during();
            if (hold) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return released_; });
            }
        });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    StatePtr compact(const StatePtr& s) {
        manager_->request_compaction("db", "t", "u", s);
        EXPECT_TRUE(manager_->wait_for_compactions(10s));
        return *manager_->cached_state("db", "t", "u");
    }
    std::vector<InitialEntry> some_entries() {
        return {email_entry("a", {"", 1}), email_entry("b", {"", 2})};
    }

    std::atomic<int> merges_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST(IndexCompactionThreshold, GrowsWithTheBaseBetweenFloorAndCeiling) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {100, 262144}, {524289, 262144}, {1000000, 500000}, {20000000, 4194304}, {0, 262144}};
    for (const auto& [entries, threshold] : cases) EXPECT_EQ(compaction_threshold(entries), threshold) << entries;
}

TEST_F(IndexCompactionTest, AppendsDuringTheMergeStayInTheNewDelta) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    append_inserts(old, {{"c", {"", 3}}});
    append_deletes(old, {{"", 1}}, {});
    on_merged([&] { append_inserts(old, {{"d", {"", 4}}}); });
    const StatePtr fresh = compact(old);
    ASSERT_NE(fresh, old);
    EXPECT_FALSE(old->compaction_running());
    for (const char* k : {"b", "c", "d"}) EXPECT_TRUE(taken(fresh, k)) << k;
    EXPECT_FALSE(taken(fresh, "a"));
    EXPECT_EQ(fresh->base().total(), 2u);  // b and c; a's only location was withdrawn
    EXPECT_EQ(fresh->delta_size(), 1u);
    const Bytes delta = platform::read_file(paths().delta());
    ASSERT_GE(delta.size(), 8u);
    EXPECT_TRUE(std::equal(index_codec::kDeltaMagic.begin(), index_codec::kDeltaMagic.end(), delta.begin()));
    const auto parsed = index_codec::parse_delta_file(delta);
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(std::get<index_codec::DeltaRecord::Insert>(parsed.records[0].value).key, email_key("d"));
    EXPECT_EQ(fresh->delta_length(), delta.size());
    EXPECT_EQ(fresh->watermark(), old->watermark());
    // The files load to the same answers.
    manager_->evict_table("db", "t");
    const StatePtr reread = loaded();
    for (const char* k : {"b", "c", "d"}) EXPECT_TRUE(taken(reread, k)) << k;
    EXPECT_FALSE(taken(reread, "a"));
}

TEST_F(IndexCompactionTest, WithoutAppendsTheDeltaFileGoes) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    append_inserts(old, {{"c", {"", 3}}});
    const StatePtr fresh = compact(old);
    EXPECT_FALSE(fs::exists(paths().delta()));
    EXPECT_FALSE(fs::exists(paths().base_tmp()));
    EXPECT_EQ(fresh->delta_size(), 0u);
    EXPECT_EQ(fresh->base().total(), 3u);
    // The new state starts without a running job: a request against it may compact again at once.
    EXPECT_FALSE(fresh->compaction_running());
    EXPECT_NE(compact(fresh), fresh);
}

TEST_F(IndexCompactionTest, AnIndexInvalidatedDuringTheMergeKeepsItsFiles) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    append_inserts(old, {{"c", {"", 3}}});
    const Bytes base_before = platform::read_file(paths().base());
    on_merged([&] { manager_->mark_invalid("db", "t", "u"); });
    manager_->request_compaction("db", "t", "u", old);
    ASSERT_TRUE(manager_->wait_for_compactions(10s));
    EXPECT_EQ(merges_, 1);
    EXPECT_EQ(platform::read_file(paths().base()), base_before);
    EXPECT_FALSE(fs::exists(paths().base_tmp()));
    EXPECT_FALSE(manager_->cached_state("db", "t", "u"));
    EXPECT_FALSE(old->compaction_running());
}

TEST_F(IndexCompactionTest, AnUnreadableDeltaChangesNothing) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    append_inserts(old, {{"c", {"", 3}}});
    faults_->add({platform::FileOp::Open, EIO, ".delta.kvi"});
    EXPECT_EQ(compact(old), old);
    EXPECT_EQ(merges_, 0);
    EXPECT_FALSE(old->compaction_running());
}

TEST_F(IndexCompactionTest, OneJobPerStateAtATime) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    on_merged({}, true);
    manager_->request_compaction("db", "t", "u", old);
    manager_->request_compaction("db", "t", "u", old);
    EXPECT_TRUE(old->compaction_running());
    release();
    ASSERT_TRUE(manager_->wait_for_compactions(10s));
    EXPECT_EQ(merges_, 1);
}

TEST_F(IndexCompactionTest, PausedRequestsAreReplayedByTheLastResume) {
    create(some_entries(), 1);
    const StatePtr s = loaded();
    on_merged({});
    {
        // Over the threshold in memory only: the job then merges an empty delta.
        std::unique_lock lock(s->delta_lock());
        s->delta().inserted_count = compaction_threshold(s->base().total());
    }
    manager_->pause_compaction();
    manager_->pause_compaction();
    for (int i = 0; i < 3; ++i) manager_->request_compaction("db", "t", "u", s);
    EXPECT_EQ(manager_->deferred_compactions(), 1u);
    manager_->resume_compaction();
    EXPECT_TRUE(manager_->compaction_paused());
    EXPECT_EQ(manager_->deferred_compactions(), 1u);
    manager_->resume_compaction();
    EXPECT_FALSE(manager_->compaction_paused());
    EXPECT_EQ(manager_->deferred_compactions(), 0u);
    ASSERT_TRUE(manager_->wait_for_compactions(10s));
    EXPECT_EQ(merges_, 1);

    // Below the threshold at the resume: dropped. A resume without a pause stays at zero.
    const StatePtr small = *manager_->cached_state("db", "t", "u");
    manager_->pause_compaction();
    manager_->request_compaction("db", "t", "u", small);
    manager_->resume_compaction();
    manager_->resume_compaction();
    EXPECT_FALSE(manager_->compaction_paused());
    ASSERT_TRUE(manager_->wait_for_compactions(10s));
    EXPECT_EQ(merges_, 1);
}

TEST_F(IndexCompactionTest, TheManagerWaitsForRunningJobsWhenItGoes) {
    create(some_entries(), 1);
    const StatePtr s = loaded();
    std::atomic<bool> finished{false};
    faults_->on_crash_point([&](std::string_view step) {
        if (step != kCompactionNewBaseSynced) return;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    manager_->request_compaction("db", "t", "u", s);
    manager_.reset();
    EXPECT_TRUE(finished);
    manager_ = std::make_unique<IndexManager>(dir_, segments_);
}

}  // namespace
}  // namespace korvel::storage::index
