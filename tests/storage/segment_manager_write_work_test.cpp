// Work run inside table-wide write sections and the closures beside it: unique-index column lookup, COMMIT
// of deferred deletes, index rebuilds, and the ALTER, REBUILD, OPTIMIZE grouping and REPLACE checkpoint
// bodies.

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_manager_test_util.h"
#include "platform/uuid.h"
#include "storage/memtable/store.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/executor_closures.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_manager/write_work.h"
#include "support/recording_pubsub.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::make_manager;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// The tests rely on these positions: id is column 0 and the primary key, name is column 1 and was
// formerly called label.
std::vector<ColumnDef> work_schema() {
    ColumnDef id = ColumnDef::make("id", DataType::Int64);
    id.primary_key = true;
    ColumnDef name = ColumnDef::make("name", DataType::VarChar);
    name.previous_names = {"label"};
    return {id, name};
}

// Ids count up from `first`, so work_rows(3, 5) holds 5, 6 and 7. Every name is "n", which means
// that the rows differ in their key alone.
types::RecordBatch work_rows(std::size_t n, std::int64_t first = 0) {
    ColumnArray ids = ColumnArray::new_empty(DataType::Int64);
    ColumnArray names = ColumnArray::new_empty(DataType::VarChar);
    for (std::size_t i = 0; i < n; ++i) {
        ids.push_scalar(ScalarValue::int64(first + static_cast<std::int64_t>(i)));
        names.push_scalar(ScalarValue::varchar("n"));
    }
    return types::RecordBatch::try_new(types::Schema{work_schema()}, {std::move(ids), std::move(names)});
}

// ---- closures

TEST(WorkClosures, UniqueIndexColumnsResolveByNameOrFormerNameAndNameTheMissingOne) {
    // A case expects either positions or a missing column. Where `missing` is set, reaching the
    // check after the call is itself a failure, and where it is empty, the message compared in the
    // handler cannot match.
    struct Case {
        std::vector<std::string> columns;
        std::vector<std::uint64_t> positions;
        std::string missing;
    };
    const std::vector<Case> cases = {
        {{"id", "name"}, {0, 1}, ""},
        {{"NAME"}, {1}, ""},
        {{"label"}, {1}, ""},           // renamed since the index was made
        {{"id", "b"}, {}, "b"},         // b was dropped
        {{"gone", "id"}, {}, "gone"},
    };
    const auto schema = work_schema();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns.front());
        try {
            EXPECT_EQ(dml_insert::unique_index_column_positions(c.columns, schema), c.positions);
            EXPECT_TRUE(c.missing.empty());
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_EQ(e.message(), "unique index column '" + c.missing + "' is missing");
        }
    }
}

TEST(WorkClosures, TheRebuildSpecificationListsUniqueIndexesThenThePrimaryKey) {
    catalog::schema::TableMeta meta;
    // One unique index over name gives two specifications: the index itself at position 1, and
    // after it the primary key at position 0 under a reserved name. The order matters because the
    // rebuilds further down go through it.
    meta.unique_indexes = {{"u_name", {"name"}}};
    const auto specs = dml_insert::collect_primary_location_keys(meta, work_schema());
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0], (dml_insert::UniqueKeySpec{"u_name", {"name"}, {1}}));
    EXPECT_EQ(specs[1], (dml_insert::UniqueKeySpec{"__korvel_primary_location", {"id"}, {0}}));
}

// ---- stand-ins for the neighbours

// Records every neighbour call in order; `fail_on` names one call that throws instead.
class WorkRecorder : public WriteWorkNeighbours {
  public:
    void apply_deferred_delete(memtable::Memtable&, const memtable::RowPositions& rows, StatementJournal j) override {
        note("memtable delete " + std::to_string(rows.size()) + " journal " + std::to_string(j.size()));
    }
    void apply_segment_deletes(const fs::path& segment, std::span<const std::uint8_t> bitmap, std::uint64_t deleted,
                               StatementJournal) override {
        // The bitmap is kept before the call is noted, so it is recorded even when `fail_on` makes
        // this call throw. Nothing is written to the segment, so its file still has the old bitmap
        // afterwards.
        bitmaps.emplace_back(bitmap.begin(), bitmap.end());
        note("segment delete " + segment.filename().string() + " " + std::to_string(deleted));
    }
    void hot_store_invalidate(std::string_view, std::string_view t) override {
        // Gives a test a hook in the middle of a commit, while the section's locks are held. It
        // runs before the call is recorded.
        if (on_hot) on_hot();
        note("hot " + std::string(t));
    }
    void engine_invalidate_hot_store(std::string_view, std::string_view t) override {
        note("engine hot " + std::string(t));
    }
    void record_deleted_rows(std::string_view, std::string_view, std::uint64_t n, bool throttled) override {
        note("row count -" + std::to_string(n) + (throttled ? " throttled" : ""));
    }
    void flush_table(std::string_view, std::string_view t) override { note("flush " + std::string(t)); }
    // Records the call and then does the real lookup, so a test sees both that the columns were
    // checked and the true positions or the true error.
    std::vector<std::uint64_t> validate_index_columns(std::span<const ColumnDef> columns,
                                                      std::span<const std::string> names) override {
        note("validate " + names.front());
        return dml_insert::unique_index_column_positions(names, columns);
    }
    void build_for_segment_rewrite(const dml_insert::UniqueKeySpec& index, const fs::path&,
                                   std::span<const memtable::MemtablePtr> m) override {
        note("rewrite build " + index.name + " memtables " + std::to_string(m.size()));
    }
    void build_for_rebuild_statement(std::string_view, std::string_view, std::string_view index,
                                     std::span<const std::string>, std::span<const std::uint64_t>) override {
        note("rebuild " + std::string(index));
    }
    void build_unique_index(std::string_view, std::string_view, std::string_view index, std::span<const std::string>,
                            optimize::IndexBuild&) override {
        note("finish " + std::string(index));
    }
    void evict_table_states(std::string_view, std::string_view t) override { note("evict " + std::string(t)); }
    std::vector<std::uint32_t> capture_row_images(const memtable::Memtable& m, const types::RecordBatch&,
                                                  const types::RecordBatch&) override {
        note("capture");
        // One element stands for one matched row, so the size of the result is the match count.
        // The lookup goes by the memtable's row count; a count the test did not list makes at()
        // throw instead of passing as zero matches.
        return std::vector<std::uint32_t>(matches.at(m.row_count()), 0);
    }

    std::vector<std::string> calls;
    std::vector<std::vector<std::uint8_t>> bitmaps;
    std::string fail_on;
    std::function<void()> on_hot;
    std::map<std::uint64_t, std::size_t> matches;  // memtable rows -> matched key rows

  private:
    // The call is recorded before the throw, so a failing step still shows up as the last entry in
    // `calls`. `fail_on` is compared as a prefix, and the test for an empty one is needed because
    // every string starts with the empty string.
    void note(std::string call) {
        const bool fail = !fail_on.empty() && call.starts_with(fail_on);
        calls.push_back(std::move(call));
        if (fail) throw DbError::storage(fail_on + " failed");
    }
};


class WorkPins : public TxnMutations {
  public:
    // Answers the same for any table, which is enough since these tests use one. The flag starts
    // out false and tests flip it to imitate an open transaction.
    bool is_table_pinned(std::string_view, std::string_view) const override { return pinned; }
    std::atomic<bool> pinned{false};
};

class WriteWork : public DataDirTest {
  protected:
    // The base SetUp has to run first because it creates the directory that the manager is built
    // on. The pins go in through the options, so a test can change them later by way of pins_.
    void SetUp() override {
        DataDirTest::SetUp();
        m_ = make_manager(data_, {.txns = pins_});
        m_->set_pubsub_hub(hub_);
    }
    fs::path dir() const { return data_ / "d" / "t"; }
    // Writes a real sealed segment file, optionally with rows already deleted. `deleted` has to
    // agree with the bits set in `bitmap`, since the two are passed on separately. It can be
    // called again for a name whose file has been moved away.
    fs::path write_segment(const std::string& name, std::size_t rows, const std::vector<std::uint8_t>& bitmap = {},
                           std::uint64_t deleted = 0) {
        fs::create_directories(dir());
        auto w = segment::SegmentWriter::create(m_->ctx(), dir() / name, work_schema(), 8, {}, 1);
        w.append_batch(work_rows(rows));
        std::move(w).seal(bitmap, deleted);
        return dir() / name;
    }
    // Gets the memtable from the store, so code that looks through the store finds it. A nonzero
    // `txn` makes it belong to that transaction. The rows are appended to whatever the store
    // returns.
    memtable::MemtablePtr memtable_of(std::size_t rows, std::uint64_t txn = 0) {
        auto m = store_->get_or_create("d", "t", "", work_schema(), txn);
        if (rows > 0) m->append(m_->ctx(), work_rows(rows));
        return m;
    }

    std::shared_ptr<SegmentManager> m_;  // made in SetUp, once the data directory exists
    std::shared_ptr<memtable::MemtableStore> store_ = memtable::MemtableStore::create(1u << 30, 3600, 1u << 30, 3600);
    std::shared_ptr<korvel::test::RecordingChangeSink> hub_ = std::make_shared<korvel::test::RecordingChangeSink>();
    std::shared_ptr<WorkPins> pins_ = std::make_shared<WorkPins>();
    WorkRecorder n_;
};

// ---- COMMIT of deferred DML

// The events are held in the outputs, in order, for the COMMIT to publish once it is durable.
TEST_F(WriteWork, DeferredCommitMergesBitmapsHoldsItsEventsAndLowersTheRowCount) {
    const fs::path seg = write_segment("seg_00001.dat", 20, {0x0A, 0x00, 0x00}, 2);  // rows 1 and 3 deleted
    auto mt = memtable_of(3);
    memtable::TxnTableEntry record{
        .database = "d",
        .table = "t",
        .segment_deletes = {{seg, nullptr, {3, 5, 25}}},
        .memtable_deletes = {{mt, mt->id(), std::make_shared<const memtable::RowPositions>(memtable::RowPositions{0, 2})}},
        .delete_events = {work_rows(2)},
        .update_events = {work_rows(1)},
        .deleted_rows = 4,
    };
    // A journal of one entry lets the recorder show that it is passed on: the memtable call below
    // is expected to report "journal 1".
    const std::vector<segment::StatementJournalEntry> journal(1);
    DeferredCommitOutputs out;
    txn_dml::commit_table_deferred_mutations(*m_, n_, *store_, record, journal, out);

    // This order is fixed: memtable deletes, segment deletes, the hot store, then the row count.
    // The 4 comes from the record's deleted_rows and is not counted from the deletes, which here
    // add two memtable rows and one segment row.
    EXPECT_EQ(n_.calls, (std::vector<std::string>{"memtable delete 2 journal 1", "segment delete seg_00001.dat 3",
                                                  "hot t", "row count -4 throttled"}));
    ASSERT_EQ(n_.bitmaps.size(), 1u);
    // 0x0A has bits 1 and 3 set. Of the staged rows 3, 5 and 25, row 3 is already deleted, row 25
    // lies beyond the segment's 20 rows, and row 5 adds 0x20, giving 0x2A. The deleted count
    // therefore goes from 2 to 3, not to 5.
    EXPECT_EQ(n_.bitmaps[0], (std::vector<std::uint8_t>{0x2A, 0x00, 0x00}));
    // Nothing may reach subscribers during the commit step; the events are in `out.changes`
    // instead, deletes before updates.
    EXPECT_TRUE(hub_->events().empty());
    std::vector<std::string> events;
    for (const auto& e : out.changes) {
        events.push_back(e.db + "." + e.table + " kind " + std::to_string(static_cast<int>(e.kind)) + " rows " +
                         std::to_string(e.batch->num_rows()));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"d.t kind 1 rows 2", "d.t kind 2 rows 1"}));
    ASSERT_EQ(out.memtables.size(), 1u);
    EXPECT_EQ(out.memtables[0].id, mt->id());
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_EQ(out.segments[0].deleted, 3u);
    EXPECT_EQ(out.segments[0].bitmap, n_.bitmaps[0]);
    // Everything applied has left the record.
    EXPECT_TRUE(record.segment_deletes.empty());
    EXPECT_TRUE(record.memtable_deletes.empty());
    EXPECT_TRUE(record.delete_events.empty());
    EXPECT_TRUE(record.update_events.empty());
    EXPECT_EQ(record.deleted_rows, 0u);
}

TEST_F(WriteWork, DeferredCommitFindsAMemtableStagedByIdOrFailsWhenItIsGone) {
    auto mt = memtable_of(3);
    const auto positions = std::make_shared<const memtable::RowPositions>(memtable::RowPositions{1});
    // The entry has an id but no memtable pointer, so the commit has to find the memtable in the
    // store by that id.
    memtable::TxnTableEntry record{.database = "d", .table = "t", .memtable_deletes = {{nullptr, mt->id(), positions}}};
    DeferredCommitOutputs out;
    // The commit empties the record it is given, so each run works on a copy and the original can
    // be staged again.
    memtable::TxnTableEntry staged = record;
    txn_dml::commit_table_deferred_mutations(*m_, n_, *store_, staged, {}, out);
    ASSERT_EQ(out.memtables.size(), 1u);
    EXPECT_EQ(out.memtables[0].id, mt->id());

    // A fresh random id matches no memtable in the store, which stands for one that disappeared
    // between staging and COMMIT.
    record.memtable_deletes[0].id = platform::random_uuid();
    staged = record;
    out = {};
    try {
        txn_dml::commit_table_deferred_mutations(*m_, n_, *store_, staged, {}, out);
        FAIL() << "a memtable that is gone was taken";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "deferred-DELETE memtable lost its batch before COMMIT");
    }
    // The failed entry is neither reported as applied nor taken out of the record, so the record
    // still tells what is left to do.
    EXPECT_TRUE(out.memtables.empty());
    EXPECT_EQ(staged.memtable_deletes.size(), 1u);
}

TEST_F(WriteWork, DeferredCommitStopsAtTheFirstErrorAndSkipsAnUntouchedRowCount) {
    const fs::path seg = write_segment("seg_00001.dat", 4);
    memtable::TxnTableEntry record{.database = "d", .table = "t", .segment_deletes = {{seg, nullptr, {1}}, {seg, nullptr, {2}}}};
    DeferredCommitOutputs out;
    memtable::TxnTableEntry staged = record;
    txn_dml::commit_table_deferred_mutations(*m_, n_, *store_, staged, {}, out);
    // Both entries report a count of 1 because the recorder does not write the bitmap back: the
    // second one starts again from the file, which has no deletions. There is no row count call
    // because deleted_rows is 0.
    EXPECT_EQ(n_.calls, (std::vector<std::string>{"segment delete seg_00001.dat 1", "segment delete seg_00001.dat 1", "hot t"}));

    n_.calls.clear();
    n_.fail_on = "segment delete";
    out = {};
    staged = record;
    EXPECT_THROW(txn_dml::commit_table_deferred_mutations(*m_, n_, *store_, staged, {}, out), DbError);
    // The first segment delete is recorded and throws; the second entry and the hot store are not
    // reached.
    EXPECT_EQ(n_.calls.size(), 1u);
    EXPECT_TRUE(out.segments.empty());
    // Nothing was applied, so everything is still to do.
    EXPECT_EQ(staged.segment_deletes.size(), 2u);
}

TEST_F(WriteWork, DeferredCommitLocksOnlyTheListedPartitions) {
    auto state = m_->table_state("d:t");
    state->partition_lock("p1");
    // Tests a mutex by trying to take it: a refusal means that it is held. A success is undone at
    // once, so the probe leaves the mutex as it found it.
    const auto held = [](MutationMutex& m) {
        if (!m.try_lock()) return true;
        m.unlock(false);
        return false;
    };
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed);
        memtable::TxnTableEntry record{.database = "d", .table = "t"};
        // The presence of the list picks the section. With p1 listed, that partition alone is
        // locked; with no list, the commit runs table-wide, which takes the table lock as well as
        // the partitions.
        if (listed) record.partitions = std::vector<std::string>{"p1"};
        bool table_held = false, partition_held = false;
        // Samples both locks from inside the commit. After it returns they would be free in either
        // case and the two kinds of section would look alike.
        n_.on_hot = [&] {
            table_held = held(state->table_mutex());
            partition_held = held(state->partition_lock("p1")->mutex());
        };
        DeferredCommitOutputs out;
        txn_dml::commit_deferred_in_section(*m_, n_, *store_, record, {}, out);
        EXPECT_EQ(table_held, !listed);
        EXPECT_TRUE(partition_held);
        EXPECT_FALSE(held(state->table_mutex()));
    }
}

// ---- index rebuild from rewritten segments

TEST_F(WriteWork, IndexRebuildBuildsEachIndexThenEvictsOrStopsAtAFailure) {
    catalog::schema::TableMeta with_indexes;
    with_indexes.unique_indexes = {{"u_name", {"name"}}};
    catalog::schema::TableMeta missing_column;
    missing_column.unique_indexes = {{"u_b", {"b"}}};
    std::vector<ColumnDef> no_key = work_schema();
    no_key[0].primary_key = false;
    struct Case {
        const catalog::schema::TableMeta* meta;
        std::vector<ColumnDef> schema;
        std::string fail_on;
        std::vector<std::string> calls;
        std::string error;
    };
    const catalog::schema::TableMeta none;
    // With an index and a key, both are built and the table's states are evicted. With neither,
    // nothing is called, not even the eviction. A failing first build stops the key's build and
    // the eviction. A missing column fails before any build, since the specifications are
    // collected first.
    const std::vector<Case> cases = {
        {&with_indexes, work_schema(), "", {"rewrite build u_name memtables 1", "rewrite build __korvel_primary_location memtables 1", "evict t"}, ""},
        {&none, no_key, "", {}, ""},
        {&with_indexes, work_schema(), "rewrite build u_name", {"rewrite build u_name memtables 1"}, "rewrite build u_name failed"},
        {&missing_column, work_schema(), "", {}, "unique index column 'b' is missing"},
    };
    // One live memtable, so that the "memtables 1" in the recorded calls shows the list reaching
    // every build.
    const std::vector<memtable::MemtablePtr> live{memtable_of(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls.size());
        n_.calls.clear();
        n_.fail_on = c.fail_on;
        try {
            optimize::index_rebuild_closure(n_, data_, "d", "t", *c.meta, c.schema, live);
            EXPECT_TRUE(c.error.empty());
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        EXPECT_EQ(n_.calls, c.calls);
    }
}

// ---- bodies

TEST_F(WriteWork, AlterRefusesWhileATransactionHasWrittenAndOtherwiseFlushesFirst) {
    int altered = 0;
    const auto alter = [&](bool register_with_store) {
        EXPECT_TRUE(register_with_store);
        ++altered;
    };
    const std::string refusal =
        "cannot ALTER the column layout of 'd.t' while a transaction has written to it; commit or rollback first";
    // A memtable belonging to transaction 7 is enough for a refusal, even though the table is not
    // pinned yet.
    auto pending = memtable_of(2, /*txn=*/7);
    try {
        write_bodies::alter_column_layout(*m_, n_, *store_, "d", "t", alter);
        FAIL() << "no refusal";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        EXPECT_EQ(e.message(), refusal);
    }
    // With the transaction's memtable gone, the pin is the only reason left to refuse. This shows
    // that the two checks work independently.
    store_->remove_table("d", "t");
    pins_->pinned = true;
    EXPECT_THROW(write_bodies::alter_column_layout(*m_, n_, *store_, "d", "t", alter), DbError);
    // Both refusals come before any side effect: no flush, no invalidation, and the ALTER callback
    // has not run.
    EXPECT_TRUE(n_.calls.empty());
    EXPECT_EQ(altered, 0);

    pins_->pinned = false;
    write_bodies::alter_column_layout(*m_, n_, *store_, "d", "t", alter);
    EXPECT_EQ(n_.calls, (std::vector<std::string>{"flush t", "engine hot t"}));
    EXPECT_EQ(altered, 1);
}

TEST_F(WriteWork, RebuildMatchesTheRequestedIndexIgnoringCaseAndCounts) {
    const std::vector<write_bodies::UniqueIndexDef> defs{{"u_name", {"name"}}, {"u_id", {"id"}}};
    struct Case {
        std::optional<std::string_view> requested;
        std::uint64_t count;
        std::vector<std::string> calls;
    };
    // The requested name has to match in full apart from case: U_NAME finds u_name, while the
    // prefix u_nam finds nothing. An unknown name gives a count of 0 and no error. Without a name,
    // all indexes are rebuilt in the order defined, each validated just before its own rebuild.
    const std::vector<Case> cases = {
        {"U_NAME", 1, {"validate name", "rebuild u_name"}},
        {"nosuch", 0, {}},
        {"u_nam", 0, {}},
        {std::nullopt, 2, {"validate name", "rebuild u_name", "validate id", "rebuild u_id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        n_.calls.clear();
        std::uint64_t rebuilt = 0;
        write_bodies::rebuild_unique_indexes(n_, "d", "t", defs, c.requested, work_schema(), rebuilt);
        EXPECT_EQ(rebuilt, c.count);
        EXPECT_EQ(n_.calls, c.calls);
    }
}

TEST_F(WriteWork, OptimizeGroupsSegmentsByPartitionWithTheUnpartitionedGroupFirst) {
    // The partition is the text between the leading p and the underscore: p7_12345.dat belongs to
    // "7", while a seg_ name has no partition. An empty optional compares less than any value,
    // which fits the unpartitioned group coming first. Within a group the input order stays, so
    // 12345 comes before 0002.
    const auto groups = compactor::group_segments_by_partition(
        {dir() / "p7_12345.dat", dir() / "seg_00005.dat", dir() / "pa_0001.dat", dir() / "p7_0002.dat"});
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].first, std::nullopt);
    EXPECT_EQ(groups[0].second, (std::vector<fs::path>{dir() / "seg_00005.dat"}));
    EXPECT_EQ(groups[1].first, "7");
    EXPECT_EQ(groups[1].second, (std::vector<fs::path>{dir() / "p7_12345.dat", dir() / "p7_0002.dat"}));
    EXPECT_EQ(groups[2].first, "a");

    common::log::ScopedCapture capture;
    // With no segments there is nothing to group, and the call must not announce an optimization.
    // The single event counted below comes from the second call alone.
    EXPECT_TRUE(write_bodies::group_table_segments(*m_, "d", "t", dir(), "", false).empty());
    write_segment("seg_00001.dat", 2);
    EXPECT_EQ(write_bodies::group_table_segments(*m_, "d", "t", dir(), "id", true).size(), 1u);
    std::vector<std::string> counts;
    for (const auto& e : capture.sink().events()) {
        if (e.message == "starting table optimization") counts.push_back(testing::field(e, "segments"));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"1"}));
}

class WorkProfile : public write_bodies::ReplaceProfile {
  public:
    void log_phase_start(std::string_view phase) override { phases.emplace_back(phase); }
    std::vector<std::string> phases;
};

TEST_F(WriteWork, CheckpointSelectsLargeCommittedMemtablesWithFewMatches) {
    // Each memtable has a different number of rows because the recorder looks up match counts by
    // row count. This one has 100 matches in 10000 rows, or 1 %, and is the one to be selected;
    // the next has 3000 in 9999, about 30 %.
    auto few = memtable_of(10000);
    auto many = memtable::Memtable::create("d", "t", "", work_schema());
    many->append(m_->ctx(), work_rows(9999));
    auto small = memtable::Memtable::create("d", "t", "", work_schema());
    small->append(m_->ctx(), work_rows(4095));
    auto frozen = memtable::Memtable::create("d", "t", "", work_schema());
    frozen->append(m_->ctx(), work_rows(10001));
    frozen->set_state(memtable::MemtableState::Flushing);
    auto owned = memtable::Memtable::new_for_transaction("d", "t", "", work_schema(), 3);
    owned->append(m_->ctx(), work_rows(10002));
    // The last three would qualify on matches alone, with one each. They have to be left out for
    // other reasons: too few rows, a state of Flushing, and an owning transaction.
    n_.matches = {{10000, 100}, {9999, 3000}, {4095, 1}, {10001, 1}, {10002, 1}};

    WorkProfile profile;
    const std::vector<memtable::MemtablePtr> candidates{few, many, small, frozen, owned};
    const auto selected =
        write_bodies::select_replace_checkpoint(*m_, n_, "d", "t", profile, candidates, work_rows(1));
    EXPECT_EQ(selected, (write_bodies::MemtableIdSet{few->id()}));
    // Two probes for five candidates: size, state and owner are checked before row images are
    // captured, so only `few` and `many` pay for that step.
    EXPECT_EQ(n_.calls, (std::vector<std::string>{"capture", "capture"}));
    EXPECT_EQ(profile.phases, (std::vector<std::string>{"checkpoint_probe"}));

    // The same candidates now fail as a whole. The kind is ResourceBusy because the caller can
    // retry once the transaction ends.
    pins_->pinned = true;
    try {
        write_bodies::select_replace_checkpoint(*m_, n_, "d", "t", profile, candidates, work_rows(1));
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), "table 'd.t' is pinned by an open transaction; retry after it commits or rolls back");
    }
}

class WorkBuild : public optimize::IndexBuild {
  public:
    explicit WorkBuild(std::shared_ptr<std::vector<std::string>> keys) : keys_(std::move(keys)) {}
    void push_entry(index::stream_build::KeyEntry entry) override {
        // Keeps just the file name of the key's source. A key from a memtable gives an empty name,
        // which is how the expected lists tell it from a segment's key.
        keys_->push_back(fs::path(entry.source).filename().string());
    }

  private:
    // Shared with the test because the build itself is moved into the job and is gone by the time
    // the keys are checked.
    std::shared_ptr<std::vector<std::string>> keys_;
};

TEST_F(WriteWork, CompactionRebuildFinishesFromCollectedKeysUnlessTheTableMovedOn) {
    write_segment("seg_00001.dat", 2);
    const fs::path output = write_segment("seg_00002.dat", 3);
    // Identifies the output file as it stands now. The job carries this record, and the rebuild
    // compares it with what it finds on disk.
    const write::OutputIdentity identity = write::output_identity(*m_->cached_segment_reader(output));
    memtable_of(1);
    catalog::schema::TableMeta meta;
    meta.unique_indexes = {{"u_name", {"name"}}};
    const std::vector<ColumnDef> schema = work_schema();

    struct Case {
        const char* name;
        bool advance_epoch;
        bool wrong_identity;
        std::vector<std::string> calls;
    };
    // Intact builds are finished from the keys already collected. If a flush advanced the epoch,
    // or the output is no longer the recorded file, those keys may not describe the table, so the
    // indexes are built again from the segments and memtables.
    const std::vector<Case> cases = {
        {"intact", false, false,
         {"finish pk", "finish u_name"}},
        {"flushed meanwhile", true, false,
         {"rewrite build u_name memtables 1", "rewrite build __korvel_primary_location memtables 1", "evict t"}},
        {"output replaced", false, true,
         {"rewrite build u_name memtables 1", "rewrite build __korvel_primary_location memtables 1", "evict t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n_.calls.clear();
        auto keys = std::make_shared<std::vector<std::string>>();
        write_bodies::CompactionRebuild job;
        job.database = "d";
        job.table = "t";
        job.table_dir = dir();
        job.data_dir = data_;
        write::OutputIdentity id = identity;
        // Any other inode stands for a different file at the same path, as when the output was
        // replaced after the keys were collected.
        if (c.wrong_identity) id.inode += 1;
        job.outputs = {{segment::path_text::of(output), id}};
        // The epoch is recorded before it is advanced, so the job holds an outdated one, just as
        // if a flush had happened in between.
        job.flush_epoch = m_->flush_epoch("d", "t");
        if (c.advance_epoch) m_->advance_flush_epoch("d", "t");
        job.builds.push_back({"u_name", {"name"}, {1}, std::make_unique<WorkBuild>(keys)});
        // The name pk differs from the one a rebuild from scratch gives the primary key, so the
        // recorded calls show which path was taken.
        job.builds.push_back({"pk", {"id"}, {0}, std::make_unique<WorkBuild>(keys)});
        job.meta = &meta;
        job.schema = schema;
        write_bodies::finish_index_rebuild_after_compaction(*m_, n_, *store_, job);
        EXPECT_EQ(n_.calls, c.calls);
        // Only the intact path feeds the builds. Each gets two keys from seg_00001.dat, which is
        // not an output, and one from the memtable, so two builds make six entries. The three rows
        // of the output are not read again.
        if (!c.advance_epoch && !c.wrong_identity) {
            // Each build got the keys of the segment outside the outputs and of the memtable's row.
            EXPECT_EQ(*keys, (std::vector<std::string>{"seg_00001.dat", "seg_00001.dat", "", "seg_00001.dat",
                                                       "seg_00001.dat", ""}));
        }
    }
}

// The locked check keeps the snapshot's builds only while every segment they read is there unchanged: a
// segment retired by another compaction, or one that took deletions, sends the rebuild back to scratch.
TEST_F(WriteWork, CompactionRebuildKeepsItsBuildsOnlyWhileTheRecordedSegmentsStand) {
    const fs::path kept = write_segment("seg_00001.dat", 2);
    const fs::path changed = write_segment("seg_00002.dat", 3);
    memtable_of(1);
    catalog::schema::TableMeta meta;
    meta.unique_indexes = {{"u_name", {"name"}}};
    const std::vector<ColumnDef> schema = work_schema();
    const std::vector<std::string> finished{"finish pk", "finish u_name"};
    const std::vector<std::string> from_scratch{"rewrite build u_name memtables 1",
                                                "rewrite build __korvel_primary_location memtables 1", "evict t"};
    // Goes through the manager's cached reader, so the identity describes the segment as the
    // manager currently sees it.
    const auto identity_of = [&](const fs::path& p) { return write::output_identity(*m_->cached_segment_reader(p)); };

    struct Case {
        const char* name;
        bool record_segments;
        // Runs after the snapshot, before the locked step.
        std::function<void()> meanwhile;
        std::vector<std::string> calls;
    };
    // The renamed segment can no longer be found under its recorded path. The bitmap 0x01 deletes
    // row 0 of the other, so the file is still there but its rows have changed. Either is enough
    // to give up the builds, although the flush epoch has not moved.
    const std::vector<Case> cases = {
        {"nothing recorded", false, [] {}, finished},
        {"retired meanwhile", true, [&] { fs::rename(changed, dir() / "retired.old"); }, from_scratch},
        {"deletions meanwhile", true,
         [&] { m_->apply_segment_deletes(changed, std::vector<std::uint8_t>{0x01}, 1, std::nullopt); }, from_scratch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case that renames the segment leaves none behind, so it is written afresh for the
        // next one. The caches are dropped as well, since a reader kept for that path would still
        // belong to the old file.
        if (!fs::exists(changed)) {
            write_segment("seg_00002.dat", 3);
            m_->invalidate_segment_caches(changed);
        }
        n_.calls.clear();
        auto keys = std::make_shared<std::vector<std::string>>();
        write_bodies::CompactionRebuild job;
        job.database = "d";
        job.table = "t";
        job.table_dir = dir();
        job.data_dir = data_;
        // Identities are taken before `meanwhile` runs, so they describe the segments as the
        // snapshot saw them.
        if (c.record_segments) {
            job.outputs = {{segment::path_text::of(kept), identity_of(kept)},
                           {segment::path_text::of(changed), identity_of(changed)}};
        }
        job.flush_epoch = m_->flush_epoch("d", "t");
        c.meanwhile();
        job.builds.push_back({"u_name", {"name"}, {1}, std::make_unique<WorkBuild>(keys)});
        job.builds.push_back({"pk", {"id"}, {0}, std::make_unique<WorkBuild>(keys)});
        job.meta = &meta;
        job.schema = schema;
        // The check runs inside the section so that no other writer can change the table between
        // the comparison and the end of the rebuild.
        m_->with_table_mutation_lock("d", "t", [&] {
            write_bodies::finish_index_rebuild_after_compaction(*m_, n_, *store_, job);
        });
        EXPECT_EQ(n_.calls, c.calls);
        // The builds are used up on both paths, whether they were finished or thrown away for a
        // rebuild from scratch.
        EXPECT_TRUE(job.builds.empty());
        // Removes the renamed file before the next case. std::filesystem::remove returns false for
        // a path that does not exist, so this does no harm in the cases that renamed nothing.
        fs::remove(dir() / "retired.old");
    }
}

TEST_F(WriteWork, CompactionRebuildFailsOnARecordedSegmentItCannotOpen) {
    const fs::path broken = write_segment("seg_00001.dat", 2);
    // Taken while the file can still be read, so the segment counts as recorded and the failure
    // has to come from opening it.
    const write::OutputIdentity identity = write::output_identity(*m_->cached_segment_reader(broken));
    // Without this the manager could answer from the reader it cached a line earlier and would not
    // touch the damaged file.
    m_->invalidate_segment_caches(broken);
    // Overwrites the file in place, so the path still exists. The temporary stream closes at the
    // end of the statement, which puts the text on disk before the load.
    std::ofstream(broken, std::ios::binary | std::ios::trunc) << "not a segment";
    const std::vector<fs::path> sealed{broken};
    // An unreadable segment has to surface as an error. Passing for a changed one would just send
    // the rebuild back to scratch, where it would need the same file.
    EXPECT_THROW(write::load_segments_locked(*m_, {{segment::path_text::of(broken), identity}}, sealed), DbError);
}

}  // namespace
}  // namespace korvel::storage::segment_manager
