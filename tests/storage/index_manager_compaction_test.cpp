// Background compaction: thresholds, one job per state, pausing and replay, and the swap that keeps what
// was appended during the merge.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"
#include "support/bounded_wait.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives background compaction of index "u" from request to swap, and checks that its sorted fold
// writes the same base as the map-based one. The manager tests append to a loaded state, request a
// compaction, wait for it and then compare the cached state with the files. A crash-point callback
// runs on the compaction thread after the new base is synced and before the swap, which lets a
// test append, invalidate or hold the job at that exact moment instead of relying on timing. Such
// a job must be released and waited for before the test's objects go.
class IndexCompactionTest : public IndexManagerTest {
  protected:
    // The order matters. A held job has to be released before the wait can succeed, and the
    // callback, which uses this fixture, may be removed only once no job can still be in it.
    void TearDown() override {
        release();
        EXPECT_TRUE(manager_->wait_for_compactions(10s));
        faults_->on_crash_point({});
        IndexManagerTest::TearDown();
    }
    // Runs `during` on the compaction thread once its new base is synced; with `hold`, that thread then
    // waits for `release`.
    void on_merged(std::function<void()> during, bool hold = false) {
        // `during` is copied, but what it captured by reference is not. A test passing such a
        // lambda must wait for the job before its locals go out of scope.
        faults_->on_crash_point([this, during, hold](std::string_view step) {
            if (step != kCompactionNewBaseSynced) return;
            ++merges_;
            if (during) during();
            if (hold) {
                // The wait checks the flag, not just the signal, so a release that comes before
                // the job gets here is not lost.
                std::unique_lock lock(mu_);
                (void)korvel::test::wait_on(
                    cv_, lock, [&] { return released_; }, "the test to release the held merge");
            }
        });
    }
    void release() {
        std::lock_guard lock(mu_);
        // Nothing sets this back to false, so after one release later holds in the same test pass
        // straight through.
        released_ = true;
        cv_.notify_all();
    }
    // Returns the state cached after the job: a new one if the swap happened, the same pointer if
    // the job gave up. It dereferences the lookup, so it cannot be used where the index ends up
    // with no cached state.
    StatePtr compact(const StatePtr& s) {
        manager_->request_compaction("db", "t", "u", s);
        EXPECT_TRUE(manager_->wait_for_compactions(10s));
        return *manager_->cached_state("db", "t", "u");
    }
    std::vector<InitialEntry> some_entries() {
        return {email_entry("a", {"", 1}), email_entry("b", {"", 2})};
    }

    // Counted on the compaction thread and read on the test's thread, hence atomic.
    std::atomic<int> merges_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST(IndexCompactionThreshold, GrowsWithTheBaseBetweenFloorAndCeiling) {
    // Half the base entries, kept within 262144 and 4194304. 1000000 gives 500000; 524289 halves
    // to 262144 in whole numbers, right at the floor; 20000000 would give 10000000 and is capped.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {100, 262144}, {524289, 262144}, {1000000, 500000}, {20000000, 4194304}, {0, 262144}};
    for (const auto& [entries, threshold] : cases) EXPECT_EQ(compaction_threshold(entries), threshold) << entries;
}

TEST_F(IndexCompactionTest, AppendsDuringTheMergeStayInTheNewDelta) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    append_inserts(old, {{"c", {"", 3}}});
    append_deletes(old, {{"", 1}}, {});
    // The append happens inside the merge's window: the new base already holds b and c, so d can
    // survive only if the swap carries it into the new delta.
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
    // The next append is handed this length and cuts whatever lies behind it, so a value that is
    // too small would destroy d's record.
    EXPECT_EQ(fresh->delta_length(), delta.size());
    // Compaction only moves entries between files, so how far the index has followed the table
    // must not change.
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
    // A different pointer proves that a second job ran, though the delta is empty. A request made
    // while not paused does not look at the threshold.
    EXPECT_NE(compact(fresh), fresh);
}

TEST_F(IndexCompactionTest, AnIndexInvalidatedDuringTheMergeKeepsItsFiles) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    append_inserts(old, {{"c", {"", 3}}});
    const Bytes base_before = platform::read_file(paths().base());
    // Invalidation lands after the new base is written but before it is put in place, so the job
    // has to notice it at the swap and throw its finished work away.
    on_merged([&] { manager_->mark_invalid("db", "t", "u"); });
    manager_->request_compaction("db", "t", "u", old);
    ASSERT_TRUE(manager_->wait_for_compactions(10s));
    // Shows that the job really reached the callback; otherwise the unchanged base would prove
    // nothing.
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
    // Added after the append, so that the compaction's read of the delta is what meets the fault.
    faults_->add({platform::FileOp::Open, EIO, ".delta.kvi"});
    EXPECT_EQ(compact(old), old);
    // The job gave up before it had a synced new base, and the flag below must still be cleared or
    // this state could not be compacted again.
    EXPECT_EQ(merges_, 0);
    EXPECT_FALSE(old->compaction_running());
}

TEST_F(IndexCompactionTest, OneJobPerStateAtATime) {
    create(some_entries(), 1);
    const StatePtr old = loaded();
    // Holding the first job keeps it running while the second request arrives. Without the hold it
    // might finish in between, and the check of the running flag would be a race.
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
        // With two base entries this is 262144, exactly the threshold, which already counts as
        // due. The lock is needed because the delta state is shared with other threads.
        s->delta().inserted_count = compaction_threshold(s->base().total());
    }
    manager_->pause_compaction();
    manager_->pause_compaction();
    // Three requests for the same state are kept as one.
    for (int i = 0; i < 3; ++i) manager_->request_compaction("db", "t", "u", s);
    EXPECT_EQ(manager_->deferred_compactions(), 1u);
    // Pauses nest: two were made, so the first resume neither unpauses nor replays anything.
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
    // One resume too many. If the pause count went below zero, a later pause would only bring it
    // back to zero and not pause.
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
        // Makes it very likely that the job is still busy when the manager is destroyed. A
        // destructor that did not wait would return with `finished` still false.
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    manager_->request_compaction("db", "t", "u", s);
    manager_.reset();
    EXPECT_TRUE(finished);
    // TearDown calls the manager, so the test has to put one back.
    manager_ = std::make_unique<IndexManager>(dir_, segments_);
}

// The compaction's flat fold is sorted on the pool in parts: at a size that splits it, it must still write
// the very base the map-based fold writes, with keys longer than eight bytes that share them, several
// locations per key, withdrawals between inserts and withdrawn locations matched by file name.
class IndexCompactionFoldTest : public ScratchDir {
  protected:
    Bytes merged_base(const std::string& name, const std::function<void(BaseFileWriter&)>& merge) {
        // Both merges get the same header and an empty watermark, so any difference in bytes comes
        // from the merged entries.
        write_base_file(files_, dir_ / name, reader_->header(), [&](BaseFileWriter& w) {
            merge(w);
            return IndexWatermark{};
        });
        return files_.read_file(dir_ / name);
    }
    platform::FileLayer files_;
    std::shared_ptr<const BaseFileReader> reader_;
};

TEST_F(IndexCompactionFoldTest, ALargeScrambledDeltaMergesAsTheFullFoldDoes) {
    // Base keys: every third number, some with a long tail.
    auto key_of = [](std::uint32_t n) {
        // Four neighbouring numbers share the first eight bytes and differ only in the tail: 4 has
        // none, 5 adds "bbb", 6 adds six "c" and 7 nine "d". A sort that compared just the first
        // eight bytes could not tell them apart.
        EncodedKey k = ordered_key(n / 4) + ordered_key(0);
        if (n % 4 != 0) k += std::string(n % 4 * 3, static_cast<char>('a' + n % 4));
        return k;
    };
    Entries base;
    for (std::uint32_t n = 0; n < 60000; n += 3) base.emplace_back(key_of(n), RowLocation{"d/seg_1.dat", n});
    std::sort(base.begin(), base.end());
    write_base(files_, dir_ / "b.keys.kvi", base);
    reader_ = BaseFileReader::open(files_, dir_ / "b.keys.kvi");

    const fs::path delta = dir_ / "d.delta.kvi";
    // Zero is shorter than the magic, so the first append starts the file; after that each append
    // gets the length returned by the one before.
    std::optional<std::uint64_t> known = 0;
    std::vector<index_codec::DeltaRecord::Insert> inserts;
    std::vector<EncodedKey> withdrawn_keys;
    for (std::uint32_t round = 0; round < 4; ++round) {
        inserts.clear();
        for (std::uint32_t i = 0; i < 90000; ++i) {
            // The product wraps at 32 bits, which scatters the keys. 90000 inserts fall on at most
            // 70000 numbers, so keys repeat within a round, and numbers from 60000 up have no base
            // entry.
            const std::uint32_t n = (i * 2654435761u + round) % 70000;
            inserts.push_back({key_of(n), {}, {n % 2 ? "d/seg_2.dat" : "", i + round}});
        }
        known = index_codec::append_insert_records_synced(files_, delta, inserts, known);
        withdrawn_keys.clear();
        // The withdrawals follow the round's inserts, and later rounds may insert the same keys
        // again, so a fold that ignored record order would write a different base.
        for (std::uint32_t n = round; n < 70000; n += 97) withdrawn_keys.push_back(key_of(n));
        // Rows 0, 3, 6 and 9 exist in the base under "d/seg_1.dat". The other directory and the
        // backslash leave the file name as the part that can match.
        const RowLocation locations[] = {{"other\\seg_1.dat", 3 * round}, {"d/seg_2.dat", 5 + round}};
        known = index_codec::append_delete_records(files_, delta, locations, withdrawn_keys, known);
    }
    const Bytes image = files_.read_file(delta);
    auto fold = state_ops::fold_delta_file(image, {ordered_key(7)}, {{"x/seg_1.dat", 6}});
    const Bytes want = merged_base("n.keys.kvi", [&](BaseFileWriter& w) {
        state_ops::merge_base_and_delta(w, *reader_, std::move(fold));
    });
    state_ops::DeletedLocationSets seed;
    // The same earlier withdrawals as the map-based fold received; with different starting sets
    // the two bases could not be compared.
    seed.add({"x/seg_1.dat", 6});
    const auto sorted = state_ops::sort_delta_file(image, {ordered_key(7)}, std::move(seed));
    // Guards the test itself: four rounds write 360000 inserts, and a small result would no longer
    // exercise the sort in parts.
    ASSERT_GT(sorted.inserted.size(), 300000u);
    const Bytes got = merged_base("m.keys.kvi", [&](BaseFileWriter& w) {
        state_ops::merge_sorted_delta(w, *reader_, sorted);
    });
    EXPECT_EQ(got, want);
}

TEST_F(IndexCompactionFoldTest, AnInsertWithABadValueFailsAsTheFullFoldDoes) {
    const fs::path delta = dir_ / "v.delta.kvi";
    struct Case {
        const char* name;
        types::ScalarValue value;
        bool fails;
    };
    const Case cases[] = {
        {"text that is no UTF-8", types::ScalarValue::varchar("a\xff"), true},
        {"good text", types::ScalarValue::varchar("ok"), false},
        {"a vector", types::ScalarValue::vector(types::ScalarValue::FloatList{1.0f, 2.0f}), false},
        {"a NULL", types::ScalarValue::null(types::DataType::Int64), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(delta);
        const index_codec::DeltaRecord::Insert insert{ordered_key(1), {c.value, types::ScalarValue::int64(4)}, {"s", 1}};
        index_codec::append_insert_records_synced(files_, delta, std::span(&insert, 1), 0);
        Bytes image = files_.read_file(delta);
        const std::string full = error_of([&] { state_ops::fold_delta_file(image, {}, {}); });
        EXPECT_EQ(full.starts_with("Storage: decode unique index string"), c.fails) << full;
        // The texts must be equal, including the case where neither fails. A sort that skipped the
        // values without decoding them would miss the bad text.
        EXPECT_EQ(error_of([&] { state_ops::sort_delta_file(image, {}, {}); }), full);
        // An unknown value tag: the first value's tag byte sits after the record head, key and count.
        image[8 + 4 + 1 + 4 + 4 + 4] = 99;
        EXPECT_EQ(error_of([&] { state_ops::fold_delta_file(image, {}, {}); }), "Storage: unknown scalar tag 99");
        EXPECT_EQ(error_of([&] { state_ops::sort_delta_file(image, {}, {}); }), "Storage: unknown scalar tag 99");
    }
}

}  // namespace
}  // namespace korvel::storage::index
