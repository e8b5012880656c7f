// Manager-level key probes: when an index cannot answer, how batches are deduplicated, and the bulk checks'
// treatment of a state behind its table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "index_manager_test_util.h"
#include "support/bounded_wait.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

KeyTuple index_probe_key(const std::string& email) {
    return {types::ScalarValue::varchar(email)};
}

std::vector<KeyTuple> index_probe_keys(std::initializer_list<const char*> emails) {
    std::vector<KeyTuple> out;
    for (const char* e : emails) out.push_back(index_probe_key(e));
    return out;
}

class IndexProbeTest : public IndexManagerTest {
  protected:
    // "pending@x" sits in no segment yet, "u0@x".."u2@x" in segment 1, "gone@x" in a segment since deleted.
    void create_current() {
        write_index_segment(seg(1), {idx_rows(0, 3)});
        create({email_entry("pending@x", {"", 4}), email_entry("u0@x", {seg(1).string(), 0}),
                email_entry("u2@x", {seg(1).string(), 2}), email_entry("gone@x", {seg(9).string(), 0})},
               segments_->flush_epoch("db", "t"));
    }
    struct Answers {
        std::optional<bool> one, any, bulk, current;
    };
    Answers ask(const std::vector<KeyTuple>& keys, const std::string& index = "u") {
        Answers a;
        if (!keys.empty()) a.one = manager_->contains_key("db", "t", index, keys.front());
        a.any = manager_->contains_any_key("db", "t", index, keys);
        a.bulk = manager_->check_bulk_keys("db", "t", index, keys);
        a.current = manager_->check_bulk_keys_current("db", "t", index, keys);
        return a;
    }
};

TEST_F(IndexProbeTest, AnIndexThatCannotAnswerIsAbsentEverywhere) {
    create_current();
    create({email_entry("u0@x", {seg(1).string(), 0})}, segments_->flush_epoch("db", "t"), "marked");
    manager_->mark_invalid("db", "t", "marked");
    create({email_entry("u0@x", {seg(1).string(), 0})}, segments_->flush_epoch("db", "t"), "nobase");
    manager_->evict_table_states("db", "t");
    fs::remove(paths("nobase").base());
    for (const std::string index : {"never", "marked", "nobase"}) {
        const Answers a = ask(index_probe_keys({"u0@x"}), index);
        EXPECT_FALSE(a.one) << index;
        EXPECT_FALSE(a.any) << index;
        EXPECT_FALSE(a.bulk) << index;
        EXPECT_FALSE(a.current) << index;
    }
}

TEST_F(IndexProbeTest, BatchesAnswerWhetherAnyKeyIsTaken) {
    create_current();
    struct Case {
        std::initializer_list<const char*> keys;
        bool taken;
    };
    const Case cases[] = {
        {{"u0@x"}, true},
        {{"pending@x"}, true},           // an empty path is a row not yet in a segment: taken
        {{"u1@x"}, false},               // in the segment but never indexed
        {{"gone@x"}, false},             // its segment file is gone
        {{"nobody@x", "u2@x"}, true},
        {{"u2@x", "u2@x"}, true},        // a key given twice
        {{"nobody@x", "nobody@x", "gone@x"}, false},
    };
    for (const Case& c : cases) {
        const Answers a = ask(index_probe_keys(c.keys));
        const std::string what = *c.keys.begin() + std::string(" of ") + std::to_string(c.keys.size());
        EXPECT_EQ(a.any, c.taken) << what;
        EXPECT_EQ(a.bulk, c.taken) << what;
        EXPECT_EQ(a.current, c.taken) << what;
        if (c.keys.size() == 1) {
            EXPECT_EQ(a.one, c.taken) << what;
        }
    }
    // An empty batch is a plain no, not absent.
    const Answers empty = ask({});
    EXPECT_EQ(empty.any, false);
    EXPECT_EQ(empty.bulk, false);
    EXPECT_EQ(empty.current, false);
}

TEST_F(IndexProbeTest, DuplicateKeysInOneBatchReachTheStateOnce) {
    create_current();
    const StatePtr s = loaded();
    const std::vector<KeyTuple> keys = index_probe_keys({"u2@x", "nobody@x", "u2@x", "a@x", "nobody@x"});
    const std::vector<EncodedKey> sorted = state_ops::sorted_unique_keys(keys);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    EXPECT_TRUE(state_ops::find_duplicate_keys(*segments_, *s, keys));
    EXPECT_FALSE(state_ops::find_duplicate_keys(*segments_, *s, {}));
}

TEST_F(IndexProbeTest, BulkCheckOfTheCurrentStateNeverRefreshes) {
    create({email_entry("u0@x", {"", 0})}, segments_->flush_epoch("db", "t"));
    segments_->advance_flush_epoch("db", "t");
    const std::uint64_t table_epoch = segments_->flush_epoch("db", "t");
    const std::vector<KeyTuple> keys = index_probe_keys({"u0@x"});
    EXPECT_FALSE(manager_->check_bulk_keys_current("db", "t", "u", keys));
    EXPECT_EQ(loaded()->flush_epoch(), table_epoch - 1);  // left behind
    EXPECT_EQ(manager_->check_bulk_keys("db", "t", "u", keys), true);
    EXPECT_EQ(loaded()->flush_epoch(), table_epoch);
    EXPECT_EQ(manager_->check_bulk_keys_current("db", "t", "u", keys), true);
}

TEST_F(IndexProbeTest, BulkCheckOfAStateWithoutEpochIsAbsent) {
    create({email_entry("u0@x", {"", 0})}, std::nullopt);
    EXPECT_FALSE(manager_->check_bulk_keys_current("db", "t", "u", index_probe_keys({"u0@x"})));
    // The refreshing probes catch it up and answer.
    EXPECT_EQ(manager_->contains_key("db", "t", "u", index_probe_key("u0@x")), true);
}

// The probes keep per-thread memos of the cached state and of segment readers: one thread probing again
// must still see each change of a segment and of the index.
TEST_F(IndexProbeTest, RepeatedProbesOfOneThreadFollowTheSegmentsAndTheIndex) {
    create_current();
    const auto one = [&](const char* email) { return manager_->contains_key("db", "t", "u", index_probe_key(email)); };
    const auto any = [&](const char* email) { return manager_->contains_any_key("db", "t", "u", index_probe_keys({email})); };
    const auto where = [&](const char* email) { return manager_->lookup_row_locations("db", "t", "u", index_probe_key(email)); };
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(one("u0@x"), true);
        EXPECT_EQ(any("u2@x"), true);
        EXPECT_EQ(where("u2@x")->size(), 1u);
    }
    const std::uint8_t row0[] = {0x01};
    segments_->apply_segment_deletes(seg(1), row0, 1, std::nullopt);
    EXPECT_EQ(one("u0@x"), false);
    EXPECT_EQ(any("u0@x"), false);
    EXPECT_EQ(one("u2@x"), true);

    // A state behind its table is caught up, not answered from the memo.
    segments_->advance_flush_epoch("db", "t");
    EXPECT_EQ(one("u2@x"), true);
    EXPECT_EQ(loaded()->flush_epoch(), segments_->flush_epoch("db", "t"));

    fs::remove(seg(1));
    EXPECT_EQ(one("u2@x"), false);
    EXPECT_EQ(any("u2@x"), false);
    EXPECT_FALSE(where("u2@x"));

    manager_->mark_invalid("db", "t", "u");
    EXPECT_FALSE(one("pending@x"));
    EXPECT_FALSE(any("pending@x"));
    EXPECT_FALSE(where("pending@x"));
}

// A reader the cache let go (its segment rewritten, compacted or dropped) must not stay mapped, with its
// disk space, in a probing thread's memo until that slot happens to be reused; key probes and lookups
// share that memo.
TEST_F(IndexProbeTest, AProbingThreadLetsGoOfReadersTheCacheLetGo) {
    write_index_segment(seg(1), {idx_rows(0, 3)});
    write_index_segment(seg(2), {idx_rows(0, 3)});
    create({email_entry("a@x", {seg(1).string(), 0}), email_entry("b@x", {seg(2).string(), 1})},
           segments_->flush_epoch("db", "t"));
    const std::function<bool(const char*)> probes[] = {
        [&](const char* email) {
            return manager_->contains_key("db", "t", "u", index_probe_key(email)) == true;
        },
        [&](const char* email) {
            const auto at = manager_->lookup_row_locations("db", "t", "u", index_probe_key(email));
            return at && at->size() == 1;
        },
    };
    std::uint8_t deleted[] = {0};
    std::uint64_t count = 0;
    for (const auto& probe : probes) {
        SCOPED_TRACE(&probe == &probes[0] ? "contains_key" : "lookup_row_locations");
        EXPECT_TRUE(probe("a@x"));
        EXPECT_TRUE(probe("b@x"));
        const std::weak_ptr<const segment::SegmentReader> old = segments_->cached_segment_reader(seg(1));
        // Rows 1, then 2: rows neither probe asks about.
        deleted[0] |= static_cast<std::uint8_t>(1u << ++count);
        segments_->apply_segment_deletes(seg(1), deleted, count, std::nullopt);
        EXPECT_TRUE(probe("b@x"));
        EXPECT_TRUE(old.expired()) << "the thread still holds a reader the cache let go";
        EXPECT_TRUE(probe("a@x"));
    }
}

// Probing threads run on their memos while another thread moves the reader cache and the flush epoch
// (segment deletes) and the state cache (evictions): no definite answer is ever wrong (run under the thread
// sanitizer too). A probe whose state is evicted while it catches the state up cannot answer (none), as
// the refresh then leaves the state to the next load; once the changes stop, every probe answers, and
// sees the last delete.
TEST_F(IndexProbeTest, ProbesOnManyThreadsStayRightWhileTheCachesChange) {
    write_index_segment(seg(1), {idx_rows(0, 8)});
    write_index_segment(seg(2), {idx_rows(0, 3)});
    create({email_entry("a@x", {seg(1).string(), 0}), email_entry("b@x", {seg(2).string(), 1})},
           segments_->flush_epoch("db", "t"));
    std::atomic<bool> stop{false}, final_delete{false};
    std::atomic<int> wrong{0}, stopped{0};
    // Each thread's answers as one text, "?" where a probe could not answer.
    const auto answers = [&] {
        const auto at = manager_->lookup_row_locations("db", "t", "u", index_probe_key("a@x"));
        const auto word = [](const std::optional<bool>& v) { return v ? (*v ? "1" : "0") : "?"; };
        return std::string(at ? (at->size() == 1 && at->front().row == 0 ? "1" : "x") : "?") +
               word(manager_->contains_key("db", "t", "u", index_probe_key("b@x"))) +
               word(manager_->contains_any_key("db", "t", "u", index_probe_keys({"zz@x", "a@x"}))) +
               word(manager_->contains_key("db", "t", "u", index_probe_key("zz@x")));
    };
    const std::string right = "1110";
    std::vector<std::thread> probing;
    std::vector<std::string> last(4);
    for (int t = 0; t < 4; ++t) {
        probing.emplace_back([&, t] {
            while (!stop.load()) {
                const std::string got = answers();
                for (std::size_t i = 0; i < right.size(); ++i) {
                    if (got[i] != right[i] && got[i] != '?') wrong.fetch_add(1);
                }
            }
            stopped.fetch_add(1);
            (void)korvel::test::wait_until([&] { return static_cast<bool>(final_delete.load()); },
                                           "`final_delete` to be set");
            // Its own memos must see the delete of a row it probed.
            const bool gone = manager_->contains_key("db", "t", "u", index_probe_key("a@x")) == false;
            last[t] = answers() + (gone ? "" : "!");
        });
    }
    std::uint8_t deleted[] = {0};
    for (std::uint64_t row = 1; row < 8; ++row) {
        // Rows no probe asks about, each delete replacing the cached reader of segment 1.
        deleted[0] |= static_cast<std::uint8_t>(1u << row);
        segments_->apply_segment_deletes(seg(1), deleted, row, std::nullopt);
        if (row % 2 == 0) manager_->evict_table_states("db", "t");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    while (stopped.load() < 4) std::this_thread::yield();
    deleted[0] |= 0x01;
    segments_->apply_segment_deletes(seg(1), deleted, 8, std::nullopt);
    final_delete = true;
    for (auto& t : probing) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // With row 0 deleted, a@x is no longer taken (a lookup does not read delete bitmaps).
    for (const std::string& got : last) EXPECT_EQ(got, "1100");
}

}  // namespace
}  // namespace korvel::storage::index
