// Table-wide and partition write sections, and the single attempts of DDL statements.

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/write_sections.h"
#include "support/bounded_wait.h"

namespace korvel::storage::segment_manager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DataDirTest;
using testing::eventually;
using testing::make_manager;
using testing::ManagerOptions;
using testing::seconds_since;
using testing::field;

// Copies out the events whose whole message equals `message`, in the order the sink holds them.
// The tests count the copies to tell how often a warning was logged.
std::vector<common::log::Event> events_named(common::log::ScopedCapture& capture, std::string_view message) {
    std::vector<common::log::Event> out;
    for (auto& e : capture.sink().events()) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// Holds one partition's lock on a thread of its own until released.
class PartitionHolder {
  public:
    // Returns once the lock is held, so a test can rely on the partition being taken from its next
    // line on. The check is an EXPECT because gtest's ASSERT macros return from the enclosing
    // function, which a constructor does not allow. The manager is captured by reference and has
    // to outlive the holder.
    PartitionHolder(SegmentManager& m, std::string key)
        : thread_([this, &m, key] {
              m.with_partition_lock("db", "t", key, [&] {
                  held_ = true;
                  (void)korvel::test::wait_until([&] { return static_cast<bool>(release_); },
                                                 "`release_` to be set");
              });
          }) {
        EXPECT_TRUE(eventually([&] { return held_.load(); }));
    }
    // The flag is set before the join because the thread leaves the section on seeing it; joining
    // first would block until the thread's own wait gave up. Once the destructor returns, the
    // partition is free again.
    ~PartitionHolder() {
        release_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    // Declared last because members are initialised in declaration order: the thread starts at
    // once and uses both flags, so they must already exist.
    std::thread thread_;
};

class TableWide : public DataDirTest {
  protected:
    // A limit of zero gives the shortest wait these tests ask for. The timeouts they assert report
    // it as 1000 ms, and one of them checks that at least a second went by.
    std::shared_ptr<SegmentManager> fast_ = make_manager(data_, ManagerOptions{.lock_timeout_secs = 0});
};

TEST_F(TableWide, RunsOnATableNobodyKnowsYet) {
    auto m = make_manager(data_);
    int ran = m->with_table_mutation_lock("db", "t", [] { return 7; });
    EXPECT_EQ(ran, 7);
    auto state = m->table_state("db:t");
    EXPECT_FALSE(state->table_writer_active());
    EXPECT_FALSE(state->table_mutex().poisoned());
}

TEST_F(TableWide, TakesPartitionsInAscendingKeyOrder) {
    // All three held elsewhere: the section waits on the smallest key first and gives up there.
    for (const char* k : {"b", "a", "ab"}) fast_->table_state("db:t")->partition_lock(k);
    PartitionHolder b(*fast_, "b"), a(*fast_, "a"), ab(*fast_, "ab");
    try {
        fast_->with_table_mutation_lock("db", "t", [] {});
        FAIL() << "no timeout";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(
            e.message(),
            "table-wide mutation gate timed out after 1000ms waiting on db:t partition a; a long partition "
            "mutation is in flight");
    }
}

TEST_F(TableWide, HeldPartitionTimesOutAndEverythingIsReleased) {
    common::log::ScopedCapture capture;
    // p0 is registered but free, and it sorts before p1. The section therefore takes p0 and then
    // blocks on p1, which leaves it with a lock to give back when it times out.
    fast_->table_state("db:t")->partition_lock("p0");
    // The holder sits in an optional so that the test can free p1 midway with reset() and then run
    // a second section over the same table.
    std::optional<PartitionHolder> p1(std::in_place, *fast_, "p1");
    bool ran = false;
    const auto start = Clock::now();
    try {
        fast_->with_table_mutation_lock("db", "t", [&] { ran = true; });
        FAIL() << "no timeout";
    } catch (const DbError& e) {
        EXPECT_EQ(
            e.message(),
            "table-wide mutation gate timed out after 1000ms waiting on db:t partition p1; a long partition "
            "mutation is in flight");
    }
    EXPECT_GE(seconds_since(start), 1.0);
    EXPECT_FALSE(ran);
    // The hold reached the threshold while the section waited.
    EXPECT_EQ(events_named(capture, "table mutation lock held for a long critical section").size(), 1u);
    p1.reset();
    auto state = fast_->table_state("db:t");
    EXPECT_FALSE(state->table_writer_active());
    // Locking p0 again shows that the section which timed out gave back the partition it had
    // already taken. The table-wide run after it needs the table lock and both partitions.
    EXPECT_TRUE(fast_->with_partition_lock("db", "t", "p0", [] { return true; }));
    EXPECT_EQ(fast_->with_table_mutation_lock("db", "t", [] { return 1; }), 1);
}

TEST_F(TableWide, SealInFlightPastTheLimitStopsTheSection) {
    // No file is created at this path and the seal is left open for the whole test, so the section
    // can only run into its limit.
    fast_->table_state("db:t")->begin_inflight_seal(data_ / "db/t/seg_00001.dat");
    bool ran = false;
    try {
        fast_->with_table_mutation_lock("db", "t", [&] { ran = true; });
        FAIL() << "no timeout";
    } catch (const DbError& e) {
        EXPECT_EQ(
            e.message(),
            "in-flight segment seals did not finish within 1000 ms; the sealing disk I/O is stalled or slow");
    }
    EXPECT_FALSE(ran);
    // A successful try_lock shows that the section released the table lock on its way out. It also
    // takes the lock, hence the unlock that follows.
    EXPECT_TRUE(fast_->table_state("db:t")->table_mutex().try_lock());
    fast_->table_state("db:t")->table_mutex().unlock(false);
}

TEST_F(TableWide, WaitsForASealThatEnds) {
    auto m = make_manager(data_);
    auto state = m->table_state("db:t");
    state->begin_inflight_seal(data_ / "db/t/seg_00001.dat");
    std::thread sealer([&] {
        std::this_thread::sleep_for(50ms);
        state->end_inflight_seal(data_ / "db/t/seg_00001.dat");
    });
    bool sealed_before = false;
    // The flag is read inside the body, where it shows that the seal had ended before the body
    // began. Read after the section, it would prove nothing, since the seal ends after 50 ms
    // anyway.
    m->with_table_mutation_lock("db", "t", [&] { sealed_before = !state->has_inflight_seals(); });
    sealer.join();
    EXPECT_TRUE(sealed_before);
}

TEST_F(TableWide, LongBodyWarnsWithItsHold) {
    auto m = make_manager(data_);
    struct Case {
        std::chrono::milliseconds body;
        std::size_t warnings;
    };
    // Three times the 1 s threshold on either side, so that a loaded machine's late wake-up cannot move a
    // body across it.
    for (const Case c : {Case{3000ms, 1}, Case{300ms, 0}}) {
        SCOPED_TRACE(c.body.count());
        common::log::ScopedCapture capture;
        m->with_table_mutation_lock("db", "t", [&] { std::this_thread::sleep_for(c.body); });
        auto held = events_named(capture, "table mutation lock held for a long critical section");
        ASSERT_EQ(held.size(), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(field(held[0], "table"), "db:t");
            const long ms = std::stol(field(held[0], "hold_ms"));
            EXPECT_GE(ms, 3000);
            EXPECT_LT(ms, 9000);
        }
    }
}

// Three threads force the order of events. The holder sits in a section, the main thread queues
// behind it, and the dropper lets the holder remove the table once it sees that one waiter. The
// main thread thus gets its turn on a state that was removed during the wait.
TEST_F(TableWide, TableDroppedWhileWaitingSkipsTheBody) {
    auto m = make_manager(data_);
    std::atomic<bool> inside{false}, drop{false};
    std::thread holder([&] {
        m->with_table_mutation_lock("db", "t", [&] {
            inside = true;
            (void)korvel::test::wait_until([&] { return static_cast<bool>(drop); }, "`drop` to be set");
            m->remove_table_state("db", "t");
        });
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    // Fetched before the removal so that the test keeps hold of the very state the waiter queues
    // on. The dropper watches its queue, and the last check reads its table lock.
    auto old = m->table_state("db:t");
    std::thread dropper([&] {
        ASSERT_TRUE(eventually([&] { return old->table_queue().waiting() == 1; }));
        drop = true;
    });
    bool ran = false;
    try {
        m->with_table_mutation_lock("db", "t", [&] { ran = true; });
        FAIL() << "ran on a removed table";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "table 'db.t' was removed while a write was waiting");
    }
    holder.join();
    dropper.join();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(old->table_mutex().poisoned());
}

TEST_F(TableWide, PartitionWriterWithAnEmptyQueueWaitsForTheSection) {
    auto m = make_manager(data_);
    std::atomic<bool> inside{false}, leave{false}, wrote{false};
    std::thread section([&] {
        m->with_table_mutation_lock("db", "t", [&] {
            inside = true;
            (void)korvel::test::wait_until([&] { return static_cast<bool>(leave); }, "`leave` to be set");
        });
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    // The partition "new" has no lock and no queue yet, so there is nothing on the partition
    // itself that could hold this writer back; it has to notice the table-wide section.
    std::thread writer([&] { m->with_partition_lock("db", "t", "new", [&] { wrote = true; }); });
    // Gives the writer time to run too early. On a slow machine the pause may miss a writer that
    // slips through, but it cannot fail a run in which the writer waits.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(wrote);
    leave = true;
    section.join();
    writer.join();
    EXPECT_TRUE(wrote);
}

TEST_F(TableWide, TwoSectionsRunOneAfterTheOther) {
    auto m = make_manager(data_);
    std::atomic<int> inside{0}, most{0};
    auto body = [&] {
        // If the second body entered during the first one's 30 ms sleep, ++inside would give 2.
        // With the bodies strictly in turn it gives 1 both times, so `most` ends at 1.
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(30ms);
        --inside;
    };
    std::thread a([&] { m->with_table_mutation_lock("db", "t", body); });
    std::thread b([&] { m->with_table_mutation_lock("db", "t", body); });
    a.join();
    b.join();
    EXPECT_EQ(most, 1);
}

// ---- what a failing body leaves

struct BodyCase {
    const char* name;
    // Wraps one way of entering a write section in a common signature, so that the two tests below
    // run unchanged over all four. The wrapper supplies the table and the partitions; the test
    // supplies the manager and the body.
    std::function<void(SegmentManager&, std::function<void()>)> section;
};

class FailingBodies : public DataDirTest, public ::testing::WithParamInterface<BodyCase> {};

// A DbError counts as an ordinary failure: it reaches the caller with its kind and text unchanged,
// and a second section on the same locks runs its body exactly once.
TEST_P(FailingBodies, DbErrorPassesAndLeavesTheLocksUsable) {
    auto m = make_manager(data_);
    try {
        GetParam().section(*m, [] { throw DbError::sql("body failed"); });
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), "body failed");
    }
    int again = 0;
    GetParam().section(*m, [&] { ++again; });
    EXPECT_EQ(again, 1);
}

// An InternalFault, unlike a DbError, marks the locks held at the time as poisoned. The next
// section over them must throw before it runs its body, which is why that body reports a failure
// if it is reached.
TEST_P(FailingBodies, FaultPoisonsTheLocksItHeld) {
    auto m = make_manager(data_);
    EXPECT_THROW(GetParam().section(*m, [] { throw InternalFault("body broke"); }), InternalFault);
    try {
        GetParam().section(*m, [] { ADD_FAILURE() << "ran under a poisoned lock"; });
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        // Two wordings are accepted because the sections hold different locks. One ends with the
        // general text for a poisoned lock, the other names the poisoned partition of db:t.
        EXPECT_TRUE(
            std::string_view(e.message()).ends_with("poisoned: poisoned lock: another task failed inside") ||
            std::string_view(e.message()).find("poisoned on db:t partition") != std::string_view::npos)
            << e.message();
    }
    // A fault poisons the locks but must not leave the table marked as having an active writer.
    EXPECT_FALSE(m->table_state("db:t")->table_writer_active());
}

// The last argument turns the case name into the test's suffix, as in
// Sections/FailingBodies.FaultPoisonsTheLocksItHeld/Partitions. gtest requires these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sections, FailingBodies,
    ::testing::Values(BodyCase{"TableWide",
                               [](SegmentManager& m, std::function<void()> body) {
                                   // Registers a partition beforehand, so that the section has a
                                   // partition lock to take besides the table lock.
                                   m.table_state("db:t")->partition_lock("p1");
                                   m.with_table_mutation_lock("db", "t", body);
                               }},
                      BodyCase{"OnePartition",
                               [](SegmentManager& m, std::function<void()> body) {
                                   m.with_partition_lock("db", "t", "p1", body);
                               }},
                      BodyCase{"Partitions",
                               [](SegmentManager& m, std::function<void()> body) {
                                   m.with_partitions_locked("db", "t", {"p2", "p1"}, body);
                               }},
                      BodyCase{"Attempt",
                               [](SegmentManager& m, std::function<void()> body) {
                                   m.table_state("db:t")->partition_lock("p1");
                                   // When the body throws, the exception leaves before this check.
                                   // It therefore applies to runs that succeed, where an empty
                                   // result would mean that the attempt found a lock busy.
                                   EXPECT_TRUE(
                                       state::with_table_and_partition_locks(m, "db", "t", body).has_value());
                               }}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// The parameterised test accepts either wording; this one pins the exact text for the table lock,
// which a table-wide writer meets before any partition.
TEST_F(TableWide, FaultingBodyNamesTheTableLockToTheNextWriter) {
    auto m = make_manager(data_);
    EXPECT_THROW(m->with_table_mutation_lock("db", "t", [] { throw InternalFault("broke"); }), InternalFault);
    try {
        m->with_table_mutation_lock("db", "t", [] {});
        FAIL() << "no fault";
    } catch (const InternalFault& e) {
        EXPECT_EQ(e.message(), "table mutation lock poisoned: poisoned lock: another task failed inside");
    }
}

// ---- partition sections

class Partitions : public DataDirTest {};

// The list names p2 twice and out of order. It has to be reduced to p1, p2: p1 is then the lock it
// waits on first, and p2 is locked once.
TEST_F(Partitions, ListLocksEachKeyOnceInAscendingOrder) {
    auto m = make_manager(data_, ManagerOptions{.lock_timeout_secs = 5});
    std::optional<PartitionHolder> p1(std::in_place, *m, "p1");
    std::atomic<bool> ran{false};
    std::thread list([&] { m->with_partitions_locked("db", "t", {"p2", "p1", "p2"}, [&] { ran = true; }); });
    // Waiting on p1, the list writer has not touched p2.
    ASSERT_TRUE(
        eventually([&] { return m->table_state("db:t")->partition_lock("p1")->queue().waiting() == 1; }));
    // Succeeds while the list writer is still queued on p1. Had that writer locked in the order
    // given, it would be holding p2 here and this call would run into the 5 s limit.
    EXPECT_TRUE(m->with_partition_lock("db", "t", "p2", [] { return true; }));
    p1.reset();
    list.join();
    EXPECT_TRUE(ran);
}

TEST_F(Partitions, EmptyListRunsWithoutAnyState) {
    auto m = make_manager(data_);
    // Creates the state and drops it again, so the registry is known to be empty before the call.
    // The snapshot at the end would show a state if the empty list had registered one.
    m->table_state("db:t");
    m->remove_table_state("db", "t");
    EXPECT_EQ(m->with_partitions_locked("db", "t", {}, [] { return 5; }), 5);
    EXPECT_TRUE(m->table_states_snapshot().empty());
}

TEST_F(Partitions, FirstWriterCreatesTheLockLaterOnesShareIt) {
    auto m = make_manager(data_);
    std::shared_ptr<PartitionLock> seen;
    // The lock is looked up from inside the section, so `seen` is the object in use while the
    // first writer runs. Comparing the pointers later shows that the same lock is handed out, not
    // an equal new one.
    m->with_partition_lock("db", "t", "2024", [&] { seen = m->table_state("db:t")->partition_lock("2024"); });
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(m->table_state("db:t")->partition_lock("2024"), seen);
}

TEST_F(Partitions, RemovedTableSkipsTheBody) {
    struct Case {
        const char* name;
        std::function<void(SegmentManager&, std::function<void()>)> section;
    };
    const Case cases[] = {
        {"one", [](SegmentManager& m, std::function<void()> b) { m.with_partition_lock("db", "t", "p", b); }},
        {"list",
         [](SegmentManager& m, std::function<void()> b) {
             // Given as q, p although the holder has p: in ascending order the section tries p
             // first, so its wait shows up in the queue that the dropper watches.
             m.with_partitions_locked("db", "t", {"q", "p"}, b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make_manager(data_);
        auto old = m->table_state("db:t");
        std::atomic<bool> inside{false}, drop{false};
        std::thread holder([&] {
            m->with_partition_lock("db", "t", "p", [&] {
                inside = true;
                (void)korvel::test::wait_until([&] { return static_cast<bool>(drop); }, "`drop` to be set");
                m->remove_table_state("db", "t");
            });
        });
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
        // Sets `drop` only after the section under test is queued on p. The holder then removes
        // the table from inside its own section, so the waiter meets a removed state when its turn
        // comes.
        std::thread dropper([&] {
            ASSERT_TRUE(eventually([&] { return old->partition_lock("p")->queue().waiting() == 1; }));
            drop = true;
        });
        bool ran = false;
        try {
            c.section(*m, [&] { ran = true; });
            ADD_FAILURE() << "ran on a removed table";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "table 'db.t' was removed while a write was waiting");
        }
        holder.join();
        dropper.join();
        EXPECT_FALSE(ran);
        EXPECT_TRUE(old->partition_lock("p")->mutex().try_lock());
        old->partition_lock("p")->mutex().unlock(false);
    }
}

// ---- DDL attempts

class Attempts : public DataDirTest {};

// An attempt does not queue: with b held it returns an empty optional. The checks inside the block
// show that the table lock, partition a and the partition map are free afterwards, and once b is
// released the same call succeeds.
TEST_F(Attempts, HeldPartitionIsBusyAndLeavesEveryLockFree) {
    auto m = make_manager(data_);
    auto state = m->table_state("db:t");
    for (const char* k : {"a", "b", "c"}) state->partition_lock(k);
    {
        PartitionHolder b(*m, "b");
        bool ran = false;
        EXPECT_FALSE(state::with_table_and_partition_locks(*m, "db", "t", [&] { ran = true; }).has_value());
        EXPECT_FALSE(ran);
        EXPECT_TRUE(state->table_mutex().try_lock());
        state->table_mutex().unlock(false);
        EXPECT_TRUE(state->partition_lock("a")->mutex().try_lock());
        state->partition_lock("a")->mutex().unlock(false);
        EXPECT_TRUE(state->partition_map_lock().try_lock());
        state->partition_map_lock().unlock();
    }
    EXPECT_EQ(state::with_table_and_partition_locks(*m, "db", "t", [] { return 3; }), std::optional<int>(3));
}

// Takes three obstacles in turn: a seal in flight, a reader of the partition map, and a table lock
// held elsewhere. Each one has to give an empty result.
TEST_F(Attempts, SealOrMapReaderIsBusyAtOnce) {
    auto m = make_manager(data_);
    auto state = m->table_state("db:t");
    state->begin_inflight_seal(data_ / "db/t/seg_00001.dat");
    auto start = Clock::now();
    EXPECT_FALSE(state::with_table_and_partition_locks(*m, "db", "t", [] {}).has_value());
    state->end_inflight_seal(data_ / "db/t/seg_00001.dat");
    {
        std::shared_lock reader(state->partition_map_lock());
        EXPECT_FALSE(state::with_table_and_partition_locks(*m, "db", "t", [] {}).has_value());
    }
    // Covers the first two attempts. The manager's lock limit is 60 s here, so finishing within
    // half a second means that neither of them waited.
    EXPECT_LT(seconds_since(start), 0.5);
    MutationGuard table = state->lock_table_mutation("db:t", m->lock_limits());
    // The attempt runs on another thread, so that it meets a table lock it does not itself own.
    // The immediate join keeps the guard alive throughout.
    std::thread([&] {
        EXPECT_FALSE(state::with_table_and_partition_locks(*m, "db", "t", [] {}).has_value());
    }).join();
}

TEST_F(Attempts, WorkWithoutAValueYieldsAnEmptyValue) {
    auto m = make_manager(data_);
    // The optional already tells busy from done, so work that returns nothing still needs a value
    // to put in it: std::monostate means that it ran, an empty optional that it did not.
    auto done = state::with_table_and_partition_locks(*m, "db", "t", [] {});
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, std::monostate{});
}

// Marking the state removed while it stays registered reproduces the gap between lookup and
// locking without a second thread. The attempt has to throw here; an empty result would look like
// a busy lock.
TEST_F(Attempts, RemovedTableFailsWithoutRunning) {
    auto m = make_manager(data_);
    auto old = m->table_state("db:t");
    old->mark_removed();  // dropped between the lookup and the locking
    bool ran = false;
    try {
        // The attempt looks the state up again; a removed one in the registry is what it would find.
        state::with_table_and_partition_locks(*m, "db", "t", [&] { ran = true; });
        FAIL() << "ran on a removed table";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "table 'db.t' was removed while a write was waiting");
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(old->table_mutex().try_lock());
    old->table_mutex().unlock(false);
}

TEST_F(Attempts, WorkHoldsThePartitionMapSoNoPartitionAppears) {
    auto m = make_manager(data_);
    auto state = m->table_state("db:t");
    state->partition_lock("a");
    state::with_table_and_partition_locks(*m, "db", "t", [&] {
        // A refused reader means that the map is locked exclusively, so no partition can be
        // registered while the work runs. The next check shows that an attempt does not mark the
        // table as having an active table writer.
        EXPECT_FALSE(state->partition_map_lock().try_lock_shared());
        EXPECT_FALSE(state->table_writer_active());
    });
    EXPECT_TRUE(state->partition_map_lock().try_lock_shared());
    state->partition_map_lock().unlock_shared();
}

}  // namespace
}  // namespace korvel::storage::segment_manager
