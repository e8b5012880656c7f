// The group flush: merged members into the active segment or a new segment, intents and cleanup, the
// split of mixed groups, refused merges, and what a failed flush leaves behind.

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <gtest/gtest.h>

#include "batch_writer_test_util.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/tail_files.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using memtable::MemtableState;

// Delegates to the direct targets and fails where a test asks.
class GroupFlushFailingTargets : public FlushGroupTargets {
  public:
    explicit GroupFlushFailingTargets(std::shared_ptr<FlushGroupTargets> inner) : inner_(std::move(inner)) {}
    bool fail_segment_write = false;
    bool fail_after_intents = false;
    // Runs on the written temporary file just before its publication.
    std::function<void(const fs::path& temp, const fs::path& final_path)> before_publish;

    std::optional<std::string> active_segment_for_flush(std::string_view d, std::string_view t, std::string_view p,
                                                        const RecordBatch& b, std::uint64_t n) override {
        return inner_->active_segment_for_flush(d, t, p, b, n);
    }
    GroupAppendOutcome append_group_to_active_segment(std::string_view d, std::string_view t, std::string_view p,
                                                      const RecordBatch& b, const MemberIntentWriter& w,
                                                      std::span<const MemtablePtr> m, bool& reached) override {
        if (fail_after_intents) {
            w("seg_00001.dat", 0);
            throw DbError::storage("append failed");
        }
        return inner_->append_group_to_active_segment(d, t, p, b, w, m, reached);
    }
    void write_group_segment(std::string_view d, std::string_view t, const fs::path& path,
                             const RecordBatch& b) override {
        if (fail_segment_write) throw DbError::storage("segment write failed");
        inner_->write_group_segment(d, t, path, b);
    }
    void publish_group_segment(std::string_view d, std::string_view t, const fs::path& temp, const fs::path& final_path,
                               std::span<const MemtablePtr> m, bool& reached) override {
        if (before_publish) before_publish(temp, final_path);
        inner_->publish_group_segment(d, t, temp, final_path, m, reached);
    }

  private:
    std::shared_ptr<FlushGroupTargets> inner_;
};

class GroupFlushTest : public BatchWriterFixture {
  protected:
    // Three tail-backed memtables of 10, 20 and 30 rows (values from `first` on).
    void insert_three(std::int64_t first) {
        insert_durable(mt_rows(first, 10));
        insert_durable(mt_rows(first + 10, 20));
        insert_durable(mt_rows(first + 30, 30));
        ASSERT_EQ(live_memtables().size(), 3u);
    }
    // The intents on disk when the group wrote them.
    void capture_intents() {
        faults_->on_crash_point([this](std::string_view step) {
            if (step == "batch_writer.group.after_intents") captured_ = intents_on_disk();
        });
    }
    void flush_table() { BatchWriter::flush_memtables(bw_->parts(), live_memtables(), false); }
    // A new batch writer on the same manager whose targets fail on request.
    std::shared_ptr<GroupFlushFailingTargets> restart_with_failing_targets(BatchWriterConfig config) {
        auto failing = std::make_shared<GroupFlushFailingTargets>(make_direct_flush_targets(manager_));
        bw_->shutdown();
        bw_ = BatchWriter::create(config, manager_, nullptr, failing);
        return failing;
    }
    // The same on an emptied table directory, for one case of a table.
    std::shared_ptr<GroupFlushFailingTargets> afresh_with_failing_targets() {
        if (bw_) bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        start({.flush_rows = 10, .worker_flushes = false});
        return restart_with_failing_targets({.flush_rows = 10, .worker_flushes = false});
    }

    std::vector<durable_tail::FlushIntentRecord> captured_;
};

std::vector<std::int64_t> group_flush_range(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = first; i < end; ++i) v.push_back(i);
    return v;
}

TEST_F(GroupFlushTest, TailBackedGroupBecomesOneRowGroupOfTheActiveSegment) {
    start({.flush_rows = 10, .worker_flushes = false});
    BatchWriter::flush_memtables(bw_->parts(), {memtable_without_tail(mt_rows(0, 1000))}, false);
    insert_three(1000);
    capture_intents();
    flush_table();

    ASSERT_EQ(segment_files().size(), 1u);
    const std::string seg = segment_files()[0].filename().string();
    ASSERT_EQ(captured_.size(), 3u);
    EXPECT_EQ(captured_[0], (durable_tail::FlushIntentRecord{seg, 1010}));
    EXPECT_EQ(captured_[1], (durable_tail::FlushIntentRecord{seg, 1030}));
    EXPECT_EQ(captured_[2], (durable_tail::FlushIntentRecord{seg, 1060}));
    segment::SegmentReader r = segment::SegmentReader::open(ctx(), segment_files()[0], true);
    ASSERT_EQ(r.row_group_count(), 2u);
    EXPECT_EQ(r.row_group_rows(1), 60u);
    EXPECT_EQ(segment_values(), group_flush_range(0, 1060));
    auto event = sink_->find("durable memtable group appended to active segment as one row group");
    ASSERT_TRUE(event);
    EXPECT_EQ(bw_field(*event, "rows"), "60");
    EXPECT_EQ(bw_field(*event, "memtables"), "3");
    EXPECT_EQ(bw_field(*event, "expected_total_rows"), "1060");
    EXPECT_EQ(bw_field(*event, "segment"), seg);
    EXPECT_TRUE(intents_on_disk().empty());
    EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 0u);
    EXPECT_TRUE(live_memtables().empty());
}

TEST_F(GroupFlushTest, TailBackedGroupWithoutActiveSegmentBecomesANewSealedSegment) {
    start({.flush_rows = 10, .worker_flushes = false});
    insert_three(0);
    capture_intents();
    std::vector<MemtablePtr> members = live_memtables();
    flush_table();

    ASSERT_EQ(segment_files().size(), 1u);
    const std::string seg = segment_files()[0].filename().string();
    ASSERT_EQ(captured_.size(), 3u);
    EXPECT_EQ(captured_[0], (durable_tail::FlushIntentRecord{seg, 10}));
    EXPECT_EQ(captured_[1], (durable_tail::FlushIntentRecord{seg, 30}));
    EXPECT_EQ(captured_[2], (durable_tail::FlushIntentRecord{seg, 60}));
    segment::SegmentReader r = segment::SegmentReader::open(ctx(), segment_files()[0], true);
    EXPECT_EQ(r.total_rows(), 60u);
    EXPECT_FALSE(manager_->is_active_segment_path(segment_files()[0]));
    EXPECT_EQ(segment_values(), group_flush_range(0, 60));
    for (const std::string& name : names_in_table_dir()) EXPECT_NE(name.rfind(".tail_flush_", 0), 0u) << name;
    for (const MemtablePtr& m : members) {
        EXPECT_EQ(m->state(), MemtableState::Flushed);
        EXPECT_EQ(m->pending_snapshot(), nullptr);
    }
    EXPECT_TRUE(sink_->find("durable memtable group materialized as new segment"));
    EXPECT_EQ(manager_->flush_epoch("db", "t"), 1u);
}

TEST_F(GroupFlushTest, MemberWithAFailedTailIsFlushedApartFromATailBackedOne) {
    start({.flush_rows = 10, .worker_flushes = false});
    insert_durable(mt_rows(0, 10));
    insert_durable(mt_rows(10, 10));
    std::vector<MemtablePtr> members = live_memtables();
    ASSERT_EQ(members.size(), 2u);
    members[0]->set_tail_write_failed();
    flush_table();
    EXPECT_EQ(sink_->find_all("memtable group flushed to active segment as one row group").size(), 1u);
    auto durable = sink_->find("durable memtable group appended to active segment as one row group");
    ASSERT_TRUE(durable);
    EXPECT_EQ(bw_field(*durable, "memtables"), "1");
    EXPECT_EQ(segment_values(), group_flush_range(0, 20));
}

TEST_F(GroupFlushTest, MembersOfAnotherWidthAreRefusedAndStayLive) {
    start();
    struct Case {
        std::vector<std::string> second_columns;
        std::string message;
    };
    const Case cases[] = {
        {{"id", "x"}, "flush group merged batch is missing a column"},
        {{}, "flush group batch is missing a column"},
    };
    for (const Case& c : cases) {
        MemtablePtr first = memtable_without_tail(mt_rows(0, 3));
        MemtablePtr second = first;
        if (c.second_columns.empty()) {
            // The first member is the wide one.
            std::vector<types::ColumnArray> cols{memtable::testing::mt_int64_column({1}),
                                                 memtable::testing::mt_int64_column({2})};
            first = memtable_without_tail(RecordBatch::try_new(types::Schema{mt_columns({"id", "x"})}, std::move(cols)));
            second = memtable_without_tail(mt_rows(5, 2));
        } else {
            std::vector<types::ColumnArray> cols{memtable::testing::mt_int64_column({1}),
                                                 memtable::testing::mt_int64_column({2})};
            second = memtable_without_tail(RecordBatch::try_new(types::Schema{mt_columns(c.second_columns)}, std::move(cols)));
        }
        try {
            BatchWriter::flush_memtables(bw_->parts(), {first, second}, false);
            ADD_FAILURE() << "merge accepted " << c.message;
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(segment_files().empty());
        // Nothing reached a segment: both can be flushed again later.
        EXPECT_EQ(first->state(), MemtableState::Active);
        EXPECT_EQ(second->state(), MemtableState::Active);
    }
}

// The members' batches reach the segment writer one after another, never merged: rows must come out in
// member order and cut into the row groups one merged batch would give, whether the group starts on a
// group boundary, straddles them, or lands behind rows the writer still buffers.
TEST_F(GroupFlushTest, UnmergedMembersGiveTheRowGroupsOfOneMergedBatch) {
    struct Case {
        std::int64_t seed;  // rows already in the active segment; 0: none, the group creates it
        std::vector<std::int64_t> members;
    };
    const Case cases[] = {
        {0, {4, 4, 4}}, {0, {3, 5, 2}}, {0, {1, 2}}, {2, {3, 5, 2}}, {6, {4, 4}}, {3, {1, 1, 9}},
    };
    struct Written {
        std::vector<std::int64_t> values;
        std::vector<std::uint64_t> groups;
    };
    auto run = [&](std::int64_t seed, const std::vector<std::int64_t>& sizes) {
        if (bw_) bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        start({.flush_rows = 1000, .worker_flushes = false}, nullptr, nullptr, 120, {.row_group_rows = 4});
        if (seed > 0) BatchWriter::flush_memtables(bw_->parts(), {memtable_without_tail(mt_rows(0, static_cast<std::size_t>(seed)))}, false);
        std::vector<MemtablePtr> members;
        std::int64_t next = seed;
        for (std::int64_t n : sizes) {
            members.push_back(memtable_without_tail(mt_rows(next, static_cast<std::size_t>(n))));
            next += n;
        }
        BatchWriter::flush_memtables(bw_->parts(), members, false);
        for (const MemtablePtr& m : members) EXPECT_EQ(m->state(), MemtableState::Flushed);
        Written w{segment_values(), {}};
        for (const fs::path& p : segment_files()) {
            segment::SegmentReader r = segment::SegmentReader::open(ctx(), p, true);
            for (std::size_t g = 0; g < r.row_group_count(); ++g) w.groups.push_back(r.row_group_rows(g));
        }
        return w;
    };
    for (const Case& c : cases) {
        std::int64_t total = 0;
        for (std::int64_t n : c.members) total += n;
        const Written apart = run(c.seed, c.members);
        const Written merged = run(c.seed, {total});
        EXPECT_EQ(apart.values, group_flush_range(0, c.seed + total)) << "seed " << c.seed;
        EXPECT_EQ(apart.groups, merged.groups) << "seed " << c.seed;
    }
}

TEST_F(GroupFlushTest, MemberOfAnotherColumnTypeIsRefusedBeforeAnyIntent) {
    start();
    MemtablePtr first = memtable_without_tail(mt_rows(0, 3));
    types::VarCharArray text;
    text.data.push_str("x");
    text.nulls = types::Bitmap::new_cleared(1);
    std::vector<types::ColumnArray> cols{types::ColumnArray(std::move(text))};
    MemtablePtr second = memtable_without_tail(
        RecordBatch::try_new(types::Schema{{types::ColumnDef::make("id", types::DataType::VarChar)}}, std::move(cols)));
    capture_intents();
    try {
        BatchWriter::flush_memtables(bw_->parts(), {first, second}, false);
        ADD_FAILURE() << "a VARCHAR member joined an INT64 group";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "cannot extend INT64 with VARCHAR");
    }
    EXPECT_TRUE(captured_.empty());
    EXPECT_TRUE(intents_on_disk().empty());
    EXPECT_TRUE(segment_files().empty());
    EXPECT_EQ(first->state(), MemtableState::Active);
    EXPECT_EQ(second->state(), MemtableState::Active);
}

// The merged columns are built anew for the whole group: text, NULLs and member order must survive it.
TEST(GroupFlushMergeTest, MergedBatchKeepsMemberOrderTextAndNulls) {
    auto member = [](std::vector<std::int64_t> ids, std::vector<std::optional<std::string>> texts) {
        types::VarCharArray text;
        text.nulls = types::Bitmap::new_cleared(0);
        for (const std::optional<std::string>& t : texts) {
            text.data.push_str(t.value_or(""));
            text.nulls.push(!t.has_value());
        }
        std::vector<types::ColumnArray> cols{memtable::testing::mt_int64_column(ids), types::ColumnArray(std::move(text))};
        auto batch = std::make_shared<const RecordBatch>(RecordBatch::try_new(
            types::Schema{{types::ColumnDef::make("id", types::DataType::Int64),
                           types::ColumnDef::make("s", types::DataType::VarChar)}},
            std::move(cols)));
        return FlushMember{memtable::Memtable::create("db", "t", "", batch->schema().columns), batch};
    };
    const std::vector<FlushMember> members{member({1, 2}, {"a", std::nullopt}), member({3}, {"bcd"}),
                                           member({4, 5, 6}, {std::nullopt, "", "ef"})};
    const RecordBatch merged = merge_members(members);
    EXPECT_EQ(mt_values(merged), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    const auto& text = merged.columns()[1].as<types::VarCharArray>();
    const std::vector<std::string> want{"a", "", "bcd", "", "", "ef"};
    const std::vector<bool> nulls{false, true, false, true, false, false};
    ASSERT_EQ(text.data.len(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) {
        EXPECT_EQ(text.data.string_at(r), want[r]) << r;
        EXPECT_EQ(merged.columns()[1].is_null(r), nulls[r]) << r;
    }
}

// A group of one is handed on as its batch: a copy would fault in fresh pages for every row of it.
TEST(GroupFlushMergeTest, OneBatchIsHandedBackWithoutACopy) {
    const RecordBatch only = mt_rows(0, 4);
    const RecordBatch* batches[] = {&only};
    const MergedGroup merged = merge_group_batches(batches);
    EXPECT_EQ(&merged.batch(), &only);
    EXPECT_EQ(mt_values(merged.batch()), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST_F(GroupFlushTest, TableDroppedBetweenClaimAndWriteDropsTheMembers) {
    start();
    MemtablePtr m = memtable_without_tail(mt_rows(0, 4));
    std::vector<FlushMember> members{{m, claim_for_flush(ctx(), *m)}};
    ASSERT_TRUE(members[0].batch);
    fs::remove_all(table_);
    FlushProgress progress;
    BatchWriter::flush_group(bw_->parts(), members, progress);
    EXPECT_EQ(m->state(), MemtableState::Flushed);
    EXPECT_EQ(m->pending_snapshot(), nullptr);
    EXPECT_FALSE(fs::exists(table_));
}

// Only a table directory that is gone drops the members: one whose look-up fails (EIO, EMFILE) says nothing
// of the table, and dropping the rows then would hide acknowledged rows until a restart brings them back.
TEST_F(GroupFlushTest, TableDirectoryThatCannotBeLookedAtKeepsTheMembers) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    insert_durable(mt_rows(0, 4));
    const MemtablePtr m = live_memtables().at(0);
    fail_next_stat_of(table_, EMFILE);
    EXPECT_THROW(BatchWriter::flush_memtables(bw_->parts(), {m}, false), DbError);
    faults_->on_call(nullptr);
    ASSERT_EQ(faults_->injected(), 1u);
    EXPECT_EQ(m->state(), MemtableState::Active);
    EXPECT_EQ(mt_values(*m->shared_data(ctx())), group_flush_range(0, 4));
    BatchWriter::flush_memtables(bw_->parts(), {m}, false);
    EXPECT_EQ(segment_values(), group_flush_range(0, 4));
}

// A memtable a DELETE emptied is flushed with no rows: its tail and the sidecar go with it, so that no
// start reads them again (after an ALTER it would set them aside as a tail of an older layout).
TEST_F(GroupFlushTest, AMemtableADeleteEmptiedTakesItsTailAlong) {
    start({.flush_rows = 1u << 30, .worker_flushes = false});
    insert_durable(mt_rows(0, 3));
    const MemtablePtr m = live_memtables().at(0);
    const std::uint32_t all[] = {0, 1, 2};
    ASSERT_TRUE(durable_tail::sidecar::write_delete_sidecar(ctx(), table_, m->id(), all, {}));
    ASSERT_TRUE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_rows(0, 0))));
    ASSERT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 2u);
    flush_table();
    EXPECT_EQ(m->state(), MemtableState::Flushed);
    EXPECT_TRUE(segment_files().empty());
    EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 0u);
    bw_->shutdown();
    EXPECT_TRUE(bw_reopened_values(data_, mt_columns({"id"})).empty());
}

TEST_F(GroupFlushTest, EmptyAndClaimedMemtablesWriteNothing) {
    start();
    MemtablePtr empty = memtable::Memtable::create("db", "t", "", mt_columns({"id"}));
    MemtablePtr claimed = memtable_without_tail(mt_rows(0, 2));
    claimed->set_state(MemtableState::Flushing);
    BatchWriter::flush_memtables(bw_->parts(), {empty, claimed}, false);
    EXPECT_EQ(empty->state(), MemtableState::Flushed);
    EXPECT_EQ(claimed->state(), MemtableState::Flushing);
    EXPECT_TRUE(segment_files().empty());
    EXPECT_EQ(manager_->flush_epoch("db", "t"), 0u);
}

// A failed flush hands the members back (state 0) and takes its intents back; the tails stay and a later
// flush writes every row once.
TEST_F(GroupFlushTest, FailedFlushReturnsMembersAndWithdrawsIntents) {
    struct Case {
        const char* name;
        bool with_active_segment;
    };
    for (const Case c : {Case{"new segment", false}, Case{"active segment", true}}) {
        SCOPED_TRACE(c.name);
        auto failing = afresh_with_failing_targets();
        std::int64_t first = 0;
        if (c.with_active_segment) {
            BatchWriter::flush_memtables(bw_->parts(), {memtable_without_tail(mt_rows(0, 5))}, false);
            first = 5;
        }
        insert_three(first);
        std::vector<MemtablePtr> members = live_memtables();
        failing->fail_segment_write = !c.with_active_segment;
        failing->fail_after_intents = c.with_active_segment;
        EXPECT_THROW(flush_table(), DbError);
        for (const MemtablePtr& m : members) EXPECT_EQ(m->state(), MemtableState::Active);
        EXPECT_TRUE(intents_on_disk().empty());
        EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 3u);
        failing->fail_segment_write = false;
        failing->fail_after_intents = false;
        flush_table();
        EXPECT_EQ(segment_values(), group_flush_range(0, first + 60));
    }
}

// The intents of an append to the active segment are written while its rows are copied and encoded: a
// failed intent must leave every row out of the segment, so that no row sits there without its intent.
TEST_F(GroupFlushTest, FailedIntentLeavesTheRowsOutOfTheActiveSegment) {
    struct Case {
        const char* name;
        platform::FileOp op;
        const char* path;
    };
    const Case cases[] = {
        {"intent file sync", platform::FileOp::Sync, ".flush"},
        {"intent directory sync", platform::FileOp::SyncDir, "memtable_tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (bw_) bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        faults_->clear();
        // Groups of 4 rows: the seed leaves nothing buffered and the members fill full groups.
        start({.flush_rows = 10, .worker_flushes = false}, nullptr, nullptr, 120, {.row_group_rows = 4});
        BatchWriter::flush_memtables(bw_->parts(), {memtable_without_tail(mt_rows(0, 8))}, false);
        insert_three(8);
        std::vector<MemtablePtr> members = live_memtables();
        faults_->add({c.op, EIO, c.path});
        EXPECT_THROW(flush_table(), DbError);
        EXPECT_EQ(segment_values(), group_flush_range(0, 8));
        for (const MemtablePtr& m : members) EXPECT_EQ(m->state(), MemtableState::Active);
        EXPECT_TRUE(intents_on_disk().empty());
        EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 3u);
        faults_->clear();
        flush_table();
        EXPECT_EQ(segment_values(), group_flush_range(0, 68));
    }
}

// The publication never replaces a file at the reserved name and never lists a file that does not read:
// the flush fails like any other that wrote nothing, and a later one writes every row once.
TEST_F(GroupFlushTest, PublicationRefusesAnOccupiedNameAndAnUnreadableFile) {
    struct Case {
        const char* name;
        bool occupy_target;  // else the written file is cut in half
        const char* message;
    };
    const Case cases[] = {
        {"file at the reserved name", true, "segment target already exists"},
        {"torn segment file", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failing = afresh_with_failing_targets();
        insert_three(0);
        std::vector<MemtablePtr> members = live_memtables();
        fs::path occupied;
        failing->before_publish = [&](const fs::path& temp, const fs::path& final_path) {
            if (c.occupy_target) {
                occupied = final_path;
                std::ofstream(final_path, std::ios::binary) << "not ours";
            } else {
                fs::resize_file(temp, fs::file_size(temp) / 2);
            }
        };
        try {
            flush_table();
            ADD_FAILURE() << "publication accepted";
        } catch (const DbError& e) {
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
        for (const MemtablePtr& m : members) EXPECT_EQ(m->state(), MemtableState::Active);
        EXPECT_TRUE(intents_on_disk().empty());
        EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 3u);
        for (const std::string& name : names_in_table_dir()) EXPECT_NE(name.rfind(".tail_flush_", 0), 0u) << name;
        if (c.occupy_target) {
            std::ifstream in(occupied, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "not ours") << "the file was replaced";
            fs::remove(occupied);
        }
        EXPECT_TRUE(segment_files().empty());
        failing->before_publish = nullptr;
        flush_table();
        EXPECT_EQ(segment_values(), group_flush_range(0, 60));
        EXPECT_EQ(durable_tail::api::count_tail_files(ctx(), table_), 0u);
    }
}

// A publication that fails once the file is at its name leaves the rows the segment's: the members are
// flushed, their intents stay for a restart, and no later flush writes them again, also when the temporary
// name cannot be looked at on the failing device.
TEST_F(GroupFlushTest, PublicationFailingAfterTheRenameKeepsTheRowsInTheSegmentOnce) {
    struct Case {
        const char* name;
        bool temporary_unreadable;
    };
    const Case cases[] = {
        {"directory sync fails", false},
        {"directory sync fails and the temporary cannot be looked at", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failing = afresh_with_failing_targets();
        insert_three(0);
        std::vector<MemtablePtr> members = live_memtables();
        failing->before_publish = [&](const fs::path& temp, const fs::path&) {
            faults_->add({platform::FileOp::SyncDir, EIO, table_.string()});
            if (c.temporary_unreadable) fail_next_stat_of(temp, EIO);
        };
        EXPECT_THROW(flush_table(), DbError);
        failing->before_publish = nullptr;
        faults_->on_call(nullptr);
        faults_->clear();
        for (const MemtablePtr& m : members) EXPECT_EQ(m->state(), MemtableState::Flushed);
        EXPECT_EQ(intents_on_disk().size(), 3u);
        EXPECT_EQ(segment_files().size(), 1u);
        const std::vector<MemtablePtr> left = live_memtables();
        if (!left.empty()) BatchWriter::flush_memtables(bw_->parts(), left, false);
        EXPECT_EQ(segment_values(), group_flush_range(0, 60));
    }
}

TEST_F(GroupFlushTest, SpilledMemtableWhoseTailCannotBeReadStaysLive) {
    start();
    MemtablePtr m = memtable::Memtable::from_recovered_tail(platform::random_uuid(), "db", "t", "", mt_columns({"id"}),
                                                            5, table_ / "memtable_tail" / "missing.1.tail");
    EXPECT_THROW(BatchWriter::flush_memtables(bw_->parts(), {m}, false), DbError);
    EXPECT_EQ(m->state(), MemtableState::Active);
    EXPECT_TRUE(m->is_spilled());
}

TEST_F(GroupFlushTest, MixedGroupFailingHalfWayStillAdvancesTheEpoch) {
    start({.flush_rows = 10, .worker_flushes = false});
    auto failing = restart_with_failing_targets({.flush_rows = 10, .worker_flushes = false});
    insert_durable(mt_rows(0, 10));
    insert_durable(mt_rows(10, 10));
    std::vector<MemtablePtr> members = live_memtables();
    members[0]->set_tail_write_failed();
    // The first member creates the active segment; the second, tail-backed, then fails its append.
    failing->fail_after_intents = false;
    faults_->on_crash_point([&](std::string_view step) {
        if (step == "batch_writer.group.after_append") failing->fail_after_intents = true;
    });
    EXPECT_THROW(flush_table(), DbError);
    EXPECT_EQ(members[0]->state(), MemtableState::Flushed);
    EXPECT_EQ(members[1]->state(), MemtableState::Active);
    EXPECT_EQ(manager_->flush_epoch("db", "t"), 1u);
}

TEST_F(GroupFlushTest, RenameIsSyncedBeforeTheTailsGo) {
    start({.flush_rows = 10, .worker_flushes = false});
    insert_durable(mt_rows(0, 10));
    // Crash points are also passed on the writer's and the tail's own threads, which may still hold a copy
    // of the hook after the test body has returned.
    struct Steps {
        std::mutex mu;
        std::vector<std::string> names;
    };
    auto seen = std::make_shared<Steps>();
    faults_->on_crash_point([seen](std::string_view step) {
        std::lock_guard lock(seen->mu);
        seen->names.emplace_back(step);
    });
    flush_table();
    faults_->on_crash_point(nullptr);
    std::vector<std::string> steps;
    {
        std::lock_guard lock(seen->mu);
        steps = seen->names;
    }
    auto at = [&](std::string_view s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
    ASSERT_LT(at("batch_writer.group.after_rename"), static_cast<long>(steps.size()));
    EXPECT_LT(at("batch_writer.group.after_rename"), at("batch_writer.group.after_rename_synced"));
    EXPECT_LT(at("batch_writer.group.after_rename_synced"), at("tail.flush_cleanup.after_remove"));
}

TEST_F(GroupFlushTest, GroupsKeepFirstAppearanceOrderByPartitionAndOwner) {
    auto mk = [](const std::string& part, std::uint64_t txn) {
        return txn == 0 ? memtable::Memtable::create("db", "t", part, mt_columns({"id"}))
                        : memtable::Memtable::new_for_transaction("db", "t", part, mt_columns({"id"}), txn);
    };
    std::vector<MemtablePtr> list{mk("a", 0), mk("b", 0), mk("a", 7), mk("a", 0), mk("b", 0)};
    std::vector<std::vector<MemtablePtr>> groups = group_by_partition(list);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (std::vector<MemtablePtr>{list[0], list[3]}));
    EXPECT_EQ(groups[1], (std::vector<MemtablePtr>{list[1], list[4]}));
    EXPECT_EQ(groups[2], (std::vector<MemtablePtr>{list[2]}));
}


// Rows the segment writer took belong to the segment however the append ends: a fault or an allocation
// failure after the take must neither hand the members back nor take their intents back, or a later flush
// writes the rows a second time.
TEST_F(GroupFlushTest, FaultAfterTheWriterTookTheRowsKeepsThemFlushedOnce) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"internal fault", [] { throw InternalFault("injected after the take"); }},
        {"allocation failure", [] { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (bw_) bw_->shutdown();
        fs::remove_all(table_);
        fs::create_directories(table_);
        faults_->on_crash_point(nullptr);
        start({.flush_rows = 10, .worker_flushes = false});
        BatchWriter::flush_memtables(bw_->parts(), {memtable_without_tail(mt_rows(0, 5))}, false);
        insert_three(5);
        std::vector<MemtablePtr> members = live_memtables();
        // The metadata publication follows the take of the rows.
        faults_->on_crash_point([&](std::string_view step) {
            if (step == "active_segment.meta.after_footer_sync") c.fail();
        });
        EXPECT_ANY_THROW(flush_table());
        faults_->on_crash_point(nullptr);
        for (const MemtablePtr& m : members) EXPECT_EQ(m->state(), MemtableState::Flushed);
        EXPECT_EQ(intents_on_disk().size(), 3u);
        if (!live_memtables().empty()) flush_table();
        bw_->shutdown();
        EXPECT_EQ(bw_reopened_values(data_), group_flush_range(0, 65));
    }
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
