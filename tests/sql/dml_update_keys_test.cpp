// UPDATE's key checks and segment delete application: which keys a SET can change and where their columns
// are; the key columns of every other live segment row, one row group at a time; the staged delete bitmaps
// written segment by segment, with the ones already written put back when a later one fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "sql/execution/dml_update/key_checks.h"
#include "sql/execution/dml_update/segment_delete_apply.h"
#include "sql/execution/dml_update/staged_segment_delete.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace dml_update = execution::dml_update;
using dml_update::KeyDescriptor;
using storage::catalog::schema::UniqueIndexMeta;
using storage::segment::SegmentReader;
using types::ColumnDef;
using types::DataType;

// All columns are Int64 because the key tests depend only on a column's name, its former names,
// its primary flag and its position, never on a value.
ColumnDef column(std::string name, bool primary = false, std::vector<std::string> previous = {}) {
    ColumnDef c = ColumnDef::make(std::move(name), DataType::Int64);
    c.primary_key = primary;
    c.previous_names = std::move(previous);
    return c;
}

// (p1, p2) is the primary key; b was called old_b once.
const std::vector<ColumnDef> kSchema = {column("p1", true), column("a"), column("p2", true),
                                        column("b", false, {"old_b"}), column("s"), column("v"), column("k")};
// ugone names no column of kSchema, so no assignment can reach it. upart has lost one column but
// can still be reached through v.
const std::vector<UniqueIndexMeta> kUnique = {
    {"us", {"s"}},
    {"uab", {"A", "old_b"}},  // other case and a former name still find a and b
    {"ugone", {"nosuch"}},
    {"upart", {"nosuch", "v"}},
};

// touched_keys returns the descriptors with the names as the index spells them ("A", "old_b"), not
// the current column names, so the expected keys are written that way too.
TEST(UpdateTouchedKeys, ListsTheKeysWhoseColumnsTheSetAssignsPrimaryLast) {
    const KeyDescriptor us{"us", {"s"}};
    const KeyDescriptor uab{"uab", {"A", "old_b"}};
    const KeyDescriptor upart{"upart", {"nosuch", "v"}};
    const KeyDescriptor primary{"PRIMARY", {"p1", "p2"}};
    struct Case {
        const char* what;
        // Positions in kSchema: p1 is 0, a 1, p2 2, b 3, s 4, v 5, k 6.
        std::set<std::uint64_t> assigned;
        std::vector<KeyDescriptor> keys;
    };
    // Traced: {3} assigns b, which uab finds through the former name old_b; {2} assigns only p2,
    // yet PRIMARY comes back with p1 as well; {0, 1, 4, 5} reaches p1, a, s and v, so PRIMARY is
    // listed last although its column has the lowest position.
    const std::vector<Case> cases = {
        {"nothing assigned", {}, {}},
        {"no key column", {6}, {}},
        {"one column of a two-column key lists the key whole", {3}, {uab}},
        {"one primary-key column lists both", {2}, {primary}},
        {"a key with a vanished column still counts by the others", {5}, {upart}},
        {"every kind at once, table order, primary last", {0, 1, 4, 5}, {us, uab, upart, primary}},
        {"positions beyond the schema touch nothing", {17}, {}},
        {"a non-key column beside a key column adds nothing", {1, 6}, {uab}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dml_update::touched_keys(kUnique, kSchema, c.assigned), c.keys);
    }
}

// Resolution is stricter than touched_keys: there a key with one vanished column still counts,
// here it has no usable positions and the answer is nullopt for the whole key.
TEST(UpdateResolveKeyColumns, FindsColumnsByAnyCaseAndFormerNameAndDropsKeysThatLostOne) {
    struct Case {
        const char* what;
        KeyDescriptor key;
        std::optional<dml_update::ResolvedKey> resolved;
    };
    // The positions follow the key's column order, not the schema's: {"old_b", "A"} gives {3, 1}.
    // A key with no columns resolves to an empty list, which is distinct from nullopt.
    const std::vector<Case> cases = {
        {"in the key's own order", {"uab", {"old_b", "A"}}, dml_update::ResolvedKey{"uab", {3, 1}}},
        {"the primary key", {"PRIMARY", {"P1", "p2"}}, dml_update::ResolvedKey{"PRIMARY", {0, 2}}},
        {"a vanished column", {"upart", {"v", "nosuch"}}, std::nullopt},
        {"no columns", {"empty", {}}, dml_update::ResolvedKey{"empty", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dml_update::resolve_key_columns(kSchema, c.key), c.resolved);
    }
    // A current name wins over a former one: after b was renamed from old_b, a new old_b is itself.
    std::vector<ColumnDef> reused = kSchema;
    // The new column lands at position 7 while b at position 3 still carries old_b as a former
    // name, so a lookup that took the first match of either kind would answer 3.
    reused.push_back(column("old_b"));
    EXPECT_EQ(dml_update::resolve_key_columns(reused, {"uab", {"old_b"}}), (dml_update::ResolvedKey{"uab", {7}}));
}

class UpdateSegmentKeys : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open_small();
    }
    // Every seal starts a segment of its own, of row groups of 4 rows.
    Engine& open_small(EngineOptions options = {}) {
        // The running engine is shut down and released before another one is opened from the same
        // base settings, so a test can call this again to swap in other options.
        if (engine_) engine_->shutdown();
        engine_.reset();
        config::EngineStorageSettings s = settings();
        s.min_segment_seal_size_bytes = 1;
        s.max_segment_size_bytes = 1;
        s.row_group_target_rows = 4;
        engine_ = Engine::open(s, config::PubSubSettings{}, std::move(options));
        return *engine_;
    }

    // t (id, k = id % 3, s = "s<id>"), one sealed segment per range of ids.
    void segments_of(std::initializer_list<std::pair<int, int>> ranges) {
        // The key lists in the tests are positions in this column order: id 0, k 1, s 2. A column
        // added later by ALTER TABLE becomes 3.
        run("CREATE TABLE t (id INT64 PRIMARY KEY, k INT64, s VARCHAR, UNIQUE KEY us (s))");
        // The upper end is exclusive: {0, 2} builds VALUES (0, 0, 's0'), (1, 1, 's1'). A range
        // must not be empty, or the INSERT would have no rows.
        for (const auto& [from, to] : ranges) {
            std::string sql = "INSERT INTO t VALUES ";
            for (int id = from; id < to; ++id) {
                sql += (id != from ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 3) + ", 's" +
                       std::to_string(id) + "')";
            }
            run(sql);
            // Flushing and sealing inside the loop, after each INSERT, is what puts every range
            // into a .dat file of its own; the tests index segment_files() by range.
            engine_->flush_table_buffers("main", "t");
            engine_->segment_manager()->seal_for_close_of_day("main", "t");
        }
    }
    fs::path table_dir() const { return data_ / "main" / "t"; }
    std::vector<fs::path> segment_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(table_dir())) {
            if (e.path().extension() == ".dat") out.push_back(e.path());
        }
        // Directory iteration has no defined order. After sorting by name the tests take
        // segments[0] to be the first range sealed, segments[1] the second, and so on.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<ColumnDef> schema() const { return table_meta("main", "t")->columns; }
    SegmentReader reader(const fs::path& segment) const {
        return SegmentReader::open(*engine_->context(), segment, false);
    }
    // The segment's staged delete of `rows` (segment row numbers) on top of what it has deleted already.
    dml_update::StagedSegmentDelete stage(const fs::path& segment, std::initializer_list<std::uint64_t> rows) const {
        // Both the old and the new image are derived from what the segment holds now, so stage()
        // has to run after any DELETE the test makes and before the staged delete is applied.
        const SegmentReader r = reader(segment);
        dml_update::StagedSegmentDelete s;
        s.path = segment;
        s.previous_bitmap = r.delete_bitmap();
        s.deleted_before = r.deleted_count();
        // One bit per row, rounded up to whole bytes: 10 rows need (10 + 7) / 8 = 2 bytes. The old
        // bitmap is copied over the front, and an empty one leaves all bits clear.
        s.new_bitmap.assign(static_cast<std::size_t>((r.total_rows() + 7) / 8), 0);
        std::copy(s.previous_bitmap.begin(), s.previous_bitmap.end(), s.new_bitmap.begin());
        s.deleted_after = s.deleted_before;
        // The rows must be distinct, below the row count and not deleted yet: setting a bit twice
        // changes nothing, but deleted_after would still grow and no longer match the bitmap.
        for (const std::uint64_t row : rows) {
            // Row 9 is byte 9 >> 3 = 1, bit 9 & 7 = 1. Rows 4, 5, 6, 7 and 9 together give the
            // bytes 0xF0 and 0x02.
            s.new_bitmap[row >> 3] |= static_cast<std::uint8_t>(1U << (row & 7));
            ++s.deleted_after;
        }
        return s;
    }

    // rows is sorted after the scan, while batch_rows keeps the order of the calls, so only the
    // latter shows how the scan split its work.
    struct Seen {
        std::vector<std::vector<std::string>> rows;  // each row's values as display texts
        std::vector<std::size_t> batch_rows;
        std::vector<std::string> names;               // of the last batch's schema
    };
    // Collects what the callback receives. An empty batch_rows means that the callback was never
    // called, which is how the tests tell "nothing to check" from an empty batch.
    Seen scan(std::span<const std::uint64_t> key_columns, const dml_update::StagedBitmaps& staged = {},
              const std::optional<fs::path>& dir = std::nullopt) {
        Seen seen;
        const std::vector<ColumnDef> columns = schema();
        dml_update::scan_keys_for_validation(
            *engine_->segment_manager(), dir.value_or(table_dir()), columns, key_columns, staged,
            [&](const types::RecordBatch& b) {
                seen.batch_rows.push_back(b.num_rows());
                seen.names.clear();
                for (const ColumnDef& c : b.schema().columns) seen.names.push_back(c.name);
                // Batches are stored by column; this turns them into rows so that the values of
                // one key stay together when the rows are sorted.
                for (std::size_t i = 0; i < b.num_rows(); ++i) {
                    std::vector<std::string> row;
                    for (const types::ColumnArray& c : b.columns()) {
                        row.push_back(types::value_order::display_text(c.scalar(i)));
                    }
                    seen.rows.push_back(std::move(row));
                }
            });
        // The sort compares texts, so "s10" comes before "s2"; expected lists have to be written
        // in that order.
        std::sort(seen.rows.begin(), seen.rows.end());
        return seen;
    }
};

// Ids 0..9 in one segment (groups 0-3, 4-7, 8-9) and 10..13 in another; k = id % 3.
TEST_F(UpdateSegmentKeys, HandsOverEveryOtherLiveSegmentRowGroupByGroup) {
    segments_of({{0, 10}, {10, 14}});
    // id 1 is row 1 of the first segment and id 12 is row 2 of the second, so each segment carries
    // a stored delete before anything is staged.
    ASSERT_EQ(run("DELETE FROM t WHERE id = 1 OR id = 12").affected_count(), 2u);
    run("INSERT INTO t VALUES (50, 0, 's50')");  // stays in a memtable: not the scan's
    const std::vector<fs::path> segments = segment_files();
    ASSERT_EQ(segments.size(), 2u);

    // Rows 4..7 of the first segment (the whole second group) and row 9 are being rewritten.
    const std::vector<dml_update::StagedSegmentDelete> staged = {stage(segments[0], {4, 5, 6, 7, 9})};
    const std::vector<std::uint64_t> keys = {2, 0};  // s, id: the order asked for
    const Seen seen = scan(keys, dml_update::staged_bitmaps(staged));
    EXPECT_EQ(seen.names, (std::vector<std::string>{"s", "id"}));
    const std::vector<std::vector<std::string>> expected = {
        {"s0", "0"}, {"s10", "10"}, {"s11", "11"}, {"s13", "13"}, {"s2", "2"}, {"s3", "3"}, {"s8", "8"}};
    EXPECT_EQ(seen.rows, expected);
    // Groups 0-3, 8-9 and 10-13 have live rows; the fully rewritten group is never handed over.
    EXPECT_EQ(seen.batch_rows, (std::vector<std::size_t>{3, 1, 3}));

    // Without a staged bitmap the rewritten rows count again; deleted ones never do.
    EXPECT_EQ(scan(keys).rows.size(), 12u);
}

TEST_F(UpdateSegmentKeys, ASegmentOlderThanAnAddedColumnGivesItsDefault) {
    segments_of({{0, 3}});
    run("ALTER TABLE t ADD COLUMN w INT64 DEFAULT 7");
    run("INSERT INTO t VALUES (3, 0, 's3', 8)");
    engine_->flush_table_buffers("main", "t");
    engine_->segment_manager()->seal_for_close_of_day("main", "t");
    ASSERT_EQ(segment_files().size(), 2u);
    // Position 3 is w in the current schema, a column the first segment was sealed without. Its
    // three rows must read 7, and the row inserted afterwards its own 8.
    const std::vector<std::uint64_t> keys = {3};
    EXPECT_EQ(scan(keys).rows, (std::vector<std::vector<std::string>>{{"7"}, {"7"}, {"7"}, {"8"}}));
}

TEST_F(UpdateSegmentKeys, ATableWithoutSegmentsOrWithoutKeyColumnsCallsNothing) {
    run("CREATE TABLE t (id INT64 PRIMARY KEY, k INT64, s VARCHAR)");
    run("INSERT INTO t VALUES (1, 1, 'a')");
    const std::vector<std::uint64_t> keys = {0};
    EXPECT_TRUE(scan(keys).batch_rows.empty());
    EXPECT_TRUE(scan(keys, {}, table_dir() / "never-made").batch_rows.empty());
    engine_->flush_table_buffers("main", "t");
    engine_->segment_manager()->seal_for_close_of_day("main", "t");
    // The same call now delivers the row, so the empty result above came from the lack of
    // segments. It also means the scan without key columns below has a live segment it could have
    // read.
    EXPECT_EQ(scan(keys).batch_rows, std::vector<std::size_t>{1});
    EXPECT_TRUE(scan({}).batch_rows.empty());
}

TEST_F(UpdateSegmentKeys, AFailedReadIsTheScansError) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open_small({.files = platform::FileLayer(faults)});
    segments_of({{0, 4}});
    // The fault is added only once the segment exists, so that listings made while building the
    // table cannot use it up or fail the setup.
    faults->add({platform::FileOp::List, EIO, "", 0, 0});
    const std::vector<std::uint64_t> keys = {0};
    try {
        scan(keys);
        ADD_FAILURE() << "the listing failure was swallowed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io) << e.display();
    }
}

// Applies staged deletes to several segments through an engine whose file operations can be made
// to fail. staged_ is taken before the statement runs, so each entry holds both states that a
// segment may end in, and previous() and applied() turn them into the expected State.
class UpdateSegmentApply : public UpdateSegmentKeys {
  protected:
    // Five segments of four rows each (ids 4i..4i+3); the third already lost its row 1.
    void SetUp() override {
        faults_ = std::make_shared<platform::FaultInjector>();
        // Calls the base SetUp directly, since UpdateSegmentKeys::SetUp would first open an engine
        // without the injector. faults_ has to exist before open_small, which hands it to the file
        // layer.
        EngineTest::SetUp();
        open_small({.files = platform::FileLayer(faults_)});
        segments_of({{0, 4}, {4, 8}, {8, 12}, {12, 16}, {16, 20}});
        ASSERT_EQ(run("DELETE FROM t WHERE id = 9").affected_count(), 1u);
        segments_ = segment_files();
        ASSERT_EQ(segments_.size(), 5u);
        // Rows 0 and 2 give the bitmap 0b101 and two deletes. In the third segment row 1 (id 9) is
        // gone already, so its bitmap goes from 0b010 to 0b111 and its count from 1 to 3.
        for (std::size_t i = 0; i < segments_.size(); ++i) staged_.push_back(stage(segments_[i], {0, 2}));
    }
    // What a segment shows on disk: bitmap, count and whether a delete journal lies beside it.
    // They are compared together, so a restored bitmap with a leftover journal still fails.
    struct State {
        std::vector<std::uint8_t> bitmap;
        std::uint64_t deleted = 0;
        bool journal = false;
        friend bool operator==(const State&, const State&) = default;
    };
    State state(const fs::path& segment) const {
        const SegmentReader r = reader(segment);
        return {r.delete_bitmap(), r.deleted_count(),
                fs::exists(storage::segment::delete_journal_path(segment))};
    }
    static State previous(const dml_update::StagedSegmentDelete& s) { return {s.previous_bitmap, s.deleted_before, false}; }
    static State applied(const dml_update::StagedSegmentDelete& s, bool journal) {
        return {s.new_bitmap, s.deleted_after, journal};
    }
    // Each call makes a new uuid. The tests check only that the journal file exists, not what it
    // records.
    std::vector<storage::segment::StatementJournalEntry> records() const {
        return {{"", storage::segment::new_random_uuid(), 3}};
    }

    std::shared_ptr<platform::FaultInjector> faults_;
    std::vector<fs::path> segments_;
    // staged_[i] belongs to segments_[i]; the loops in the tests rely on the two having the same
    // order and length.
    std::vector<dml_update::StagedSegmentDelete> staged_;
};

TEST_F(UpdateSegmentApply, WritesEverySegmentWithTheStatementsJournal) {
    const auto entries = records();
    // Applying does not remove the journals: with no commit step following here, every segment is
    // expected to keep its own.
    dml_update::apply_staged_segment_deletes(staged_, *engine_->segment_manager(), entries);
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state(segments_[i]), applied(staged_[i], true));
    }
    // Of 20 rows, id 9 was deleted beforehand and two go from each of five segments: 20 - 1 - 10 =
    // 9.
    EXPECT_EQ(display_rows(run("SELECT count(*) FROM t")), (std::vector<std::vector<std::string>>{{"9"}}));
}

TEST_F(UpdateSegmentApply, TheThirdFailingRestoresTheFirstTwoAndLeavesTheRest) {
    // Its own errno tells the third segment's failure from any other.
    faults_->add({platform::FileOp::Write, ENOSPC, segments_[2].filename().string(), 0, 0});
    const auto entries = records();
    try {
        dml_update::apply_staged_segment_deletes(staged_, *engine_->segment_manager(), entries);
        ADD_FAILURE() << "the failed segment went unreported";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io) << e.display();
        EXPECT_EQ(e.os_code(), ENOSPC) << e.display();
    }
    // The count is read before clear(), and the faults are cleared before the segments are read
    // back. A count of zero would mean that the write fault never fired.
    const std::uint64_t injected = faults_->injected();
    faults_->clear();
    EXPECT_GT(injected, 0u);
    // One expectation covers three cases: segments 0 and 1 were written and put back, 2 failed,
    // and 3 and 4 were not reached.
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        SCOPED_TRACE(i);
        // The restored segments keep no statement journal that a recovery could take for a live statement.
        EXPECT_EQ(state(segments_[i]), previous(staged_[i]));
    }
    // Only the earlier DELETE of id 9 still counts: 20 - 1 = 19.
    EXPECT_EQ(display_rows(run("SELECT count(*) FROM t")), (std::vector<std::vector<std::string>>{{"19"}}));
}

// A restoration that fails too changes neither the answer nor the other restorations, and says which
// segment kept the statement's bitmap.
TEST_F(UpdateSegmentApply, AFailedRestorationIsLoggedAndTheFirstFailureStillAnswers) {
    const std::string third = segments_[2].filename().string();
    const std::string first = segments_[0].filename().string();
    faults_->add({platform::FileOp::Write, ENOSPC, third, 0, 0});
    // A plain pointer, because the callback is stored in the injector itself; holding the
    // shared_ptr there would keep the injector alive through its own callback.
    platform::FaultInjector* faults = faults_.get();
    bool armed = false;
    faults_->on_call([&, faults](platform::FileOp op, const fs::path& path) {
        // The first segment's fault is armed at the first write that touches the third. By then
        // the first has been written successfully, so the fault can only hit its restoration.
        // armed keeps later writes from adding it again.
        if (armed || op != platform::FileOp::Write || path.string().find(third) == std::string::npos) return;
        armed = true;
        // EIO here against ENOSPC for the third segment: the error code that reaches the caller
        // shows which of the two failures answered.
        faults->add({platform::FileOp::Write, EIO, first, 0, 0});
    });
    common::log::ScopedCapture capture;
    try {
        dml_update::apply_staged_segment_deletes(staged_, *engine_->segment_manager(), records());
        ADD_FAILURE() << "the failed segment went unreported";
    } catch (const DbError& e) {
        EXPECT_EQ(e.os_code(), ENOSPC) << e.display();
    }
    // The callback refers to locals of this test, so it is taken out before they go, and before
    // the checks below open the segments.
    faults_->on_call({});
    faults_->clear();
    // The segment that could not be restored keeps the statement's bitmap and its journal
    // together.
    EXPECT_EQ(state(segments_[0]), applied(staged_[0], true));
    // The second segment was written as well and must be back to its old state, although the first
    // one's restoration failed.
    for (std::size_t i = 1; i < staged_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state(segments_[i]), previous(staged_[i]));
    }
    std::vector<std::string> logged;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message == "UPDATE could not restore a segment's delete bitmap") logged.push_back(log_field(e, "segment"));
    }
    // Exactly one entry with the full path: a message for the second segment, or a repeated one
    // for the first, would fail here.
    EXPECT_EQ(logged, std::vector<std::string>{segments_[0].string()});
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
