// The start-up warm-up of HOT tables' hot stores: which segments it loads by their modification times
// against the last close, what it marks resident, the mirror coverage it records, the row cap, and its
// failures. Segment modification times are set by hand, so the close instant is a fixed number.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dml_test_util.h"
#include "net/bulk_insert.h"
#include "sql/execution/engine/warm_up.h"
#include "storage/bulk_test_util.h"
#include "storage/hot_store/manager.h"
#include "storage/hot_store/store.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Modification times of old (history) and new segments around the recorded close instant, in epoch ms.
constexpr std::int64_t kOldMs = 1'700'000'000'123;
constexpr std::int64_t kCloseMs = 1'700'000'100'000;
constexpr std::int64_t kNewMs = 1'700'000'200'456;
constexpr std::int64_t kNoHistory = std::numeric_limits<std::int64_t>::min();

void set_mtime(const fs::path& path, std::int64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = ms / 1000;
    times[0].tv_nsec = (ms % 1000) * 1000000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::size_t count_events(const common::log::CaptureSink& sink, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : sink.events()) {
        if (e.message.starts_with(prefix)) ++n;
    }
    return n;
}

// A copy: the sink hands out its events by value.
std::optional<common::log::Event> find_event(const common::log::CaptureSink& sink, std::string_view message) {
    for (const auto& e : sink.events()) {
        if (e.message == message) return e;
    }
    return std::nullopt;
}

class EngineWarmUp : public DmlEngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        reopen(false);
    }

    // Small segments of 4-row groups; the warm-up runs at open only when asked for.
    Engine& reopen(bool warm_up, EngineOptions options = {}) {
        config::EngineStorageSettings s = small_segments();
        s.row_group_target_rows = 4;
        s.hot_warmup_enabled = warm_up;
        if (engine_) engine_->shutdown();
        engine_.reset();
        engine_ = Engine::open(s, config::PubSubSettings{}, std::move(options));
        return *engine_;
    }

    // Rows (id, ts, p) with ids [from, to) into one sealed segment of their own; its new files.
    std::vector<fs::path> write_segment(const std::string& table, int from, int to, const std::string& p = "1") {
        const std::vector<fs::path> before = segment_files(table);
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (int id = from; id < to; ++id) {
            if (id != from) sql += ", ";
            sql += "(" + std::to_string(id) + ", " + std::to_string(id) + ", " + p + ")";
        }
        run(sql);
        seal(table);
        std::vector<fs::path> added;
        for (const fs::path& f : segment_files(table)) {
            if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
        }
        return added;
    }

    void set_mtimes(const std::vector<fs::path>& paths, std::int64_t ms) {
        for (const fs::path& path : paths) ASSERT_NO_FATAL_FAILURE(set_mtime(path, ms));
    }

    // The table's close fields in the catalog file, with the engine shut down.
    void set_close(const std::string& table, std::optional<std::int64_t> at, std::optional<std::string> date) {
        engine_->shutdown();
        schema::DatabaseCatalog c = read_catalog("main");
        schema::TableMeta& m = *c.table_mut(table);
        m.hot_last_close_at = at;
        m.hot_last_close_date = std::move(date);
        write_catalog(c);
    }

    std::shared_ptr<storage::hot_store::HotStore> store(const std::string& table) const {
        return engine_->hot_store()->get("main", table);
    }
    std::uint64_t resident(const std::string& table) const {
        const auto s = store(table);
        return s ? s->resident_rows() : 0;
    }
    std::optional<std::int64_t> coverage_in_file(const std::string& table) const {
        return read_catalog("main").get_table(table)->hot_mirror_covers_from;
    }
};

TEST_F(EngineWarmUp, DisabledFillsNothingAndLogsNothing) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) HOT BY (ts) INDEX (id)"), "ok");
    write_segment("h", 0, 10);
    common::log::ScopedCapture cap;
    reopen(false);
    EXPECT_EQ(store("h"), nullptr);
    EXPECT_EQ(count_events(cap.sink(), "warmup:"), 0u);
}

TEST_F(EngineWarmUp, NeverClosedTableLoadsEverySegmentAndBecomesFullyResident) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) HOT BY (ts) INDEX (id)"), "ok");
    write_segment("h", 0, 10);
    write_segment("h", 10, 13);
    // A deleted row stays out of the store.
    ASSERT_EQ(error_of("DELETE FROM h WHERE id = 3"), "ok");
    seal("h");
    common::log::ScopedCapture cap;
    reopen(true);
    ASSERT_NE(store("h"), nullptr);
    EXPECT_EQ(resident("h"), 12u);
    EXPECT_TRUE(store("h")->covers_partition(std::nullopt));
    EXPECT_FALSE(coverage_in_file("h").has_value());
    const std::optional<common::log::Event> rebuilt =
        find_event(cap.sink(), "warmup: rebuilt resident hot store from segments");
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(log_field(*rebuilt, "loaded_rows"), "12");
    EXPECT_EQ(ints("SELECT id FROM h WHERE id = 3"), std::vector<std::int64_t>{});
    EXPECT_EQ(ints("SELECT id FROM h WHERE id = 11"), std::vector<std::int64_t>{11});
}

TEST_F(EngineWarmUp, SelectionByCloseStateAndHotKey) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> close_at;
        std::optional<std::string> close_date;
        std::optional<std::string> hot_key;  // the catalog's hot key column; the one of CREATE when absent
        std::string event;                   // the one warm-up event expected, "" for none
    };
    const std::vector<Case> cases = {
        {"closed without an instant", std::nullopt, "2024-05-17", std::nullopt,
         "warmup: table closed without a recorded close instant, skipping hot store rebuild"},
        {"nothing written after the close", kNewMs + 1000, "2024-05-17", std::nullopt,
         "warmup: no segments written after the last close, hot store stays cold"},
        {"BLOB hot key", std::nullopt, std::nullopt, "b", ""},
        {"no hot key and no cluster key", std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen(false);
        run("DROP TABLE IF EXISTS h");
        ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64, b BLOB) HOT BY (ts) INDEX (id)"), "ok");
        run("INSERT INTO h VALUES (1, 1, 1, NULL), (2, 2, 1, NULL)");
        seal("h");
        set_close("h", c.close_at, c.close_date);
        if (c.hot_key) {
            schema::DatabaseCatalog cat = read_catalog("main");
            schema::TableMeta& m = *cat.table_mut("h");
            m.hot_index_column = c.hot_key->empty() ? std::nullopt : c.hot_key;
            m.cluster_key.clear();
            write_catalog(cat);
        }
        ASSERT_NO_FATAL_FAILURE(set_mtimes(segment_files("h"), kNewMs));
        common::log::ScopedCapture cap;
        reopen(true);
        EXPECT_EQ(resident("h"), 0u);
        EXPECT_FALSE(coverage_in_file("h").has_value());
        if (c.event.empty()) {
            EXPECT_EQ(count_events(cap.sink(), "warmup:"), 0u);
            continue;
        }
        EXPECT_EQ(count_events(cap.sink(), "warmup:"), 1u);
        const std::optional<common::log::Event> e = find_event(cap.sink(), c.event);
        ASSERT_TRUE(e.has_value());
        if (!c.close_at) {
            EXPECT_EQ(log_field(*e, "last_close_date"), "2024-05-17");
        }
    }
}

// Partition 1 has a segment on each side of the close, 2 only newer ones, 3 only older ones.
TEST_F(EngineWarmUp, PartitionIsResidentOnlyWhenAllItsSegmentsAreNewAndCoverageIsTheHistoryMaximum) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) PARTITION BY p HOT BY (ts) INDEX (id)"), "ok");
    const std::vector<fs::path> old1 = write_segment("h", 0, 5, "1");
    const std::vector<fs::path> new1 = write_segment("h", 5, 8, "1");
    const std::vector<fs::path> new2 = write_segment("h", 8, 15, "2");
    const std::vector<fs::path> old3 = write_segment("h", 15, 17, "3");
    ASSERT_EQ(old1.size() + new1.size() + new2.size() + old3.size(), 4u);
    set_close("h", kCloseMs, "2023-11-14");
    ASSERT_NO_FATAL_FAILURE(set_mtimes(old1, kOldMs));
    ASSERT_NO_FATAL_FAILURE(set_mtimes(old3, kOldMs));
    ASSERT_NO_FATAL_FAILURE(set_mtimes(new1, kNewMs));
    ASSERT_NO_FATAL_FAILURE(set_mtimes(new2, kNewMs));
    reopen(true);
    ASSERT_NE(store("h"), nullptr);
    EXPECT_EQ(resident("h"), 10u);
    EXPECT_FALSE(store("h")->covers_partition("1"));
    EXPECT_TRUE(store("h")->covers_partition("2"));
    EXPECT_FALSE(store("h")->covers_partition("3"));
    EXPECT_FALSE(store("h")->covers_partition(std::nullopt));
    EXPECT_EQ(coverage_in_file("h"), 3);
    EXPECT_EQ(table_meta("main", "h")->hot_mirror_covers_from, 3);
}

TEST_F(EngineWarmUp, CoverageOfTheHistory) {
    struct Case {
        const char* name;
        std::string partition_column;  // its type
        std::string history_p;         // partition value of the one history segment, "" for none
        std::optional<std::int64_t> coverage;
    };
    const std::vector<Case> cases = {
        {"no history segment", "INT64", "", kNoHistory},
        {"INT32 history", "INT32", "7", 7},
        {"NULL maximum in the history", "INT64", "NULL", std::nullopt},
        {"DATE partition column", "DATE", "'2024-05-17'", std::nullopt},
        {"VARCHAR partition column", "VARCHAR", "'x'", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen(false);
        run("DROP TABLE IF EXISTS h");
        ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p " + c.partition_column +
                           ") PARTITION BY p HOT BY (ts) INDEX (id)"),
                  "ok");
        std::vector<fs::path> history;
        if (!c.history_p.empty()) history = write_segment("h", 0, 3, c.history_p);
        const std::string fresh = c.partition_column == "DATE"      ? "'2024-05-18'"
                                  : c.partition_column == "VARCHAR" ? "'y'"
                                                                    : "9";
        const std::vector<fs::path> recent = write_segment("h", 3, 6, fresh);
        set_close("h", kCloseMs, "2023-11-14");
        ASSERT_NO_FATAL_FAILURE(set_mtimes(history, kOldMs));
        ASSERT_NO_FATAL_FAILURE(set_mtimes(recent, kNewMs));
        reopen(true);
        // Loading does not depend on the coverage.
        EXPECT_EQ(resident("h"), 3u);
        EXPECT_EQ(coverage_in_file("h"), c.coverage);
    }
}

TEST_F(EngineWarmUp, CoverageRules) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) PARTITION BY p HOT BY (ts) INDEX (id)"), "ok");
    const std::vector<fs::path> a = write_segment("h", 0, 3, "4");
    const std::vector<fs::path> b = write_segment("h", 3, 6, "11");
    schema::TableMeta meta = *table_meta("main", "h");
    std::vector<fs::path> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(engine_->compute_mirror_coverage(meta, both), 11);
    EXPECT_EQ(engine_->compute_mirror_coverage(meta, {}), kNoHistory);
    // The partition column found by a former name in the segment.
    schema::TableMeta renamed = meta;
    for (types::ColumnDef& col : renamed.columns) {
        if (col.name == "p") {
            col.name = "q";
            col.previous_names = {"p"};
        }
    }
    renamed.partition_key = "Q";
    EXPECT_EQ(engine_->compute_mirror_coverage(renamed, both), 11);
    schema::TableMeta unknown = meta;
    unknown.partition_key = "nope";
    EXPECT_EQ(engine_->compute_mirror_coverage(unknown, both), std::nullopt);
    // A path that is no sealed segment states nothing.
    std::vector<fs::path> missing = both;
    missing.push_back(table_dir("h") / "p4_9999.dat");
    EXPECT_EQ(engine_->compute_mirror_coverage(meta, missing), std::nullopt);
}

// Three partitions of 10 rows in 4-row groups; a cap of 12 stops inside the second segment.
TEST_F(EngineWarmUp, RowCapStopsAfterTheCrossingRowGroup) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) PARTITION BY p HOT BY (ts) INDEX (id)"), "ok");
    const std::vector<fs::path> s1 = write_segment("h", 0, 10, "1");
    const std::vector<fs::path> s2 = write_segment("h", 10, 20, "2");
    const std::vector<fs::path> s3 = write_segment("h", 20, 30, "3");
    set_close("h", kCloseMs, "2023-11-14");
    ASSERT_NO_FATAL_FAILURE(set_mtimes(s1, kNewMs));
    ASSERT_NO_FATAL_FAILURE(set_mtimes(s2, kNewMs + 1));
    ASSERT_NO_FATAL_FAILURE(set_mtimes(s3, kNewMs + 2));
    reopen(false);
    warm_up_hot_stores_capped(*engine_, 12);
    ASSERT_NE(store("h"), nullptr);
    // 10 from the first segment, then the second's first group, which crosses the cap.
    EXPECT_EQ(resident("h"), 14u);
    EXPECT_TRUE(store("h")->covers_partition("1"));
    EXPECT_FALSE(store("h")->covers_partition("2"));
    EXPECT_FALSE(store("h")->covers_partition("3"));
    EXPECT_FALSE(store("h")->covers_partition(std::nullopt));
    EXPECT_FALSE(coverage_in_file("h").has_value());
}

TEST_F(EngineWarmUp, FailedCoverageSaveKeepsTheValueInMemory) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) PARTITION BY p HOT BY (ts) INDEX (id)"), "ok");
    const std::vector<fs::path> recent = write_segment("h", 0, 3, "5");
    set_close("h", kCloseMs, "2023-11-14");
    ASSERT_NO_FATAL_FAILURE(set_mtimes(recent, kNewMs));
    auto faults = std::make_shared<platform::FaultInjector>();
    reopen(false, {.files = platform::FileLayer(faults)});
    faults->add(platform::Fault(platform::FileOp::Rename, EIO, "main.json", 0, 0));
    common::log::ScopedCapture cap;
    warm_up_hot_stores_capped(*engine_, kWarmUpRowCap);
    faults->clear();
    const std::optional<common::log::Event> e = find_event(cap.sink(), "warmup: persisting mirror coverage failed");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(log_field(*e, "table"), "h");
    EXPECT_EQ(table_meta("main", "h")->hot_mirror_covers_from, kNoHistory);
    EXPECT_FALSE(coverage_in_file("h").has_value());
}

TEST_F(EngineWarmUp, ReplayedTailLeavesTheTableStoreless) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) HOT BY (ts) INDEX (id)"), "ok");
    write_segment("h", 0, 4);
    // Rows only in the durable tail: replayed at the next open, after the warm-up filled the store.
    run("INSERT INTO h VALUES (100, 100, 1)");
    common::log::ScopedCapture cap;
    reopen(true);
    EXPECT_TRUE(find_event(cap.sink(), "warmup: rebuilt resident hot store from segments").has_value());
    EXPECT_EQ(store("h"), nullptr);
    EXPECT_EQ(ints("SELECT id FROM h"), (std::vector<std::int64_t>{0, 1, 2, 3, 100}));
}

// The point query by the hot key answers the same before a restart and after one whose warm-up loaded only
// the segments written after the close: partition 1 has rows on both sides of the close, partition 2 only
// newer ones, so a store wrongly trusted for partition 1 would lose its older rows.
TEST_F(EngineWarmUp, PointQueryByHotKeyAnswersTheSameAfterRestart) {
    ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP, p INT64) PARTITION BY p HOT BY (ts) INDEX (id)"), "ok");
    const std::vector<fs::path> history = write_segment("h", 0, 6, "1");
    std::vector<fs::path> recent = write_segment("h", 6, 9, "1");
    const std::vector<fs::path> recent2 = write_segment("h", 9, 13, "2");
    recent.insert(recent.end(), recent2.begin(), recent2.end());
    const std::vector<std::string> points = {"id = 2 AND p = 1", "id = 7 AND p = 1", "id = 10 AND p = 2",
                                             "id = 40 AND p = 2", "id = 2", "id = 10"};
    std::vector<std::vector<std::vector<std::string>>> before;
    for (const std::string& where : points) before.push_back(display_rows(run("SELECT id, ts, p FROM h WHERE " + where)));
    set_close("h", kCloseMs, "2023-11-14");
    ASSERT_NO_FATAL_FAILURE(set_mtimes(history, kOldMs));
    ASSERT_NO_FATAL_FAILURE(set_mtimes(recent, kNewMs));
    reopen(true);
    EXPECT_EQ(resident("h"), 7u);
    EXPECT_FALSE(store("h")->covers_partition("1"));
    EXPECT_TRUE(store("h")->covers_partition("2"));
    EXPECT_EQ(coverage_in_file("h"), 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i]);
        EXPECT_EQ(display_rows(run("SELECT id, ts, p FROM h WHERE " + points[i])), before[i]);
    }
    ASSERT_EQ(before[0].size(), 1u);
    EXPECT_EQ(before[0][0][0], "2");
    EXPECT_TRUE(before[3].empty());

    // The store holds partition 2 whole and answers alone; partition 1 is read from the segments.
    const auto fast_path = [&](const std::string& where) {
        for (const auto& row : display_rows(run("EXPLAIN ANALYZE SELECT id, ts, p FROM h WHERE " + where))) {
            for (const std::string& cell : row) {
                if (cell.find("fast_path     : ") != std::string::npos) return cell;
            }
        }
        return std::string();
    };
    EXPECT_NE(fast_path("id = 10 AND p = 2").find("answered by resident_hot"), std::string::npos);
    EXPECT_NE(fast_path("id = 2 AND p = 1").find("declined by resident_hot"), std::string::npos);

    // A bulk-import row reaches partition 2's segments but not the store, which then no longer answers alone.
    using storage::bulk_test::fixed;
    using I = std::vector<std::int64_t>;
    const storage::bulk_test::Bytes row = storage::bulk_test::payload(
        "h", 1, {fixed("id", types::DataType::Int64, I{40}), fixed("ts", types::DataType::Timestamp, I{40}),
                 fixed("p", types::DataType::Int64, I{2})});
    ASSERT_EQ(net::insert_bulk_payload(*engine_, "main", row, true, "root"), 1u);
    EXPECT_EQ(display_rows(run("SELECT id, ts, p FROM h WHERE id = 40 AND p = 2")).size(), 1u);
    EXPECT_EQ(display_rows(run("SELECT id, ts, p FROM h WHERE id = 10 AND p = 2")), before[2]);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
