// Rows taken out of memtables: the swap of a memtable's data for its survivors, the durable record of it
// beside the tail (sidecar, rewritten tail or clear marker), what a failure or a racing flush puts back, the
// undo of a whole record, and the memtable part of a REPLACE's plan.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "sql/execution/dml_delete/conflict_delete.h"
#include "sql/execution/dml_delete/memtable_removal.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/names.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using dml_delete::MemtableDeletion;
using replace::RowDeleteRecord;
using storage::durable_tail::TailFileEntry;
using storage::durable_tail::TailFileKind;
using storage::memtable::MemtablePtr;
using storage::memtable::MemtableState;
using Strings = std::vector<std::string>;

// Lets a test prepare a deletion by hand and follow it through memory and disk. The usual path is
// make_table, memtable_of to pick a memtable, deletion_of to describe the rows to remove, then
// apply or apply_error, and rollback with the record that apply returned. ids shows what a query
// sees, files_of what the tail directory holds for one memtable. Many tests call open a second
// time to check that the files alone lead to the same rows.
class MemtableRemoval : public EngineTest {
  protected:
    // Table t: ids 10.. in partition 1 and ids 20.. in partition 2, `per_partition` rows each, one memtable
    // per partition; unpartitioned, only ids 10.. .
    void make_table(bool partitioned, int per_partition = 5) {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        open();
        ASSERT_EQ(error_of(std::string("CREATE TABLE t (id INT64, k INT64)") + (partitioned ? " PARTITION BY k" : "")),
                  "ok");
        // Partition 2 with five rows gets (20, 2) to (24, 2). The id ranges stay apart only up to
        // ten rows per partition; an eleventh row of partition 1 would also have id 20.
        for (int k = 1; k <= (partitioned ? 2 : 1); ++k) {
            std::string sql = "INSERT INTO t VALUES ";
            for (int i = 0; i < per_partition; ++i) {
                sql += (i ? ", (" : "(") + std::to_string(10 * k + i) + ", " + std::to_string(k) + ")";
            }
            ASSERT_EQ(error_of(sql), "ok");
        }
    }
    Strings ids() {
        Strings out;
        const QueryResult result = run("SELECT id FROM t ORDER BY id");
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(result.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(*b.columns()[0].scalar(i).to_text());
        }
        return out;
    }
    // The upper end is excluded: id_range(10, 20, {12, 15, 19}) gives 10, 11, 13, 14, 16, 17, 18.
    static Strings id_range(int from, int to, const std::vector<int>& without = {}) {
        Strings out;
        for (int i = from; i < to; ++i) {
            if (std::find(without.begin(), without.end(), i) == without.end()) out.push_back(std::to_string(i));
        }
        return out;
    }
    // The committed memtable of partition k (the one holding id 10 * k).
    MemtablePtr memtable_of(int k) {
        // Recognises the partition by the id in the memtable's first row, so it works only while
        // that row is still there; tests fetch their pointers before removing position 0.
        // Memtables owned by a transaction are passed over. A miss records a failure and returns
        // null, but does not end the test.
        for (const MemtablePtr& m : engine_->memtables()->table_memtables("main", "t")) {
            auto data = m->shared_data(*engine_->context());
            if (m->owner_txn() == 0 && data && data->num_rows() > 0 &&
                data->columns()[0].scalar(0).to_text() == std::to_string(10 * k)) {
                return m;
            }
        }
        ADD_FAILURE() << "no memtable holds partition " << k;
        return nullptr;
    }
    // The deletion of `gone` from the memtable's current rows, as DELETE prepares it.
    MemtableDeletion deletion_of(const MemtablePtr& m, std::vector<std::uint32_t> gone) {
        // Positions are row numbers in this batch. With five rows and gone = {0, 3}, keep becomes
        // {1, 2, 4} and surviving holds ids 11, 12 and 14. The full batch travels with the
        // deletion, since it is what a restore puts back. The moves wait for the return because
        // the loop still reads gone and take_shared still reads before.
        auto before = m->share_batch(*engine_->context());
        auto keep = std::make_shared<std::vector<std::uint32_t>>();
        for (std::uint32_t r = 0; r < before->num_rows(); ++r) {
            if (std::find(gone.begin(), gone.end(), r) == gone.end()) keep->push_back(r);
        }
        auto surviving = std::make_shared<types::RecordBatch>(before->take_shared(std::move(keep)));
        return MemtableDeletion{std::move(gone), m, std::move(before), std::move(surviving)};
    }
    RowDeleteRecord apply(const std::vector<MemtableDeletion>& deletions) {
        RowDeleteRecord out;
        // delete_conflicts asks for proof that the table's locks are held, which exists only
        // inside this callback; the record is therefore carried out through a captured variable.
        engine_->batch_writer()->with_table_locks("main", "t", [&](const storage::batch_writer::HeldTableLocks& locks) {
            out = replace::delete_conflicts(*engine_, locks, "main", "t", deletions, {});
        });
        return out;
    }
    // Turns a DbError into a value and returns nullopt on success. Another exception type is not
    // caught and fails the test.
    std::optional<DbError> apply_error(const std::vector<MemtableDeletion>& deletions) {
        try {
            apply(deletions);
            return std::nullopt;
        } catch (const DbError& e) {
            return e;
        }
    }
    // Unlike apply, the undo reports its failure as a returned value, so nullopt means that
    // everything was restored.
    std::optional<DbError> rollback(const RowDeleteRecord& record) {
        std::optional<DbError> out;
        engine_->batch_writer()->with_table_locks("main", "t", [&](const storage::batch_writer::HeldTableLocks& locks) {
            out = dml_delete::rollback_replace_delete(*engine_, locks, record);
        });
        return out;
    }
    fs::path tail_dir() const { return data_ / "main" / "t" / "memtable_tail"; }
    // The memtable's files, newest first.
    std::vector<TailFileEntry> files_of(const MemtablePtr& m) {
        auto entries =
            storage::durable_tail::generations::list_memtable_files(*engine_->context(), tail_dir(), m->id());
        storage::durable_tail::generations::sort_newest_first(entries);
        return entries;
    }
    static bool has_kind(const std::vector<TailFileEntry>& files, TailFileKind kind) {
        return std::any_of(files.begin(), files.end(), [&](const TailFileEntry& e) { return e.kind == kind; });
    }
    // Relies on the newest-first order of files_of: the first Tail met is the newest. Returns 0
    // when the list has no Tail.
    static std::uint64_t newest_tail(const std::vector<TailFileEntry>& files) {
        for (const TailFileEntry& e : files) {
            if (e.kind == TailFileKind::Tail) return e.unique;
        }
        return 0;
    }
};

TEST_F(MemtableRemoval, RemovedRowsStayGoneAfterReopen) {
    ASSERT_NO_FATAL_FAILURE(make_table(false, 10));
    MemtablePtr m = memtable_of(1);
    // Positions 2, 5 and 9 of ids 10 to 19 are ids 12, 15 and 19.
    const RowDeleteRecord record = apply({deletion_of(m, {2, 5, 9})});
    EXPECT_EQ(record.rows_removed, 3u);
    ASSERT_EQ(record.memtable_restores.size(), 1u);
    EXPECT_EQ(record.memtable_restores[0].memtable, m);
    // The record keeps all ten rows although the memtable is down to seven; rollback needs them.
    EXPECT_EQ(record.memtable_restores[0].batch_before->num_rows(), 10u);
    EXPECT_EQ(m->row_count(), 7u);
    EXPECT_TRUE(has_kind(files_of(m), TailFileKind::Del)) << "the tail takes a sidecar, not a rewrite";
    EXPECT_EQ(ids(), id_range(10, 20, {12, 15, 19}));

    // Up to here the answer could come from memory alone. After the second open the rows come from
    // disk, so the sidecar has to be applied to the tail for the three ids to stay away.
    open();
    EXPECT_EQ(ids(), id_range(10, 20, {12, 15, 19}));
}

// A memtable whose tail is gone cannot take a sidecar: its survivors become a tail of their own, and when
// none survives a clear marker says so instead of an empty tail.
TEST_F(MemtableRemoval, WithoutAUsableTailRewritesItOrLeavesAClearMarker) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> gone;
        Strings left;
    };
    const Case cases[] = {
        {"some rows survive", {0, 3}, {"11", "12", "14"}},
        {"no row survives", {0, 1, 2, 3, 4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is shut down and released before its directory is deleted, so that it is not
        // working on files that vanish under it. Each case then starts from an empty directory.
        if (engine_) engine_->shutdown();
        engine_.reset();
        fs::remove_all(data_);
        fs::create_directories(data_);
        ASSERT_NO_FATAL_FAILURE(make_table(false));
        MemtablePtr m = memtable_of(1);
        // Pending tail work has to finish before the files are listed: a tail that appeared after
        // the loop would give the removal something to attach a sidecar to.
        engine_->batch_writer()->drain_table_tail("main", "t");
        for (const TailFileEntry& e : files_of(m)) fs::remove(e.path);

        EXPECT_EQ(apply({deletion_of(m, c.gone)}).rows_removed, c.gone.size());
        const std::vector<TailFileEntry> files = files_of(m);
        // Exactly one of the two kinds is expected. With ids 11, 12 and 14 left there is a Tail
        // and no Clear; with nothing left it is the other way round.
        EXPECT_EQ(has_kind(files, TailFileKind::Tail), !c.left.empty());
        EXPECT_EQ(has_kind(files, TailFileKind::Clear), c.left.empty());
        EXPECT_EQ(ids(), c.left);

        open();
        // The tail of the INSERT was deleted above, so the survivors can only return from what the
        // removal wrote.
        EXPECT_EQ(ids(), c.left);
    }
}

TEST_F(MemtableRemoval, ATransactionsMemtableChangesWithoutTailFiles) {
    ASSERT_NO_FATAL_FAILURE(make_table(false));
    Session tx{.user = "root", .database = "main"};
    run(tx, "BEGIN");
    run(tx, "INSERT INTO t VALUES (30, 1), (31, 1), (32, 1)");
    MemtablePtr owned;
    for (const MemtablePtr& m : engine_->memtables()->table_memtables("main", "t")) {
        // A non-zero owner marks the memtable that holds the open transaction's inserts; the
        // committed one has owner 0.
        if (m->owner_txn() != 0) owned = m;
    }
    ASSERT_NE(owned, nullptr);
    // Lists the whole tail directory rather than the files of one memtable, so a file written
    // under any name or id would show up.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(tail_dir())) names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> before = listing();

    // Position 1 is id 31, which leaves 30 and 32.
    const RowDeleteRecord record = apply({deletion_of(owned, {1})});
    EXPECT_EQ(record.rows_removed, 1u);
    EXPECT_EQ(owned->row_count(), 2u);
    EXPECT_EQ(listing(), before);

    // Undone, its rows still reach a tail only when the transaction commits.
    EXPECT_FALSE(rollback(record).has_value());
    EXPECT_EQ(owned->row_count(), 3u);
    EXPECT_EQ(listing(), before);
    run(tx, "ROLLBACK");
}

TEST_F(MemtableRemoval, AFlushRacingTheRemovalFailsAndRestoresTheEarlierMemtables) {
    ASSERT_NO_FATAL_FAILURE(make_table(true));
    MemtablePtr first = memtable_of(1);
    MemtablePtr second = memtable_of(2);
    const std::vector<MemtableDeletion> plan = {deletion_of(first, {0, 4}), deletion_of(second, {1})};
    // Set after the plan was made, as if a flush had started between planning and removal. The
    // second memtable is chosen so that the first has already lost ids 10 and 14 when the failure
    // comes, and there is something to restore.
    second->set_state(MemtableState::Flushing);

    const std::optional<DbError> error = apply_error(plan);
    // Put back before the first ASSERT, which may leave the test early, and before the table is
    // read and opened again.
    second->set_state(MemtableState::Active);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), common::ErrorKind::Internal);
    EXPECT_EQ(error->message(), "REPLACE conflict delete raced with a memtable flush");
    EXPECT_EQ(first->row_count(), 5u);
    EXPECT_FALSE(has_kind(files_of(first), TailFileKind::Del)) << "the restored tail retires the sidecar";
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "13", "14", "20", "21", "22", "23", "24"}));

    // Checks the restore on disk too: a sidecar left in force would hide ids 10 and 14 again here.
    open();
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "13", "14", "20", "21", "22", "23", "24"}));
}

// The second sidecar cannot be synced: that memtable and the one before it get their rows back.
TEST_F(MemtableRemoval, AFailedDurableStepRestoresThisAndTheEarlierMemtables) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // make_table opens the engine without an injector, so this test opens it and fills the table
    // itself.
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, k INT64) PARTITION BY k"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (10, 1), (11, 1), (12, 1)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (20, 2), (21, 2), (22, 2)"), "ok");
    MemtablePtr first = memtable_of(1);
    MemtablePtr second = memtable_of(2);
    const std::vector<MemtableDeletion> plan = {deletion_of(first, {0}), deletion_of(second, {2})};
    // Added only now, so that the inserts above are written normally. The last argument lets one
    // matching sync pass: the sidecar of first succeeds and that of second fails with EIO.
    faults->add({platform::FileOp::Sync, EIO, ".del.tmp", 1});

    const std::optional<DbError> error = apply_error(plan);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), common::ErrorKind::Io);
    EXPECT_EQ(first->row_count(), 3u);
    // The failing memtable is itself restored, not just the one before it: the removal of id 22
    // must not stay in memory without a durable record.
    EXPECT_EQ(second->row_count(), 3u);
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "20", "21", "22"}));

    // Opened without the injector, so the rows are read back through ordinary file access.
    open();
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "20", "21", "22"}));
}

TEST_F(MemtableRemoval, RollbackRestoresTheLastRemovedFirst) {
    ASSERT_NO_FATAL_FAILURE(make_table(true));
    MemtablePtr first = memtable_of(1);
    MemtablePtr second = memtable_of(2);
    // Position 1 of the first memtable is id 11; positions 0 and 2 of the second are ids 20 and
    // 22.
    const RowDeleteRecord record = apply({deletion_of(first, {1}), deletion_of(second, {0, 2})});
    EXPECT_EQ(record.rows_removed, 3u);
    EXPECT_EQ(ids(), (Strings{"10", "12", "13", "14", "21", "23", "24"}));

    // The record names first and then second, and the undo walks it backwards. The tail of second
    // is therefore written earlier and carries the lower number.
    EXPECT_FALSE(rollback(record).has_value());
    // Each restore writes a new tail, numbered in the order written.
    EXPECT_LT(newest_tail(files_of(second)), newest_tail(files_of(first)));
    // The new tail holds all five rows, so a sidecar still listed beside it would describe a
    // removal that no longer stands.
    EXPECT_FALSE(has_kind(files_of(first), TailFileKind::Del));
    EXPECT_FALSE(has_kind(files_of(second), TailFileKind::Del));
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "13", "14", "20", "21", "22", "23", "24"}));

    open();
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "13", "14", "20", "21", "22", "23", "24"}));
}

TEST_F(MemtableRemoval, RollbackOfAMemtableNoLongerLiveStillRestoresTheOthers) {
    ASSERT_NO_FATAL_FAILURE(make_table(true));
    MemtablePtr first = memtable_of(1);
    MemtablePtr second = memtable_of(2);
    const RowDeleteRecord record = apply({deletion_of(first, {1}), deletion_of(second, {0})});
    // Restored first, and refused: a flush has it.
    second->set_state(MemtableState::Flushing);

    common::log::ScopedCapture capture;
    const std::optional<DbError> error = rollback(record);
    second->set_state(MemtableState::Active);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), common::ErrorKind::Internal);
    EXPECT_EQ(error->message(), "REPLACE rollback could not restore a flushed memtable");
    const std::vector<common::log::Event> events = capture.sink().events();
    const auto event = std::find_if(events.begin(), events.end(), [](const common::log::Event& e) {
        return e.message == "REPLACE rollback: memtable left pending state before restore";
    });
    // Has to be an ASSERT, since the lines below dereference the iterator.
    ASSERT_NE(event, events.end());
    EXPECT_EQ(event->level, common::log::Level::Error);
    EXPECT_EQ(log_field(*event, "db"), "main");
    EXPECT_EQ(log_field(*event, "table"), "t");
    EXPECT_EQ(first->row_count(), 5u);
    // The refused memtable keeps its reduced state: five rows less the one removed.
    EXPECT_EQ(second->row_count(), 4u);
}

// The restored rows cannot get a tail of their own: they go to a segment instead, once, and the tail's
// error is the one reported.
TEST_F(MemtableRemoval, RollbackWhoseTailCannotBeWrittenFlushesTheRowsInstead) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64, k INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO t VALUES (10, 1), (11, 1), (12, 1), (13, 1)"), "ok");
    MemtablePtr m = memtable_of(1);
    const RowDeleteRecord record = apply({deletion_of(m, {0, 2})});
    // The rewritten tail's temporary is the memtable's one file whose name starts with a dot.
    faults->add({platform::FileOp::Sync, EIO, "/." + storage::durable_tail::id_hex(m->id())});

    common::log::ScopedCapture capture;
    const std::optional<DbError> error = rollback(record);
    ASSERT_TRUE(error.has_value());
    // The rows are saved by the flush, yet the caller still learns that the tail could not be
    // written.
    EXPECT_EQ(error->kind(), common::ErrorKind::Io);
    EXPECT_TRUE(capture.sink().contains("REPLACE rollback: failed to restore durable tail; flushing memtable"));
    // The absence of this event shows that the fallback flush itself went through.
    EXPECT_FALSE(capture.sink().contains("REPLACE rollback: fallback flush failed"));
    EXPECT_EQ(m->state(), MemtableState::Flushed);
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "13"}));

    open();
    // The segment now holds all four rows. If the older tail with ids 11 and 13 were still read
    // beside it, those two would appear twice.
    EXPECT_EQ(ids(), (Strings{"10", "11", "12", "13"}));
}

TEST_F(MemtableRemoval, PlanFindsTheCommittedRowsThatCarryAConflictingKey) {
    ASSERT_NO_FATAL_FAILURE(make_table(false, 10));
    Session tx{.user = "root", .database = "main"};
    run(tx, "BEGIN");
    // The committed memtable already has id 13; t declares no key, so both rows can exist at once.
    run(tx, "INSERT INTO t VALUES (13, 1)");
    replace::ConflictKeySet set;
    // The key is made of the table's column 0, id. Of the three keys, 13 and 17 are at positions 3
    // and 7, and 42 matches no row.
    set.positions = {0};
    for (std::int64_t id : {13, 17, 42}) set.keys.insert({types::ScalarValue::int64(id)});
    const std::vector<replace::ConflictKeySet> sets = {set};

    // Without key sets nothing can conflict, so the plan is empty even though the table has rows.
    EXPECT_TRUE(dml_delete::plan_memtable_removal(*engine_, "main", "t", {}).empty());
    const std::vector<MemtableDeletion> plan = dml_delete::plan_memtable_removal(*engine_, "main", "t", sets);
    ASSERT_EQ(plan.size(), 1u) << "the transaction's own row is not the REPLACE's";
    EXPECT_EQ(plan[0].memtable, memtable_of(1));
    EXPECT_EQ(plan[0].deleted_positions, (std::vector<std::uint32_t>{3, 7}));
    EXPECT_EQ(plan[0].batch_before->num_rows(), 10u);
    ASSERT_EQ(plan[0].surviving->num_rows(), 8u);
    // With 13 gone the survivors begin 10, 11, 12, 14, so position 3 now holds 14.
    EXPECT_EQ(plan[0].surviving->columns()[0].scalar(3).to_text(), "14");
    EXPECT_EQ(memtable_of(1)->row_count(), 10u) << "planning changes nothing";
    run(tx, "ROLLBACK");
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
