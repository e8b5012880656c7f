// The REPLACE core under the table lock: conflicting rows found through the indexes or by scanning segments,
// verified, deleted in segments and memtables with journals naming the staged memtables, the staged rows
// committed, and every stage undone when a later one fails, including a rollback after the commit.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/replace/replace_core.h"
#include "sql/execution/replace/segment_conflicts.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using replace::ConflictKeySet;
using replace::ReplaceCoreOutcome;
using replace::ReplaceCoreRequest;
using types::ScalarValue;
using Strings = std::vector<std::string>;
namespace write = dml_insert::write;
namespace constraints = dml_insert::constraints;

// The stages in the order the core reports them. A run that gets through matches the whole list,
// even when there is nothing to delete; for a failed run the tests look at the last phase recorded
// to see how far it came.
constexpr const char* kPhases[] = {"location_indexes", "memtable_plan",  "stage_images", "segment_delete",
                                   "memtable_delete",  "commit_submit", "index_publish"};

// Records the phases; `on_phase` lets a test arm a fault as a stage begins.
class Profile final : public replace::ReplaceCoreProfile {
  public:
    // The name is stored before the callback runs, so a stage that a test makes fail is still the
    // last entry in `phases`.
    void log_phase_start(std::string_view phase) override {
        phases.emplace_back(phase);
        if (on_phase) on_phase(phase);
    }
    // Counted rather than flagged, so that a second table hold within one statement would show up
    // as 2.
    void start_table_hold() override { ++holds; }

    Strings phases;
    int holds = 0;
    // Empty unless a test sets it. It runs inside the core's own call, which lets a fault hit one
    // stage and leave the earlier ones untouched.
    std::function<void(std::string_view)> on_phase;
};

struct Row {
    std::int64_t id;
    std::string v;
};

// Calls the REPLACE core directly, without the SQL driver, so a test can stop between the core's
// return and the steps that settle it. Helpers build the request the driver would build, run the
// core or its segment stage alone, and inspect what is left in segments, memtables and journals.
class ReplaceCore : public EngineTest {
  protected:
    // t (id INT64 PRIMARY KEY, v VARCHAR), `extra` appended to the column list; the engine's files go
    // through `faults_`.
    void make(const std::string& extra = "", const std::string& partitioning = "") {
        // The file layer shares the injector with the fixture, so a fault added long after the
        // table was created still reaches this engine's files.
        open({.files = platform::FileLayer(faults_)});
        // A fatal assertion leaves just this helper, not the test that called it; callers wrap
        // make() in ASSERT_NO_FATAL_FAILURE so that they stop too.
        ASSERT_EQ(error_of("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR" + extra + ")" + partitioning), "ok");
    }
    // One statement for the inclusive range: insert(1, 2) sends VALUES (1, 'o'), (2, 'o'). `v`
    // goes between the quotes unescaped, so it must not contain a quote itself.
    void insert(std::int64_t from, std::int64_t to, const std::string& v = "o") {
        std::string sql = "INSERT INTO t VALUES ";
        for (std::int64_t i = from; i <= to; ++i) {
            sql += (i == from ? "(" : ", (") + std::to_string(i) + ", '" + v + "')";
        }
        ASSERT_EQ(error_of(sql), "ok");
    }
    // The rows in memtables into a segment of their own.
    void flush() { engine_->flush_table_buffers("main", "t"); }
    std::shared_ptr<const schema::TableMeta> meta() { return engine_->table_meta("main", "t"); }
    std::vector<fs::path> segments() {
        std::vector<fs::path> out = storage::segment::snapshot::list_segments(*engine_->context(), data_ / "main" / "t");
        // Sorted by path, so that an index into the result names the same segment from one call to
        // the next whatever order the listing has.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The table as a SELECT sees it, one "id,v" text per row. Deleted rows are absent and a key
    // present twice would appear twice, which is how the tests notice a half-undone replace.
    Strings rows() {
        Strings out;
        for (const auto& r : display_rows(run("SELECT id, v FROM t ORDER BY id"))) out.push_back(r[0] + "," + r[1]);
        return out;
    }
    // The expected counterpart of insert() with the same arguments: numbered(1, 2) is {"1,o",
    // "2,o"}.
    static Strings numbered(std::int64_t from, std::int64_t to, const std::string& v = "o") {
        Strings out;
        for (std::int64_t i = from; i <= to; ++i) out.push_back(std::to_string(i) + "," + v);
        return out;
    }

    // Columns are matched to the table's schema by position, so id has to be pushed before v.
    types::RecordBatch batch_of(const std::vector<Row>& input) {
        auto ids = types::ColumnArray::with_capacity(types::DataType::Int64, input.size());
        auto vs = types::ColumnArray::with_capacity(types::DataType::VarChar, input.size());
        for (const Row& r : input) {
            ids.push_scalar(ScalarValue::int64(r.id));
            vs.push_scalar(ScalarValue::varchar(r.v));
        }
        std::vector<types::ColumnArray> cols;
        cols.push_back(std::move(ids));
        cols.push_back(std::move(vs));
        return types::RecordBatch::try_new(types::Schema{meta()->columns}, std::move(cols));
    }
    // A set over a single column. Each key is still a tuple, here of one value, because a key may
    // span several columns.
    static ConflictKeySet key_set(std::uint64_t position, const std::vector<ScalarValue>& values) {
        ConflictKeySet set{{position}, {}};
        for (const ScalarValue& v : values) set.keys.insert({v});
        return set;
    }
    static ConflictKeySet id_keys(const std::vector<std::int64_t>& ids) {
        std::vector<ScalarValue> values;
        for (std::int64_t id : ids) values.push_back(ScalarValue::int64(id));
        return key_set(0, values);
    }
    // What the driver hands the core for these rows: the primary key's set, then the unique key's on v.
    ReplaceCoreRequest request_of(const std::vector<Row>& input) {
        // One metadata snapshot serves the whole request, so the columns, the batch and the index
        // key sets describe the same table definition.
        std::shared_ptr<const schema::TableMeta> m = meta();
        ReplaceCoreRequest r{.database = "main", .table = "t", .meta = m, .columns = m->columns, .batch = batch_of(input)};
        std::vector<std::int64_t> ids;
        std::vector<ScalarValue> vs;
        for (const Row& row : input) {
            ids.push_back(row.id);
            vs.push_back(ScalarValue::varchar(row.v));
        }
        r.conflict_key_sets.push_back(id_keys(ids));
        // Position 1 is v: tables here that declare a unique key declare it on that column.
        // Without one, the request carries the primary key's set alone.
        if (!m->unique_indexes.empty()) r.conflict_key_sets.push_back(key_set(1, vs));
        // These keys are separate from the conflict sets: the conflict sets say which old rows
        // must go, these say what the new rows add to the indexes.
        r.index_key_sets =
            constraints::collect_unique_keys(*m, m->columns, r.batch, constraints::resolve_unique_columns(*m, m->columns));
        // The primary location index is not among the unique keys collected above, so its set is
        // built by hand. Key i belongs to batch row i: for {2, "x"}, {7, "y"} the keys are 2 and 7
        // and the rows 0 and 1.
        constraints::IndexKeySet primary{std::string(storage::index::index_manager::kPrimaryLocationIndex), {"id"}, {}, {}};
        for (std::size_t i = 0; i < input.size(); ++i) {
            primary.keys.push_back({ScalarValue::int64(input[i].id)});
            primary.rows.push_back(i);
        }
        r.index_key_sets.push_back(std::move(primary));
        // Every request gets a fresh transaction id and overwrites `txn_`, so staged_left() and
        // the later discard_txn(txn_) refer to the latest request built.
        txn_ = engine_->segment_manager()->next_txn_id();
        r.staging_txn_id = txn_;
        r.profile = &profile_;
        return r;
    }
    // The core, then what the driver does once it returns: durability, journals settled, the transaction taken.
    ReplaceCoreOutcome replace(const std::vector<Row>& input) {
        ReplaceCoreOutcome out = replace::run_replace_core(*engine_, request_of(input));
        // Durability comes before the journals are settled: until the new rows are durable, a
        // journal still ties the deletion of the old ones to the staged memtables.
        engine_->batch_writer()->flush_after_tail_failure(std::move(out.commit.acknowledgements));
        write::finalize_replace_delete(*engine_, "main", "t", out.delete_record);
        engine_->txn_mutations()->discard_txn(txn_);
        return out;
    }
    // The error the core fails with, or nothing when it succeeds. None of the driver's later steps
    // run here, so whatever state a test finds after a failure is the result of the core's own
    // undoing.
    std::optional<DbError> replace_error(const std::vector<Row>& input) {
        try {
            (void)replace::run_replace_core(*engine_, request_of(input));
            return std::nullopt;
        } catch (const DbError& e) {
            return e;
        }
    }
    // Runs the segment deletion stage by itself under the table locks, with no staged rows and no
    // commit. `needs_scan` holds one flag per key set; a set flag asks for the segments to be
    // scanned instead of relying on `locations`.
    replace::RowDeleteRecord segment_stage(std::vector<storage::index::RowLocation> locations,
                                           std::vector<ConflictKeySet> sets, std::vector<bool> needs_scan = {}) {
        replace::RowDeleteRecord out;
        engine_->batch_writer()->with_table_locks("main", "t", [&](const storage::batch_writer::HeldTableLocks&) {
            const replace::SegmentConflictInput input{"main", "t", meta()->columns, locations, sets, needs_scan, {}};
            out = replace::delete_segment_conflicts(*engine_, input);
        });
        return out;
    }
    // The cached reader is the one whose chunks_read() counter the tests compare, so they can tell
    // whether a stage touched column data.
    std::shared_ptr<const storage::segment::SegmentReader> reader(const fs::path& segment) {
        return engine_->segment_manager()->cached_segment_reader(segment);
    }
    // Opens the segment anew instead of asking the cached reader, so the count does not depend on
    // what that reader loaded earlier.
    std::uint64_t deleted_in(const fs::path& segment) {
        return storage::segment::SegmentReader::open(*engine_->context(), segment, true).deleted_count();
    }
    // Looks for a memtable still owned by the latest transaction. It is of use for failures before
    // the commit; after it the staged memtables no longer have that owner, and the rollback tests
    // compare memtable ids instead.
    bool staged_left() {
        for (const auto& m : engine_->memtables()->table_memtables("main", "t")) {
            if (m->owner_txn() == txn_) return true;
        }
        return false;
    }

    void rollback_after_commit(bool tail_fails);

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    Profile profile_;
    std::uint64_t txn_ = 0;
};

// Walks the successful path step by step instead of through replace(), because the journal has to
// be read after the core returns and before the statement is settled.
TEST_F(ReplaceCore, ReplacesSegmentAndMemtableRowsWithJournalsNamingTheStagedMemtables) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 5);
    flush();
    insert(6, 8);
    ASSERT_EQ(segments().size(), 1u);
    const fs::path segment = segments()[0];

    // Key 2 sits in the segment, key 7 in a memtable, and key 9 is new: three rows go in and two
    // are replaced.
    ReplaceCoreOutcome out = replace::run_replace_core(*engine_, request_of({{2, "x"}, {7, "y"}, {9, "z"}}));
    EXPECT_EQ(profile_.phases, Strings(std::begin(kPhases), std::end(kPhases)));
    EXPECT_EQ(profile_.holds, 1);
    EXPECT_EQ(out.replaced_rows, 2u);
    ASSERT_EQ(out.delete_record.segment_restores.size(), 1u);
    EXPECT_EQ(out.delete_record.segment_restores[0].deleted_before, 0u);
    EXPECT_EQ(out.delete_record.segment_restores[0].deleted_after, 1u);
    ASSERT_EQ(out.delete_record.replaced_segment_rows.size(), 1u);
    // Row ids count from 0 within the segment, so id 2 of the rows 1 to 5 is row 1.
    EXPECT_EQ(out.delete_record.replaced_segment_rows[0].row_id, 1u);
    EXPECT_EQ(out.delete_record.memtable_restores.size(), 1u);
    ASSERT_EQ(out.staged.memtables.size(), 1u);
    // All three new rows count, the one for key 9 included, although it replaced nothing.
    EXPECT_EQ(out.staged.memtables[0].required_rows, 3u);

    // Until the statement is durable, the journal names the staged memtable with the rows it must hold.
    const auto journal =
        storage::segment::reader::read_delete_journal(*engine_->context(), storage::segment::delete_journal_path(segment));
    ASSERT_TRUE(journal.has_value());
    ASSERT_EQ(journal->entries.size(), 1u);
    EXPECT_EQ(journal->entries[0].memtable_id, out.staged.memtables[0].memtable_id);
    EXPECT_EQ(journal->entries[0].min_durable, 3u);

    engine_->batch_writer()->flush_after_tail_failure(std::move(out.commit.acknowledgements));
    write::finalize_replace_delete(*engine_, "main", "t", out.delete_record);
    engine_->txn_mutations()->discard_txn(txn_);
    EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(segment)));
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));

    const Strings expected{"1,o", "2,x", "3,o", "4,o", "5,o", "6,o", "7,y", "8,o", "9,z"};
    EXPECT_EQ(rows(), expected);
    // Reopening shows that the deletions and the new rows were both stored, not merely visible in
    // memory.
    open();
    EXPECT_EQ(rows(), expected);
}

// The three input rows conflict in three ways: (4, 'b') meets (2, 'b') on v alone, (3, 'z') meets
// (3, 'c') on id alone, and (1, 'a') meets its equal on both.
TEST_F(ReplaceCore, AUniqueKeyConflictReplacesTheRowHoldingIt) {
    ASSERT_NO_FATAL_FAILURE(make(", UNIQUE KEY u (v)"));
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "ok");
    flush();
    // (1, 'a') is named by both indexes: deleted and listed once.
    const ReplaceCoreOutcome out = replace({{4, "b"}, {3, "z"}, {1, "a"}});
    EXPECT_EQ(out.replaced_rows, 3u);
    std::vector<std::uint64_t> deleted;
    for (const auto& r : out.delete_record.replaced_segment_rows) deleted.push_back(r.row_id);
    // The order in which the rows are listed is not part of what is expected, so they are sorted
    // before the comparison.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::uint64_t>{0, 1, 2}));
    // Id 2 is gone although no input row names it: its v moved to id 4.
    EXPECT_EQ(rows(), (Strings{"1,a", "3,z", "4,b"}));
}

TEST_F(ReplaceCore, WithoutConflictKeySetsTheRowsAreOnlyInserted) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 2);
    flush();
    ReplaceCoreRequest r = request_of({{9, "z"}});
    // Only the search for conflicts is switched off. The index key sets stay in the request, so
    // the new row still has entries to publish.
    r.conflict_key_sets.clear();
    ReplaceCoreOutcome out = replace::run_replace_core(*engine_, std::move(r));
    engine_->batch_writer()->flush_after_tail_failure(std::move(out.commit.acknowledgements));
    engine_->txn_mutations()->discard_txn(txn_);
    EXPECT_EQ(out.replaced_rows, 0u);
    EXPECT_TRUE(out.delete_record.segment_restores.empty());
    EXPECT_TRUE(out.delete_record.memtable_restores.empty());
    EXPECT_EQ(profile_.phases, Strings(std::begin(kPhases), std::end(kPhases)));
    EXPECT_EQ(rows(), (Strings{"1,o", "2,o", "9,z"}));
}

TEST_F(ReplaceCore, APinnedTableIsRefusedBeforeAnythingIsStaged) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 2);
    // Another transaction's deferred deletion of a memtable row.
    const std::uint64_t other = engine_->segment_manager()->next_txn_id();
    // Row 1 of the memtable is id 2, while the REPLACE below asks for id 1. The refusal therefore
    // rests on the whole table being pinned, not on the two touching the same row.
    engine_->txn_mutations()->record_memtable_deletes(other, "main", "t", std::nullopt,
                                                      engine_->memtables()->table_memtables("main", "t").at(0),
                                                      std::vector<std::uint32_t>{1});
    const std::optional<DbError> e = replace_error({{1, "x"}});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::ResourceBusy);
    EXPECT_EQ(e->message(), "table 'main.t' is pinned by an open transaction; retry after it commits or rolls back");
    // The check comes after the index lookup and before the memtable plan is reported, so there is
    // no stage to undo.
    EXPECT_EQ(profile_.phases, Strings{"location_indexes"});
    EXPECT_FALSE(staged_left());
    // Dropping the other transaction drops its deferred deletion as well, so both rows are still
    // there.
    engine_->txn_mutations()->discard_txn(other);
    EXPECT_EQ(rows(), numbered(1, 2));
}

TEST_F(ReplaceCore, AnIndexWithoutUsableStateIsBootstrappedThenProbed) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 5);
    flush();
    // With the files gone the lookup has no index to probe and must rebuild it from the segment
    // first.
    engine_->index_manager()->remove_all_index_files("main", "t", {});
    // 3 is stored and 9 is not, so exactly one location is expected from the probe.
    const ConflictKeySet set = id_keys({3, 9});
    common::log::ScopedCapture capture;
    const replace::ConflictLookup lookup =
        replace::lookup_conflict_locations(*engine_, "main", "t", *meta(), meta()->columns, {&set, 1});
    const std::vector<common::log::Event> events = capture.sink().events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const common::log::Event& e) {
        return log_field(e, "reason") == "replace location index bootstrap";
    }));
    // A false flag means the rebuilt index is good enough to answer for this key set, and no
    // segment scan has to follow.
    EXPECT_EQ(lookup.needs_scan, std::vector<bool>{false});
    ASSERT_EQ(lookup.locations.size(), 1u);
    EXPECT_EQ(fs::path(lookup.locations[0].segment_path).filename(), segments()[0].filename());
    EXPECT_EQ(lookup.locations[0].row, 2u);
}

TEST_F(ReplaceCore, StaleAndRepeatedLocationsAreVerifiedAgainstTheStoredKey) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 5);
    flush();
    const std::string segment = segments()[0].string();
    common::log::ScopedCapture capture;
    // Row 0 holds key 1, not 3: stale. Row 2 holds 3 and is named twice.
    const replace::RowDeleteRecord record =
        segment_stage({{segment, 0}, {segment, 2}, {segment, 2}}, {id_keys({3})});
    // Three locations lead to one deletion: the stale one is dropped and the repeated one counts
    // once.
    ASSERT_EQ(record.replaced_segment_rows.size(), 1u);
    EXPECT_EQ(record.replaced_segment_rows[0].row_id, 2u);
    EXPECT_EQ(record.rows_removed, 1u);
    int stale = 0;
    const std::vector<common::log::Event> events = capture.sink().events();
    for (const common::log::Event& e : events) {
        if (e.message != "skipping stale unique-index location during REPLACE conflict delete") continue;
        ++stale;
        EXPECT_EQ(log_field(e, "row_id"), "0");
        EXPECT_EQ(log_field(e, "segment"), segment);
    }
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(rows(), (Strings{"1,o", "2,o", "4,o", "5,o"}));

    // Already deleted and still holding the key: neither counted nor logged again.
    const replace::RowDeleteRecord again = segment_stage({{segment, 2}}, {id_keys({3})});
    EXPECT_TRUE(again.replaced_segment_rows.empty());
    // No restore entry means the segment's deletions were left as they were, so a rollback would
    // have nothing to put back.
    EXPECT_TRUE(again.segment_restores.empty());
    EXPECT_EQ(stale, 1);
}

TEST_F(ReplaceCore, AnAllDeletedSegmentIsNotRead) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 4);
    flush();
    const fs::path segment = segments()[0];
    engine_->batch_writer()->with_table_locks("main", "t", [&](const storage::batch_writer::HeldTableLocks&) {
        // One bit per row, lowest first: 0x0f sets bits 0 to 3, which covers all four rows.
        engine_->segment_manager()->apply_segment_deletes(segment, std::vector<std::uint8_t>{0x0f}, 4, std::nullopt);
    });
    const auto before = reader(segment);
    // Both ways to a conflict are tried, the given location and the scan. Row 1 does hold key 2,
    // so only its deletion keeps it from being found.
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan);
        const replace::RowDeleteRecord record =
            segment_stage({{segment.string(), 1}}, {id_keys({2})}, std::vector<bool>{scan});
        EXPECT_TRUE(record.replaced_segment_rows.empty());
    }
    EXPECT_EQ(before->chunks_read(), 0u);
}

TEST_F(ReplaceCore, ScannedKeySetsPruneKeyByKeyUpToSixtyFourKeysThenByBounds) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 10);
    flush();
    insert(1001, 1010);
    flush();
    // Both flushes must end up as two row groups of one segment, ids 1 to 10 and 1001 to 1010,
    // since pruning is decided per row group.
    ASSERT_EQ(segments().size(), 1u);
    const fs::path segment = segments()[0];
    ASSERT_EQ(reader(segment)->row_group_count(), 2u);
    struct Case {
        std::size_t keys;
        bool read;
    };
    for (const Case c : {Case{64, false}, Case{65, true}}) {
        SCOPED_TRACE(c.keys);
        // No key lies in either row group; only the bounds of the larger set span the second one.
        std::vector<std::int64_t> ids{500};
        // With 65 keys the set is 500 and 2001 to 2064. Checked one by one, none falls into 1 to
        // 10 or 1001 to 1010; as a range, 500 to 2064 covers the second group, so it has to be
        // read. With 64 keys the individual check still applies and nothing is read.
        for (std::size_t i = 1; i < c.keys; ++i) ids.push_back(2000 + static_cast<std::int64_t>(i));
        const auto cached = reader(segment);
        // The counter keeps growing over the reader's life, so each case compares against its own
        // starting value.
        const std::uint64_t before = cached->chunks_read();
        const replace::RowDeleteRecord record = segment_stage({}, {id_keys(ids)}, {true});
        EXPECT_EQ(cached->chunks_read() > before, c.read);
        EXPECT_TRUE(record.replaced_segment_rows.empty());
    }
    // A key in a group: found by the scan, whatever the index says.
    const replace::RowDeleteRecord record = segment_stage({}, {id_keys({1005, 7})}, {true});
    ASSERT_EQ(record.replaced_segment_rows.size(), 2u);
    // The rows come in segment order, not in the order of the keys: id 7 is row 6, and id 1005 is
    // row 10 + 4 = 14, after the ten rows of the first group.
    EXPECT_EQ(record.replaced_segment_rows[0].row_id, 6u);
    EXPECT_EQ(record.replaced_segment_rows[1].row_id, 14u);
    EXPECT_EQ(rows().size(), 18u);
}

TEST_F(ReplaceCore, ASecondFailingBitmapRestoresTheFirstTwoAndLeavesTheThird) {
    // One segment per partition.
    ASSERT_NO_FATAL_FAILURE(make("", " PARTITION BY v"));
    // Partition i holds ids i * 10 and i * 10 + 1 with one letter, starting at 'b': (10, 'b'),
    // (11, 'b'), then 20 and 21 with 'c', 30 and 31 with 'd'.
    for (std::int64_t i = 1; i <= 3; ++i) insert(i * 10, i * 10 + 1, std::string(1, static_cast<char>('a' + i)));
    flush();
    const std::vector<fs::path> paths = segments();
    ASSERT_EQ(paths.size(), 3u);
    const Strings before = rows();
    profile_.on_phase = [&](std::string_view phase) {
        // The fault waits for the stage to begin and names the second segment's .del file, so the
        // first segment's deletion can go through before the failure.
        if (phase == "segment_delete") faults_->add({platform::FileOp::Write, EIO, paths[1].filename().string() + ".del"});
    };
    // One key in each partition, so all three segments have a row to delete.
    const std::optional<DbError> e = replace_error({{10, "x"}, {20, "y"}, {30, "z"}});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Io);
    EXPECT_EQ(profile_.phases.back(), "segment_delete");
    // All three must look alike afterwards, whether their deletion had been applied, had failed or
    // had not been reached.
    for (const fs::path& p : paths) {
        SCOPED_TRACE(p.filename().string());
        EXPECT_EQ(deleted_in(p), 0u);
        EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(p)));
    }
    EXPECT_FALSE(staged_left());
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
    EXPECT_EQ(rows(), before);
}

TEST_F(ReplaceCore, AFailedMemtableDeletePutsTheSegmentRowsBackToo) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 3);
    flush();
    insert(4, 6);
    const fs::path segment = segments()[0];
    profile_.on_phase = [&](std::string_view phase) {
        // When this stage begins, id 2 is already deleted in the segment; the failing tail write
        // hits the deletion of id 5, and the undo has to reach back a stage.
        if (phase == "memtable_delete") faults_->add({platform::FileOp::Write, EIO, "memtable_tail", 0, 0});
    };
    const std::optional<DbError> e = replace_error({{2, "x"}, {5, "y"}});
    // Cleared before the checks, so that the reads and the reopening below do not run into the
    // injected error.
    faults_->clear();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(profile_.phases.back(), "memtable_delete");
    EXPECT_EQ(deleted_in(segment), 0u);
    EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(segment)));
    EXPECT_FALSE(staged_left());
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
    EXPECT_EQ(rows(), numbered(1, 6));
    // A second look after a restart: nothing of the failed statement may come back from the files.
    open();
    EXPECT_EQ(rows(), numbered(1, 6));
}

TEST_F(ReplaceCore, AFailedStagedInsertLeavesNoStagedRowAndNoBufferedMutation) {
    ASSERT_NO_FATAL_FAILURE(make("", " PARTITION BY v CLUSTER BY id"));
    insert(1, 3, "a");
    // Partition 'a' takes its one row; the two rows of 'b' need the cluster key, which the batch misnames.
    ReplaceCoreRequest r = request_of({{2, "a"}, {5, "b"}, {6, "b"}});
    std::vector<types::ColumnDef> renamed = r.columns;
    // Only the batch's schema gets the wrong name; the request's own columns keep "id". The
    // mismatch therefore surfaces while the rows are being staged.
    renamed[0].name = "other";
    r.batch = types::RecordBatch::try_new(types::Schema{renamed}, std::vector<types::ColumnArray>(r.batch.columns()));
    // Written out here because replace_error() builds its own request and could not carry the
    // altered batch.
    const std::optional<DbError> e = [&]() -> std::optional<DbError> {
        try {
            (void)replace::run_replace_core(*engine_, std::move(r));
            return std::nullopt;
        } catch (const DbError& error) {
            return error;
        }
    }();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "cluster key column 'id' not found");
    EXPECT_EQ(profile_.phases.back(), "stage_images");
    EXPECT_FALSE(staged_left());
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
    EXPECT_EQ(rows(), numbered(1, 3, "a"));
}

TEST_F(ReplaceCore, AFailedIndexPublishStillSucceedsWithEveryIndexInvalid) {
    ASSERT_NO_FATAL_FAILURE(make(", UNIQUE KEY u (v)"));
    ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "ok");
    flush();
    profile_.on_phase = [&](std::string_view phase) {
        // Publishing is the last stage and comes after the commit, so this failure can no longer
        // turn the statement into an error.
        if (phase == "index_publish") faults_->add({platform::FileOp::Write, EIO, ".delta.kvi", 0, 0});
    };
    common::log::ScopedCapture capture;
    const ReplaceCoreOutcome out = replace({{2, "x"}});
    faults_->clear();
    EXPECT_EQ(out.replaced_rows, 1u);
    const std::vector<common::log::Event> events = capture.sink().events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const common::log::Event& e) {
        return e.level == common::log::Level::Warn &&
               e.message == "failed to publish REPLACE unique-index entries; invalidating indexes";
    }));
    storage::index::IndexManager& indexes = *engine_->index_manager();
    // No value means the index cannot be used, which differs from an empty list of locations. With
    // no keys asked for, usability is all that is tested.
    EXPECT_FALSE(indexes.lookup_locations("main", "t", "u", {}).has_value());
    EXPECT_FALSE(indexes.lookup_locations("main", "t", storage::index::index_manager::kPrimaryLocationIndex, {}).has_value());
    EXPECT_EQ(rows(), (Strings{"1,a", "2,x", "3,c"}));
}

// A durability wait that fails after the commit: the staged memtables are nobody's any more, so the rollback
// removes them by id and clears their tails before the old rows come back; no key is seen twice, now or
// after a restart that replays the tails. With `tail_fails` the commit's tail appends fail as well.
void ReplaceCore::rollback_after_commit(bool tail_fails) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 3);
    flush();
    insert(4, 6);
    profile_.on_phase = [&](std::string_view phase) {
        // Armed as the commit begins, so the deletions of the old rows have already been written
        // and only the commit's own appends are hit.
        if (tail_fails && phase == "commit_submit") faults_->add({platform::FileOp::Write, EIO, "memtable_tail", 0, 0});
    };
    // Key 2 replaces a segment row, key 5 a memtable row, and key 7 nothing, so the rollback must
    // restore in both places and also remove a row that had no predecessor.
    ReplaceCoreOutcome out = replace::run_replace_core(*engine_, request_of({{2, "x"}, {5, "y"}, {7, "z"}}));
    ASSERT_EQ(out.staged.memtables.size(), 1u);
    // Without the failure the new rows reach their tail: only the clear markers keep a restart from
    // replaying them.
    try {
        engine_->batch_writer()->drain_table_tail("main", "t");
    } catch (const DbError&) {
        // An error from the drain is acceptable only in the variant that injected one; in the
        // other it fails the test.
        EXPECT_TRUE(tail_fails);
    }
    faults_->clear();
    write::run_replace_rollback(*engine_, "main", "t", *meta(), txn_, out.staged.memtables, out.delete_record);
    // The commit has taken the owner off the staged memtables, so their absence is checked by id.
    for (const auto& m : engine_->memtables()->table_memtables("main", "t")) {
        EXPECT_NE(m->id(), out.staged.memtables[0].memtable_id);
    }
    EXPECT_FALSE(engine_->txn_mutations()->is_table_pinned("main", "t"));
    EXPECT_EQ(rows(), numbered(1, 6));
    for (const auto& p : segments()) EXPECT_FALSE(fs::exists(storage::segment::delete_journal_path(p)));
    // The restart replays the tails. A new row that survived there would show up beside the
    // restored one as a second row with the same key.
    open();
    EXPECT_EQ(rows(), numbered(1, 6));
}

TEST_F(ReplaceCore, ARollbackAfterTheCommitLeavesEachKeyOnce) { rollback_after_commit(false); }

TEST_F(ReplaceCore, ARollbackAfterAFailedDurableAppendLeavesEachKeyOnce) { rollback_after_commit(true); }

TEST_F(ReplaceCore, ARollbackWhoseRestoreFailsSaysSoAndStillRemovesTheNewRows) {
    ASSERT_NO_FATAL_FAILURE(make());
    insert(1, 3);
    flush();
    ReplaceCoreOutcome out = replace::run_replace_core(*engine_, request_of({{2, "x"}}));
    engine_->batch_writer()->drain_table_tail("main", "t");
    const fs::path segment = segments()[0];
    // Matches files by the segment's name, so the write that would undo its deletions fails while
    // the memtable side of the rollback can still proceed.
    faults_->add({platform::FileOp::Write, EIO, segment.filename().string(), 0, 0});
    try {
        write::run_replace_rollback(*engine_, "main", "t", *meta(), txn_, out.staged.memtables, out.delete_record);
        ADD_FAILURE() << "the rollback reported success";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        // rfind with position 0 tests for a prefix; what follows it is the text of the underlying
        // error and is left open.
        EXPECT_EQ(e.message().rfind("REPLACE rollback failed: restore deleted rows: ", 0), 0u) << e.message();
    }
    faults_->clear();
    // Id 2 is missing in both versions: the old row could not be restored, and the new one was
    // removed all the same.
    EXPECT_EQ(rows(), (Strings{"1,o", "3,o"}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

namespace korvel::sql::execution::replace {
namespace {

using types::ScalarValue;

// The three rows are (1, 'a'), (NULL, 'b') and (3, NULL). Each case lists which of them a group of
// key sets should hit.
TEST(RowHasReplacedKey, MatchesWholeKeysAndNeverAKeyWithANull) {
    auto ids = types::ColumnArray::with_capacity(types::DataType::Int64, 3);
    auto vs = types::ColumnArray::with_capacity(types::DataType::VarChar, 3);
    for (const auto& [id, v] : std::vector<std::pair<ScalarValue, ScalarValue>>{
             {ScalarValue::int64(1), ScalarValue::varchar("a")},
             {ScalarValue::null(types::DataType::Int64), ScalarValue::varchar("b")},
             {ScalarValue::int64(3), ScalarValue::null(types::DataType::VarChar)}}) {
        ids.push_scalar(id);
        vs.push_scalar(v);
    }
    const std::vector<types::ColumnArray> columns{ids, vs};
    storage::memtable::KeyTupleSet int_keys{{ScalarValue::int64(3)}, {ScalarValue::int64(7)}};
    storage::memtable::KeyTupleSet text_keys{{ScalarValue::varchar("b")}};
    // The second pair equals row 2 value for value, NULL included, and must still not match it.
    storage::memtable::KeyTupleSet pairs{{ScalarValue::int64(1), ScalarValue::varchar("a")},
                                         {ScalarValue::int64(3), ScalarValue::null(types::DataType::VarChar)}};
    struct Case {
        const char* name;
        // Each set gives the column positions, a pointer to the key tuples and an optional sorted
        // list of integers. The tuple sets are held by pointer, so they must outlive the cases.
        std::vector<ProjectedKeySet> sets;
        std::vector<bool> expected;  // per row
    };
    // The two integer cases hold the same keys, 3 and 7, with and without the sorted list, and
    // must agree. In the last case row 1 matches through 'b' despite its NULL id, and row 2
    // through 3 despite its NULL v: a NULL rules out only the sets that use its column.
    const std::vector<Case> cases{
        {"int by tuple", {{{0}, &int_keys, {}}}, {false, false, true}},
        {"int sorted", {{{0}, &int_keys, {3, 7}}}, {false, false, true}},
        {"text", {{{1}, &text_keys, {}}}, {false, true, false}},
        {"pair, NULL never matches", {{{0, 1}, &pairs, {}}}, {true, false, false}},
        {"first hit of several", {{{0}, &int_keys, {3, 7}}, {{1}, &text_keys, {}}}, {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t row = 0; row < c.expected.size(); ++row) {
            EXPECT_EQ(row_has_replaced_key(columns, row, c.sets), c.expected[row]) << "row " << row;
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::replace
