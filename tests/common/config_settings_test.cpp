/*
 * Checks the step from raw configuration values to the bounded settings the rest of the program
 * reads, and the process-wide cells that publish them. The first tests call the conversion
 * functions on a changed default and look at the fields concerned. OnceCell, the set-once holder,
 * is tested on its own, including a race between threads. The last group installs settings and
 * reads them back through the getters, each scenario in a child process, because a cell that has
 * been set cannot be emptied again.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/once_cell.h"
#include "common/config/settings.h"

namespace korvel::common::config {
namespace {

// Expected wherever a unit conversion would overflow. 2^44 MiB is 2^64 bytes, one more than fits,
// and becomes this value; 2^44 - 1 MiB still converts exactly, to 18446744073708503040.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Numbers that are finite but out of range go to the nearest bound, so alpha 5 becomes 1.0, while
// NaN and infinities take a fixed fallback. Names are trimmed at both ends, of Unicode blanks such
// as U+3000 too, but keep inner spaces: "  v9 rc1 " becomes "v9 rc1". A name with nothing left is
// replaced.
TEST(ConfigSettings, PerformanceValuesAreNormalised) {
    struct Case {
        const char* name;
        std::function<void(PerformanceBaselineSettings&)> set;
        std::function<void(const PerformanceBaselineConfig&)> check;
    };
    const Case cases[] = {
        {"defaults", [](auto&) {},
         [](const auto& c) { EXPECT_EQ(c, PerformanceBaselineConfig::defaults()); }},
        {"alpha nan", [](auto& s) { s.ewma_alpha = kNan; },
         [](const auto& c) { EXPECT_EQ(c.ewma_alpha, 0.2); }},
        {"alpha 0", [](auto& s) { s.ewma_alpha = 0; }, [](const auto& c) { EXPECT_EQ(c.ewma_alpha, 0.01); }},
        {"alpha 5", [](auto& s) { s.ewma_alpha = 5; }, [](const auto& c) { EXPECT_EQ(c.ewma_alpha, 1.0); }},
        {"ratio low", [](auto& s) { s.elapsed_regression_ratio = 0.5; },
         [](const auto& c) { EXPECT_EQ(c.elapsed_regression_ratio, 1.0); }},
        {"ratio high", [](auto& s) { s.elapsed_regression_ratio = 1e9; },
         [](const auto& c) { EXPECT_EQ(c.elapsed_regression_ratio, 1000.0); }},
        {"ratios not finite",
         [](auto& s) {
             // Infinity is not treated as a very large ratio: it gives the fallback 1.5, although
             // 1e9 above is cut to 1000. Likewise minus infinity gives 2.0 and not the lower bound
             // 1.0.
             s.memory_regression_ratio = kInf;
             s.spill_regression_ratio = -kInf;
             s.row_error_regression_ratio = kNan;
         },
         [](const auto& c) {
             EXPECT_EQ(c.memory_regression_ratio, 1.5);
             EXPECT_EQ(c.spill_regression_ratio, 2.0);
             EXPECT_EQ(c.row_error_regression_ratio, 2.0);
         }},
        {"minimums",
         [](auto& s) {
             // -3 is finite and rises to the bound 0, whereas the infinite minimum in the next
             // line takes its fallback of 2.
             s.elapsed_regression_min_ms = -3;
             s.row_error_regression_min = kInf;
         },
         [](const auto& c) {
             EXPECT_EQ(c.elapsed_regression_min_ms, 0.0);
             EXPECT_EQ(c.row_error_regression_min, 2.0);
         }},
        {"elapsed min inf", [](auto& s) { s.elapsed_regression_min_ms = kInf; },
         [](const auto& c) { EXPECT_EQ(c.elapsed_regression_min_ms, 5.0); }},
        {"counts 0",
         [](auto& s) {
             s.max_entries = 0;
             s.warmup_samples = 0;
         },
         [](const auto& c) {
             EXPECT_EQ(c.max_entries, 1u);
             EXPECT_EQ(c.warmup_samples, 1u);
         }},
        {"memory 2^44", [](auto& s) { s.memory_regression_min_mb = 17592186044416u; },
         [](const auto& c) { EXPECT_EQ(c.memory_regression_min_bytes, kU64Max); }},
        {"memory 2^44-1", [](auto& s) { s.memory_regression_min_mb = 17592186044415u; },
         [](const auto& c) { EXPECT_EQ(c.memory_regression_min_bytes, 18446744073708503040u); }},
        {"memory 0", [](auto& s) { s.memory_regression_min_mb = 0; },
         [](const auto& c) { EXPECT_EQ(c.memory_regression_min_bytes, 0u); }},
        {"blank environment", [](auto& s) { s.environment = " \t\n"; },
         [](const auto& c) { EXPECT_EQ(c.environment, "default"); }},
        {"unicode blanks", [](auto& s) { s.environment = "\u3000\u00a0prod\u2028"; },
         [](const auto& c) { EXPECT_EQ(c.environment, "prod"); }},
        {"long environment", [](auto& s) { s.environment = std::string(200, 'a'); },
         [](const auto& c) { EXPECT_EQ(c.environment, std::string(128, 'a')); }},
        {"long multibyte environment",
         [](auto& s) {
             s.environment.clear();
             // Each of these characters takes two bytes, 260 in all. The expected 256 bytes are
             // 128 whole characters, so the limit counts characters and the cut does not split
             // one.
             for (int i = 0; i < 130; ++i) s.environment += "\u00e9";
         },
         [](const auto& c) { EXPECT_EQ(c.environment.size(), 256u); }},
        {"label absent", [](auto& s) { s.version_label.reset(); },
         [](const auto& c) { EXPECT_EQ(c.version_label, "0.2.7"); }},
        {"label empty", [](auto& s) { s.version_label = ""; },
         [](const auto& c) { EXPECT_EQ(c.version_label, "0.2.7"); }},
        {"label blanks", [](auto& s) { s.version_label = "   "; },
         [](const auto& c) { EXPECT_EQ(c.version_label, "0.2.7"); }},
        {"label trimmed", [](auto& s) { s.version_label = "  v9 rc1 "; },
         [](const auto& c) { EXPECT_EQ(c.version_label, "v9 rc1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PerformanceBaselineSettings s;
        c.set(s);
        PerformanceBaselineConfig converted = PerformanceBaselineConfig::from_settings(s);
        c.check(converted);
        // Values that are already normalised can pass through again unharmed, which matters
        // because install_performance_settings normalises what it is given.
        EXPECT_EQ(PerformanceBaselineConfig::normalize(converted), converted)
            << "normalising twice changed it";
    }
}

TEST(ConfigSettings, ExecutionLimitsTakeTheirLowerBounds) {
    ServerConfig config;
    // The floor here is 2, so even 1 is raised. The zeros below rise to 1, except
    // query_memory_limit_mb, which keeps its 0.
    config.buffer.join_spill_partitions = 1;
    config.buffer.spill_batch_rows = 0;
    config.buffer.query_memory_limit_mb = 0;
    config.buffer.max_parallel_row_groups = 0;
    config.buffer.parallel_scan_min_row_groups = 0;
    config.buffer.max_parallel_segments = 0;
    config.buffer.global_io_permits = 0;
    config.buffer.global_cpu_permits = 0;
    // The limits are gathered from several sections: this value comes from server and the scan
    // flag from storage, and both pass through unchanged.
    config.server.max_message_size = 1234;
    config.storage.hybrid_hot_scan_enabled = false;
    ExecutionLimits l = ExecutionLimits::from_config(config);
    EXPECT_EQ(l.join_spill_partitions, 2u);
    EXPECT_EQ(l.spill_batch_rows, 1u);
    EXPECT_EQ(l.query_memory_limit_mb, 0u);
    EXPECT_EQ(l.max_parallel_row_groups, 1u);
    EXPECT_EQ(l.parallel_scan_min_row_groups, 1u);
    EXPECT_EQ(l.max_parallel_segments, 1u);
    EXPECT_EQ(l.global_io_permits, 1u);
    EXPECT_EQ(l.global_cpu_permits, 1u);
    EXPECT_EQ(l.max_message_size, 1234u);
    EXPECT_FALSE(l.hybrid_hot_scan_enabled);
}

TEST(ConfigSettings, StorageValuesReachTheEngineBounded) {
    struct Case {
        const char* name;
        std::function<void(ServerConfig&)> set;
        std::function<void(const EngineStorageSettings&)> check;
    };
    const Case cases[] = {
        {"memtable age", [](auto& c) { c.storage.low_rate_memtable_max_age_secs = 10; },
         [](const auto& e) { EXPECT_EQ(e.low_rate_memtable_max_age_secs, 30u); }},
        {"segment size below seal size",
         [](auto& c) {
             // When the two sizes conflict, the maximum is raised to the seal size of 500 MiB; the
             // seal size is not lowered.
             c.storage.max_segment_size_mb = 100;
             c.storage.min_segment_seal_size_mb = 500;
         },
         [](const auto& e) {
             EXPECT_EQ(e.max_segment_size_bytes, 500u << 20);
             EXPECT_EQ(e.min_segment_seal_size_bytes, 500u << 20);
         }},
        {"row groups", [](auto& c) { c.storage.fragmentation_min_row_groups = 1; },
         [](const auto& e) { EXPECT_EQ(e.fragmentation_min_row_groups, 2u); }},
        {"interval secs 0", [](auto& c) { c.storage.delete_bitmap_cleanup_interval_secs = 0; },
         [](const auto& e) { EXPECT_EQ(e.delete_cleanup_interval_ms, 1u); }},
        {"interval secs 30",
         [](auto& c) {
             // When the interval in seconds is set it wins over the one in milliseconds: 30 gives
             // 30000 and the 5 is ignored. Zero seconds becomes 1 ms, and a product too large for
             // 64 bits stops at the maximum.
             c.storage.delete_bitmap_cleanup_interval_secs = 30;
             c.storage.delete_cleanup_interval_ms = 5;
         },
         [](const auto& e) { EXPECT_EQ(e.delete_cleanup_interval_ms, 30000u); }},
        {"interval secs huge", [](auto& c) { c.storage.delete_bitmap_cleanup_interval_secs = kU64Max; },
         [](const auto& e) { EXPECT_EQ(e.delete_cleanup_interval_ms, kU64Max); }},
        {"interval ms 0", [](auto& c) { c.storage.delete_cleanup_interval_ms = 0; },
         [](const auto& e) { EXPECT_EQ(e.delete_cleanup_interval_ms, 1u); }},
        {"hot store 2^44", [](auto& c) { c.storage.hot_store_memory_limit_mb = std::uint64_t{1} << 44; },
         [](const auto& e) { EXPECT_EQ(e.hot_store_memory_limit_bytes, kU64Max); }},
        {"ratios",
         [](auto& c) {
             // The two ratios are bounded from opposite sides: this one is raised to at least 1.0,
             // and the next is lowered to at most 1.0.
             c.storage.fragmentation_max_overhead_ratio = 0.2;
             c.storage.fragmentation_min_small_row_group_ratio = 1.5;
             c.storage.delete_cleanup_max_segments_per_run = 0;
             c.storage.fragmentation_scan_interval_secs = 0;
             c.storage.low_rate_memtable_max_rows = 0;
             c.storage.row_group_target_rows = 0;
         },
         [](const auto& e) {
             EXPECT_EQ(e.fragmentation_max_overhead_ratio, 1.0);
             EXPECT_EQ(e.fragmentation_min_small_row_group_ratio, 1.0);
             EXPECT_EQ(e.delete_cleanup_max_segments_per_run, 1u);
             EXPECT_EQ(e.fragmentation_scan_interval_secs, 1u);
             EXPECT_EQ(e.low_rate_memtable_max_rows, 1u);
             EXPECT_EQ(e.row_group_target_rows, 1u);
         }},
        {"standby stops clean-ups", [](auto& c) { c.replication.role = "STANDBY"; },
         [](const auto& e) {
             // Both clean-ups are on in the default configuration, as the primary case shows, so
             // it is the role alone that turns them off here.
             EXPECT_FALSE(e.delete_cleanup_enabled);
             EXPECT_FALSE(e.fragmentation_cleanup_enabled);
         }},
        {"primary keeps clean-ups", [](auto& c) { c.replication.role = "primary"; },
         [](const auto& e) {
             EXPECT_TRUE(e.delete_cleanup_enabled);
             EXPECT_TRUE(e.fragmentation_cleanup_enabled);
             EXPECT_EQ(e.max_segment_size_bytes, 2048u << 20);
             // 8192 MiB is 2^33 bytes and needs the 64-bit shift. The 2048u above just fits, as
             // 2^31 in 32 unsigned bits.
             EXPECT_EQ(e.hot_store_memory_limit_bytes, std::uint64_t{8192} << 20);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config;
        c.set(config);
        c.check(engine_storage_settings(config));
    }
}

TEST(ConfigSettings, NoCompressionMeansNothingIsCompressedForSubscribers) {
    ServerConfig config;
    config.pubsub.compress_threshold = 10;
    EXPECT_EQ(engine_pubsub_settings(config).compress_threshold, 10u);
    config.compression.enabled = false;
    // Disabled compression is passed on as the largest possible threshold, a size no real message
    // reaches, in place of the configured 10.
    EXPECT_EQ(engine_pubsub_settings(config).compress_threshold, kU64Max);
}

// Names are not trimmed or matched by prefix, so "primary " and "prim" have no role. A
// configuration may therefore be neither primary nor standby.
TEST(ConfigSettings, RolesCompareIgnoringAsciiCaseOnly) {
    struct Case {
        const char* role;
        bool primary;
        bool standby;
    };
    const Case cases[] = {
        {"primary", true, false}, {"PriMARY", true, false},   {"standby", false, true},
        {"STANDBY", false, true}, {"primary ", false, false}, {" standby", false, false},
        {"prim", false, false},   {"none", false, false},     {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        EXPECT_EQ(is_primary_role(c.role), c.primary);
        EXPECT_EQ(is_standby_role(c.role), c.standby);
    }
}

TEST(ConfigSettings, OnceCellKeepsTheFirstValue) {
    OnceCell<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set("first"));
    EXPECT_FALSE(cell.set("second"));
    EXPECT_EQ(*cell.get(), "first");
    // The cell is already filled, so the initialiser's value is not used.
    EXPECT_EQ(cell.get_or_init([] { return std::string("init"); }), "first");

    OnceCell<int> lazy;
    // On an empty cell get_or_init stores its result, so it counts as the first value and the
    // later set is refused.
    EXPECT_EQ(lazy.get_or_init([] { return 7; }), 7);
    EXPECT_FALSE(lazy.set(8));
    EXPECT_EQ(*lazy.get(), 7);
}

struct ThrowingMove {
    ThrowingMove() = default;
    // Declaring a move constructor also removes the implicit copy, so a move that may throw is the
    // only way to transfer this type.
    ThrowingMove(ThrowingMove&&) noexcept(false) {}
};
// sizeof forces OnceCell<T> to be instantiated. The answer can be false only if the cell refuses T
// through a constraint on the template; a static_assert in its body would stop the compilation
// instead.
template <class T>
concept CellHolds = requires { sizeof(OnceCell<T>); };

TEST(ConfigSettings, OnceCellRefusesValuesWhoseMoveMayThrow) {
    // A move that threw half-way through `set` would leave readers waiting on the busy state for ever.
    static_assert(!CellHolds<ThrowingMove>);
    static_assert(CellHolds<std::string>);
}

TEST(ConfigSettings, OnceCellRaceHasOneWinner) {
    OnceCell<int> cell;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (cell.set(i)) wins.fetch_add(1);
            // Holds for the losers too: a thread whose set was refused must still find a value,
            // even if the winner was storing it at that moment.
            EXPECT_NE(cell.get(), nullptr);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

// The process-wide cells are set once per process, so each scenario runs in a child of its own.
class ConfigProcessCells : public ::testing::Test {
  protected:
    // In this style the child starts the test program afresh and runs only the test concerned, so
    // its cells are empty. A plain fork would inherit whatever this process had already set.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Runs `scenario` in a child; it lists what went wrong, and the child exits 0 when nothing did.
    static void in_child(const std::function<void(std::vector<std::string>&)>& scenario) {
        // Failures recorded by EXPECT macros in the child would not reach the parent, so the
        // scenario collects texts instead. They go to stderr, and the exit code carries the
        // verdict. The empty pattern accepts any stderr output.
        EXPECT_EXIT(
            {
                std::vector<std::string> problems;
                scenario(problems);
                for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
                std::exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

// Needs a vector named problems in scope and stores the text of the condition. Conditions with
// commas inside braces need their own parentheses, because the preprocessor would otherwise split
// them into several arguments.
#define EXPECT_IN_CHILD(cond) \
    if (!(cond)) problems.push_back(#cond)

TEST_F(ConfigProcessCells, GettersAnswerFallbacksBeforeInstallation) {
    in_child([](std::vector<std::string>& problems) {
        ExecutionLimits l = buffer_settings();
        std::uint64_t p = processor_count();
        EXPECT_IN_CHILD(l.query_memory_limit_mb == 4096 && l.max_message_size == 67108864 &&
                        l.max_aggregate_groups == 1000000 && l.parallel_scan_min_row_groups == 4 &&
                        l.spill_batch_rows == 4096 && l.join_spill_partitions == 16 &&
                        l.hybrid_hot_scan_enabled);
        // The parallel limits follow the processor count up to a cap: 4 processors give 4 for all
        // of them, while 32 give 8, 8, 16 and 32.
        EXPECT_IN_CHILD(l.max_parallel_row_groups == std::min<std::uint64_t>(p, 8) &&
                        l.max_parallel_segments == std::min<std::uint64_t>(p, 8) &&
                        l.global_io_permits == std::min<std::uint64_t>(p, 16) && l.global_cpu_permits == p);
        EXPECT_IN_CHILD(replication_settings() == ReplicationSettings{});
        EXPECT_IN_CHILD(performance_settings() == PerformanceBaselineConfig::defaults());
        EXPECT_IN_CHILD(bulk_zstd_level() == 3);
        EXPECT_IN_CHILD(reader_cache_capacity() == 1024);
        EXPECT_IN_CHILD(!tail_archive_enabled() && !insert_profile_enabled());
        // Plain getters store nothing: a later installation still counts.
        install_tail_archive(true);
        EXPECT_IN_CHILD(tail_archive_enabled());
    });
}

TEST_F(ConfigProcessCells, ZstdLevelAndCapacityAreBounded) {
    struct Case {
        std::int32_t level;
        std::uint64_t capacity;
        std::int32_t installed_level;
        std::uint64_t installed_capacity;
    };
    // Levels are held between 1 and 22, so -7 and 0 become 1 and 23 becomes 22. The capacity has
    // only a lower bound of 1.
    const Case cases[] = {{0, 0, 1, 1},   {-7, 5, 1, 5},
                          {1, 9, 1, 9},   {3, 1024, 3, 1024},
                          {23, 2, 22, 2}, {std::numeric_limits<std::int32_t>::max(), 3, 22, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Each case gets its own child, since the level and capacity can be installed only once
        // per process.
        in_child([c](std::vector<std::string>& problems) {
            install_zstd_level(c.level, c.capacity);
            install_zstd_level(9, 99);  // a second installation changes nothing
            EXPECT_IN_CHILD(bulk_zstd_level() == c.installed_level);
            EXPECT_IN_CHILD(reader_cache_capacity() == c.installed_capacity);
        });
    }
}

TEST_F(ConfigProcessCells, ReadingLockTimeoutsFirstFixesTheFallback) {
    in_child([](std::vector<std::string>& problems) {
        // Unlike the plain getters, this read stores the fallback. An installation that comes
        // after it is ignored, so lock timeouts must be installed before anything asks for them.
        EXPECT_IN_CHILD((lock_timeouts() == LockTimeouts{60, 1, 120, 2}));
        install_lock_timeouts(LockTimeouts{5, 6, 7, 8});
        EXPECT_IN_CHILD((lock_timeouts() == LockTimeouts{60, 1, 120, 2}));
    });
}

TEST_F(ConfigProcessCells, StartupInstallsEachCellOnce) {
    in_child([](std::vector<std::string>& problems) {
        ServerConfig config;
        config.performance.environment = "  staging ";
        config.performance.ewma_alpha = 0;
        config.log.insert_profile = true;
        config.compression.bulk_zstd_level = 30;
        config.storage.reader_cache_capacity = 0;
        config.storage.mutation_lock_timeout_secs = 5;
        config.storage.tail_archive = true;
        config.replication = ReplicationSettings{"primary", "p:1", "u", "pw", 16};
        config.buffer.join_spill_partitions = 0;
        install_startup_settings(config);
        // Execution limits come only after the engine has opened.
        EXPECT_IN_CHILD(buffer_settings().join_spill_partitions == 16);
        // Until this call the getter answered its fallback of 16 without storing it, so the
        // configured 0 still takes effect, raised to 2.
        install_execution_limits(config);

        // A second round with default values. Had it replaced any cell, the checks below would
        // find the defaults instead of the first configuration.
        ServerConfig other;
        install_startup_settings(other);
        install_execution_limits(other);

        EXPECT_IN_CHILD(performance_settings().environment == "staging");
        EXPECT_IN_CHILD(performance_settings().ewma_alpha == 0.01);
        EXPECT_IN_CHILD(insert_profile_enabled());
        EXPECT_IN_CHILD(bulk_zstd_level() == 22);
        EXPECT_IN_CHILD(reader_cache_capacity() == 1);
        // Only the mutation timeout was configured, so the other three numbers are the defaults.
        EXPECT_IN_CHILD((lock_timeouts() == LockTimeouts{5, 1, 120, 2}));
        EXPECT_IN_CHILD(tail_archive_enabled());
        EXPECT_IN_CHILD(replication_settings() == config.replication);
        EXPECT_IN_CHILD(buffer_settings().join_spill_partitions == 2);
    });
}

// The settings are built by hand and never go through from_settings, so the installer itself has
// to bring the 0 and the empty name within bounds.
TEST_F(ConfigProcessCells, PerformanceInstallerNormalises) {
    in_child([](std::vector<std::string>& problems) {
        PerformanceBaselineConfig c;
        c.max_entries = 0;
        c.environment = "";
        install_performance_settings(c);
        EXPECT_IN_CHILD(performance_settings().max_entries == 1);
        EXPECT_IN_CHILD(performance_settings().environment == "default");
    });
}

#undef EXPECT_IN_CHILD

}  // namespace
}  // namespace korvel::common::config
