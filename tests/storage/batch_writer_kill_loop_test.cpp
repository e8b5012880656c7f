// Writers and flushes killed at random times: a child process recovers the table as start-up does, runs
// four writers (durable inserts into two partitions) beside a thread flushing the whole table inside its
// mutation locks, and tells the parent through a pipe of every insert once it was acknowledged. The parent
// kills it at a random moment, reopens the directory and checks that each acknowledged row is there exactly
// once and that no row is there twice; then the next child goes on from what is left. About 12 s per run;
// KORVEL_LONG_SWEEP=1 runs it for 60 s.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "batch_writer_test_util.h"
#include "storage/durable_tail/recovery.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using KillClock = std::chrono::steady_clock;

constexpr int kKillLoopWriters = 4;
constexpr int kKillLoopChildFailed = 2;
constexpr std::int64_t kKillLoopIdsPerRun = 1'000'000'000;
constexpr std::int64_t kKillLoopIdsPerWriter = 100'000'000;

// One acknowledged insert: ids [first, first + rows).
struct KillLoopAck {
    std::int64_t first = 0;
    std::int64_t rows = 0;
};

segment::StorageContextPtr kill_loop_context() {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    return segment::StorageContext::create(std::move(parts));
}

// Small segments, so that seals, resumes and new files all come up within a run.
segment_manager::SegmentSizing kill_loop_sizing() {
    return {.min_seal_bytes = 65536, .max_segment_bytes = 131072, .row_group_rows = 512};
}

// The child: start-up, then writers and the flusher until it is killed. Never returns.
[[noreturn]] void kill_loop_child(const fs::path& data, int ack_fd, std::int64_t run, std::uint32_t seed) {
    try {
        auto ctx = kill_loop_context();
        auto manager = segment_manager::SegmentManager::open(ctx, data, kill_loop_sizing());
        auto bw = BatchWriter::create({.flush_rows = 64}, manager);
        const fs::path table = data / "db" / "t";
        const std::vector<ColumnDef> columns = mt_columns({"id"});
        for (const auto& rec : durable_tail::recovery::recover_table_tails(*ctx, table, columns)) {
            bw->memtables()->register_recovered(rec.memtable_id, "db", "t", rec.partition_key, columns,
                                                rec.durable_rows, rec.tail_path);
        }
        // Any error of a writer or of the flusher ends the child at once, for the parent to report.
        std::vector<std::thread> threads;
        for (int w = 0; w < kKillLoopWriters; ++w) {
            threads.emplace_back([&, w] {
                std::mt19937 rng(seed * 31 + static_cast<std::uint32_t>(w));
                std::uniform_int_distribution<int> size(1, 40);
                const std::string partition = w % 2 == 0 ? "a" : "b";
                std::int64_t next = run * kKillLoopIdsPerRun + w * kKillLoopIdsPerWriter;
                try {
                    for (;;) {
                        const RecordBatch rows = mt_rows(next, static_cast<std::size_t>(size(rng)));
                        auto [n, ack] = bw->insert_locked("db", "t", partition, rows, rows.schema().columns, 0, PartitionMark::Skip);
                        if (ack) bw->wait_pending_acks("db", "t", {*ack});
                        const KillLoopAck record{next, static_cast<std::int64_t>(n)};
                        if (::write(ack_fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) break;
                        next += static_cast<std::int64_t>(n);
                    }
                } catch (...) {
                }
                ::_exit(kKillLoopChildFailed);
            });
        }
        threads.emplace_back([&] {
            try {
                for (;;) {
                    bw->with_table_locks("db", "t", [&](const HeldTableLocks& held) { bw->flush_table(held, "db", "t"); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            } catch (...) {
            }
            ::_exit(kKillLoopChildFailed);
        });
        for (std::thread& t : threads) t.join();
    } catch (...) {
    }
    ::_exit(kKillLoopChildFailed);
}

// args: the data directory, the ack pipe's ends, the start pipe's ends, the run and the seed. Tells the start
// pipe first, with the parent's warnings-only sink.
KORVEL_TEST_CHILD(kill_loop_run) {
    ::close(std::stoi(args.at(1)));
    ::close(std::stoi(args.at(3)));
    common::log::set_sink(std::make_shared<common::log::StderrSink>(common::log::Level::Warn));
    const int started = std::stoi(args.at(4));
    if (::write(started, "s", 1) != 1) return kKillLoopChildFailed;
    ::close(started);
    kill_loop_child(args.at(0), std::stoi(args.at(2)), std::stoll(args.at(5)), static_cast<std::uint32_t>(std::stoul(args.at(6))));
}

// A killed process loses nothing the kernel already has, so a memory-backed directory (where there is one)
// reaches the same crash states as a disk, without the disk's syncs in the way of the writers.
class BatchWriterKillLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        const fs::path root = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
        data_ = root / ("korvel-kill-loop-" + std::to_string(::getpid()));
        fs::remove_all(data_, ec);
        fs::create_directories(data_ / "db" / "t");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    fs::path data_;
};

TEST_F(BatchWriterKillLoopTest, NoAcknowledgedRowIsLostOrDoubledUnderRandomKills) {
    const char* long_sweep = std::getenv("KORVEL_LONG_SWEEP");
    const bool long_run = long_sweep != nullptr && std::string_view(long_sweep) == "1";
    const auto budget = std::chrono::seconds(long_run ? 60 : 12);
    // Every start-up resumes segments and recovers tails at INFO; warnings still show.
    const std::shared_ptr<common::log::Sink> previous =
        common::log::set_sink(std::make_shared<common::log::StderrSink>(common::log::Level::Warn));
    ScopeExit restore_sink([&] { common::log::set_sink(previous); });
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> delay_ms(30, 400);
    std::set<std::int64_t> acked;
    std::uint64_t acked_inserts = 0;
    std::int64_t run = 0;
    const KillClock::time_point begin = KillClock::now();
    while (KillClock::now() - begin < budget) {
        ++run;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t pid = korvel::test::spawn_child(
            "kill_loop_run", {data_.string(), std::to_string(fds[0]), std::to_string(fds[1]), std::to_string(started[0]),
                              std::to_string(started[1]), std::to_string(run), std::to_string(rng())});
        ::close(fds[1]);
        ::close(started[1]);
        ASSERT_GE(pid, 0);
        // The delay counts from the child's first step, as a fresh process takes a while to get there.
        pollfd first{started[0], POLLIN, 0};
        const bool began = ::poll(&first, 1, static_cast<int>(korvel::test::kWaitLimit.count())) == 1;
        ::close(started[0]);
        EXPECT_TRUE(began) << "run " << run << ": the child never started";
        const KillClock::time_point kill_at = KillClock::now() + std::chrono::milliseconds(delay_ms(rng));
        std::vector<std::uint8_t> received;
        bool killed = false;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - KillClock::now()).count();
            if (!killed && left <= 0) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, killed ? -1 : static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got <= 0) break;  // every write end is gone: the child is dead
            received.insert(received.end(), buf, buf + got);
        }
        ::close(fds[0]);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "run " << run << ": the child stopped by itself (a write or a flush failed), status " << status;
        ASSERT_EQ(received.size() % sizeof(KillLoopAck), 0u);
        for (std::size_t at = 0; at < received.size(); at += sizeof(KillLoopAck)) {
            KillLoopAck a;
            std::memcpy(&a, received.data() + at, sizeof a);
            for (std::int64_t v = a.first; v < a.first + a.rows; ++v) acked.insert(v);
            ++acked_inserts;
        }

        const std::vector<std::int64_t> found = bw_reopened_values(data_);
        const auto twice = std::adjacent_find(found.begin(), found.end());
        ASSERT_EQ(twice, found.end()) << "run " << run << ": row " << *twice << " is there twice";
        std::vector<std::int64_t> lost;
        std::set_difference(acked.begin(), acked.end(), found.begin(), found.end(), std::back_inserter(lost));
        ASSERT_TRUE(lost.empty()) << "run " << run << ": " << lost.size() << " acknowledged rows lost, the first "
                                  << lost.front();
    }
    std::printf("[kill-loop] runs=%lld acknowledged_inserts=%llu acknowledged_rows=%zu seconds=%lld\n",
                static_cast<long long>(run), static_cast<unsigned long long>(acked_inserts), acked.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(KillClock::now() - begin).count()));
    EXPECT_GT(acked_inserts, 0u);
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
