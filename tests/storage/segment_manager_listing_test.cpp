// The sealed listing of a table directory, the pending rows of active segments and the removal of a
// database's tables from the registry.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "segdir_test_util.h"
#include "segment_manager_test_util.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::make_manager;
using testing::TestSegmentWriter;
using testing::WriterLog;

// Three segment files lie on disk while the manager knows no table yet, so each test decides which
// of them count as active or as sealing.
class SealedListing : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        table_ = data_ / "db" / "t";
        fs::create_directories(table_);
        for (const char* n : {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat"}) {
            segment::testing::write_id_segment(table_ / n, 0, 2);
        }
        // Nothing is registered here: a table gets its state only when a test asks for it through
        // table_state.
        m_ = make_manager(data_);
    }
    // Bare names in the order the manager returns them. The tests compare whole vectors, so they
    // check ascending order as well as membership.
    std::vector<std::string> listed_names() const {
        std::vector<std::string> out;
        for (const fs::path& p : m_->list_sealed_segments("db", "t", table_)) out.push_back(p.filename());
        return out;
    }
    fs::path table_;
    std::shared_ptr<SegmentManager> m_;
};

TEST_F(SealedListing, LeavesOutActiveAndSealingSegments) {
    // Asking for the state registers the table. Until then the manager has neither writers nor
    // seals by which to leave a file out.
    auto state = m_->table_state(SegmentManager::table_key("db", "t"));
    // Compared as paths: the writer names the third file with a redundant separator.
    state->lock_active_writers().writers[""] =
        std::make_unique<TestSegmentWriter>(fs::path(table_.native() + "//seg_00003.dat"));
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"seg_00001.dat", "seg_00002.dat"}));

    // A seal hides its file without any writer in the map. The writer on the third file is still
    // there, so only the first one is left.
    state->begin_inflight_seal(table_ / "seg_00002.dat");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"seg_00001.dat"}));
    state->end_inflight_seal(table_ / "seg_00002.dat");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"seg_00001.dat", "seg_00002.dat"}));
}

// A listing waiting for a table's writer map holds no registry lock: the writer holding the map may ask the
// registry next, and a registry writer queued between them (a new table) would close the circle.
TEST_F(SealedListing, WaitsForTheWriterMapOutsideTheRegistryLock) {
    // Registered before the map is held, so that the listing finds a state whose map it has to
    // wait for.
    auto state = m_->table_state(SegmentManager::table_key("db", "t"));
    // Both futures outlive the block on purpose. The destructor of a std::async future waits for
    // its task, so inside the block it would wait for the listing while the map was still held.
    std::future<std::size_t> listed;
    std::future<void> registered;
    {
        TableState::LockedWriters held = state->lock_active_writers();
        listed = std::async(std::launch::async, [&] { return m_->list_sealed_segments("db", "t", table_).size(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the listing is waiting for the map
        registered = std::async(std::launch::async, [&] { m_->table_state(SegmentManager::table_key("db", "new")); });
        // The wait is bounded so that a lock cycle shows up as a failed check.
        EXPECT_EQ(registered.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "a new table waited for a listing that waits for the writer map";
        // Shows that the listing really was blocked all along. Had it already finished, the check
        // above would prove nothing.
        EXPECT_NE(listed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    }
    // The map is free again and holds no writer, so all three files are listed.
    EXPECT_EQ(listed.get(), 3u);
    registered.get();
}

TEST_F(SealedListing, UnknownTableAndMissingDirectory) {
    // The names only select the state to consult, while the files come from the directory passed
    // in. "other" has no state, so nothing is left out.
    EXPECT_EQ(m_->list_sealed_segments("db", "other", table_).size(), 3u);
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(m_->list_sealed_segments("db", "t", data_ / "db" / "absent").empty());
    EXPECT_TRUE(m_->table_states_snapshot().empty());  // listing registers nothing
}

class ActivePartitionRows : public DataDirTest {};

TEST_F(ActivePartitionRows, CountsRowsBeyondTheSealedListing) {
    struct Case {
        const char* name;
        // Pending rows are grouped less deleted, never below zero, plus buffered, capped at the
        // largest 64-bit value. 4096 - 96 + 10 gives 4010; 5 grouped with 7 deleted counts as 0
        // instead of wrapping round, which leaves the 10 buffered.
        std::uint64_t grouped, deleted, buffered;
        // Empty means that the partition has no entry at all, not an entry of zero rows.
        std::optional<std::uint64_t> pending;
    } cases[] = {
        {"grouped less deleted plus buffered", 4096, 96, 10, 4010},
        {"nothing written", 0, 0, 0, std::nullopt},
        {"only buffered", 0, 0, 7, 7},
        {"more deleted than grouped", 5, 7, 10, 10},
        {"saturates", 18446744073709551615ull, 0, 5, 18446744073709551615ull},
    };
    auto m = make_manager(data_);
    EXPECT_TRUE(m->partition_stats("db", "t").empty());
    auto state = m->table_state(SegmentManager::table_key("db", "t"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = std::make_unique<TestSegmentWriter>(data_ / "db" / "t" / "pEU_0001.dat");
        w->written = c.grouped;
        w->deleted = c.deleted;
        w->buffered = c.buffered;
        // Each round replaces the writer under the same key, so there is at most one entry to
        // expect. The map is locked for this statement alone and is free again when the statistics
        // are read.
        state->lock_active_writers().writers["EU"] = std::move(w);
        auto stats = m->partition_stats("db", "t");
        if (!c.pending) {
            EXPECT_TRUE(stats.empty());
            continue;
        }
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0].partition_key, "EU");
        EXPECT_EQ(stats[0].pending_rows, *c.pending);
    }
}

class RegistryWide : public DataDirTest {};

TEST_F(RegistryWide, RemoveDatabaseStatesTakesOnlyThatDatabase) {
    auto m = make_manager(data_);
    // All three writers share one log, so its counts cover both databases: two releases mean that
    // the writer of "ab" was left alone.
    auto log = std::make_shared<WriterLog>();
    // Holding the states keeps them alive after they leave the registry. Their flags can still be
    // read, and a new state cannot get the address of an old one, which the last comparison relies
    // on.
    std::vector<std::shared_ptr<TableState>> removed;
    for (const char* t : {"t1", "t2"}) {
        auto state = m->table_state(SegmentManager::table_key("a", t));
        state->lock_active_writers().writers[""] =
            std::make_unique<TestSegmentWriter>(data_ / "a" / t / "seg_00001.dat", log);
        removed.push_back(state);
    }
    // "ab" starts with "a", so a match on the bare prefix, without the separator after the
    // database name, would remove this table too.
    auto kept = m->table_state(SegmentManager::table_key("ab", "t1"));
    kept->lock_active_writers().writers[""] =
        std::make_unique<TestSegmentWriter>(data_ / "ab" / "t1" / "seg_00001.dat", log);

    m->remove_database_states("a");

    for (const auto& state : removed) {
        EXPECT_TRUE(state->removed());
        EXPECT_TRUE(state->lock_active_writers().writers.empty());
    }
    EXPECT_EQ(log->released, 2);
    EXPECT_EQ(log->seals, 0);  // dropped, not sealed
    EXPECT_FALSE(kept->removed());
    auto all = m->table_states_snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], kept);
    // A later use of the name starts afresh.
    EXPECT_NE(m->table_state(SegmentManager::table_key("a", "t1")), removed[0]);
}

}  // namespace
}  // namespace korvel::storage::segment_manager
