// Crash safety of the commit thread: a child process runs synchronous writers through a `TailCommitter`,
// reports every acknowledged row over a pipe and is killed at a random moment or at a named step of the
// commit; the parent then recovers the table as start-up does and finds every acknowledged row exactly once.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "storage/durable_tail/committer.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/recovery.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::int64_t kCommitCrashStride = 1'000'000;
// Sent instead of a row when an append fails: the parent fails the test, since nothing here should.
constexpr std::int64_t kCommitCrashAppendFailed = -1;

struct CommitCrashPlan {
    int writers = 8;
    int memtables = 4;
    std::int64_t first_value = 0;  // writer w writes first_value + w * stride + i
    int rows_per_writer = 100000;  // until killed, unless a phase is meant to end
};

// Row v lives in memtable mid(1 + v % memtables).
MemtableId commit_crash_memtable(std::int64_t v, int memtables) {
    return mid(static_cast<std::uint8_t>(1 + v % memtables));
}

// The child: writers append one row each per request and report it once acknowledged. Never returns.
[[noreturn]] void commit_crash_child(const fs::path& table, int fd, const CommitCrashPlan& plan,
                                     std::shared_ptr<platform::FaultInjector> faults) {
    try {
        segment::StorageContextPtr ctx = make_context(false, std::move(faults));
        std::shared_ptr<TailCommitter> committer = TailCommitter::start(ctx, {.async_fsync = false});
        std::vector<std::thread> threads;
        for (int w = 0; w < plan.writers; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < plan.rows_per_writer; ++i) {
                    std::int64_t v = plan.first_value + w * kCommitCrashStride + i;
                    TailPayload p;
                    p.batch = std::make_shared<RecordBatch>(int64_batch({v}));
                    p.rows = 1;
                    AckSlotPtr slot = committer->submit_append(
                        table, commit_crash_memtable(v, plan.memtables), "p", std::move(p));
                    try {
                        TailCommitter::wait_ack(*slot, 30, 30);
                    } catch (const DbError&) {
                        v = kCommitCrashAppendFailed;
                    }
                    if (::write(fd, &v, sizeof v) != sizeof v) ::_exit(4);
                    if (v == kCommitCrashAppendFailed) return;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        committer->shutdown();
    } catch (...) {
        ::_exit(2);
    }
    ::_exit(0);
}

// How the child dies, besides a kill by the parent: at the `hit`-th reach of `step`, or, with `cut_frame`,
// in the middle of the 40th frame written to memtable 1's tail.
struct CommitCrashArm {
    std::string step;
    int hit = 0;
    bool cut_frame = false;
};

void arm_commit_crash(platform::FaultInjector& f, const CommitCrashArm& arm, const fs::path& table) {
    if (!arm.step.empty()) {
        auto hits = std::make_shared<std::atomic<int>>(0);
        f.on_crash_point([step = arm.step, n = arm.hit, hits](std::string_view s) {
            if (s == step && hits->fetch_add(1) + 1 == n) ::raise(SIGKILL);
        });
    }
    if (!arm.cut_frame) return;
    auto size_before = std::make_shared<std::uint64_t>(0);
    auto hits = std::make_shared<int>(0);
    auto ctx = make_context();
    f.on_crash_point([ctx, tails = table / "memtable_tail", size_before, hits](std::string_view step) {
        if (step != "tail.commit.before_write" && step != "tail.commit.after_write") return;
        // One tail: its frames are written by one thread at a time, so no lock is needed.
        std::optional<fs::path> tail = generations::current_tail_path(*ctx, tails, mid(1));
        if (!tail) return;
        const std::uint64_t size = fs::file_size(*tail);
        if (step == "tail.commit.before_write") {
            *size_before = size;
        } else if (++*hits == 40) {
            fs::resize_file(*tail, *size_before + (size - *size_before) / 2);
            ::raise(SIGKILL);
        }
    });
}

// args: the table, the pipe, the plan's four numbers, then the arm's step, hit and cut flag.
KORVEL_TEST_CHILD(tail_commit_writers) {
    const CommitCrashPlan plan{.writers = std::stoi(args.at(2)),
                               .memtables = std::stoi(args.at(3)),
                               .first_value = std::stoll(args.at(4)),
                               .rows_per_writer = std::stoi(args.at(5))};
    auto faults = std::make_shared<platform::FaultInjector>();
    arm_commit_crash(*faults, {args.at(6), std::stoi(args.at(7)), args.at(8) == "1"}, args.at(0));
    commit_crash_child(args.at(0), std::stoi(args.at(1)), plan, std::move(faults));
}

struct CommitCrashOutcome {
    std::vector<std::int64_t> acked;
    bool killed = false;
};

class TailCommitCrash : public TailTable {
  protected:
    // Starts the writers in a fresh process, reads what they acknowledge while they run and kills them
    // `kill_after` past their first acknowledgement when given; `arm` installs crash points in the child.
    CommitCrashOutcome run_writers(const CommitCrashPlan& plan, std::optional<std::chrono::milliseconds> kill_after,
                                   const CommitCrashArm& arm = {}) const {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = korvel::test::spawn_child(
            "tail_commit_writers",
            {table_.string(), std::to_string(fds[1]), std::to_string(plan.writers), std::to_string(plan.memtables),
             std::to_string(plan.first_value), std::to_string(plan.rows_per_writer), arm.step, std::to_string(arm.hit),
             arm.cut_frame ? "1" : "0"});
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return {};
        }
        ::close(fds[1]);
        CommitCrashOutcome out;
        // The fresh process takes a while to start: the kill's delay counts from its first acknowledgement.
        std::optional<std::chrono::steady_clock::time_point> kill_at;
        // A child that neither dies nor ends is a hang, not a pass.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        bool sent_kill = false;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (kill_after && !sent_kill && kill_at && now >= *kill_at) {
                ::kill(pid, SIGKILL);
                sent_kill = true;
            }
            if (now >= give_up && !sent_kill) {
                ADD_FAILURE() << "writers neither ended nor died";
                ::kill(pid, SIGKILL);
                sent_kill = true;
            }
            pollfd p{fds[0], POLLIN, 0};
            ::poll(&p, 1, 5);
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            std::int64_t values[512];
            const ssize_t n = ::read(fds[0], values, sizeof values);
            if (n <= 0) break;
            if (!kill_at) kill_at = std::chrono::steady_clock::now() + kill_after.value_or(0ms);
            // Writes of one value are atomic on a pipe, so reads hold whole values.
            EXPECT_EQ(n % static_cast<ssize_t>(sizeof(std::int64_t)), 0);
            out.acked.insert(out.acked.end(), values,
                             values + n / static_cast<ssize_t>(sizeof(std::int64_t)));
        }
        ::close(fds[0]);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!out.killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        }
        for (std::int64_t v : out.acked)
            EXPECT_NE(v, kCommitCrashAppendFailed) << "an append failed in the child";
        return out;
    }

    // Start-up: recovery, then every memtable's rows as a spilled memtable reads them.
    std::map<MemtableId, std::vector<std::int64_t>> recovered_rows() const {
        std::map<MemtableId, std::vector<std::int64_t>> out;
        if (!fs::exists(tails_)) return out;
        for (const LiveTailRecord& r : recovery::recover_table_tails(ctx(), table_, id_columns())) {
            auto spilled = memtable::read_spilled_tail(ctx(), table_, r.memtable_id, id_columns());
            EXPECT_TRUE(spilled);
            if (spilled) out[r.memtable_id] = ids_of(spilled->second);
        }
        return out;
    }

    // Every acknowledged row is in its memtable; no row is anywhere twice.
    void expect_acknowledged_once(const std::vector<std::int64_t>& acked, int memtables) const {
        std::map<std::int64_t, int> seen;
        std::map<std::int64_t, MemtableId> where;
        for (const auto& [id, rows] : recovered_rows()) {
            for (std::int64_t v : rows) {
                ++seen[v];
                where[v] = id;
            }
        }
        for (const auto& [v, count] : seen)
            EXPECT_EQ(count, 1) << "row " << v << " recovered " << count << " times";
        for (std::int64_t v : acked) {
            ASSERT_TRUE(seen.contains(v)) << "acknowledged row " << v << " lost";
            EXPECT_EQ(where.at(v), commit_crash_memtable(v, memtables)) << "row " << v;
        }
    }

    void reset() const { fs::remove_all(tails_); }
};

TEST_F(TailCommitCrash, EveryAcknowledgedRowSurvivesAKillOnce) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    struct Case {
        std::string step;  // empty: killed by the parent at a random moment
        int max_hit;       // the kill comes at a random hit of the step up to this
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"tail.commit.after_write", 200},
        {"tail.commit.after_sync", 40},
        // Once per new tail: the first sync of each of the four memtables.
        {"tail.commit.after_rename", 4},
    };
    for (int writers : {8, 64}) {
        for (const Case& c : cases) {
            const int hit = c.step.empty() ? 0 : 1 + static_cast<int>(rng() % c.max_hit);
            const auto delay = std::chrono::milliseconds(30 + rng() % 200);
            SCOPED_TRACE(std::to_string(writers) + " writers, killed at " +
                         (c.step.empty() ? std::to_string(delay.count()) + " ms"
                                         : c.step + " #" + std::to_string(hit)));
            reset();
            const CommitCrashPlan plan{.writers = writers};
            const CommitCrashOutcome run = c.step.empty()
                                               ? run_writers(plan, delay)
                                               : run_writers(plan, {}, {.step = c.step, .hit = hit});
            EXPECT_TRUE(run.killed);
            expect_acknowledged_once(run.acked, plan.memtables);
        }
    }
}

TEST_F(TailCommitCrash, KilledInMidFrameTheTailTakesMoreAppendsAndLosesNothing) {
    // The 40th frame is cut halfway, as a kill inside its write leaves it, long after the tail's rename.
    const CommitCrashPlan first{.writers = 8, .memtables = 1};
    const CommitCrashOutcome crashed = run_writers(first, {}, {.cut_frame = true});
    ASSERT_TRUE(crashed.killed);
    ASSERT_FALSE(crashed.acked.empty());
    expect_acknowledged_once(crashed.acked, 1);

    // The next run appends to the same memtable's tail and ends cleanly; the restart after it reads both.
    const CommitCrashPlan second{.writers = 8, .memtables = 1, .first_value = 500'000, .rows_per_writer = 20};
    const CommitCrashOutcome ended = run_writers(second, {});
    ASSERT_FALSE(ended.killed);
    ASSERT_EQ(ended.acked.size(), 160u);
    std::vector<std::int64_t> all = crashed.acked;
    all.insert(all.end(), ended.acked.begin(), ended.acked.end());
    expect_acknowledged_once(all, 1);
}

}  // namespace
}  // namespace korvel::storage::durable_tail
