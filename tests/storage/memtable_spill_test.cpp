/*
 * Follows a memtable's rows out of memory and back from its tail file. The tests write the tail
 * first and then call spill_to_tail, which drops the batch and keeps the path and row count;
 * shared_data and materialize_spilled read the rows back and install them. A hook between reading
 * and installing lets tests run other work at the point where two reloads, or a reload and a new
 * spill, can cross. The rest covers tails that are missing, differ from what was recorded or are
 * still guarded by a statement, and how the store counts and drops batches.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/durable_tail/statement_guard.h"
#include "memtable_test_util.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_columns;
using testing::mt_rows;
using testing::mt_values;

class MemtableSpillTest : public testing::MemtableTailTable {
  protected:
    // A context whose reload step runs `hook` (once per reload, from the reloading thread).
    void on_reload_read(std::function<void()> hook) {
        // Replaces the fixture's context, so the hook has to be set before any call or thread uses
        // ctx().
        faults_ = std::make_shared<platform::FaultInjector>();
        faults_->on_crash_point([hook = std::move(hook)](std::string_view step) {
            // Other steps also report here and pass without effect.
            if (step == "memtable.after_reload_read") hook();
        });
        ctx_ = durable_tail::testing::make_context(false, faults_);
    }
    // An in-memory committed memtable of `n` rows whose rows are also its tail; returns the tail.
    fs::path memtable_with_tail(const MemtablePtr& m, std::size_t n) {
        // The same rows go to memory and to disk, so a later spill loses nothing.
        m->append(ctx(), mt_rows(0, n));
        return write_memtable_tail(m->id(), mt_rows(0, n));
    }
    std::shared_ptr<platform::FaultInjector> faults_;
};

// A refusal returns false and must leave the spilled state and the row count as they were.
TEST_F(MemtableSpillTest, RefusesWhatItCannotSpill) {
    struct Case {
        const char* name;
        std::function<MemtablePtr()> make;
    };
    const fs::path p = tails_ / "x.tail";
    const Case cases[] = {
        {"empty", [] { return Memtable::create("db", "t", "", mt_columns({"id"})); }},
        {"already spilled",
         [&] { return Memtable::from_recovered_tail(platform::random_uuid(), "db", "t", "", mt_columns({"id"}), 2, p); }},
        {"flushing",
         [&] {
             auto m = Memtable::create("db", "t", "", mt_columns({"id"}));
             m->append(ctx(), mt_rows(0, 2));
             m->set_state(MemtableState::Flushing);
             return m;
         }},
        {"no batch",
         [&] {
             auto m = Memtable::create("db", "t", "", mt_columns({"id"}));
             m->append(ctx(), mt_rows(0, 2));
             // Dropping the data keeps the row count at 2, so the count alone cannot tell whether
             // there is a batch to spill.
             m->drop_data();
             return m;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemtablePtr m = c.make();
        const auto before = m->spilled();
        const auto rows = m->row_count();
        EXPECT_FALSE(m->spill_to_tail(tails_ / "other.tail"));
        // For the memtable that is already spilled this means x.tail with 2 rows, not the path
        // offered here.
        EXPECT_EQ(m->spilled(), before);
        EXPECT_EQ(m->row_count(), rows);
    }
}

TEST_F(MemtableSpillTest, SpilledRowsComeBackFromTheTail) {
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    fs::path tail = memtable_with_tail(m, 4);
    // Taken before the spill, to show that dropping the batch does not pull it from under a
    // reader.
    Memtable::BatchPtr held = m->pending_snapshot();
    EXPECT_GT(m->memory_bytes(), 0u);
    ASSERT_TRUE(m->spill_to_tail(tail));
    // Memory falls to zero while the row count stays, so a caller can still size the memtable
    // without reading the tail.
    EXPECT_EQ(m->memory_bytes(), 0u);
    EXPECT_EQ(m->row_count(), 4u);
    EXPECT_EQ(m->spilled(), (SpilledTail{tail, 4}));
    EXPECT_EQ(mt_values(*held), (std::vector<std::int64_t>{0, 1, 2, 3}));  // a reader keeps its copy

    // Reading also installs: after this call the memtable is back in memory and no longer spilled.
    Memtable::BatchPtr back = m->shared_data(ctx());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(mt_values(*back), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(m->is_spilled());
}

// The memtable was registered with 5 rows but the tail holds 7. All 7 are kept, and the difference
// is logged as an error instead of failing the reload.
TEST_F(MemtableSpillTest, TailWithOtherRowCountWinsAndIsReported) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 7));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 5, tail);
    common::log::ScopedCapture capture;
    m->materialize_spilled(ctx());
    EXPECT_EQ(m->row_count(), 7u);
    EXPECT_EQ(m->pending_snapshot()->num_rows(), 7u);
    int reports = 0;
    for (const auto& e : capture.sink().events()) {
        // Matches the whole text, so a change of wording in the log leaves the count at zero and
        // fails the test.
        if (e.message != "spilled memtable tail row count mismatch; trusting the tail") continue;
        ++reports;
        EXPECT_EQ(e.level, common::log::Level::Error);
        std::map<std::string, std::string> fields;
        for (const auto& f : e.fields) fields[f.name] = f.value;
        EXPECT_EQ(fields["expected_rows"], "5");
        EXPECT_EQ(fields["decoded_rows"], "7");
    }
    EXPECT_EQ(reports, 1);
}

TEST_F(MemtableSpillTest, VanishedTailFailsAndLeavesTheMemtableSpilled) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    // Keeps the bytes so that the same tail can be put back for the second try.
    const auto saved = read(tail);
    fs::remove(tail);
    common::log::ScopedCapture capture;
    EXPECT_EQ(durable_tail::testing::error_text([&] { m->materialize_spilled(ctx()); }),
              "storage error: tail vanished during materialization: " + tail.string());
    EXPECT_TRUE(capture.sink().contains("failed to materialize spilled memtable tail"));
    EXPECT_TRUE(m->is_spilled());
    // shared_data reports the missing tail with a null pointer, where materialize_spilled throws.
    EXPECT_EQ(m->shared_data(ctx()), nullptr);

    // The failed try left the memtable spilled with its path, so restoring the file is all that a
    // retry needs.
    write(tail, saved);
    m->materialize_spilled(ctx());
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2}));
}

// The tail has one column and the memtable expects two. The reload fails and logs a quarantine,
// but the file keeps its place and the memtable stays spilled.
TEST_F(MemtableSpillTest, TailOfAnOlderColumnLayoutIsSetAsideInPlace) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id", "added"}), 3, tail);
    common::log::ScopedCapture capture;
    EXPECT_NE(durable_tail::testing::error_text([&] { m->materialize_spilled(ctx()); }).find("column count mismatch"),
              std::string::npos);
    bool quarantined = false;
    for (const auto& e : capture.sink().events()) quarantined |= e.message.starts_with("recovery quarantined");
    EXPECT_TRUE(quarantined);
    EXPECT_TRUE(fs::exists(tail));
    EXPECT_TRUE(m->is_spilled());
}

TEST_F(MemtableSpillTest, ConcurrentReloadsInstallOneBatch) {
    constexpr int kThreads = 6;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu, like the wait on it below.
    int arrived = 0;
    // Every reader has read the tail before any of them installs.
    on_reload_read([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // The wait is bounded, so the test still ends if one of the threads does not get this far.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kThreads; });
    });
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    std::vector<Memtable::BatchPtr> got(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so the vector needs no lock; t is copied because the loop
    // goes on changing it.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = m->shared_data(ctx()); });
    for (auto& th : threads) th.join();
    for (const auto& b : got) {
        ASSERT_NE(b, nullptr);
        // Compares pointers, not values: six batches were decoded, but all callers must get the
        // one that was installed.
        EXPECT_EQ(b, got[0]);
    }
    EXPECT_EQ(m->row_count(), 3u);
}

TEST_F(MemtableSpillTest, ReloadDoesNotInstallOverALaterSpill) {
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    // The hook starts a reload itself, which runs the hook again; the flag stops that second
    // round.
    bool inside = false;
    // While the first reload has read three rows: another caller reloads, appends two rows, and the memtable
    // is spilled again to a tail that holds all five.
    on_reload_read([&] {
        if (inside) return;
        inside = true;
        // Calls into the same memtable from the reloading thread, so a reload that kept a plain
        // mutex locked at this step would deadlock.
        m->materialize_spilled(ctx());
        m->append(ctx(), mt_rows(3, 2));
        fs::path tail = write_memtable_tail(m->id(), mt_rows(0, 5));
        // From here on the outer reload holds a batch of three rows that is out of date, while the
        // memtable is spilled again, just as it was when that reload began.
        ASSERT_TRUE(m->spill_to_tail(tail));
    });
    m->append(ctx(), mt_rows(0, 3));
    fs::path tail = write_memtable_tail(m->id(), mt_rows(0, 3));
    ASSERT_TRUE(m->spill_to_tail(tail));
    m->materialize_spilled(ctx());
    // Seeing that the memtable is spilled is not enough to install: the old batch would lose
    // values 3 and 4, so the reload has to end up with the later tail.
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(m->row_count(), 5u);
}

TEST_F(MemtableSpillTest, ReloadWaitsForAStatementGuardToGo) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    const durable_tail::GuardLeg legs[] = {{id, "", 3}};
    durable_tail::sidecar::write_statement_guard(ctx(), tails_, id, durable_tail::api::next_unique(), legs);
    // Makes sure that the guard is in place before the reload starts, or there would be nothing to
    // wait for.
    ASSERT_TRUE(durable_tail::sidecar::has_pending_statement_guard(ctx(), table_, id));

    std::atomic<bool> removed{false};
    std::thread statement([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the guard goes, so a reload that returns right after the removal already
        // finds it true.
        removed = true;
        durable_tail::sidecar::remove_statement_guards(ctx(), table_, id);
    });
    m->materialize_spilled(ctx());
    // Checked before the join, which would make it true however early the reload had returned.
    EXPECT_TRUE(removed.load());
    statement.join();
    EXPECT_EQ(m->row_count(), 3u);
}

TEST_F(MemtableSpillTest, StandbyCountsReplaceOnlyTheCounts) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr recovered = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    // Changes the count from 3 to 8 and keeps the path; the file, which still holds 3 rows, is not
    // consulted.
    recovered->mark_spilled(8);
    EXPECT_EQ(recovered->spilled(), (SpilledTail{tail, 8}));
    EXPECT_EQ(recovered->row_count(), 8u);

    MemtablePtr plain = Memtable::create("db", "t", "", mt_columns({"id"}));
    plain->append(ctx(), mt_rows(0, 2));
    plain->mark_spilled(5);  // no tail path: nothing
    EXPECT_FALSE(plain->is_spilled());
    EXPECT_EQ(plain->row_count(), 2u);

    // Reloaded, the memtable keeps its tail path and can be marked spilled there again.
    recovered->materialize_spilled(ctx());
    ASSERT_FALSE(recovered->is_spilled());
    // Marking it spilled also drops the batch in memory, as the null snapshot below shows.
    recovered->mark_spilled(3);
    EXPECT_EQ(recovered->spilled(), (SpilledTail{tail, 3}));
    EXPECT_EQ(recovered->pending_snapshot(), nullptr);
}

TEST_F(MemtableSpillTest, StoreCountsOnlyActiveInMemoryBatches) {
    auto store = MemtableStore::create(8192, 30, 8191, 3600);
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr spilled = store->register_recovered(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    MemtablePtr flushing = store->get_or_create("db", "t", "a", mt_columns({"id"}), 0);
    flushing->append(ctx(), mt_rows(0, 100));
    flushing->set_state(MemtableState::Flushing);
    // The spilled memtable has no batch, and the 100 rows being flushed are left out although they
    // are still in memory.
    EXPECT_EQ(store->memory_bytes(), 0u);
    MemtablePtr active = store->get_or_create("db", "t", "b", mt_columns({"id"}), 0);
    active->append(ctx(), mt_rows(0, 100));
    EXPECT_EQ(store->memory_bytes(), active->memory_bytes());

    // An unknown id is ignored and creates no entry.
    store->attach_spilled_tail(platform::random_uuid(), 9);  // nobody's id
    store->attach_spilled_tail(id, 4);
    EXPECT_EQ(spilled->row_count(), 4u);

    // An empty list means no memtables, not all of them.
    store->drop_memtable_data({});
    EXPECT_EQ(active->state(), MemtableState::Active);
    store->drop_memtable_data({id, active->id()});
    EXPECT_EQ(spilled->state(), MemtableState::Flushed);
    EXPECT_EQ(active->state(), MemtableState::Flushed);
    EXPECT_EQ(active->pending_snapshot(), nullptr);
    // Dropping the data ends the memtable's service but does not clear its spilled mark.
    EXPECT_TRUE(spilled->is_spilled());
    EXPECT_EQ(store->memory_bytes(), 0u);
}

}  // namespace
}  // namespace korvel::storage::memtable
