/*
 * Checks that shutting down an engine ends the decode thread of a scan that is still open, and
 * that the scan then fails. One segment with many row groups is written straight into the table's
 * directory, a streaming scan takes one batch so that its thread starts, and the engine stops
 * while groups remain unsent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_test_util.h"
#include "scan_test_util.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/cursor.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::scan {
namespace {

using operators::ScanExec;

using engine::testing::EngineTest;
using namespace scan::testing;
using namespace std::chrono_literals;

class CursorShutdown : public EngineTest {
  protected:
    // The switch is process-wide, so it is put back before the engine goes, or later tests would
    // inherit it.
    void TearDown() override {
        cursor::set_inline_decode_for_testing(std::nullopt);
        EngineTest::TearDown();
    }
};

TEST_F(CursorShutdown, EngineShutdownEndsTheDecodeThreadsOfOpenScans) {
    engine::Engine& e = open();
    const std::vector<ColumnDef> schema = sc_int64_columns({"a"});
    const std::filesystem::path dir = e.data_dir() / "db" / "t";
    std::filesystem::create_directories(dir);
    // 96 groups: more than the decode channel holds, so the thread is still at work when the engine stops.
    {
        auto w = storage::segment::SegmentWriter::create(e.segment_manager()->ctx(), dir / "seg_1.dat", schema, 256,
                                                         {}, 1);
        // Each batch fills exactly one row group of 256 rows.
        for (std::int64_t g = 0; g < 96; ++g)
            w.append_batch(sc_batch(schema, {sc_int64s(std::vector<std::optional<std::int64_t>>(256, g))}));
        std::move(w).seal({}, 0);
    }
    // Allows the decode thread whatever the environment says.
    cursor::set_inline_decode_for_testing(false);
    const TableMeta meta = sc_meta(schema);
    ScanExec s = *ScanExec::create_streaming(ScanSpec::from_plan(sc_scan(schema), "t", schema, meta),
                                             ScanStorage{e.data_dir(), e.segment_manager(), e.memtables(), e.hot_store()},
                                             schema, meta, "db");
    ASSERT_TRUE(s.next_batch());
    // Without a running thread the check after shutdown would prove nothing.
    ASSERT_EQ(cursor::decode_threads_running(), 1u);
    e.shutdown();
    EXPECT_EQ(cursor::decode_threads_running(), 0u);
    // The rows it could not send are not passed off as the end of the table.
    EXPECT_THROW(
        {
            while (s.next_batch()) {
            }
        },
        DbError);
}

}  // namespace
}  // namespace korvel::sql::execution::scan
