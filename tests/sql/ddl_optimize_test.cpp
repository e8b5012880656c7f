// OPTIMIZE TABLE: the rows it answers and logs, the row-count correction, the index rebuild after a run
// over the whole table, the invalidation after a partition run or a failed rebuild, and a run that rewrites
// nothing.

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "storage/compaction_test_util.h"
#include "storage/index/index_manager.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using storage::compaction::testing::SegmentSpec;
using storage::compaction::testing::compaction_dir_ids;
using storage::compaction::testing::compaction_seq;
using storage::compaction::testing::write_compaction_segment;
using storage::index::index_manager::kPrimaryLocationIndex;

// Tests make their own table `t` and mostly place segment files by hand, so they know exactly
// which rows a run should keep, drop or count. A rebuild is seen from the renames it makes, an
// invalidation from its marker file.
class DdlOptimize : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        open({.files = platform::FileLayer(faults_)});
        // Counts renames by the name of their source file. The callback may come from an engine
        // thread, hence the lock. CREATE TABLE adds nothing to the count, as the tests that expect
        // zero show.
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
    // Writes a segment straight into the table directory, with no INSERT. The catalog's row count
    // does not follow, so tests that look at it set it through `record_inserted_rows`.
    void put(const std::string& file, const SegmentSpec& spec) {
        write_compaction_segment(*engine_->segment_manager(), data_ / "main" / "t" / file, spec);
    }
    // Looks for the marker on disk, which is how an index is declared out of date.
    bool invalid(const std::string& index) const {
        return fs::exists(engine_->index_manager()->index_paths("main", "t", index).marker());
    }
    // The INFO event of the run, which must be there.
    common::log::Event executed(const common::log::CaptureSink& sink) const {
        for (const auto& e : sink.events()) {
            if (e.message == "OPTIMIZE TABLE executed") return e;
        }
        // Fails the test but lets it go on; the empty event then fails the field checks too.
        ADD_FAILURE() << "no OPTIMIZE TABLE executed event";
        return {};
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::mutex mu_;
    std::size_t installs_ = 0;  // guarded by `mu_`
};

TEST_F(DdlOptimize, AnswersTheRowsWrittenAndRebuildsTheIndexesFromTheNewSegments) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))"), "ok");
    // Ids 0 to 9 with four deleted, then 10 to 19: 6 + 10 = 16 live rows, the count recorded
    // below.
    put("seg_00001.dat", {.ids = compaction_seq(0, 10), .deleted = {0, 1, 2, 3}});
    put("seg_00002.dat", {.ids = compaction_seq(10, 20)});
    engine_->record_inserted_rows("main", "t", 16, true, false);

    common::log::ScopedCapture cap;
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 16u);
    const common::log::Event e = executed(cap.sink());
    EXPECT_EQ(log_field(e, "partition_key"), "<all>");
    EXPECT_EQ(log_field(e, "table_full_name"), "main.t");
    EXPECT_EQ(log_field(e, "rows_written"), "16");
    EXPECT_EQ(log_field(e, "rows_dropped"), "4");
    EXPECT_EQ(compaction_dir_ids(*engine_->context(), data_ / "main" / "t"), compaction_seq(4, 20));
    // Still 16: the four dropped rows were already deleted and were not in the count, so there is
    // nothing to correct.
    EXPECT_EQ(table_meta("main", "t")->row_count, 16);

    // The unique index was rebuilt, not given up: it names only the new segment and finds its rows.
    EXPECT_EQ(installs(), 1u);
    EXPECT_FALSE(invalid("uk"));
    EXPECT_FALSE(cap.sink().contains("OPTIMIZE TABLE index auto-rebuild failed; falling back to snapshot invalidation"));
    // Id 7 was moved from `seg_00001.dat` to the new segment, and the index must still find it.
    EXPECT_NE(error_of("INSERT INTO t (id, name) VALUES (7, 'again')").find("duplicate unique key 'uk'"),
              std::string::npos);
}

TEST_F(DdlOptimize, ACorrectionAboveTheRowCountLeavesZero) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR) TTL ts 60"), "ok");
    // Five rows of 1970 expire in the rewrite; the catalog counted only two rows.
    put("seg_00001.dat", {.ids = compaction_seq(0, 8), .deleted = {7}, .ts = {0, 0, 0, 0, 0}});
    engine_->record_inserted_rows("main", "t", 2, true, false);
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 2u);
    EXPECT_EQ(table_meta("main", "t")->row_count, 0);
    // The corrected count must also reach the catalog file, not just the engine's memory.
    EXPECT_EQ(read_catalog("main").tables.at("t")->row_count, 0);
}

TEST_F(DdlOptimize, APartitionRunInvalidatesEveryUniqueIndex) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id, name), "
                       "UNIQUE KEY un (name, id)) PARTITION BY name"),
              "ok");
    // Asked before the run: the location index is expected to be invalidated only if it had a
    // snapshot to begin with.
    const bool location_snapshot =
        fs::exists(engine_->index_manager()->index_paths("main", "t", kPrimaryLocationIndex).base());
    put("px_0001.dat", {.ids = compaction_seq(0, 10), .deleted = {0}});
    put("px_0002.dat", {.ids = compaction_seq(10, 20)});

    common::log::ScopedCapture cap;
    // Both files belong to partition 'x': 9 + 10 = 19 rows.
    EXPECT_EQ(run("OPTIMIZE TABLE t ON PARTITION 'x'").affected_count(), 19u);
    EXPECT_EQ(log_field(executed(cap.sink()), "partition_key"), "x");
    // No index is rebuilt after a run over one partition; the markers below take the place of a
    // rebuild.
    EXPECT_EQ(installs(), 0u);
    EXPECT_TRUE(invalid("uk"));
    EXPECT_TRUE(invalid("un"));
    EXPECT_EQ(invalid(std::string(kPrimaryLocationIndex)), location_snapshot);
}

TEST_F(DdlOptimize, AFailedRebuildFallsBackToInvalidationAndTheStatementSucceeds) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))"), "ok");
    put("seg_00001.dat", {.ids = compaction_seq(0, 10), .deleted = {0}});
    // Hits only the directory a rebuild makes for its work, so the segments are rewritten as usual
    // and the failure comes after them.
    faults_->add({platform::FileOp::Mkdir, EIO, "/.build-"});

    common::log::ScopedCapture cap;
    // The answer is that of the rewrite, 10 - 1 = 9; the failed rebuild does not change it.
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 9u);
    EXPECT_TRUE(cap.sink().contains("OPTIMIZE TABLE index auto-rebuild failed; falling back to snapshot invalidation"));
    EXPECT_TRUE(cap.sink().contains("OPTIMIZE TABLE executed"));
    EXPECT_TRUE(invalid("uk"));
}

TEST_F(DdlOptimize, ARunThatRewritesNothingTouchesNoIndex) {
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, ts TIMESTAMP, name VARCHAR, UNIQUE KEY uk (id))"), "ok");
    // The table has no segments, so there is nothing to rewrite and the index is neither replaced
    // nor marked.
    EXPECT_EQ(run("OPTIMIZE TABLE t").affected_count(), 0u);
    EXPECT_EQ(installs(), 0u);
    EXPECT_FALSE(invalid("uk"));
}

TEST_F(DdlOptimize, AMissingTableOrDatabaseChangesNothing) {
    EXPECT_EQ(error_of("OPTIMIZE TABLE x"), "SQL error: table 'main.x' does not exist");
    // The database is looked up first, so its absence is reported and not that of the table.
    EXPECT_EQ(error_of("OPTIMIZE TABLE sales.x"), "SQL error: database 'sales' does not exist");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
