// A transactional UPDATE over the memtables as its transaction sees them: its own pending rows are
// rewritten, committed rows become a deletion for COMMIT plus a new version in their partition, rows it
// already deleted are not seen, and the two budget refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_test_util.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/txn_dml/update_view.h"
#include "sql/parser_test_util.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"

namespace korvel::sql::execution::engine::testing {
namespace {

namespace txn_dml = execution::txn_dml;
namespace memtable = storage::memtable;
using types::ScalarValue;

// Stages an UPDATE inside an open transaction and inspects what was prepared, without ever
// committing it. SetUp commits four rows and then opens the transaction, so rows a test inserts
// afterwards belong to the transaction while those four do not. stage() builds the assignments and
// the predicate, calls the staging function directly and hands back its lists and counters;
// error_staging() turns a refusal into its message. committed() and rows_of() reduce memtables and
// batches to values that compare easily. The last test needs no engine and checks the budget
// arithmetic alone.
class TxnUpdateView : public EngineTest {
  protected:
    // t (p, id, v) partitioned by p; committed rows (1, 1, 10), (1, 2, 20), (1, 3, 30), (2, 4, 40).
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (p INT64, id INT64, v INT64) PARTITION BY p");
        run("INSERT INTO t VALUES (1, 1, 10), (1, 2, 20), (1, 3, 30), (2, 4, 40)");
        // The INSERT above ran outside a transaction, so its rows are committed; whatever a test
        // runs from here on is the transaction's own.
        run("BEGIN");
        // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise
        // stage under id 0.
        ASSERT_NE(session_.txn_id, 0u);
    }

    // A copy, so a test can append a column to it without touching the catalog.
    std::vector<types::ColumnDef> schema() const { return table_meta("main", "t")->columns; }

    // The staging call writes into this object through references, so the lists and both counters
    // are read only after it has returned.
    struct Staged {
        txn_dml::UpdateViewLists lists;
        std::uint64_t matched = 0;
        std::uint64_t staged = 0;
    };
    // SET v = 99 (and w = 5 when the table has it) WHERE `where`, in the session's transaction.
    Staged stage(const std::string& where, std::uint64_t staged_before = 0,
                 const std::optional<std::string>& fixed = std::nullopt,
                 std::optional<std::vector<types::ColumnDef>> layout = std::nullopt) {
        // A given layout replaces the catalog's columns both for binding the predicate and for
        // staging, which lets a test act as if the table had been altered.
        const std::vector<types::ColumnDef> columns = layout ? *layout : schema();
        // Assignments are keyed by column position: in (p, id, v) position 2 is v, and position 3
        // exists only when the layout has a fourth column.
        txn_dml::AssignmentMap set{{2, ScalarValue::int64(99)}};
        if (columns.size() > 3) set.emplace(3, ScalarValue::int64(5));
        // Clause and bound predicate are declared at function level because staging gets a raw
        // pointer to the latter, which has to stay valid through the call. An empty `where` leaves
        // both unset and the pointer null.
        std::optional<parser::Expr> clause;
        if (!where.empty()) clause = parser::testing::expr_of(where);
        std::optional<eval::BoundPredicate> bound;
        if (clause) bound.emplace(*clause, columns);
        Staged out;
        // Stands for the bytes the transaction has charged so far, so a test can begin right at
        // the budget without staging that much data.
        out.staged = staged_before;
        txn_dml::UpdateViewStaging staging{.assignments = set,
                                           .predicate = bound ? &*bound : nullptr,
                                           .matched_rows = out.matched,
                                           .staged_bytes = out.staged,
                                           .lists = out.lists};
        txn_dml::stage_update_view(*engine_, "main", "t", columns, session_.txn_id, fixed, staging);
        return out;
    }
    std::string error_staging(const std::string& where, std::uint64_t staged_before) {
        // Only DbError is turned into text; another exception leaves the function and fails the
        // test.
        try {
            stage(where, staged_before);
            return "ok";
        } catch (const DbError& e) {
            return e.message();
        }
    }
    // The committed memtable of partition `p`.
    memtable::MemtablePtr committed(const std::string& p) const {
        // Gives the first memtable with that partition key, or null if there is none. The tests
        // ask only for partitions 1 and 2, which SetUp has filled.
        for (const memtable::MemtablePtr& m : engine_->memtables()->memtables_for_update("main", "t", 0)) {
            if (m->partition() == p) return m;
        }
        return nullptr;
    }
    // Each row of the batch as "id:v".
    static std::vector<std::string> rows_of(const types::RecordBatch& b) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            // Columns 1 and 2 are id and v. The partition column is left out, and a fourth column
            // is ignored, so batches of the wider layout print alike.
            out.push_back(std::to_string(b.columns()[1].scalar(i).as_i64()) + ":" +
                          std::to_string(b.columns()[2].scalar(i).as_i64()));
        }
        return out;
    }
};

// Both new rows lie in one batch that the transaction owns, so no deletion is needed. The rewrite
// carries the image of the whole batch, with the unmatched row 5:50 copied unchanged beside 6:99.
TEST_F(TxnUpdateView, RowInsertedAndUpdatedInOneTransactionIsRewrittenInPlace) {
    run("INSERT INTO t VALUES (1, 5, 50), (1, 6, 60)");
    const Staged s = stage("id = 6");
    EXPECT_EQ(s.matched, 1u);
    ASSERT_EQ(s.lists.own_rewrites.size(), 1u);
    EXPECT_TRUE(s.lists.deferred_deletes.empty());
    EXPECT_TRUE(s.lists.new_versions.empty());
    const txn_dml::OwnRowRewrite& r = s.lists.own_rewrites[0];
    EXPECT_EQ(r.memtable->owner_txn(), session_.txn_id);
    EXPECT_EQ(rows_of(*r.updated), (std::vector<std::string>{"5:50", "6:99"}));
    // Staged only: the memtable still holds what was inserted.
    EXPECT_EQ(rows_of(*r.batch_before), (std::vector<std::string>{"5:50", "6:60"}));
    EXPECT_EQ(rows_of(*r.memtable->share_batch(*engine_->context())),
              (std::vector<std::string>{"5:50", "6:60"}));
    EXPECT_GT(s.staged, 0u);
}

TEST_F(TxnUpdateView, CommittedRowGivesDeferredDeleteAndNewVersionUnderItsPartition) {
    {
        const Staged s = stage("id = 3 OR id = 4");
        EXPECT_EQ(s.matched, 2u);
        EXPECT_TRUE(s.lists.own_rewrites.empty());
        ASSERT_EQ(s.lists.deferred_deletes.size(), 2u);
        ASSERT_EQ(s.lists.new_versions.size(), 2u);
        // Entry i of both lists belongs to the same partition: index 0 is partition 1 and index 1
        // is partition 2.
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string p = i == 0 ? "1" : "2";
            const auto& d = s.lists.deferred_deletes[i];
            EXPECT_EQ(d.memtable, committed(p));
            EXPECT_EQ(d.memtable->partition(), s.lists.new_versions[i].partition);
        }
        // Positions count rows within one memtable from 0. Id 3 is the third row of partition 1,
        // hence 2, and id 4 is the only row of partition 2, hence 0.
        EXPECT_EQ(s.lists.deferred_deletes[0].positions, (std::vector<std::uint32_t>{2}));
        EXPECT_EQ(s.lists.deferred_deletes[1].positions, (std::vector<std::uint32_t>{0}));
        EXPECT_EQ(rows_of(s.lists.new_versions[0].batch), (std::vector<std::string>{"3:99"}));
        EXPECT_EQ(rows_of(s.lists.new_versions[1].batch), (std::vector<std::string>{"4:99"}));
        // Twice the images' memory, nothing for the rows themselves.
        std::uint64_t twice = 0;
        for (const auto& n : s.lists.new_versions)
            twice += 2 * memtable::txn_mutations::batch_memory_bytes(n.batch);
        EXPECT_EQ(s.staged, twice);
    }
    // Nobody else sees a change: the committed rows are as they were.
    EXPECT_EQ(rows_of(*committed("1")->share_batch(*engine_->context())),
              (std::vector<std::string>{"1:10", "2:20", "3:30"}));

    // All four committed rows satisfy v > 0, so a single match shows that the fixed partition
    // limited the scan. The stage call before it left nothing behind that could change the count.
    const Staged one_partition = stage("v > 0", 0, std::string("2"));
    EXPECT_EQ(one_partition.matched, 1u);
    ASSERT_EQ(one_partition.lists.new_versions.size(), 1u);
    EXPECT_EQ(one_partition.lists.new_versions[0].partition, "2");
}

TEST_F(TxnUpdateView, RowTheTransactionDeletedMatchesNothing) {
    // The transaction's earlier DELETE of id 2 (position 1 of partition 1's memtable).
    const std::uint32_t gone[] = {1};
    // The deletion is recorded directly by position instead of through a DELETE statement, so the
    // test controls exactly which row is hidden.
    engine_->txn_mutations()->record_memtable_deletes(session_.txn_id, "main", "t", std::nullopt,
                                                      committed("1"), gone);
    const Staged none = stage("id = 2");
    EXPECT_EQ(none.matched, 0u);
    EXPECT_TRUE(none.lists.deferred_deletes.empty());
    EXPECT_TRUE(none.lists.new_versions.empty());

    // The rest are matched at their places in the memtable, not in the view without id 2.
    const Staged rest = stage("p = 1");
    ASSERT_EQ(rest.lists.deferred_deletes.size(), 1u);
    // Counted among the visible rows only, id 3 would be at 1, which is the place of the already
    // deleted id 2; the deletion at COMMIT would then miss id 3.
    EXPECT_EQ(rest.lists.deferred_deletes[0].positions, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(rows_of(rest.lists.new_versions[0].batch), (std::vector<std::string>{"1:99", "3:99"}));
}

TEST_F(TxnUpdateView, RowsOfAnOlderLayoutAreAlignedToTheTable) {
    // The catalog as after ADD COLUMN w, the memtables still of the three columns they were written with.
    std::vector<types::ColumnDef> layout = schema();
    // Only this local copy gets w; the stored batches keep three columns, so staging has to supply
    // the fourth.
    layout.push_back(types::ColumnDef::make("w", types::DataType::Int64));
    // The row has no stored w, so it must read as NULL for the predicate to match at all; the
    // assignment then replaces that NULL by 5.
    const Staged s = stage("id = 1 AND w IS NULL", 0, std::nullopt, layout);
    ASSERT_EQ(s.lists.new_versions.size(), 1u);
    const types::RecordBatch& b = s.lists.new_versions[0].batch;
    ASSERT_EQ(b.columns().size(), 4u);
    EXPECT_EQ(b.schema().columns[3].name, "w");
    EXPECT_EQ(rows_of(b), (std::vector<std::string>{"1:99"}));
    EXPECT_EQ(b.columns()[3].scalar(0), ScalarValue::int64(5));
    EXPECT_EQ(s.lists.deferred_deletes.at(0).positions, (std::vector<std::uint32_t>{0}));
}

TEST_F(TxnUpdateView, StagingPastTheBudgetIsRefused) {
    // Id 7 is the transaction's own row and id 1 a committed one, so the two refusals below come
    // from the rewrite and from the new version, each with its own message.
    run("INSERT INTO t VALUES (3, 7, 70)");
    const std::uint64_t budget = memtable::txn_mutations::mutation_budget_bytes();
    EXPECT_EQ(error_staging("id = 7", budget), "transaction UPDATE view staging exceeded mutation budget");
    // One byte is left, and an image is charged twice its size, so even the smallest one goes past
    // the budget.
    const std::string materialized = error_staging("id = 1", budget - 1);
    const std::string tail =
        " bytes of updated row images, exceeding the " + std::to_string(budget) +
        " byte in-memory mutation budget before write-back; commit or roll back and split the work";
    // The byte count in the middle depends on how much memory the image takes, so only the text
    // before and after it is compared.
    EXPECT_EQ(materialized.rfind("transaction UPDATE materialized ", 0), 0u) << materialized;
    // Without this check a shorter message would make the unsigned subtraction below wrap, and
    // substr would throw instead of reporting the text.
    ASSERT_GT(materialized.size(), tail.size());
    EXPECT_EQ(materialized.substr(materialized.size() - tail.size()), tail);
    EXPECT_EQ(error_staging("id = 8", budget), "ok");  // nothing matched, nothing charged
}

TEST(TxnChargeMaterializedImages, AddsTwiceTheImagesAndRefusesPastTheBudget) {
    types::ColumnArray c = types::ColumnArray::new_empty(types::DataType::Int64);
    for (int i = 0; i < 100; ++i) c.push_scalar(ScalarValue::int64(i));
    const types::RecordBatch images = types::RecordBatch::try_new(
        types::Schema{{types::ColumnDef::make("a", types::DataType::Int64)}}, {c});
    // Computed from the column itself, so the cases hold whatever memory its 100 values take.
    const std::uint64_t twice = 2 * images.columns()[0].memory_size();
    const std::uint64_t budget = memtable::txn_mutations::mutation_budget_bytes();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // `after` is the counter's value once the call is over, whether it returned or threw.
    struct Case {
        std::uint64_t before;
        std::uint64_t after;
        bool refused;
    };
    // Landing exactly on the budget is allowed and one byte more is refused. The counter keeps the
    // new sum even then, as budget - twice + 1 becomes budget + 1. From max - 1 the sum would
    // overflow, so it stops at max rather than wrapping to a small number that would pass.
    for (const Case k : {Case{0, twice, false}, Case{budget - twice, budget, false},
                         Case{budget - twice + 1, budget + 1, true}, Case{max - 1, max, true}}) {
        SCOPED_TRACE(k.before);
        std::uint64_t counter = k.before;
        std::string error = "ok";
        try {
            txn_dml::charge_materialized_images(counter, images);
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            error = e.message();
        }
        // Checked after a refusal too, since the message reports this same value.
        EXPECT_EQ(counter, k.after);
        EXPECT_EQ(error, k.refused
                             ? fmt::format("transaction UPDATE materialized {} bytes of updated row images, "
                                           "exceeding the {} byte in-memory mutation budget before "
                                           "write-back; commit or roll back and split the work",
                                           k.after, budget)
                             : "ok");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
