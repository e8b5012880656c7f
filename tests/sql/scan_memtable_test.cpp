/*
 * Exercises the in-memory side of a scan: which of a table's memtables and its hot store answers,
 * and with which rows. The tests seed both stores through the fixture, build a ScanSpec and
 * compare the batches that come back, telling the source by the text put in each row. Rows and
 * marks stay in the stores until a test ends, so the checks within a test depend on their order.
 * The two last tests skip the general scan: they call the entry points for resident rows and for
 * hybrid reads directly, with specs derived from a plan.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/log.h"
#include "scan_test_util.h"
#include "sql/execution/scan/memtable.h"
#include "storage/hot_store/manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using storage::catalog::schema::PartitionType;
using storage::hot_store::HotStore;
using storage::hot_store::HotStoreManager;
using storage::memtable::MemtablePtr;
using storage::memtable::MemtableStore;
using storage::segment::ctx;
using Op = BinaryOperator;
namespace log = common::log;

// (k INT64, p INT32, s VARCHAR) of a HOT table keyed by k.
class InMemoryScan : public ::testing::Test {
  protected:
    // Tests address these columns by position: 0 is k, 1 is p, 2 is s. Equalities, projections and
    // texts() all rely on that order.
    std::vector<ColumnDef> cols_ = {sc_def("k", DataType::Int64), sc_def("p", DataType::Int32),
                                    sc_def("s", DataType::VarChar)};
    // Runs while the fixture is being constructed and reads cols_, so cols_ has to stay declared
    // above it. A test that changes cols_ later must rebuild meta_ as well.
    TableMeta meta_ = [this] {
        TableMeta m = sc_meta(cols_);
        m.hot_time_column = "k";
        m.hot_index_column = "k";
        return m;
    }();
    std::shared_ptr<MemtableStore> store_ = MemtableStore::create(8192, 30, 8191, 3600);
    HotStoreManager hot_{std::uint64_t{1} << 30};

    struct Row {
        std::int64_t k;
        std::int32_t p;
        std::optional<std::string> s;
    };
    // Builds a batch in the order of cols_. Only s can be NULL here; the bitmap of p gets one
    // cleared bit per row, so every p counts as a value, 0 included.
    RecordBatch rows(const std::vector<Row>& rs) const {
        types::Int32Array p;
        p.nulls = types::Bitmap::new_cleared(rs.size());
        std::vector<std::optional<std::int64_t>> k;
        std::vector<std::optional<std::string>> s;
        for (const Row& r : rs) {
            k.push_back(r.k);
            p.values.push_back(r.p);
            s.push_back(r.s);
        }
        return sc_batch(cols_, {sc_int64s(k), ColumnArray(std::move(p)), sc_texts(s)});
    }
    // Transaction 0 stands for rows that belong to no open transaction: a scan under another
    // transaction still sees them. The memtable is returned because staging deletions needs its
    // id.
    MemtablePtr memtable(std::uint64_t txn, const std::vector<Row>& rs) {
        MemtablePtr m = store_->get_or_create("db", "t", "", cols_, txn);
        m->append(ctx(), rows(rs));
        return m;
    }
    // Creates the store from meta_ as it is at the call, so a test that changes the partitioning
    // must do so first. The rows are appended in the given order, which matters where the leading
    // ones are passed over.
    std::shared_ptr<HotStore> hot_store(const std::vector<Row>& rs) {
        std::shared_ptr<HotStore> h = hot_.get_or_create("db", "t", meta_);
        h->append_batch(rows(rs));
        return h;
    }
    // Fills in only the table, schema, equalities and transaction. Equalities pair a column
    // position with a value; filter, order and projection are left for the test to set.
    ScanSpec spec(std::vector<ColumnEquality> equalities = {}, std::uint64_t txn = 0) const {
        ScanSpec s;
        s.table_name = "t";
        s.schema = cols_;
        s.equalities = std::move(equalities);
        s.txn_id = txn;
        return s;
    }
    std::vector<SharedBatch> scan(const ScanSpec& s) const {
        return scan_executor::scan_in_memory(ctx(), *store_, hot_, "db", "t", s);
    }
    // Reads s at position 2, so it fits only batches that were not projected. NULL becomes nullopt
    // and stays distinct from an empty text.
    static std::vector<std::optional<std::string>> texts(const RecordBatch& b) {
        std::vector<std::optional<std::string>> out;
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            const ScalarValue v = b.columns()[2].scalar(r);
            out.push_back(v.is_null() ? std::nullopt : std::optional(v.as_string()));
        }
        return out;
    }
};

TEST_F(InMemoryScan, PendingMemtablesAreSeenOnlyByTheirTransactionWithItsSelection) {
    const MemtablePtr pending = memtable(7, {{1, 0, "a"}, {2, 0, "b"}, {3, 0, "c"}});
    auto txn_mutations = std::make_shared<storage::memtable::TxnMutations>(std::uint64_t{1} << 20);
    store_->set_txn_mutations(txn_mutations);
    // The selection is by row position, not key: position 1 is the row with k = 2, which leaves
    // keys 1 and 3 for transaction 7.
    txn_mutations->stage_deleted_rows(7, pending->id(), std::vector<std::uint32_t>{1});

    // Neither a scan outside a transaction nor one in transaction 8 gets even an empty batch from
    // the memtable of transaction 7.
    EXPECT_TRUE(scan(spec()).empty());
    EXPECT_TRUE(scan(spec({}, 8)).empty());
    const std::vector<SharedBatch> own = scan(spec({}, 7));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(sc_ints_of(*own[0], 0), (std::vector<std::optional<std::int64_t>>{1, 3}));
}

TEST_F(InMemoryScan, HotStoreStandsInForTheMemtablesWhenItsKeyIsPinned) {
    // The keys are the same as in the hot store and only the texts differ, so the text shows which
    // side answered.
    memtable(0, {{1, 0, "mem"}, {2, 0, "mem"}});
    hot_store({{1, 0, "old"}, {1, 0, "hot"}, {2, 0, "hot"}});
    const auto k = [](std::int64_t v) { return ColumnEquality{0, ScalarValue::int64(v)}; };
    using Texts = std::vector<std::vector<std::optional<std::string>>>;
    // The outer list has one entry per batch: {{}} is a single batch without rows, which is not
    // the same result as no batch at all.
    struct Case {
        const char* name;
        ScanSpec spec;
        Texts batches;
    };
    const Case cases[] = {
        // Three resident rows, two of them the memtables': the first one is passed over.
        {"key pinned", spec({k(1)}), {{"hot"}}},
        {"key pinned, no such key: still one batch", spec({k(9)}), {{}}},
        {"no equality on the key", spec({{1, ScalarValue::int32(0)}}), {{"mem", "mem"}}},
        {"inside a transaction", spec({k(1)}, 5), {{"mem"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Texts got;
        for (const SharedBatch& b : scan(c.spec)) got.push_back(texts(*b));
        EXPECT_EQ(got, c.batches);
    }
    // A gap mark in any partition: the store may lack memtable rows, so the memtables answer.
    store_->set_partition_mark("db", "t", "other", 1);
    // The same pinned key gave "hot" before the mark was set; now it has to give "mem", although
    // the mark names a partition other than the rows' own.
    EXPECT_EQ(scan(spec({k(1)})).size(), 1u);
    EXPECT_EQ(texts(*scan(spec({k(1)}))[0]), (std::vector<std::optional<std::string>>{"mem"}));
}

TEST_F(InMemoryScan, AFailingHotStoreFilterFallsBackToTheMemtables) {
    // With a NULL text the cast yields NULL instead of failing, so the same filter can be
    // evaluated on these rows.
    memtable(0, {{1, 0, std::nullopt}, {2, 0, std::nullopt}});
    hot_store({{1, 0, "hot"}, {2, 0, "hot"}});
    // A cast of a word to DECIMAL fails on every non-NULL text: on the hot store's rows, not the memtables'.
    ScanSpec s = spec({{0, ScalarValue::int64(2)}});
    const PlanExpr cast =
        PlanExpr::Function{"cast", {sc_col(2), sc_lit(ScalarValue::null(DataType::Decimal))}};
    // For the memtable row with k = 2 this is NULL OR TRUE, which is TRUE, so the row is kept. For
    // the hot row with the same key the cast raises an error before the OR can help.
    s.residual_filter = sc_bin(sc_bin(cast, Op::Eq, sc_int(0)), Op::Or, sc_bin(sc_col(0), Op::Eq, sc_int(2)));
    // Has to be in place before the scan, since the failure shows only in the log: the scan itself
    // returns normally.
    log::ScopedCapture capture;
    const std::vector<SharedBatch> got = scan(s);
    ASSERT_TRUE(capture.sink().contains("hot-store predicate evaluation failed"));
    const std::vector<log::Event> events = capture.sink().events();
    ASSERT_EQ(events.front().fields.size(), 1u);
    EXPECT_EQ(events.front().fields[0].name, "error");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(sc_ints_of(*got[0], 0), (std::vector<std::optional<std::int64_t>>{2}));
}

TEST_F(InMemoryScan, MemtableRowsComeInTheOrderOfTheClusteringKey) {
    // Appended with p falling from 9 to 2, so the append order is the reverse of the expected one
    // and cannot pass by chance.
    memtable(0, {{1, 9, "a"}, {1, 5, "b"}, {1, 2, "c"}});
    ScanSpec s = spec({{0, ScalarValue::int64(1)}});
    s.cluster_key = std::vector<std::string>{"k", "p"};
    // With k fixed at 1 by the equality, the order of (k, p) is the order of p alone, which is the
    // order the scan asks for.
    s.has_order = true;
    s.order_columns = {{1, false}};
    // Leaves p out of the result, so the rows must be ordered by a column the caller never
    // receives. The output has s alone, now at position 0: "c" (p = 2) first, "a" (p = 9) last.
    s.projection = std::vector<std::uint64_t>{2};
    const std::vector<SharedBatch> got = scan(s);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0]->columns().size(), 1u);
    EXPECT_EQ(got[0]->columns()[0].scalar(0), ScalarValue::varchar("c"));
    EXPECT_EQ(got[0]->columns()[0].scalar(2), ScalarValue::varchar("a"));
}

TEST_F(InMemoryScan, ResidentRowsUseTheStoredPartitionKey) {
    // VALUE-partitioned: files and marks key a partition by the value's stored text, not its display text.
    struct Case {
        const char* name;
        DataType type;
        ScalarValue value;
        ScalarValue other;
        std::string key;
    };
    const Case cases[] = {
        {"DATE by its day number", DataType::Date, ScalarValue::date(19737), ScalarValue::date(19738),
         "19737"},
        {"FLOAT64 in positional digits", DataType::Float64, ScalarValue::float64(1e-5),
         ScalarValue::float64(2e-5), "0.00001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the type of the partition column, so meta_ is rebuilt from the new cols_ and its
        // hot and partition settings are put back.
        cols_[1] = sc_def("part", c.type);
        meta_ = sc_meta(cols_);
        meta_.hot_time_column = "k";
        meta_.hot_index_column = "k";
        meta_.partition_type = PartitionType::Value;
        meta_.partition_key = "part";
        meta_.partition_key_idx = 1;
        // Each case has its own stores, because the column type differs and a mark left by one
        // case would affect the next.
        HotStoreManager hot(std::uint64_t{1} << 30);
        std::shared_ptr<MemtableStore> store = MemtableStore::create(8192, 30, 8191, 3600);
        std::shared_ptr<HotStore> h = hot.get_or_create("db", "t", meta_);
        ColumnArray part = ColumnArray::new_empty(c.type);
        part.push_scalar(c.value);
        h->append_batch(sc_batch(cols_, {sc_int64s({1}), std::move(part), sc_texts({"hot"})}));
        // Coverage is recorded under the literal key, while the lookup derives its key from the
        // value in the predicate. The two meet only if FLOAT64 1e-5 is written as 0.00001 and the
        // date as 19737.
        h->mark_partition_covered(c.key);
        // Goes through a plan with k = 1 AND part = v, so the partition is found from the
        // predicate. The stores are captured by reference, so a later call sees marks set in
        // between.
        auto with_part = [&](const ScalarValue& v) {
            ScanSpec s = ScanSpec::from_plan(sc_scan(cols_, sc_and(sc_bin(sc_col(0), Op::Eq, sc_int(1)),
                                                                   sc_bin(sc_col(1), Op::Eq, sc_lit(v)))),
                                             "t", cols_, meta_);
            return resident_rows_for_scan(hot, *store, "db", meta_, s);
        };
        const std::optional<RecordBatch> rows = with_part(c.value);
        ASSERT_TRUE(rows);
        EXPECT_EQ(texts(*rows), (std::vector<std::optional<std::string>>{"hot"}));
        // A partition that is not marked as covered gives no answer rather than an empty batch,
        // which would claim that no such rows exist. A NULL key is refused too.
        EXPECT_FALSE(with_part(c.other));
        EXPECT_FALSE(with_part(ScalarValue::null(c.type)));
        // Rows written to the partition that the store lacks: it no longer answers alone.
        store->set_partition_mark("db", "t", c.key, 1);
        EXPECT_FALSE(with_part(c.value));
    }
}

TEST_F(InMemoryScan, HybridReadCutsAtTheMirrorStartInTheColumnsType) {
    meta_.partition_type = PartitionType::Value;
    meta_.partition_key = "p";
    meta_.partition_key_idx = 1;
    hot_store({{1, 5, "five"}, {1, 6, "six"}});
    // Pins k = 1 and p = 5 and is built once; the cases below vary only the mirror start in meta_.
    const ScanSpec s = ScanSpec::from_plan(
        sc_scan(cols_, sc_and(sc_bin(sc_col(0), Op::Eq, sc_int(1)), sc_bin(sc_col(1), Op::Eq, sc_int(5)))),
        "t", cols_, meta_);
    struct Case {
        const char* name;
        std::int64_t covers_from;
        std::optional<ScalarValue> cutoff;
    };
    // A hybrid read needs a start below the pinned 5: 4 gives a cutoff and 5 does not.
    // 3'000'000'000 is above every INT32, so no read results, while -3'000'000'000 is clamped to
    // -2147483648 and still lies below 5.
    const Case cases[] = {
        {"beyond INT32", 3'000'000'000, std::nullopt},
        {"below INT32 saturates", -3'000'000'000,
         ScalarValue::int32(std::numeric_limits<std::int32_t>::min())},
        {"older than the pinned partition", 4, ScalarValue::int32(4)},
        {"equal to the pinned partition", 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meta_.hot_mirror_covers_from = c.covers_from;
        const std::optional<HybridHotRows> r = hybrid_hot_read(hot_, *store_, "db", meta_, s);
        ASSERT_EQ(r.has_value(), c.cutoff.has_value());
        if (!r) continue;
        EXPECT_EQ(r->cutoff, *c.cutoff);
        EXPECT_EQ(r->column, 1u);
        // The row with p = 6 also lies past the cutoff, but the predicate removes it.
        EXPECT_EQ(texts(r->batch), (std::vector<std::optional<std::string>>{"five"}));
    }
    // The store lacks rows of the pinned partition: the segments must serve all of it.
    meta_.hot_mirror_covers_from = 4;
    // A mark on partition 6 does not concern the pinned partition 5, so the read goes on; the mark
    // on 5 stops it.
    store_->set_partition_mark("db", "t", "6", 1);
    EXPECT_TRUE(hybrid_hot_read(hot_, *store_, "db", meta_, s));
    store_->set_partition_mark("db", "t", "5", 1);
    EXPECT_FALSE(hybrid_hot_read(hot_, *store_, "db", meta_, s));
    // Removes the mark on 5 first, so that the refusal below can come only from the recorded
    // reclaim.
    store_->clear_table_marks("db", "t");
    store_->record_reclaimed("db", "t");
    EXPECT_FALSE(hybrid_hot_read(hot_, *store_, "db", meta_, s));
}

}  // namespace
}  // namespace korvel::sql::execution::scan
