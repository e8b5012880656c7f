// The auto-compaction pass: which upkeep a table's figures call for, the tick's action limit, the pause of
// bulk imports, row counts after a failed run, and the index fallback when a rebuild fails. Then OPTIMIZE
// TABLE, which shares the index rebuild: the rows it answers and logs, the row-count correction, the
// rebuild after a run over the whole table, the invalidation after a partition run or a failed rebuild, and
// a run that rewrites nothing.

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "sql/execution/engine/auto_compact.h"
#include "storage/compaction_test_util.h"
#include "storage/index/index_manager.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using namespace std::chrono_literals;
using storage::compaction::testing::SegmentSpec;
using storage::compaction::testing::compaction_seq;
using storage::compaction::testing::write_compaction_segment;
using storage::compaction::testing::compaction_dir_ids;

// Several cases sit just on either side of a threshold, so a moved limit, or a `>=` that becomes
// `>`, fails a case that names it.
TEST(AutoCompactChoice, FiguresPickTheFirstActionWhoseConditionHolds) {
    // The limits come from an untouched ServerConfig, so the table below also pins the default
    // thresholds; changing a default means revisiting the figures.
    const AutoCompactSettings defaults = AutoCompactSettings::from_settings(
        common::config::engine_storage_settings(common::config::ServerConfig{}));
    AutoCompactSettings no_delete = defaults;
    no_delete.delete_cleanup_enabled = false;
    using A = AutoCompactAction;
    // The figures are given in the order deleted rows, live rows, row groups, small row groups.
    // `settings` points at one of the two objects above, which outlive the table.
    struct Case {
        const char* name;
        const AutoCompactSettings* settings;
        TableFigures figures;
        bool cooling_down;
        A expected;
    };
    // The delete ratio is deleted / (deleted + live): 8,192 / 27,306 is 0.300007 and 8,192 /
    // 27,307 is 0.299996. FullyDeletedCleanup is the answer when no other condition holds, which
    // is why tables with no deletes at all expect it too.
    const std::vector<Case> cases = {
        {"ratio 0.300007", &defaults, {8192, 19114, 0, 0}, false, A::DeleteCleanup},
        {"ratio 0.299996", &defaults, {8192, 19115, 0, 0}, false, A::FullyDeletedCleanup},
        {"8,191 deleted whatever the ratio", &defaults, {8191, 1, 0, 0}, false, A::FullyDeletedCleanup},
        {"all deleted, enough rows", &defaults, {8192, 0, 0, 0}, false, A::DeleteCleanup},
        {"all deleted, few rows", &defaults, {100, 0, 0, 0}, false, A::FullyDeletedCleanup},
        {"delete cleanup off", &no_delete, {8192, 100, 0, 0}, false, A::FullyDeletedCleanup},
        {"32 small groups for 100 rows", &defaults, {0, 100, 32, 32}, false, A::FragmentationRepair},
        {"cooling down", &defaults, {0, 100, 32, 32}, true, A::FullyDeletedCleanup},
        {"31 groups", &defaults, {0, 100, 31, 31}, false, A::FullyDeletedCleanup},
        {"half of the groups small", &defaults, {0, 100, 32, 16}, false, A::FragmentationRepair},
        {"fewer than half small", &defaults, {0, 100, 32, 15}, false, A::FullyDeletedCleanup},
        // 64 groups for 262,144 live rows are 32 expected ones: overhead 2.0 is enough, 1.97 is not.
        {"overhead 2.0", &defaults, {0, 262144, 64, 64}, false, A::FragmentationRepair},
        {"overhead below 2", &defaults, {0, 266240, 64, 64}, false, A::FullyDeletedCleanup},
        {"deletes before fragmentation", &defaults, {8192, 100, 64, 64}, false, A::DeleteCleanup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 8192 is the target size of a row group, from which the expected number of groups
        // follows: 266,240 live rows make 32.5 groups, and 64 / 32.5 is 1.97.
        EXPECT_EQ(choose_auto_compact_action(*c.settings, c.figures, 8192, c.cooling_down), c.expected);
    }
}

// Values that would stall or overrun the pass are pulled into range on conversion instead of being
// refused, while usable ones are just converted, as 5 s to 5000 ms.
TEST(AutoCompactChoice, SettingsComeFromTheStorageSection) {
    common::config::ServerConfig config;
    config.storage.delete_bitmap_cleanup_interval_secs = 5;
    // These three lie outside their ranges: an interval of 0 s becomes 1 s, a limit of 0 becomes
    // one action per tick, and a ratio of 1.5 becomes 1.0.
    config.storage.fragmentation_scan_interval_secs = 0;
    config.storage.delete_cleanup_max_segments_per_run = 0;
    config.storage.fragmentation_min_small_row_group_ratio = 1.5;
    AutoCompactSettings s = AutoCompactSettings::from_settings(common::config::engine_storage_settings(config));
    EXPECT_EQ(s.tick_interval, 5000ms);
    EXPECT_EQ(s.fragmentation_scan_interval, 1s);
    EXPECT_EQ(s.actions_per_tick, 1u);
    EXPECT_EQ(s.min_small_group_ratio, 1.0);
    // Not set above, so this is the default; the cooldown test moves its clock with this length in
    // mind.
    EXPECT_EQ(s.cooldown, 3600s);
    EXPECT_TRUE(s.delete_cleanup_enabled && s.fragmentation_cleanup_enabled);

    // The standby role switches both cleanups off although their own switches are still on, and it
    // is recognised with a capital letter.
    config.replication.role = "Standby";
    s = AutoCompactSettings::from_settings(common::config::engine_storage_settings(config));
    EXPECT_FALSE(s.delete_cleanup_enabled || s.fragmentation_cleanup_enabled);
}

// Runs the compaction pass by hand against the stores of an open engine. The state is shared with
// the engine, so a test can check results through the engine's catalog, its index files and the
// captured log.
class EngineAutoCompact : public EngineTest {
  protected:
    // The injector has to exist before `open`, because the file layer handed to the engine wraps
    // it. Faults added later still reach that engine through the shared pointer.
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open({.files = platform::FileLayer(faults_)});
        watch_index_installs();
    }

    // A pass's state over the engine's stores, on a fake clock that only the test moves.
    AutoCompactState& state() {
        // Built on first use and then kept: the time of the last scan and the cooldowns have to
        // survive from one pass to the next, or the interval and cooldown tests would start afresh
        // each time.
        if (!state_) {
            state_ = std::make_unique<AutoCompactState>();
            state_->settings = AutoCompactSettings::from_settings(settings());
            state_->data_dir = data_;
            state_->segments = engine_->segment_manager();
            state_->catalogs = engine_->catalogs();
            state_->index_manager = engine_->index_manager();
            state_->memtables = engine_->memtables();
            // Reads `now_` at each call rather than copying it, so a test moves the pass's time by
            // adding to `now_` between passes.
            state_->timing.steady = [this] { return now_; };
            // Returns at once, so a pass costs no real waiting.
            state_->timing.sleep = [](const std::atomic<bool>&, common::thread_supervisor::Duration) {};
        }
        return *state_;
    }
    // Runs the thread's body on the test's own thread; its work is finished when the call returns,
    // and the checks after it need no waiting.
    void pass() { auto_compact_thread(state()); }

    // Every table has a unique index, so a rebuild after its compaction shows in its index files.
    void create(const std::string& table, const std::string& extra = "") {
        // A failed ASSERT leaves just this helper, not the test that called it, so later failures
        // in the same test may follow from this one.
        ASSERT_EQ(error_of("CREATE TABLE " + table + " (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))" + extra),
                  "ok");
    }
    // Takes a single digit: the name has five digits, of which four are fixed zeros here.
    fs::path segment(const std::string& table, int n) const {
        return data_ / "main" / table / ("seg_0000" + std::to_string(n) + ".dat");
    }
    // A sealed segment of ids [0, rows) whose first `deleted` rows are then deleted through the manager;
    // `expired` rows after them carry a 1970 timestamp.
    void put(const std::string& table, int n, std::int64_t rows, std::uint64_t deleted, std::int64_t expired = 0) {
        // `deleted` must not exceed `rows`, since the bitmap below has room for `rows` bits and no
        // more.
        SegmentSpec spec{.ids = compaction_seq(0, rows)};
        for (std::int64_t i = 0; i < rows; ++i) {
            // The expired rows begin right after the deleted ones, so no row is both. With 8,192
            // deleted and 100 expired, rows 8,192 to 8,291 are the old ones.
            const bool old = i >= static_cast<std::int64_t>(deleted) && i < static_cast<std::int64_t>(deleted) + expired;
            spec.ts.push_back(old ? std::optional<std::int64_t>(0)
                                  : std::optional<std::int64_t>(storage::compaction::testing::compaction_now_us()));
        }
        write_compaction_segment(*engine_->segment_manager(), segment(table, n), spec);
        if (deleted == 0) return;
        // One bit per row, rounded up to whole bytes and filled from the low bit: 10 rows take 2
        // bytes, and row 9 is bit 1 of the second byte.
        std::vector<std::uint8_t> bitmap((static_cast<std::size_t>(rows) + 7) / 8, 0);
        for (std::uint64_t r = 0; r < deleted; ++r) bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
        // The count handed over equals the number of bits set in the loop above. The segment must
        // already have been written, as it is what the deletes apply to.
        engine_->segment_manager()->apply_segment_deletes(segment(table, n), bitmap, deleted, std::nullopt);
    }
    // The tables a message was logged for.
    static std::set<std::string> tables_of(const std::vector<common::log::Event>& events, std::string_view message) {
        // A set, so a table logged twice counts once and `size()` gives the number of tables, not
        // of events.
        std::set<std::string> out;
        for (const auto& e : events) {
            if (e.message != message) continue;
            for (const auto& f : e.fields) {
                if (f.name == "table") out.insert(f.value);
            }
        }
        return out;
    }
    // The index directories a rebuild installed new index files in, one entry per install, as the file
    // layer saw them.
    std::vector<fs::path> rebuilt_tables() {
        std::lock_guard lock(installs_mu_);
        return installs_;
    }
    std::size_t rebuilds() { return rebuilt_tables().size(); }
    void watch_index_installs() {
        // A finished index base is renamed from its build directory into place, so that rename
        // marks an install. The index directory is two levels above the temporary file. The lock
        // is needed because file calls may come from threads other than the test's.
        faults_->on_call([this](platform::FileOp op, const fs::path& path) {
            if (op != platform::FileOp::Rename || path.filename() != "base.tmp") return;
            // <index dir>/.build-<id>/base.tmp
            std::lock_guard lock(installs_mu_);
            installs_.push_back(path.parent_path().parent_path());
        });
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::mutex installs_mu_;
    std::vector<fs::path> installs_;  // guarded by `installs_mu_`
    std::unique_ptr<AutoCompactState> state_;
    // Starts away from zero, so a recorded scan time cannot be mistaken for a default time point.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
};

// One table meets both delete conditions and the other two each miss one of them by a single row,
// so the log must name the first alone.
TEST_F(EngineAutoCompact, DeleteCleanupRunsAtThirtyPercentDeletedAndLowersTheCountByExpiredRows) {
    create("due", " TTL ts 60");
    create("ratio_short");
    create("rows_short");
    put("due", 1, 27306, 8192, 100);  // 8,192 deleted, 19,114 live of which 100 expired
    // One live row more than `due` has, which brings the ratio down to 0.299996.
    put("ratio_short", 1, 27307, 8192);
    // Nearly everything is deleted, but 8,191 rows are one short of the minimum.
    put("rows_short", 1, 8192, 8191);
    // `put` writes beneath the catalog, so the count is set by hand and still includes the deleted
    // rows. A result of 27,206 rather than 19,014 then shows that the cleanup takes off the
    // expired rows alone.
    engine_->record_inserted_rows("main", "due", 27306, true, false);

    common::log::ScopedCapture cap;
    pass();
    EXPECT_EQ(tables_of(cap.sink().events(), "auto compact cleaned delete bitmap rows"), std::set<std::string>{"due"});
    EXPECT_EQ(table_meta("main", "due")->row_count, 27306 - 100);
    // The same figure is read back from the stored catalog: a correction made in memory alone
    // would be lost at the next open.
    EXPECT_EQ(read_catalog("main").tables.at("due")->row_count, 27306 - 100);
    // 27,306 rows less 8,192 deleted and 100 expired leave 19,014.
    EXPECT_EQ(storage::compaction::testing::compaction_dir_ids(*engine_->context(), data_ / "main" / "due").size(),
              19014u);
    // A single entry also shows that the two tables below the thresholds had no index rebuilt.
    EXPECT_EQ(rebuilt_tables(), std::vector<fs::path>{engine_->index_manager()->index_dir("main", "due")});
    // The fragmentation scan ran with this pass and is not due again within its interval.
    EXPECT_EQ(state().last_fragmentation_scan, now_);
}

// A quarter of the 8,192 target is 2,048 rows, and the limit is inclusive.
TEST_F(EngineAutoCompact, ARowGroupIsSmallUpToAQuarterOfTheTarget) {
    create("g");
    // With `row_group_rows` equal to the number of rows, each segment holds exactly one group, so
    // the groups counted below can be told apart.
    write_compaction_segment(*engine_->segment_manager(), segment("g", 1), {.ids = compaction_seq(0, 2048), .row_group_rows = 2048});
    write_compaction_segment(*engine_->segment_manager(), segment("g", 2), {.ids = compaction_seq(0, 2049), .row_group_rows = 2049});
    const fs::path dir = data_ / "main" / "g";
    const TableFigures f = scan_table_figures(*engine_->segment_manager(), dir, 8192, true);
    EXPECT_EQ(f.row_groups, 2u);
    EXPECT_EQ(f.small_row_groups, 1u);
    EXPECT_EQ(f.live, 4097u);
    // The last argument decides whether row groups are looked at. Without it the group figures
    // stay zero, while live rows are still counted for the delete conditions.
    const TableFigures unscanned = scan_table_figures(*engine_->segment_manager(), dir, 8192, false);
    EXPECT_EQ(unscanned.row_groups, 0u);
    EXPECT_EQ(unscanned.live, 4097u);
}

TEST_F(EngineAutoCompact, FragmentedTableIsRepairedOnceWithinItsCooldown) {
    create("frag");
    // Each segment has 80 rows in groups of 10, so 8 groups. Ids start at n * 100 and do not
    // overlap between segments, which keeps the unique index free of duplicates when it is
    // rebuilt.
    for (int n = 1; n <= 4; ++n) {
        write_compaction_segment(*engine_->segment_manager(), segment("frag", n),
                                 {.ids = compaction_seq(n * 100, n * 100 + 80), .row_group_rows = 10});
    }
    common::log::ScopedCapture cap;
    pass();  // 32 groups of 10 rows for 320 live rows
    EXPECT_EQ(tables_of(cap.sink().events(), "auto compact repaired row-group fragmentation"),
              std::set<std::string>{"frag"});
    EXPECT_EQ(rebuilds(), 1u);
    // Fragmented again, but cooling down; the scan is due again after its interval.
    for (int n = 5; n <= 8; ++n) {
        // Another 32 small groups, enough by themselves to call for a repair again.
        write_compaction_segment(*engine_->segment_manager(), segment("frag", n),
                                 {.ids = compaction_seq(n * 100, n * 100 + 80), .row_group_rows = 10});
    }
    // Without clearing, the first repair's event would still be found by the checks below.
    cap.sink().clear();
    // Long enough for the scan to be due but far short of the cooldown, so a missing repair is the
    // cooldown's doing and not that of a skipped scan.
    now_ += 301s;
    pass();
    EXPECT_TRUE(tables_of(cap.sink().events(), "auto compact repaired row-group fragmentation").empty());
    // Now 3,901 s after the first repair, past the cooldown.
    now_ += 3600s;
    pass();
    EXPECT_EQ(tables_of(cap.sink().events(), "auto compact repaired row-group fragmentation"),
              std::set<std::string>{"frag"});
}

// A tick takes at most eight actions. The table with the unreadable segment shows that one failing
// scan neither stops the walk nor uses up an action.
TEST_F(EngineAutoCompact, TheNinthDueTableWaitsForTheNextTickAndFailedScansDoNotCount) {
    for (int i = 0; i < 9; ++i) {
        create("t" + std::to_string(i));
        put("t" + std::to_string(i), 1, 10, 10);  // fully deleted
    }
    create("broken");
    // The stream below cannot create missing directories. It is a temporary, so the file is closed
    // and complete before the pass runs.
    fs::create_directories(data_ / "main" / "broken");
    std::ofstream(segment("broken", 1), std::ios::binary) << "not a segment";

    common::log::ScopedCapture cap;
    pass();
    // A copy taken between the passes, so it holds the first tick's events alone. The later checks
    // read the sink again and therefore count both ticks: 8 + 1 tables.
    const auto events = cap.sink().events();
    EXPECT_EQ(tables_of(events, "delete bitmap cleanup removed fully deleted segments").size(), 8u);
    EXPECT_EQ(rebuilds(), 8u);
    pass();
    EXPECT_EQ(tables_of(cap.sink().events(), "delete bitmap cleanup removed fully deleted segments").size(), 9u);
    EXPECT_EQ(rebuilds(), 9u);
    EXPECT_EQ(tables_of(cap.sink().events(), "auto compact scan failed"), std::set<std::string>{"broken"});
}

TEST_F(EngineAutoCompact, ABulkImportPausesWholePassesAndKeepsTheScanDue) {
    create("t");
    put("t", 1, 10, 10);
    // The pause lasts until the matching `resume_compaction`; without that call the second pass
    // would do nothing either.
    engine_->index_manager()->pause_compaction();
    pass();
    EXPECT_TRUE(fs::exists(segment("t", 1)));
    // A paused pass must not record a scan, or the fragmentation scan would wait out a whole
    // interval after the import had ended.
    EXPECT_FALSE(state().last_fragmentation_scan);
    engine_->index_manager()->resume_compaction();
    pass();
    EXPECT_FALSE(fs::exists(segment("t", 1)));
    EXPECT_EQ(state().last_fragmentation_scan, now_);
}

TEST_F(EngineAutoCompact, AFailedTableRetractsOnlyTheRowsItsOwnRunRemoved) {
    // One context serves the pass: a table whose run fails after another's succeeded must not give back the
    // earlier table's rows. The walk's order is the catalog's, so the roles follow it.
    create("a", " TTL ts 60");
    create("b", " TTL ts 60");
    std::vector<std::string> order;
    {
        // The block releases the read lock before rows are recorded and the pass runs.
        std::shared_lock read(engine_->catalogs()->lock);
        // The order is read from the map the pass walks instead of being assumed, since the test
        // needs the failing table to come second.
        for (const auto& [name, meta] : engine_->catalogs()->map.at("main").tables) order.push_back(name);
    }
    ASSERT_EQ(order.size(), 2u);
    const std::string good = order[0];
    const std::string bad = order[1];
    // Half of the rows are deleted, well above the ratio, so both tables are due for the delete
    // cleanup; 50 of the remaining rows expire in the rewrite.
    put(good, 1, 16384, 8192, 50);
    put(bad, 1, 16384, 8192, 50);
    engine_->record_inserted_rows("main", good, 16384, true, false);
    engine_->record_inserted_rows("main", bad, 16384, true, false);
    // The fault matches part of the path, so renames under the other table's directory still work.
    faults_->add({platform::FileOp::Rename, EIO, "/main/" + bad + "/", 0, 0});

    common::log::ScopedCapture cap;
    pass();
    EXPECT_EQ(tables_of(cap.sink().events(), "auto compact cleaned delete bitmap rows"), std::set<std::string>{good});
    EXPECT_EQ(tables_of(cap.sink().events(), "auto compact failed"), std::set<std::string>{bad});
    EXPECT_EQ(table_meta("main", good)->row_count, 16384 - 50);
    // The failed run put nothing in place, so the 50 expired rows still count here. A total
    // carried over between the tables would show as a wrong figure in one of these two checks.
    EXPECT_EQ(table_meta("main", bad)->row_count, 16384);
}

TEST_F(EngineAutoCompact, AFailedIndexRebuildInvalidatesTheTablesIndexes) {
    ASSERT_EQ(error_of("CREATE TABLE u (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (name))"), "ok");
    put("u", 1, 10, 10);
    // The rebuild's build directory cannot be made.
    faults_->add({platform::FileOp::Mkdir, EIO, "/.build-"});
    common::log::ScopedCapture cap;
    pass();
    EXPECT_EQ(tables_of(cap.sink().events(),
                        "auto-compact index auto-rebuild failed; falling back to snapshot invalidation"),
              std::set<std::string>{"u"});
    // The marker file makes the index count as invalid. The failure is logged and handled inside
    // the pass, which returns normally.
    EXPECT_TRUE(fs::exists(engine_->index_manager()->index_paths("main", "u", "uk").marker()));
}

TEST_F(EngineAutoCompact, NoThreadWhenBothCleanupsAreOff) {
    AutoCompactSettings off = AutoCompactSettings::from_settings(settings());
    off.delete_cleanup_enabled = false;
    off.fragmentation_cleanup_enabled = false;
    EXPECT_FALSE(spawn_auto_compact_thread(engine_->segment_manager(), data_, engine_->catalogs(),
                                                   engine_->index_manager(), engine_->memtables(), off));
    // These are the engine's own threads, started under its own settings; the refused spawn above
    // added none.
    EXPECT_EQ(engine_->background_threads(), std::vector<std::string>{"korvel-auto-compact"});
}

// ---- OPTIMIZE TABLE

using storage::index::index_manager::kPrimaryLocationIndex;

// Drives OPTIMIZE TABLE through SQL on a single table `t`, which is why counting index installs is
// enough here and their paths are not kept.
class EngineOptimize : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open({.files = platform::FileLayer(faults_)});
        faults_->on_call([this](platform::FileOp op, const fs::path& path) {
            if (op != platform::FileOp::Rename || path.filename() != "base.tmp") return;
            std::lock_guard lock(mu_);
            ++installs_;  // a rebuilt index's new base put in place
        });
    }
    std::size_t installs() {
        std::lock_guard lock(mu_);
        return installs_;
    }
    // Deleted rows are given in the spec and written with the segment, unlike the other fixture,
    // which applies them through the manager.
    void put(const std::string& file, const SegmentSpec& spec) {
        write_compaction_segment(*engine_->segment_manager(), data_ / "main" / "t" / file, spec);
    }
    bool invalid(const std::string& index) const {
        return fs::exists(engine_->index_manager()->index_paths("main", "t", index).marker());
    }
    // The INFO event of the run, which must be there.
    common::log::Event executed(const common::log::CaptureSink& sink) const {
        // If the event is missing, the failure is recorded and an empty event returned, so the
        // field checks after it fail as well instead of ending the test early.
        for (const auto& e : sink.events()) {
            if (e.message == "OPTIMIZE TABLE executed") return e;
        }
        ADD_FAILURE() << "no OPTIMIZE TABLE executed event";
        return {};
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::mutex mu_;
    std::size_t installs_ = 0;  // guarded by `mu_`
};

TEST_F(EngineOptimize, AnswersTheRowsWrittenAndRebuildsTheIndexesFromTheNewSegments) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))"), "ok");
    put("seg_00001.dat", {.ids = compaction_seq(0, 10), .deleted = {0, 1, 2, 3}});
    put("seg_00002.dat", {.ids = compaction_seq(10, 20)});
    // 6 live rows from the first segment and 10 from the second. Nothing expires, so the run must
    // leave this count as it is.
    engine_->record_inserted_rows("main", "t", 16, true, false);

    common::log::ScopedCapture cap;
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 16u);
    const common::log::Event e = executed(cap.sink());
    EXPECT_EQ(log_field(e, "partition_key"), "<all>");
    EXPECT_EQ(log_field(e, "table_full_name"), "main.t");
    EXPECT_EQ(log_field(e, "rows_written"), "16");
    // The four rows already marked deleted; they are dropped from the files but do not lower the
    // row count.
    EXPECT_EQ(log_field(e, "rows_dropped"), "4");
    EXPECT_EQ(compaction_dir_ids(*engine_->context(), data_ / "main" / "t"), compaction_seq(4, 20));
    EXPECT_EQ(table_meta("main", "t")->row_count, 16);

    // The unique index was rebuilt, not given up: it names only the new segment and finds its rows.
    EXPECT_EQ(installs(), 1u);
    EXPECT_FALSE(invalid("uk"));
    EXPECT_FALSE(cap.sink().contains("OPTIMIZE TABLE index auto-rebuild failed; falling back to snapshot invalidation"));
    // Id 7 came from the first segment and now lives in the new one, so the refusal shows that the
    // rebuilt index covers the moved rows.
    EXPECT_NE(error_of("INSERT INTO t (id, name) VALUES (7, 'again')").find("duplicate unique key 'uk'"),
              std::string::npos);
}

// Of eight rows one is deleted and five expire, which leaves two. Taking five from a count of two
// would give -3, so the correction has to stop at zero, in memory and in the stored catalog.
TEST_F(EngineOptimize, ACorrectionAboveTheRowCountLeavesZero) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR) TTL ts 60"), "ok");
    // Five rows of 1970 expire in the rewrite; the catalog counted only two rows.
    put("seg_00001.dat", {.ids = compaction_seq(0, 8), .deleted = {7}, .ts = {0, 0, 0, 0, 0}});
    engine_->record_inserted_rows("main", "t", 2, true, false);
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 2u);
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);
    EXPECT_EQ(read_catalog("main").tables.at("t")->row_count, 0);
}

TEST_F(EngineOptimize, APartitionRunInvalidatesEveryUniqueIndex) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id, name), "
                       "UNIQUE KEY un (name, id)) PARTITION BY name"),
              "ok");
    // Whether a location index file exists is noted before the run, so the last check can demand a
    // marker exactly when there was something to invalidate.
    const bool location_snapshot =
        fs::exists(engine_->index_manager()->index_paths("main", "t", kPrimaryLocationIndex).base());
    // The file name carries the partition value after the `p`, so both segments belong to
    // partition 'x'.
    put("px_0001.dat", {.ids = compaction_seq(0, 10), .deleted = {0}});
    put("px_0002.dat", {.ids = compaction_seq(10, 20)});

    common::log::ScopedCapture cap;
    EXPECT_EQ(run("OPTIMIZE TABLE t ON PARTITION 'x'").affected_count(), 19u);
    EXPECT_EQ(log_field(executed(cap.sink()), "partition_key"), "x");
    // A partition run does not rebuild: both unique indexes are marked invalid instead, whatever
    // the order of their columns.
    EXPECT_EQ(installs(), 0u);
    EXPECT_TRUE(invalid("uk"));
    EXPECT_TRUE(invalid("un"));
    EXPECT_EQ(invalid(std::string(kPrimaryLocationIndex)), location_snapshot);
}

TEST_F(EngineOptimize, AFailedRebuildFallsBackToInvalidationAndTheStatementSucceeds) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))"), "ok");
    put("seg_00001.dat", {.ids = compaction_seq(0, 10), .deleted = {0}});
    faults_->add({platform::FileOp::Mkdir, EIO, "/.build-"});

    common::log::ScopedCapture cap;
    // The nine rows are already rewritten when the index step fails, so the statement still
    // answers them and logs its run.
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 9u);
    EXPECT_TRUE(cap.sink().contains("OPTIMIZE TABLE index auto-rebuild failed; falling back to snapshot invalidation"));
    EXPECT_TRUE(cap.sink().contains("OPTIMIZE TABLE executed"));
    EXPECT_TRUE(invalid("uk"));
}

TEST_F(EngineOptimize, ARunThatRewritesNothingTouchesNoIndex) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))"), "ok");
    // The table has no segments yet. With no rows moved, the index still describes the table, so
    // it is neither rebuilt nor marked.
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 0u);
    EXPECT_EQ(installs(), 0u);
    EXPECT_FALSE(invalid("uk"));
}

TEST_F(EngineOptimize, AMissingTableOrDatabaseChangesNothing) {
    EXPECT_EQ(error_of("OPTIMIZE TABLE x"), "SQL error: table 'main.x' does not exist");
    // The database is checked before the table, so the message names `sales` and not `x`.
    EXPECT_EQ(error_of("OPTIMIZE TABLE sales.x"), "SQL error: database 'sales' does not exist");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
