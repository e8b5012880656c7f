/*
 * Checks a store that keeps a performance baseline per query fingerprint, averages it over the
 * first runs, and then judges later runs against it. The fixture gives each test a directory of
 * its own and a clock the store reads through a callback, so a test ages entries by incrementing a
 * member. Tests call record, list and reset on a loaded store and read the JSON file separately to
 * compare disk with memory. Loading again on the same directory acts as a restart: what the new
 * store knows has come through the file.
 */
#include "common/performance_baseline/baseline_store.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/fault.h"
#include "platform/fs.h"

namespace korvel::common::performance_baseline {
namespace {

namespace fs = std::filesystem;
using config::PerformanceBaselineConfig;

// The default row error of 1.0 is the lowest value the store keeps, so a run that names only its
// time stays at the floor of the other three figures and can regress on time alone.
RunSummary run_of(double elapsed_ms, std::uint64_t memory = 0, std::uint64_t spill = 0,
                  double row_error = 1.0) {
    return RunSummary{elapsed_ms, memory, spill, row_error};
}

// Keeps the order in which the store listed the reasons, so one string comparison checks both
// which reasons were given and their sequence.
std::string joined_reasons(const PerformanceBaselineEntry& e) {
    std::string out;
    for (const std::string& r : e.regression_reasons) out += (out.empty() ? "" : ",") + r;
    return out;
}

// A data directory of its own and a clock the test moves.
class BaselineStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel processes and tests apart. A process id
        // can be reused, so leftovers under the same name are removed before the test starts.
        dir_ = fs::temp_directory_path() / ("korvel-baseline-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Each call builds a new store from whatever the directory holds, so calling it twice in a
    // test imitates a restart with the same or other settings.
    std::shared_ptr<PerformanceBaselineStore> load(PerformanceBaselineConfig settings = {},
                                                   platform::FileLayer files = {}) {
        // The callback reads clock_ each time it is called, so moving the member also moves the
        // time of stores already loaded. It captures the fixture, which therefore has to outlive
        // them.
        return PerformanceBaselineStore::load(dir_, std::move(settings),
                                              StoreServices{std::move(files), [this] { return clock_; }});
    }
    fs::path file() const { return dir_ / "meta" / "performance_baselines.json"; }
    // Reads the file anew on every call and bypasses the store, so it shows what was saved even
    // where memory holds something else.
    std::optional<PerformanceBaselineState> on_disk() const {
        return PerformanceBaselineState::read_file(file());
    }

    fs::path dir_;
    std::int64_t clock_ = 1'700'000'000;
};

TEST_F(BaselineStoreTest, WarmsUpThenJudgesAndLearnsOnlyFromGoodRuns) {
    auto store = load();
    struct Step {
        double elapsed_ms;
        std::uint64_t samples;
        const char* status;
        const char* reasons;
        double baseline_ms;
    };
    // While warming up, the baseline is the plain mean: 10, then (10 + 20) / 2 = 15, then (10 + 20
    // + 30) / 3 = 20. The third sample completes the default warm-up, so only the fourth run is
    // judged.
    const Step steps[] = {
        {10.0, 1, "warming", "", 10.0},
        {20.0, 2, "warming", "", 15.0},
        {30.0, 3, "stable", "", 20.0},
        {30.0, 4, "stable", "", 22.0},  // 30 is not above max(20 x 1.5, 20 + 5); learns 0.2 x 30 + 0.8 x 20
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.elapsed_ms);
        const PerformanceBaselineEntry e = store->record("main", "f", "Scan(t)", run_of(s.elapsed_ms));
        EXPECT_EQ(e.samples, s.samples);
        EXPECT_EQ(e.status, s.status);
        EXPECT_EQ(joined_reasons(e), s.reasons);
        EXPECT_DOUBLE_EQ(e.baseline_elapsed_ms, s.baseline_ms);
        EXPECT_EQ(e.last_elapsed_ms, s.elapsed_ms);
    }

    // The documented sequence on a fresh shape: a regression keeps the baseline, one good run clears it.
    const std::pair<double, const char*> judged[] = {{10, "warming"}, {20, "warming"}, {30, "stable"}};
    // The same three samples bring this second fingerprint to a baseline of 20, so its limit is
    // max(30, 25) = 30 ms.
    for (const auto& [ms, status] : judged)
        EXPECT_EQ(store->record("main", "g", "s", run_of(ms)).status, status);
    // 30.5 is just above the limit of 30. The baseline stays at 20, because learning from a slow
    // run would raise the limit for the next one.
    PerformanceBaselineEntry e = store->record("main", "g", "s", run_of(30.5));
    EXPECT_EQ(e.status, "regression");
    EXPECT_EQ(e.regression_reasons, std::vector<std::string>{"elapsed"});
    EXPECT_DOUBLE_EQ(e.baseline_elapsed_ms, 20.0);
    e = store->record("main", "g", "s", run_of(22.0));
    EXPECT_EQ(e.status, "stable");
    EXPECT_TRUE(e.regression_reasons.empty());
    // The good run is learned with weight 0.2: 0.2 x 22 + 0.8 x 20 = 20.4.
    EXPECT_DOUBLE_EQ(e.baseline_elapsed_ms, 20.4);
    // Three warm-up runs, the regression and the good run: a regression counts as a sample
    // although the baseline ignores it.
    EXPECT_EQ(e.samples, 5u);

    // Every record is on disk, exactly as returned.
    const std::optional<PerformanceBaselineState> disk = on_disk();
    ASSERT_TRUE(disk);
    // The key joins database, environment, version and fingerprint. The two middle values are the
    // ones in use when the settings are left at their defaults, so changing those defaults means
    // changing this line.
    EXPECT_EQ(disk->entries.at(entry_key("main", "default", "0.2.7", "g")), e);
}

TEST_F(BaselineStoreTest, WarmupOfOneIsStableAtOnce) {
    PerformanceBaselineConfig settings;
    settings.warmup_samples = 1;
    // With a warm-up of one, the first run becomes the baseline in all four figures, so they can
    // be compared exactly.
    const PerformanceBaselineEntry e = load(settings)->record("main", "f", "s", run_of(7, 100, 3, 2.5));
    EXPECT_EQ(e.status, "stable");
    EXPECT_EQ(e.samples, 1u);
    EXPECT_EQ(e.baseline_elapsed_ms, 7.0);
    EXPECT_EQ(e.baseline_peak_memory_bytes, 100.0);
    EXPECT_EQ(e.baseline_spill_bytes, 3.0);
    EXPECT_EQ(e.baseline_row_error, 2.5);
    EXPECT_EQ(e.updated_at, clock_);
}

TEST_F(BaselineStoreTest, ThresholdsAreStrictAndReasonsKeepTheirOrder) {
    // Warm-up of one sample: the first run is the baseline, the second is judged against it.
    struct Case {
        const char* name;
        RunSummary baseline;
        RunSummary judged;
        const char* reasons;
    };
    // Each limit is tested at its value and just above it. Memory from 10 MiB may reach 1.5 x
    // 10485760 = 15728640. From 1000 bytes the minimum growth decides instead: 1000 + 1048576 =
    // 1049576. Spill may double but has no minimum growth, so a single byte after none is a
    // regression. Row error from 1 may reach 3.
    const Case cases[] = {
        {"elapsed at 0 + 5 ms", run_of(0), run_of(5.0), ""},
        {"elapsed above 0 + 5 ms", run_of(0), run_of(5.5), "elapsed"},
        {"memory at 1.5x", run_of(1, 10485760), run_of(1, 15728640), ""},
        {"memory above 1.5x", run_of(1, 10485760), run_of(1, 15728641), "memory"},
        {"memory within the 1 MiB minimum", run_of(1, 1000), run_of(1, 1049576), ""},
        {"memory above the 1 MiB minimum", run_of(1, 1000), run_of(1, 1049577), "memory"},
        {"spill from nothing", run_of(1, 0, 0), run_of(1, 0, 1), "spill"},
        {"spill at 2x", run_of(1, 0, 100), run_of(1, 0, 200), ""},
        {"spill above 2x", run_of(1, 0, 100), run_of(1, 0, 201), "spill"},
        {"row error at 1 + 2", run_of(1), run_of(1, 0, 0, 3.0), ""},
        {"row error above 1 + 2", run_of(1), run_of(1, 0, 0, 3.5), "cardinality"},
        {"all four", run_of(1, 1, 0, 1), run_of(100, 1u << 30, 1, 100), "elapsed,memory,spill,cardinality"},
    };
    PerformanceBaselineConfig settings;
    settings.warmup_samples = 1;
    auto store = load(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name serves as the fingerprint, so each case warms up an entry of its own
        // within the one store.
        store->record("main", c.name, "s", c.baseline);
        const PerformanceBaselineEntry e = store->record("main", c.name, "s", c.judged);
        EXPECT_EQ(joined_reasons(e), c.reasons);
        // The first character of an empty string is the terminating zero, so a case without
        // reasons expects a stable status.
        EXPECT_EQ(e.status, *c.reasons ? "regression" : "stable");
    }
}

TEST_F(BaselineStoreTest, FiguresOutsideTheirRangeAreStoredInRangeAndTheFileStaysWritable) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kMax = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        double elapsed_ms;
        double row_error;
        double want_elapsed;
        double want_row_error;
    };
    // The floors are 0 ms and a row error of 1. Values below them, NaN and minus infinity are
    // stored as the floor, and plus infinity as the largest finite double.
    const Case cases[] = {
        {"negative", -3.0, 0.5, 0.0, 1.0},
        {"not a number", std::nan(""), std::nan(""), 0.0, 1.0},
        {"minus infinity", -kInf, -kInf, 0.0, 1.0},
        // Infinity would make every later save fail: it saturates instead.
        {"infinity", kInf, kInf, kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = load();
        // Four runs take the figures through the three-sample mean and then one learning step.
        // With the largest double, a plain sum of two samples would already overflow to infinity,
        // so the baseline is checked after each run.
        for (int i = 0; i < 4; ++i) {
            const PerformanceBaselineEntry e =
                store->record("main", "f", "s", run_of(c.elapsed_ms, 0, 0, c.row_error));
            EXPECT_EQ(e.last_elapsed_ms, c.want_elapsed);
            EXPECT_EQ(e.last_row_error, c.want_row_error);
            EXPECT_TRUE(std::isfinite(e.baseline_elapsed_ms) && std::isfinite(e.baseline_row_error));
            const std::optional<PerformanceBaselineState> disk = on_disk();
            ASSERT_TRUE(disk);
            // One fingerprint is recorded per case, so the first entry is the only one. Equality
            // also requires the extreme doubles to survive being written as text and read back.
            EXPECT_EQ(disk->entries.begin()->second, e);
        }
        // Without this the next case would load these samples and continue them instead of
        // starting its own warm-up.
        fs::remove_all(dir_);
    }
}

TEST_F(BaselineStoreTest, DatabaseNamesDifferingInCaseShareOneEntry) {
    auto store = load();
    store->record("Sales", "f", "s", run_of(1));
    // The second spelling finds the first entry: the sample count goes to 2 and the query shape is
    // replaced, while the database keeps the spelling it was first recorded with.
    const PerformanceBaselineEntry e = store->record("sales", "f", "s2", run_of(3));
    EXPECT_EQ(e.database, "Sales");
    EXPECT_EQ(e.samples, 2u);
    EXPECT_EQ(e.query_shape, "s2");
    ASSERT_EQ(store->list("SALES").size(), 1u);
    EXPECT_EQ(store->list("sales").front(), e);
    // A longer name that starts the same must not match: the comparison ignores case but covers
    // the whole name.
    EXPECT_TRUE(store->list("sales2").empty());
    EXPECT_EQ(store->reset("sALES"), 1u);
    EXPECT_TRUE(store->list("Sales").empty());
}

TEST_F(BaselineStoreTest, OtherEnvironmentsAndVersionsAreKeptButNeitherListedNorReset) {
    // Recorded under the default environment and version. This entry has to outlast everything the
    // two other settings do below.
    load()->record("main", "f", "s", run_of(1));
    PerformanceBaselineConfig staging;
    staging.environment = "staging";
    PerformanceBaselineConfig next;
    next.version_label = "0.3.0";
    for (const PerformanceBaselineConfig& other : {staging, next}) {
        SCOPED_TRACE(other.environment + "/" + other.version_label);
        auto store = load(other);
        // The file already holds the default entry here, so an empty list shows that it is
        // filtered out by environment or version.
        EXPECT_TRUE(store->list("main").empty());
        const PerformanceBaselineEntry e = store->record("main", "f", "s", run_of(1));
        EXPECT_EQ(e.samples, 1u);
        EXPECT_EQ(e.environment, other.environment);
        EXPECT_EQ(e.version, other.version_label);
        // Removes the one entry this store recorded. A count of 2 would mean it had reached into
        // another environment or version.
        EXPECT_EQ(store->reset("main"), 1u);
    }
    // Both other stores rewrote the file on record and on reset, so the entry is found here only
    // if their saves carried it along.
    auto store = load();
    ASSERT_EQ(store->list("main").size(), 1u);
    EXPECT_EQ(store->list("main").front().environment, "default");
}

TEST_F(BaselineStoreTest, EvictsTheOldestEntryAndOnTiesTheSmallestKey) {
    PerformanceBaselineConfig two;
    two.max_entries = 2;
    auto store = load(two);
    // The clock moves after each record, so the three entries have different ages and recording c
    // pushes out a, the oldest.
    for (const char* f : {"a", "b", "c"}) {
        store->record("main", f, "s", run_of(1));
        ++clock_;
    }
    std::vector<std::string> kept;
    for (const auto& e : store->list("main")) kept.push_back(e.fingerprint);
    EXPECT_EQ(kept, (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(on_disk()->entries.size(), 2u);

    // Within one second the larger key stays, even when it is the older entry.
    fs::remove_all(dir_);
    PerformanceBaselineConfig one;
    one.max_entries = 1;
    store = load(one);
    store->record("main", "z", "s", run_of(1));
    // Both entries have the same time, so the key decides and "a" is the smaller one. The entry
    // just recorded is therefore the one evicted.
    const PerformanceBaselineEntry e = store->record("main", "a", "s", run_of(1));
    EXPECT_EQ(e.fingerprint, "a");  // the record still answers with its entry
    ASSERT_EQ(store->list("main").size(), 1u);
    EXPECT_EQ(store->list("main").front().fingerprint, "z");
}

TEST_F(BaselineStoreTest, LoadPrunesWithoutWriting) {
    auto store = load();
    for (const char* f : {"a", "b", "c", "d"}) {
        store->record("main", f, "s", run_of(1));
        ++clock_;
    }
    // The text is taken before the smaller limit is applied, to show afterwards that loading left
    // the file alone.
    const std::string before = platform::read_file_text(file());
    PerformanceBaselineConfig two;
    two.max_entries = 2;
    std::vector<std::string> kept;
    for (const auto& e : load(two)->list("main")) kept.push_back(e.fingerprint);
    // With room for two, the newest entries d and c remain in memory, listed newest first.
    EXPECT_EQ(kept, (std::vector<std::string>{"d", "c"}));
    // Loading dropped a and b from memory only. They stay in the file as long as nothing is saved,
    // so a load with a larger limit still finds them.
    EXPECT_EQ(platform::read_file_text(file()), before);
}

TEST_F(BaselineStoreTest, BrokenFileFallsBackToTheBackupThenToNothing) {
    load()->record("main", "f", "s", run_of(4));
    const fs::path bak = dir_ / "meta" / "performance_baselines.json.bak";
    // A save stopped after moving the file aside leaves only the backup.
    fs::rename(file(), bak);
    ASSERT_EQ(load()->list("main").size(), 1u);

    // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk
    // before the load. The backup from the rename is still intact.
    std::ofstream(file()) << "{\"entries\": {";
    auto store = load();
    ASSERT_EQ(store->list("main").size(), 1u);
    EXPECT_EQ(store->list("main").front().baseline_elapsed_ms, 4.0);

    log::ScopedCapture capture;
    // Valid JSON, but an array instead of an object with entries, so the backup is unusable as
    // well while the main file is still cut off.
    std::ofstream(bak) << "[]";
    EXPECT_TRUE(load()->list("main").empty());
    // Two unreadable files lead to an empty store without a log event, so an empty list after a
    // restart may be the only sign.
    EXPECT_TRUE(capture.sink().events().empty());
}

TEST_F(BaselineStoreTest, ResetRewritesTheFileEvenWhenNothingMatches) {
    auto store = load();
    EXPECT_EQ(store->reset("main"), 0u);
    // Fixes the exact text, including the indentation, of a file that did not exist before the
    // reset.
    EXPECT_EQ(platform::read_file_text(file()), "{\n  \"entries\": {}\n}");
    store->record("main", "f", "s", run_of(1));
    store->record("main", "g", "s", run_of(1));
    store->record("other", "f", "s", run_of(1));
    EXPECT_EQ(store->reset("main"), 2u);
    EXPECT_EQ(store->reset("main"), 0u);
    ASSERT_EQ(on_disk()->entries.size(), 1u);
    EXPECT_EQ(on_disk()->entries.begin()->second.database, "other");
}

TEST_F(BaselineStoreTest, FailedSavesAreLoggedOnRecordAndThrownByReset) {
    // The test and the store's file layer share the injector, so a fault added after loading still
    // reaches the store's next save.
    auto faults = std::make_shared<platform::FaultInjector>();
    auto store = load({}, platform::FileLayer(faults));
    store->record("main", "f", "s", run_of(1));

    log::ScopedCapture capture;
    // One added fault fails one save: the record of "h" further down succeeds without anything
    // being cleared, and the reset needs a fault of its own.
    faults->add({platform::FileOp::Rename, EIO, "performance_baselines"});
    // A query must not fail because its statistics could not be saved, so record returns the
    // entry, keeps it in memory and only logs a warning.
    const PerformanceBaselineEntry e = store->record("main", "g", "s", run_of(2));
    EXPECT_EQ(e.fingerprint, "g");
    const std::vector<log::Event> events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "failed to persist performance baselines");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "error");
    EXPECT_NE(events[0].fields[0].value.find("I/O error"), std::string::npos) << events[0].fields[0].value;
    // The failed save leaves the earlier file in place, holding only "f".
    EXPECT_EQ(on_disk()->entries.size(), 1u);

    // The next good save carries the unsaved entry too.
    store->record("main", "h", "s", run_of(3));
    EXPECT_EQ(on_disk()->entries.size(), 3u);

    faults->add({platform::FileOp::Rename, EIO, "performance_baselines"});
    try {
        store->reset("main");
        ADD_FAILURE() << "a failed save was reported as success";
    } catch (const DbError& error) {
        // Reset reports the failure to its caller, unlike record, because the caller asked for the
        // deletion itself.
        EXPECT_EQ(error.kind(), ErrorKind::Io);
    }
    EXPECT_TRUE(store->list("main").empty());  // gone from memory
    // Memory is cleared before the save is tried. After a failed reset the two disagree, and
    // loading again would bring the three entries back.
    EXPECT_EQ(on_disk()->entries.size(), 3u);  // still in the file
}

TEST_F(BaselineStoreTest, ConcurrentRecordsNeverOverlapTheirSaves) {
    // Every save writes the one temporary name: saves that overlapped would fail or lose entries.
    auto store = load();
    log::ScopedCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                // Fingerprints run from t x 100 to t x 100 + 24, so the four threads record 100
                // different ones. Even threads use the upper-case name, which has to end up in the
                // same database.
                store->record(t % 2 ? "main" : "MAIN", std::to_string(t * 100 + i), "s", run_of(i));
                if (i % 5 == 0) store->list("main");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Record does not throw when a save fails, so the log is the only place where colliding saves
    // would show.
    EXPECT_FALSE(capture.sink().contains("failed to persist performance baselines"));
    EXPECT_EQ(store->list("main").size(), 100u);
    EXPECT_EQ(on_disk()->entries.size(), 100u);
}

TEST(BaselineListOrder, RegressionsThenWarmingThenStableNewestFirstThenFingerprint) {
    // Sets just the three fields the order is expected to depend on and leaves the others at their
    // defaults.
    const auto make = [](const char* fingerprint, const char* status, std::int64_t updated_at) {
        PerformanceBaselineEntry e;
        e.fingerprint = fingerprint;
        e.status = status;
        e.updated_at = updated_at;
        return e;
    };
    std::vector<PerformanceBaselineEntry> entries = {
        make("a", "stable", 9),  make("b", "warming", 1), make("c", "regression", 1),
        make("ab", "stable", 9), make("d", "stable", 10), make("e", "regression", 2),
        make("a", "stable", 9),
    };
    std::stable_sort(entries.begin(), entries.end(), list_order);
    std::string order;
    for (const auto& e : entries) order += e.fingerprint + " ";
    // Status outranks age: b is among the oldest but comes before d, the newest. The stable
    // entries from time 9 follow by fingerprint, and the two equal a entries check that neither
    // sorts before the other.
    EXPECT_EQ(order, "e c b d a a ab ");
}

}  // namespace
}  // namespace korvel::common::performance_baseline
