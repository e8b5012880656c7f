// The full-table key scan: deleted and NULL-keyed rows left out, older segments read through the table's
// column definitions, memtables after segments, and a sink's error ending the scan.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segment_manager_test_util.h"
#include "storage/index/rebuild_scan.h"
#include "storage/memtable/store.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index::constraints {
namespace {

using segment_manager::testing::DataDirTest;
using segment_manager::testing::make_manager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// (id, name) rows; a negative id stands for a NULL name.
types::RecordBatch scan_rows(const std::vector<ColumnDef>& schema, const std::vector<std::int64_t>& ids) {
    ColumnArray a = ColumnArray::new_empty(DataType::Int64);
    ColumnArray b = ColumnArray::new_empty(DataType::VarChar);
    for (const std::int64_t id : ids) {
        a.push_scalar(ScalarValue::int64(id));
        // Only the name becomes NULL; the id column keeps the negative number, so a key on the id
        // alone would still be complete for that row.
        b.push_scalar(id < 0 ? ScalarValue::varchar(std::nullopt) : ScalarValue::varchar("n" + std::to_string(id)));
    }
    return types::RecordBatch::try_new(types::Schema{schema}, {std::move(a), std::move(b)});
}

// Every entry as "source:position=values".
class RecordingSink final : public KeysSink {
  public:
    // The indexes in taken are relative to the batch, so first_position is added to get the row's
    // position in its source. The text then stays the same however the scan cuts its batches.
    void take(const ScannedKeys& keys) override {
        for (const std::uint32_t i : keys.taken) {
            // Tested before the entry is recorded, so seen holds exactly fail_at entries when the
            // error leaves.
            if (fail_at && seen.size() == *fail_at) throw DbError::sql("sink refused");
            seen.push_back(fs::path(std::string(keys.source)).filename().string() + ":" +
                           std::to_string(keys.first_position + i) + "=" + key_values_text(keys.values(i)));
        }
    }
    std::vector<std::string> seen;
    // Unset means that the sink accepts everything.
    std::optional<std::size_t> fail_at;
};

class RebuildScanTest : public DataDirTest {
  protected:
    // The base fixture is set up first because the manager is made over its data_ directory.
    void SetUp() override {
        DataDirTest::SetUp();
        m_ = make_manager(data_, {});
    }
    // Bit i of the bitmap marks row i as deleted, and deleted is the number of such rows, so the
    // two must agree. The defaults give a segment with every row live.
    fs::path write_segment(const std::string& name, const std::vector<ColumnDef>& schema,
                           const std::vector<std::int64_t>& ids, const std::vector<std::uint8_t>& bitmap = {},
                           std::uint64_t deleted = 0) {
        fs::create_directories(data_ / "d" / "t");
        const fs::path path = data_ / "d" / "t" / name;
        auto w = segment::SegmentWriter::create(m_->ctx(), path, schema, 2, {}, 1);
        w.append_batch(scan_rows(schema, ids));
        std::move(w).seal(bitmap, deleted);
        return path;
    }

    std::shared_ptr<segment_manager::SegmentManager> m_;
    std::shared_ptr<memtable::MemtableStore> store_ = memtable::MemtableStore::create(1u << 30, 3600, 1u << 30, 3600);
};

TEST_F(RebuildScanTest, LiveRowsWithCompleteKeysComeFromSegmentsThenMemtables) {
    const std::vector<ColumnDef> old_schema = {ColumnDef::make("id", DataType::Int64),
                                               ColumnDef::make("label", DataType::VarChar)};
    std::vector<ColumnDef> table = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("name", DataType::VarChar)};
    // Ties the column to the older segment, which stores it as label. Without this the scan by
    // positions could not read the names n1, n3 and n5 from there.
    table[1].previous_names = {"label"};
    // Row 1 deleted, row 3 has a NULL name; the bitmap stops short of row 4, which is live.
    const fs::path older = write_segment("seg_00001.dat", old_schema, {1, 2, 3, -4, 5}, {0x02}, 1);
    const fs::path newer = write_segment("seg_00002.dat", table, {6});
    auto m = store_->get_or_create("d", "t", "", table, 0);
    m->append(m_->ctx(), scan_rows(table, {7, -8}));
    const std::vector<memtable::MemtablePtr> memtables = {m};

    // The key order is name, then id, the reverse of the table's order, which is why the entries
    // below read "n1, 1".
    const ScanKeys keys = ScanKeys::of_positions(table, std::vector<std::uint64_t>{1, 0});
    RecordingSink sink;
    const std::vector<fs::path> paths = {older, newer};
    // The older segment gives 3 of its 5 rows, ids 1, 3 and 5, and the newer one gives id 6. The
    // memtable call then adds id 7 only, since -8 has a NULL name.
    EXPECT_EQ(validate_keys_by_scan(*m_, paths, keys, sink), 4u);
    EXPECT_EQ(validate_keys_in_memtables(*m_, memtables, keys, sink), 1u);
    // Positions are those of the stored rows, so the gaps left by rows 1 and 3 remain. A memtable
    // row has an empty source and so nothing before the colon.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"seg_00001.dat:0=n1, 1", "seg_00001.dat:2=n3, 3",
                                                   "seg_00001.dat:4=n5, 5", "seg_00002.dat:0=n6, 6", ":0=n7, 7"}));

    // By names alone the older segment lacks the column.
    RecordingSink by_name;
    try {
        // Bare names carry no previous_names, so nothing leads from name to label, and the scan
        // must raise an error rather than treat the column as NULL.
        validate_keys_by_scan(*m_, paths, ScanKeys::of_names(std::vector<std::string>{"name"}), by_name);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
    }
    // A column no segment holds reads as its default: NULL, so no row has a key.
    std::vector<ColumnDef> added = table;
    added.push_back(ColumnDef::make("extra", DataType::Int64));
    RecordingSink none;
    // Position 2 is the added column, which both segments were written without; its definition is
    // known here, so this is no error.
    EXPECT_EQ(validate_keys_by_scan(*m_, paths, ScanKeys::of_positions(added, std::vector<std::uint64_t>{2}), none),
              0u);
}

TEST_F(RebuildScanTest, TheTableScanLogsAndASinkErrorEndsIt) {
    const std::vector<ColumnDef> table = {ColumnDef::make("id", DataType::Int64),
                                          ColumnDef::make("name", DataType::VarChar)};
    write_segment("seg_00001.dat", table, {1, 2, 3});
    const ScanKeys keys = ScanKeys::of_positions(table, std::vector<std::uint64_t>{0});
    const std::vector<memtable::MemtablePtr> memtables;
    RecordingSink sink;
    ::testing::internal::CaptureStderr();
    // This entry point is given the table's directory and finds the segments itself. Stderr is
    // captured around the call because the log line is checked as well as the entries.
    rebuild_snapshot_by_scan({*m_, memtables, data_ / "d" / "t", "t", keys, "unique key validation fallback"}, sink);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("unique index snapshot rebuild from full-table scan table=t key_columns=1 entries=3"),
              std::string::npos)
        << log;
    EXPECT_EQ(sink.seen.size(), 3u);
    // A table without a directory scans nothing.
    RecordingSink empty;
    // The directory d/gone is never created, and that must count as an empty table, not as a
    // failure.
    rebuild_snapshot_by_scan({*m_, memtables, data_ / "d" / "gone", "gone", keys, "r"}, empty);
    EXPECT_TRUE(empty.seen.empty());

    RecordingSink failing;
    // The first entry is accepted and the second refused, so the third is never offered.
    failing.fail_at = 1;
    try {
        rebuild_snapshot_by_scan({*m_, memtables, data_ / "d" / "t", "t", keys, "r"}, failing);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        // The sink's own message must arrive unchanged, not wrapped in a scan error.
        EXPECT_EQ(e.message(), "sink refused");
    }
    EXPECT_EQ(failing.seen.size(), 1u);
}

}  // namespace
}  // namespace korvel::storage::index::constraints
