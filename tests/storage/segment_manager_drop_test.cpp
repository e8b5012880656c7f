// DROP DATABASE: locking every table of a database at once (attempt and wait), the retry loop under the
// catalog lock, and the removal work with its failure paths and a crash after the staging move.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/ddl_retry.h"
#include "storage/segment_manager/drop_database.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment_manager {
namespace {

using namespace std::chrono_literals;
using testing::DataDirTest;
using testing::eventually;
using testing::field;
using testing::make_manager;
using testing::ManagerOptions;
using testing::seconds_since;

// Holds one partition's lock of d.<table> on a thread of its own until destroyed.
class DropPartitionHolder {
  public:
    // Returns once the thread reports that it is inside the lock, so a test can rely on the
    // partition being taken from the next statement on. The thread then waits for the destructor
    // to set release_.
    DropPartitionHolder(SegmentManager& m, std::string table, std::string key)
        : thread_([this, &m, table, key] {
              m.with_partition_lock("d", table, key, [&] {
                  held_ = true;
                  (void)korvel::test::wait_until([&] { return static_cast<bool>(release_); },
                                                 "`release_` to be set");
              });
          }) {
        EXPECT_TRUE(eventually([&] { return held_.load(); }));
    }
    // The join makes sure the partition lock has been given back before the destructor returns, so
    // a check right after the scope sees it free.
    ~DropPartitionHolder() {
        release_ = true;
        thread_.join();
    }

  private:
    // Both flags are declared before thread_, because members are initialised in declaration order
    // and the thread uses the flags as soon as it starts.
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// True when every mutation lock and partition-lock map of d.<table> is free right now.
bool drop_table_free(SegmentManager& m, const std::string& table) {
    // Probes with try-locks only, so it cannot block, and releases each lock straight after taking
    // it. The answer holds for the moment of the call and leaves nothing taken, even when it
    // returns early.
    auto state = m.table_state(SegmentManager::table_key("d", table));
    if (!state->table_mutex().try_lock()) return false;
    state->table_mutex().unlock(false);
    // Kept until the function returns, so the partition map stays locked while its entries are
    // probed.
    std::unique_lock map(state->partition_map_lock(), std::try_to_lock);
    if (!map.owns_lock()) return false;
    for (const auto& lock : state->sorted_partition_locks().locks) {
        if (!lock->mutex().try_lock()) return false;
        lock->mutex().unlock(false);
    }
    return true;
}

class DropLocking : public DataDirTest {
  protected:
    // Partitions are created as b then a, and the tables are listed as t2 then t1, so neither
    // order matches the sorted one in which locks are taken. With the timeout at 0 seconds the
    // waiting form still waits 1000 ms, as the messages in the timeout test show.
    void SetUp() override {
        DataDirTest::SetUp();
        m_ = make_manager(data_, ManagerOptions{.lock_timeout_secs = 0});
        for (const char* t : {"t1", "t2"}) {
            for (const char* k : {"b", "a"}) m_->table_state(SegmentManager::table_key("d", t))->partition_lock(k);
        }
    }
    std::shared_ptr<SegmentManager> m_;
    std::vector<std::string> tables_{"t2", "t1"};
};

TEST_F(DropLocking, AttemptIsBusyWhileAnyPartitionOrSealIsTakenAndKeepsNothing) {
    int ran = 0;
    {
        DropPartitionHolder writer(*m_, "t2", "b");  // the last lock taken
        // By the time partition b of t2 turns out to be taken, the locks of t1 are already held.
        // The attempt has to give them back, which the next check confirms while the holder is
        // still active.
        EXPECT_FALSE(state::with_database_tables_locked(*m_, "d", tables_, [&] { return ++ran; }));
        EXPECT_TRUE(drop_table_free(*m_, "t1"));
    }
    EXPECT_TRUE(drop_table_free(*m_, "t2"));

    auto t1 = m_->table_state("d:t1");
    // An open seal makes the attempt busy although every lock is free, so locks and seals are
    // tested separately here.
    t1->begin_inflight_seal(data_ / "d" / "t1" / "seg_00001.dat");
    EXPECT_FALSE(state::with_database_tables_locked(*m_, "d", tables_, [&] { return ++ran; }));
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(drop_table_free(*m_, "t1"));
    t1->end_inflight_seal(data_ / "d" / "t1" / "seg_00001.dat");
    // The same call goes through once the seal has ended. It returns 1 because ran was still 0:
    // neither busy attempt had called the work.
    EXPECT_EQ(state::with_database_tables_locked(*m_, "d", tables_, [&] { return ++ran; }), 1);
}

TEST_F(DropLocking, AttemptLocksATableListedTwiceOnceAndHoldsEverythingDuringTheWork) {
    // Taking the locks of t1 a second time would meet the attempt's own hold and look busy, so
    // getting a result at all shows that duplicates are dropped.
    const std::vector<std::string> twice{"t1", "t2", "t1"};
    auto outcome = state::with_database_tables_locked(*m_, "d", twice, [&] {
        EXPECT_FALSE(drop_table_free(*m_, "t1"));
        EXPECT_FALSE(drop_table_free(*m_, "t2"));
        // The attempt raises no table-wide flag.
        EXPECT_FALSE(m_->table_state("d:t1")->table_writer_active());
        return std::optional<fs::path>();
    });
    ASSERT_TRUE(outcome.has_value());  // a value meaning "nothing staged", not busy
    EXPECT_FALSE(outcome->has_value());
    EXPECT_TRUE(drop_table_free(*m_, "t1"));
    EXPECT_TRUE(drop_table_free(*m_, "t2"));
}

TEST_F(DropLocking, WaitingFormRaisesTheFlagsAndReleasesAfterAFailingWork) {
    // The lambda only throws, so without the explicit return type it would be deduced as void.
    EXPECT_THROW(m_->with_database_tables_locked("d", tables_,
                                                 [&]() -> int {
                                                     EXPECT_TRUE(m_->table_state("d:t1")->table_writer_active());
                                                     EXPECT_TRUE(m_->table_state("d:t2")->table_writer_active());
                                                     throw DbError::storage("work failed");
                                                 }),
                 DbError);
    for (const char* t : {"t1", "t2"}) {
        EXPECT_TRUE(drop_table_free(*m_, t));
        EXPECT_FALSE(m_->table_state(SegmentManager::table_key("d", t))->table_writer_active());
        // An error thrown by the work is an ordinary outcome: the mutex must not be left poisoned,
        // or later writes to the table would suffer for it.
        EXPECT_FALSE(m_->table_state(SegmentManager::table_key("d", t))->table_mutex().poisoned());
    }
}

TEST_F(DropLocking, WaitingFormGivesUpOnASlowSealOrPartitionAfterItsLimit) {
    struct Case {
        bool seal;  // else a single-partition writer holds d.t2's partition a
        std::string message;
    };
    const std::vector<Case> cases = {
        {true, "in-flight segment seals did not finish within 1000 ms; the sealing disk I/O is stalled or slow"},
        {false, "table-wide mutation gate timed out after 1000ms waiting on d:t2 partition a; a long partition "
                "mutation is in flight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seal);
        const fs::path sealing = data_ / "d" / "t2" / "seg_00001.dat";
        auto t2 = m_->table_state("d:t2");
        // Filled only in the partition case; being optional, it can be released by hand before the
        // final check.
        std::optional<DropPartitionHolder> writer;
        std::thread seal;
        if (c.seal) {
            t2->begin_inflight_seal(sealing);
            seal = std::thread([&] {
                // Three seconds lies beyond both the 1000 ms limit and the 2.5 s upper bound
                // below, so a call that sat out the whole seal would fail the timing check.
                std::this_thread::sleep_for(3s);
                t2->end_inflight_seal(sealing);
            });
        } else {
            // Tables are locked in sorted order, so the call already holds t1 when it gets stuck
            // on partition a of t2. That makes the release of t1 after the timeout worth checking.
            writer.emplace(*m_, "t2", "a");
        }
        const auto start = std::chrono::steady_clock::now();
        bool ran = false;
        try {
            m_->with_database_tables_locked("d", tables_, [&] { ran = true; });
            ADD_FAILURE() << "no timeout";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_EQ(e.message(), c.message);
        }
        const double took = seconds_since(start);
        // The window brackets the one-second limit: below 0.9 s the call gave up early, and from
        // 2.5 s on it waited for something else.
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 2.5);
        EXPECT_FALSE(ran);
        // Only t1 can be checked here, since the obstacle on t2 is still in place. The check of t2
        // follows once that is gone.
        EXPECT_TRUE(drop_table_free(*m_, "t1"));
        for (const char* t : {"t1", "t2"}) {
            EXPECT_FALSE(m_->table_state(SegmentManager::table_key("d", t))->table_writer_active());
        }
        // The holder must let go, and the seal thread must finish, before this iteration ends: the
        // thread uses t2 and sealing by reference.
        writer.reset();
        if (seal.joinable()) seal.join();
        EXPECT_TRUE(drop_table_free(*m_, "t2"));
    }
}

// ---- the retry loop

TEST(DropRetryLoop, WarnsOnTheFirstAndEveryTwoHundredthBusyAttemptThenWaits) {
    struct Case {
        int busy;  // attempts answering busy before one succeeds (-1: never)
        std::vector<std::string> warned_at;
        bool waited;
    };
    // With 450 busy answers the warnings fall on attempts 1, 200 and 400. If no attempt succeeds,
    // the loop stops after 1200 and turns to the waiting work.
    const std::vector<Case> cases = {
        {0, {}, false},
        {450, {"1", "200", "400"}, false},
        {-1, {"1", "200", "400", "600", "800", "1000", "1200"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busy);
        common::log::ScopedCapture capture;
        int attempts = 0, released = 0, retaken = 0, waited = 0;
        std::vector<std::chrono::milliseconds> sleeps;
        // The callbacks only count and record. No time is really slept, so 1200 attempts finish at
        // once.
        ddl_retry::CatalogLock lock{[&] { ++released; }, [&] { ++retaken; },
                                    [&](std::chrono::milliseconds d) { sleeps.push_back(d); }};
        const int got = ddl_retry::run(
            {"drop database: mutation locks busy; retrying without the catalog lock", "d", std::nullopt}, lock,
            [&]() -> std::optional<int> {
                EXPECT_EQ(released, retaken);  // the catalog lock is held around every attempt
                // With busy at 450, the counter values 0 to 449 answer busy and the 451st attempt
                // returns 7. With -1 the first condition fails, so every attempt is busy.
                return (c.busy >= 0 && attempts++ == c.busy) ? std::optional<int>(7) : std::nullopt;
            },
            [&] {
                // Returns 8 where a successful attempt returns 7, so the result tells which of the
                // two produced it.
                ++waited;
                return 8;
            });
        EXPECT_EQ(got, c.waited ? 8 : 7);
        EXPECT_EQ(waited, c.waited ? 1 : 0);
        // Each busy attempt costs one release, one sleep and one retake. That includes the 1200th,
        // so the waiting work also starts with the catalog lock retaken.
        const int busy = c.waited ? 1200 : c.busy;
        EXPECT_EQ(released, busy);
        EXPECT_EQ(retaken, busy);
        ASSERT_EQ(sleeps.size(), static_cast<std::size_t>(busy));
        // front() on an empty vector is undefined, and the case with no busy attempt records no
        // sleep.
        if (busy > 0) {
            EXPECT_EQ(sleeps.front(), 50ms);
        }
        std::vector<std::string> warned;
        for (const auto& e : capture.sink().events()) {
            if (e.message != "drop database: mutation locks busy; retrying without the catalog lock") continue;
            EXPECT_EQ(field(e, "db"), "d");
            EXPECT_EQ(field(e, "table"), "<none>");
            warned.push_back(field(e, "lock_attempts"));
        }
        EXPECT_EQ(warned, c.warned_at);
    }
}

TEST(DropRetryLoop, TheTableStatementsNameTheirTableInTheWarning) {
    common::log::ScopedCapture capture;
    int attempts = 0;
    ddl_retry::CatalogLock lock{[] {}, [] {}, [](std::chrono::milliseconds) {}};
    const int got = ddl_retry::run(
        ddl_retry::table_busy_warning(ddl_retry::kDropTableOperation, "d", "t1"), lock,
        [&]() -> std::optional<int> { return attempts++ == 1 ? std::optional<int>(3) : std::nullopt; },
        [] { return 0; });
    EXPECT_EQ(got, 3);
    std::vector<std::string> seen;
    for (const auto& e : capture.sink().events()) {
        if (e.message == "drop table: table mutation lock busy; retrying without the catalog lock") {
            seen.push_back(field(e, "db") + "." + field(e, "table") + " " + field(e, "lock_attempts"));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"d.t1 1"}));
}

// ---- the removal work

// Records the batch writer and catalog calls; fails the drain of one table when asked.
class DropRecorder : public DropDatabaseServices {
  public:
    // Notes the call before it may throw, so a failing drain still appears in the list.
    void drain_table_tail(std::string_view, std::string_view table) override {
        calls.push_back("drain " + std::string(table));
        if (fail_drain_of == table) throw DbError::storage("tail commit stalled");
    }
    void drain_tail_before_clear(std::string_view, std::string_view table) override {
        calls.push_back("clear " + std::string(table));
    }
    // Only notes the call. The catalog file that the tests look for is removed by the drop itself,
    // so the file and this call are checked separately.
    void remove_catalog_entry(std::string_view database) override {
        calls.push_back("uncatalog " + std::string(database));
    }

    std::vector<std::string> calls;
    std::string fail_drain_of;
};

class DropRemoval : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        m_ = make_manager(data_);
        fs::create_directories(data_ / "d" / "t1");
        fs::create_directories(data_ / "d" / "t2");
        std::ofstream(data_ / "d" / "t1" / "seg_00001.dat") << "rows";
        fs::create_directories(data_ / "meta" / "catalogs");
        std::ofstream(catalog()) << "{}";
        // Each table gets an active writer, and both share one WriterLog. Its release count lets
        // the tests tell whether a drop let the writers go or kept them.
        for (const char* t : {"t1", "t2"}) {
            auto state = m_->table_state(SegmentManager::table_key("d", t));
            auto w = state->lock_active_writers();
            w.writers.emplace("", std::make_unique<testing::TestSegmentWriter>(
                                      data_ / "d" / t / "seg_00002.dat", writers_));
        }
    }
    fs::path catalog() const { return data_ / "meta" / "catalogs" / "d.json"; }
    fs::path staged() const { return data_ / ".korvel-drop-databases" / "d"; }
    // Names t1 twice on purpose: its locks are taken once, but the drain and clear calls are made
    // for every entry in the list.
    DropDatabaseInputs inputs(std::string db = "d") const {
        return DropDatabaseInputs::for_database(*m_, std::move(db), {"t1", "t2", "t1"});
    }
    // Makes a single attempt. A busy result becomes a runtime_error, which the handlers for
    // DbError do not catch, so it cannot pass for a failure of the drop.
    std::optional<fs::path> drop(SegmentManager& m, const DropDatabaseInputs& in) {
        auto outcome = state::with_database_tables_locked(
            m, in.database, in.tables, [&] { return database_auth::drop_database_locked(m, services_, in); });
        if (!outcome) throw std::runtime_error("busy");
        return *outcome;
    }
    // Starts from the two writers made in SetUp. The subtraction is unsigned, so a count above 2
    // would wrap to a huge number and fail the comparisons as well.
    std::size_t writers_left() const { return 2 - static_cast<std::size_t>(writers_->released.load()); }

    std::shared_ptr<testing::WriterLog> writers_ = std::make_shared<testing::WriterLog>();
    std::shared_ptr<SegmentManager> m_;  // made in SetUp, once the data directory exists
    DropRecorder services_;
};

TEST_F(DropRemoval, StagesTheDirectoryRemovesTheCatalogAndFailsAWaitingWriter) {
    // A table of another database, there to show that the drop forgets only the states of d.
    m_->table_state("e:t1");
    // Keeps the state alive after the manager has dropped it, so its removed flag can still be
    // read at the end.
    auto old_t1 = m_->table_state("d:t1");
    std::optional<DbError> waiter_error;
    std::thread waiter;
    const DropDatabaseInputs in = inputs();
    auto outcome = state::with_database_tables_locked(*m_, "d", in.tables, [&] {
        // Started while the table locks are held, so the writer has to queue. The drop begins only
        // after the queue shows it waiting; otherwise it might arrive late and meet a new table
        // state.
        waiter = std::thread([&] {
            try {
                m_->with_table_mutation_lock("d", "t1", [] {});
            } catch (const DbError& e) {
                waiter_error = e;
            }
        });
        EXPECT_TRUE(eventually([&] { return old_t1->table_queue().waiting() > 0; }));
        return database_auth::drop_database_locked(*m_, services_, in);
    });
    // Joined outside the locked work, because the writer cannot finish until those locks are
    // released. The join also makes waiter_error ready to be read.
    waiter.join();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, staged());
    EXPECT_TRUE(fs::exists(staged() / "t1" / "seg_00001.dat"));
    EXPECT_FALSE(fs::exists(data_ / "d"));
    EXPECT_FALSE(fs::exists(catalog()));
    // Every drain comes before the catalog entry goes and every clear after it, so a drain that
    // fails can still stop the drop with the catalog intact.
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"drain t1", "drain t2", "drain t1", "uncatalog d",
                                                          "clear t1", "clear t2", "clear t1"}));
    EXPECT_TRUE(old_t1->removed());
    EXPECT_EQ(writers_left(), 0u);
    EXPECT_EQ(m_->table_states_snapshot().size(), 1u);  // e:t1 only
    ASSERT_TRUE(waiter_error);
    EXPECT_EQ(waiter_error->message(), "table 'd.t1' was removed while a write was waiting");
}

TEST_F(DropRemoval, WithoutADirectoryNothingIsStagedButTheCatalogGoes) {
    fs::remove_all(data_ / "d");
    // A missing directory is no error. The empty result means that nothing was staged, and the
    // staging directory is not even created.
    EXPECT_EQ(drop(*m_, inputs()), std::nullopt);
    EXPECT_FALSE(fs::exists(catalog()));
    EXPECT_FALSE(fs::exists(data_ / ".korvel-drop-databases"));
}

TEST_F(DropRemoval, ACatalogThatCannotBeRemovedPutsTheDirectoryBack) {
    fs::remove(catalog());
    // A directory in place of the catalog file makes the file removal fail with EISDIR. The entry
    // inside it also rules out removal as an empty directory.
    fs::create_directories(catalog() / "inside");
    try {
        drop(*m_, inputs());
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.message(), "remove file '" + catalog().string() + "' failed after 1 attempt(s): " +
                                   std::error_code(EISDIR, std::generic_category()).message());
    }
    EXPECT_TRUE(fs::exists(data_ / "d" / "t1" / "seg_00001.dat"));
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_EQ(writers_left(), 2u);  // buffered rows stay with a database that stays
    EXPECT_FALSE(m_->table_state("d:t1")->removed());
    // The list ends with the drains: neither the catalog entry nor the table tails were touched
    // once the file removal had failed.
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"drain t1", "drain t2", "drain t1"}));
}

TEST_F(DropRemoval, AFailedRestoreNamesBothErrorsAndTheStagedPath) {
    auto faults = std::make_shared<platform::FaultInjector>();
    auto m = make_manager(data_, ManagerOptions{.faults = faults});
    fs::remove(catalog());
    fs::create_directories(catalog() / "inside");
    // This rename fault has to spare the move into staging and strike the move back. The staged
    // file found at the end shows that the first move went through.
    faults->add({platform::FileOp::Rename, EIO, ".korvel-drop-databases"});
    try {
        drop(*m, DropDatabaseInputs::for_database(*m, "d", {"t1"}));
        FAIL() << "no error";
    } catch (const DbError& e) {
        // A failed removal alone is reported as Io; when the restore fails too, the combined error
        // has kind Storage.
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        const std::string is_dir = std::error_code(EISDIR, std::generic_category()).message();
        const std::string io = std::error_code(EIO, std::generic_category()).message();
        EXPECT_EQ(e.message(), "failed to remove catalog for database 'd': remove file '" + catalog().string() +
                                   "' failed after 1 attempt(s): " + is_dir + "; additionally failed to restore '" +
                                   staged().string() + "': " + io);
    }
    // The files stay where the message says they are, so they can still be recovered by hand.
    EXPECT_TRUE(fs::exists(staged() / "t1" / "seg_00001.dat"));
}

TEST_F(DropRemoval, RefusesNamesThatAreNotOnePlainDirectoryName) {
    // An empty name or a dot would resolve to the data directory itself, two dots to its parent,
    // and a separator to a nested path. The last name needs its explicit length, since the string
    // would otherwise end at the embedded null and become plain a.
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("a\\b"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        try {
            database_auth::drop_database_locked(*m_, services_, DropDatabaseInputs::for_database(*m_, name, {"t1"}));
            ADD_FAILURE() << "no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), "failed to stage database '" + name + "' for DROP: invalid database name");
        }
    }
    // No drain was requested, so the name is checked before the first service call.
    EXPECT_TRUE(services_.calls.empty());
    EXPECT_TRUE(fs::exists(data_ / "d" / "t1"));
    EXPECT_TRUE(fs::exists(catalog()));
    EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 2);  // d and meta
}

TEST_F(DropRemoval, AFailedDrainLeavesEveryWriterAndFileInPlace) {
    // Tables drain in list order, so t1 has already been drained when t2 fails. Even then no
    // writer may be released and no file moved.
    services_.fail_drain_of = "t2";
    try {
        drop(*m_, inputs());
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "tail commit stalled");
    }
    EXPECT_EQ(writers_left(), 2u);
    EXPECT_TRUE(fs::exists(data_ / "d" / "t1"));
    EXPECT_TRUE(fs::exists(catalog()));
    EXPECT_FALSE(m_->table_state("d:t1")->removed());
}

// args: the data directory; a drop of database d over a manager of its own, killed once its files are staged.
KORVEL_TEST_CHILD(drop_database_killed_after_staging) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // Ends the process at the named step, after the directory has been moved and before the
    // catalog is removed.
    faults->kill_at(std::string(kDropDatabaseStagedStep));
    auto m = make_manager(args.at(0), ManagerOptions{.faults = faults});
    DropRecorder services;
    try {
        const DropDatabaseInputs in = DropDatabaseInputs::for_database(*m, "d", {"t1", "t2"});
        const auto outcome = state::with_database_tables_locked(
            *m, in.database, in.tables, [&] { return database_auth::drop_database_locked(*m, services, in); });
        // Both a busy attempt and an exception exit with 2, and a drop that runs to its end exits
        // with 0. Each is a normal exit, which the parent can tell from death by a signal.
        if (!outcome) return 2;
    } catch (...) {
        return 2;
    }
    return 0;
}

TEST_F(DropRemoval, ACrashAfterStagingLeavesTheStagedFilesAndTheCatalogForRecovery) {
    const pid_t pid = korvel::test::spawn_child("drop_database_killed_after_staging", {data_.string()});
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    // A normal exit of the child would mean that the kill step was not reached, and the file
    // checks below would then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Opens a second manager over the directory the child left behind. Opening alone neither puts
    // the staged files back nor deletes them, and the catalog stays as well.
    auto reopened = SegmentManager::open(m_->context(), data_);
    EXPECT_TRUE(reopened->table_states_snapshot().empty());
    EXPECT_TRUE(fs::exists(staged() / "t1" / "seg_00001.dat"));
    EXPECT_TRUE(fs::exists(catalog()));
}

}  // namespace
}  // namespace korvel::storage::segment_manager
