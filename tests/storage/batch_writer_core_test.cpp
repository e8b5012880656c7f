// The batch writer's settings, its threads and teardown, the table flush locks and the supervised items
// its background passes run under.

#include <dirent.h>

#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "common/thread_supervisor.h"

namespace korvel::storage::batch_writer::testing {
namespace {

// The OS names of this process's threads.
std::multiset<std::string> bw_thread_names() {
    // A multiset, because several threads may share one name; callers compare counts against an
    // earlier snapshot instead of asking whether a name is present.
    std::multiset<std::string> out;
    // On Linux this directory has one entry per live thread, named by its thread id.
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..", which are not threads.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread that ends between the directory read and this open leaves `name` empty, which
        // adds an empty string and does not disturb the counts of named threads.
        std::getline(comm, name);
        out.insert(name);
    }
    ::closedir(d);
    return out;
}

TEST(BatchWriterConfigTest, SettingsBecomeTheWritersValues) {
    struct Case {
        std::uint64_t row_group_target_rows;
        std::uint64_t low_rate_rows;
        std::uint64_t low_rate_age;
        std::uint64_t memory_mb;
        std::uint64_t want_flush_rows;
        std::uint64_t want_low_rate_rows;
        std::uint64_t want_low_rate_age;
        std::uint64_t want_memory;
        std::uint64_t want_flush_thread_memory;
    };
    constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
    // Row one: a row-group target of 0 becomes a flush threshold of 1. Rows two and four: low-rate
    // limits of 100 and 1024 rise to 8191, one below the 8192 flush threshold, while 20000 in row
    // three stays; an age of 10 rises to 30. Memory goes from MiB to bytes: 8192 * 1048576 =
    // 8589934592. In row three 2^44 MiB would be 2^64 bytes, so the value saturates at the maximum
    // instead of wrapping to 0. A limit of 0 stays 0, but the flush thread's own limit becomes 1.
    const Case cases[] = {
        {0, 1024, 3600, 8192, 1, 1024, 3600, 8589934592, 8589934592},
        {8192, 100, 10, 8192, 8192, 8191, 30, 8589934592, 8589934592},
        {8192, 20000, 3600, std::uint64_t{1} << 44, 8192, 20000, 3600, kAllOnes, kAllOnes},
        {8192, 1024, 3600, 0, 8192, 8191, 3600, 0, 1},
    };
    for (const Case& c : cases) {
        common::config::ServerConfig server;
        server.storage.row_group_target_rows = c.row_group_target_rows;
        server.storage.low_rate_memtable_max_rows = c.low_rate_rows;
        server.storage.low_rate_memtable_max_age_secs = c.low_rate_age;
        server.storage.hot_store_memory_limit_mb = c.memory_mb;
        const BatchWriterConfig got = config_from_settings(common::config::engine_storage_settings(server));
        EXPECT_EQ(got.flush_rows, c.want_flush_rows);
        EXPECT_EQ(got.low_rate_max_rows, c.want_low_rate_rows);
        EXPECT_EQ(got.low_rate_max_age_secs, c.want_low_rate_age);
        EXPECT_EQ(got.memory_limit_bytes, c.want_memory);
        EXPECT_EQ(flush_thread_memory_limit(got), c.want_flush_thread_memory);
        // These three do not vary with the inputs of the table, so every case expects the same
        // numbers.
        EXPECT_EQ(got.max_memtable_age_secs, 30u);
        EXPECT_EQ(got.spill_min_age_secs, 60u);
        EXPECT_EQ(got.worker_threads, 1u);
    }
}

class BatchWriterCoreTest : public BatchWriterFixture {};

TEST_F(BatchWriterCoreTest, StartsNamedThreadsAndJoinsThemAtShutdown) {
    // Taken before the start, so that threads of the same name from elsewhere in the process
    // cancel out of the differences below.
    const auto before = bw_thread_names();
    // Zero workers is asked for on purpose: the writer must still come up with one.
    start({.worker_threads = 0});
    EXPECT_EQ(bw_->worker_count(), 1u);
    // The threads name themselves once they run.
    auto running = bw_thread_names();
    // Linux keeps at most 15 characters of a thread name, hence the cut-off spellings. The loop
    // goes on while any of the three names has not yet risen above its baseline, for at most 1000
    // * 10 ms = 10 s; after that the expectations below report what is lacking.
    for (int i = 0; i < 1000 && (running.count("korvel-bw-worke") == before.count("korvel-bw-worke") ||
                                running.count("korvel-bw-flush") == before.count("korvel-bw-flush") ||
                                running.count("korvel-tail-com") == before.count("korvel-tail-com"));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        running = bw_thread_names();
    }
    EXPECT_EQ(running.count("korvel-bw-worke") - before.count("korvel-bw-worke"), 1u);
    EXPECT_EQ(running.count("korvel-bw-flush") - before.count("korvel-bw-flush"), 1u);
    EXPECT_EQ(running.count("korvel-tail-com") - before.count("korvel-tail-com"), 1u);
    bw_->shutdown();
    // A joined thread has cleared its id but the kernel may list it for a moment more until it is reaped;
    // a thread left running stays listed past the bound.
    auto after = bw_thread_names();
    // Bounded at 200 * 5 ms = 1 s, and ends early once all three counts are back at the baseline.
    for (int i = 0; i < 200 && (after.count("korvel-bw-worke") != before.count("korvel-bw-worke") ||
                               after.count("korvel-bw-flush") != before.count("korvel-bw-flush") ||
                               after.count("korvel-tail-com") != before.count("korvel-tail-com"));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = bw_thread_names();
    }
    EXPECT_EQ(after.count("korvel-bw-worke"), before.count("korvel-bw-worke"));
    EXPECT_EQ(after.count("korvel-bw-flush"), before.count("korvel-bw-flush"));
    EXPECT_EQ(after.count("korvel-tail-com"), before.count("korvel-tail-com"));
    // A second shutdown must be harmless, with the threads already joined.
    bw_->shutdown();
}

TEST_F(BatchWriterCoreTest, OneFlushLockPerExactTable) {
    start();
    auto a = bw_->table_flush_lock("db", "t");
    // Compares pointers: the same table has to give the same mutex object, or two flushes of it
    // would not exclude each other. Names differing in case or database get their own.
    EXPECT_EQ(bw_->table_flush_lock("db", "t"), a);
    EXPECT_NE(bw_->table_flush_lock("db", "T"), a);
    EXPECT_NE(bw_->table_flush_lock("db2", "t"), a);
    // Never flushed: the wait creates the lock and returns.
    bw_->wait_table_flush("db", "never");
    std::unique_lock held(*a);
    EXPECT_FALSE(a->try_lock());
}

TEST(BatchWriterSupervisedItemsTest, FaultedPassesAnswerWithTheirFallbacks) {
    namespace ts = common::thread_supervisor;
    // A plain std::runtime_error stands for an unexpected fault, as opposed to the DbError at the
    // end, which the item must let through.
    auto fault = [] { throw std::runtime_error("boom"); };
    EXPECT_TRUE(ts::run_table_flush_item("flush", [] {}));
    EXPECT_FALSE(ts::run_table_flush_item("flush", fault));
    EXPECT_EQ(ts::run_spill_pass_item("spill", [] { return std::uint64_t{7}; }), 7u);
    // The callable's return type is spelled out because `return 1` alone would deduce int. The
    // fault comes before the return, so the 0 is the fallback and not the callable's answer.
    EXPECT_EQ(ts::run_spill_pass_item("spill", [&]() -> std::uint64_t { fault(); return 1; }), 0u);
    // Nothing is returned here, so the check is that the fault does not escape into the calling
    // thread.
    EXPECT_NO_THROW(ts::run_pressure_flush_item("pressure", fault));
    EXPECT_NO_THROW(ts::run_periodic_flush_item("periodic", fault));
    // Starts at 0 so that reading 256 afterwards shows both that the callable ran and which bound
    // it was given.
    std::uint64_t bound = 0;
    ts::run_tail_bound_flush_item("tail-bound", [&](std::uint64_t b) { bound = b; });
    EXPECT_EQ(bound, 256u);
    // An ordinary error is the pass's result and passes through.
    EXPECT_THROW(ts::run_table_flush_item("flush", [] { throw DbError::storage("x"); }), DbError);
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
