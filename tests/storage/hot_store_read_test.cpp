/*
 * Exercises keyed reads on a store that keeps rows in sealed chunks of 65536 and one open chunk.
 * The tests append generated batches whose ts column equals the row number, so the expected
 * results can be worked out from row arithmetic. A request names a key and may add a partition
 * value, conditions, a projection, a limit, a direction and a start position; the answer is either
 * a batch, possibly with zero rows, or no batch at all. Predicate compilation is also tested
 * directly on hand-built columns, and the last test runs readers on several threads against an
 * appending and reclaiming writer.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hot_store_test_util.h"
#include "storage/hot_store/predicates.h"
#include "storage/hot_store/read.h"

namespace korvel::storage::hot_store {
namespace {

using namespace testing;
using types::ScalarValue;

// Three chunks: two sealed (rows 0..131071) and 1000 open rows; key = row % 100, ts = row, v = row.
class HotStoreReadTest : public ::testing::Test {
  protected:
    // One append call fills both sealed chunks and the open one, so each test in the fixture
    // starts with matches for a key on both sides of the chunk boundaries.
    void SetUp() override { store_.append_batch(hs_rows(kRows, [](std::size_t i) { return i % 100; })); }

    std::optional<RecordBatch> read(HotReadRequest req) const { return read_hot_store(store_, req); }
    static HotReadRequest key(std::int64_t k) {
        HotReadRequest r;
        r.key_value = ScalarValue::int64(k);
        return r;
    }

    // 2 * 65536 + 1000, which leaves the last 1000 rows, 131072 to 132071, in the open chunk.
    static constexpr std::size_t kRows = 132072;
    // The limit of 2^40 bytes is far above what these rows need, so appends here never fail on
    // memory. There is no partition column, which the partition value case below depends on.
    HotStore store_{hs_schema(), kHsKey, std::nullopt, 1ull << 40};
};

TEST_F(HotStoreReadTest, ReturnsTheKeysRowsOldestFirstOrNewestFirst) {
    std::optional<RecordBatch> all = read(key(7));
    ASSERT_TRUE(all);
    // 132072 / 100 is 1320 full cycles of keys, and the 72 rows left over (132000 to 132071)
    // include 132007, which adds one more match.
    ASSERT_EQ(all->num_rows(), kRows / 100 + 1);
    std::vector<std::int64_t> ts = hs_ints(*all, kHsTs);
    for (std::size_t i = 0; i < ts.size(); ++i) EXPECT_EQ(ts[i], static_cast<std::int64_t>(7 + 100 * i));

    // Newest first starts at the last match, so the limit keeps the three highest rows in
    // descending order. All three lie in the open chunk, which begins at 131072.
    HotReadRequest newest = key(7);
    newest.newest_first = true;
    newest.limit = 3;
    std::optional<RecordBatch> three = read(newest);
    ASSERT_TRUE(three);
    EXPECT_EQ(hs_ints(*three, kHsTs), (std::vector<std::int64_t>{132007, 131907, 131807}));

    HotReadRequest oldest = key(7);
    oldest.limit = 2;
    // A projection renumbers the result: ts is the only column returned, so it is read below at
    // index 0 and not at kHsTs.
    oldest.projection = std::vector<std::size_t>{kHsTs};
    std::optional<RecordBatch> two = read(oldest);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->schema().columns.size(), 1u);
    EXPECT_EQ(two->schema().columns[0].name, "ts");
    EXPECT_EQ(hs_ints(*two, 0), (std::vector<std::int64_t>{7, 107}));
}

// Callers can tell "nothing to look at" from "looked, nothing left". A key that the store holds
// gives an empty batch when filters or the start position remove its rows, while an absent or
// unusable key gives no batch.
TEST_F(HotStoreReadTest, NoneZeroRowsAndTheStartPosition) {
    struct Case {
        const char* name;
        HotReadRequest req;
        std::optional<std::size_t> rows;  // none: no batch
    };
    // Takes the request by value and returns the changed copy, so each case starts from a fresh
    // request and no case leaks settings into another.
    auto with = [](HotReadRequest r, auto&& f) {
        f(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"absent key", key(100), std::nullopt},
        {"present, all rows filtered",
         with(key(7), [](HotReadRequest& r) {
             // v equals the row number and is never negative, so this drops all rows of key 7
             // while the key itself is still found.
             r.comparison_conditions.push_back({ScalarValue::float64(-1.0), kHsV, ComparisonOp::Less});
         }),
         0},
        {"from the resident count, present", with(key(7), [](HotReadRequest& r) { r.from_position = kRows; }), 0},
        {"from the resident count, absent", with(key(100), [](HotReadRequest& r) { r.from_position = kRows; }),
         std::nullopt},
        {"from the resident count, newest first",
         with(key(7), [](HotReadRequest& r) {
             // The start position is a lower bound in both directions: reading newest first from
             // the end of the store also finds no rows, rather than walking back from there.
             r.from_position = kRows;
             r.newest_first = true;
         }),
         0},
        {"from inside the open chunk", with(key(7), [](HotReadRequest& r) { r.from_position = 131072 + 900; }), 1},
        {"limit 0", with(key(7), [](HotReadRequest& r) { r.limit = 0; }), std::nullopt},
        {"limit 0 after a skipped chunk",
         with(key(7), [](HotReadRequest& r) {
             // Chunk 0 ends at row 65536, so a start of 70000 skips it whole. That skip is enough
             // to turn the answer into an empty batch, whereas limit 0 with no chunk skipped gives
             // none.
             r.limit = 0;
             r.from_position = 70000;
         }),
         0},
        {"NULL key", with(key(7), [](HotReadRequest& r) { r.key_value = ScalarValue::null(DataType::Int64); }),
         std::nullopt},
        {"VARCHAR key the pool never saw",
         with(key(7), [](HotReadRequest& r) { r.key_value = ScalarValue::varchar("nope"); }), std::nullopt},
        {"BLOB key", with(key(7), [](HotReadRequest& r) { r.key_value = ScalarValue::blob(types::ScalarValue::Bytes{1}); }),
         std::nullopt},
        {"partition value on an unpartitioned store",
         with(key(7), [](HotReadRequest& r) { r.partition_value = ScalarValue::varchar("p0"); }), std::nullopt},
        {"projection beyond the schema",
         with(key(7), [](HotReadRequest& r) { r.projection = std::vector<std::size_t>{kHsTs, 5}; }), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HotReadRequest& req = c.req;
        std::optional<RecordBatch> got = read(req);
        // An assertion and not an expectation, because the row count of the case may only be
        // dereferenced when both sides agree that a batch exists.
        ASSERT_EQ(got.has_value(), c.rows.has_value());
        if (got) {
            EXPECT_EQ(got->num_rows(), *c.rows);
            // An empty batch still carries its full shape: all five schema columns, or as many as
            // the projection asks for.
            EXPECT_EQ(got->schema().columns.size(), req.projection ? req.projection->size() : 5u);
        }
    }
}

TEST(HotStoreLookupKeyTest, NullAndNanValuesSelectNoRowsThoughSuchKeysAreStored) {
    // The floating-point column v is the key here, so NULL and NaN can occur as stored keys, and p
    // is the partition column.
    HotStore store(hs_schema(), kHsV, kHsP, 1ull << 40);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    store.append_batch(hs_batch({{1, 0, std::nullopt, "", "p0"}, {2, 1, nan, "", "p0"}, {3, 2, -nan, "", "p0"},
                                 {4, 3, 1.5, "", "p0"}}));
    // Keeps "no batch" apart from a batch of zero rows by returning an empty optional for the
    // former, so the checks below can require the exact outcome.
    auto rows_of = [&](ScalarValue k, std::optional<ScalarValue> p) -> std::optional<std::size_t> {
        HotReadRequest r;
        r.key_value = std::move(k);
        r.partition_value = std::move(p);
        std::optional<RecordBatch> b = read_hot_store(store, r);
        if (!b) return std::nullopt;
        return b->num_rows();
    };
    EXPECT_EQ(rows_of(ScalarValue::float64(1.5), ScalarValue::varchar("p0")), 1u);
    EXPECT_EQ(rows_of(ScalarValue::null(DataType::Float64), ScalarValue::varchar("p0")), std::nullopt);
    EXPECT_EQ(rows_of(ScalarValue::float64(nan), ScalarValue::varchar("p0")), std::nullopt);
    // A FLOAT32 NaN must be turned away like a FLOAT64 one, although the key column is FLOAT64.
    EXPECT_EQ(rows_of(ScalarValue::float32(std::nanf("")), ScalarValue::varchar("p0")), std::nullopt);
    EXPECT_EQ(rows_of(ScalarValue::float64(1.5), ScalarValue::null(DataType::VarChar)), std::nullopt);
    EXPECT_EQ(rows_of(ScalarValue::float64(1.5), ScalarValue::varchar("p1")), std::nullopt);
    EXPECT_EQ(rows_of(ScalarValue::float64(1.5), std::nullopt), 1u) << "without a partition value the key alone";
    // The rows keep their keys in the index.
    auto s = store.snapshot();
    EXPECT_EQ(s->open->chunk.key_rows.rows_of(HotKey::null()).size(), 1u);
    // Both NaN rows, one with the sign bit flipped, share a single index key, so the lookup finds
    // two rows. A read for NaN returns none because the lookup value is refused, not because the
    // index lacks the rows.
    EXPECT_EQ(s->open->chunk.key_rows.rows_of(HotKey::floating(nan)).size(), 2u);
}

HotReadRequest hr_key(std::int64_t k) {
    HotReadRequest r;
    r.key_value = ScalarValue::int64(k);
    return r;
}

// The form of the result depends on the number of selected rows: at 512 the columns are gathered
// views, at 513 they are plain copies. The limit alone moves the same request across that
// threshold, since key 1000 has 513 rows (0 to 512).
TEST(HotStoreReadShapeTest, SmallResultsAreViewsOverSealedChunksLargerOnesAreCopied) {
    // Key 1000 on exactly 513 rows of the first sealed chunk.
    HotStore store(hs_schema(), kHsKey, std::nullopt, 1ull << 40);
    // Three rows beyond a full chunk seal the first chunk and leave rows 65536 to 65538 open.
    store.append_batch(hs_rows(65536 + 3, [](std::size_t i) { return i < 513 ? 1000 : 1; }));
    struct Case {
        std::uint64_t limit;
        types::ColumnForm form;
    };
    for (const Case& c : {Case{512, types::ColumnForm::Gathered}, Case{513, types::ColumnForm::Plain}}) {
        SCOPED_TRACE(c.limit);
        HotReadRequest r = hr_key(1000);
        r.limit = c.limit;
        std::optional<RecordBatch> b = read_hot_store(store, r);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->num_rows(), c.limit);
        for (const ColumnArray& col : b->columns()) EXPECT_EQ(col.form(), c.form);
        std::vector<std::int64_t> ts = hs_ints(*b, kHsTs);
        for (std::size_t i = 0; i < ts.size(); ++i) ASSERT_EQ(ts[i], static_cast<std::int64_t>(i));
        // Strings must be reachable through either form, not just the integers. Row 8 expects s1,
        // which fits a suffix of row % 7.
        EXPECT_EQ(b->columns()[kHsS].scalar(8).as_string(), "s1");
    }

    // Views over the sealed chunk and a copy of the open rows; the batch outlives the chunks it shows.
    HotReadRequest r = hr_key(1);
    // Starts two rows before the chunk boundary, so the result takes 65534 and 65535 from the
    // sealed chunk and the three open rows after them.
    r.from_position = 65536 - 2;
    std::optional<RecordBatch> mixed = read_hot_store(store, r);
    ASSERT_TRUE(mixed);
    // Drops all rows of the store while the batch is still held; the values read below must
    // therefore be kept alive by the batch itself.
    store.reclaim_prefix(1'000'000);
    EXPECT_EQ(mixed->columns()[kHsTs].form(), types::ColumnForm::Gathered);
    EXPECT_EQ(hs_ints(*mixed, kHsTs), (std::vector<std::int64_t>{65534, 65535, 65536, 65537, 65538}));
}

TEST(HotStoreReadShapeTest, ManyCandidatesReadInParallelInTheSequentialOrder) {
    // Key 5 on 40000 rows over three chunks (row % 4 == 1 up to row 160000).
    HotStore store(hs_schema(), kHsKey, std::nullopt, 1ull << 40);
    store.append_batch(hs_rows(160'000, [](std::size_t i) { return i % 4 == 1 ? 5 : 6; }));
    // 160000 rows make two sealed chunks and 28928 open rows, so the matches really are spread
    // over three chunks.
    ASSERT_EQ(store.snapshot()->sealed.size(), 2u);
    for (bool newest_first : {false, true}) {
        SCOPED_TRACE(newest_first);
        HotReadRequest par = hr_key(5);
        par.newest_first = newest_first;
        par.comparison_conditions.push_back({ScalarValue::float64(100.0), kHsV, ComparisonOp::GreaterEqual});
        // Copied after the direction and the condition are set, so the two requests differ in
        // nothing but the limit.
        HotReadRequest seq = par;
        seq.limit = std::numeric_limits<std::uint64_t>::max();  // a limit keeps the read sequential
        std::optional<RecordBatch> a = read_hot_store(store, par);
        std::optional<RecordBatch> b = read_hot_store(store, seq);
        ASSERT_TRUE(a && b);
        // The condition v >= 100 removes the matching rows 1, 5, ..., 97, which are 25 of the
        // 40000.
        EXPECT_EQ(a->num_rows(), 40000u - 25u);
        // Comparing the whole ts lists checks the order as well as the set of rows. Pieces joined
        // in the wrong order would keep the count right and fail here.
        EXPECT_EQ(hs_ints(*a, kHsTs), hs_ints(*b, kHsTs));
        EXPECT_EQ(a->columns()[kHsS].scalar(0).as_string(), b->columns()[kHsS].scalar(0).as_string());
    }
}

// The key lookup already fixes the key, so an equality condition on that column is skipped even
// when it contradicts the lookup. A comparison condition on the same column is still evaluated and
// can remove all rows.
TEST_F(HotStoreReadTest, ConditionsFilterRowsButTheKeyEqualityIsLeftToTheIndex) {
    struct Case {
        const char* name;
        std::vector<EqualityCondition> eq;
        std::vector<ComparisonCondition> cmp;
        std::vector<std::int64_t> ts;
    };
    const std::vector<Case> cases = {
        {"equality on the key column ignored", {{kHsKey, ScalarValue::int64(8)}}, {}, {7, 107, 207}},
        {"comparison on the key column evaluated", {}, {{ScalarValue::int64(8), kHsKey, ComparisonOp::Equal}}, {}},
        {"equality on another column", {{kHsS, ScalarValue::varchar("s2")}}, {}, {107, 807, 1507}},
        {"two comparisons", {},
         {{ScalarValue::float64(7.0), kHsV, ComparisonOp::Greater}, {ScalarValue::int64(207), kHsTs, ComparisonOp::LessEqual}},
         {107, 207}},
        {"condition on a column past the chunk", {{9, ScalarValue::int64(1)}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotReadRequest r = key(7);
        // The limit counts rows that pass the conditions, not candidates. For s2 the matches of
        // key 7 are 107, 807 and 1507, seven candidates apart, and all three must be returned.
        r.limit = 3;
        r.equality_conditions = c.eq;
        r.comparison_conditions = c.cmp;
        std::optional<RecordBatch> b = read(r);
        // Key 7 exists, so even the cases that expect no rows must return a batch.
        ASSERT_TRUE(b);
        EXPECT_EQ(hs_ints(*b, kHsTs), c.ts);
    }
}

TEST(HotStorePartitionReadTest, PairLookupSelectsTheKeysRowsOfOnePartition) {
    HotStore store(hs_schema(), kHsKey, kHsP, 1ull << 40);
    store.append_batch(hs_batch({{1, 0, 0.0, "", "a"}, {1, 1, 0.0, "", "b"}, {2, 2, 0.0, "", "a"}, {1, 3, 0.0, "", "a"}}));
    HotReadRequest r;
    r.key_value = ScalarValue::int64(1);
    r.partition_value = ScalarValue::varchar("a");
    // Contradicts the partition value of the request on purpose. It would remove all rows if it
    // were evaluated, so rows 0 and 3 show that equality on the partition column is skipped.
    r.equality_conditions.push_back({kHsP, ScalarValue::varchar("zzz")});  // enforced by the lookup
    std::optional<RecordBatch> b = read_hot_store(store, r);
    ASSERT_TRUE(b);
    EXPECT_EQ(hs_ints(*b, kHsTs), (std::vector<std::int64_t>{0, 3}));
    // Key 2 and partition b both occur in the store, but never on the same row. Looking the two up
    // separately would not notice that.
    r.key_value = ScalarValue::int64(2);
    r.partition_value = ScalarValue::varchar("b");
    EXPECT_FALSE(read_hot_store(store, r)) << "the pair occurs nowhere";
}

TEST(HotPredicateTest, TypedAndGenericComparisons) {
    auto strings = [](std::vector<std::optional<std::string>> v) {
        types::VarCharArray a;
        a.nulls = types::Bitmap::new_cleared(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // A NULL still pushes an empty string, so data and null bitmap stay the same length.
            // Rows 3 and 4 of the text column then differ only in the null bit, and only the real
            // empty string may match.
            a.data.push_str(v[i].value_or(""));
            if (!v[i]) a.nulls.set(i);
        }
        return ColumnArray(std::move(a));
    };
    auto floats = [](std::vector<double> v) {
        types::Float64Array a;
        a.values = std::move(v);
        // Sized from a.values, because v has already been moved from at this point.
        a.nulls = types::Bitmap::new_cleared(a.values.size());
        return ColumnArray(std::move(a));
    };
    auto blobs = [](std::vector<std::string> v) {
        types::BlobArray a;
        for (const auto& s : v) a.data.push_str(s);
        a.nulls = types::Bitmap::new_cleared(v.size());
        return ColumnArray(std::move(a));
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ColumnArray text = strings({"ab", "abc", "b", std::nullopt, ""});
    const ColumnArray nums = floats({1.0, nan, -0.0, 2.5});
    const ColumnArray bytes = blobs({"ab", "abc", "b"});
    struct Case {
        const char* name;
        const ColumnArray* column;
        ScalarValue value;
        ComparisonOp op;
        std::vector<bool> want;
        // One expected answer per row; its length also sets how many rows are asked, so the case
        // without a column asks about row 0 only.
        HotPredicate::Kind kind;
    };
    using K = HotPredicate::Kind;
    const std::vector<Case> cases = {
        {"ab < abc < b", &text, ScalarValue::varchar("abc"), ComparisonOp::Less, {true, false, false, false, true}, K::Typed},
        {"abc <= b", &text, ScalarValue::varchar("abc"), ComparisonOp::GreaterEqual, {false, true, true, false, false}, K::Typed},
        {"NULL value", &text, ScalarValue::null(DataType::VarChar), ComparisonOp::Equal, {false, false, false, false, false}, K::Generic},
        {"NaN row or value", &nums, ScalarValue::float64(nan), ComparisonOp::LessEqual, {false, false, false, false}, K::Typed},
        {"NaN row never", &nums, ScalarValue::float64(3.0), ComparisonOp::Less, {true, false, true, true}, K::Typed},
        {"-0.0 equals 0.0", &nums, ScalarValue::float64(0.0), ComparisonOp::Equal, {false, false, true, false}, K::Typed},
        {"BLOB bytes", &bytes, ScalarValue::blob(ScalarValue::Bytes{'a', 'b', 'c'}), ComparisonOp::Greater, {false, false, true}, K::Typed},
        {"no column", nullptr, ScalarValue::int64(1), ComparisonOp::Equal, {false}, K::Never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate is compiled once per column, value and operator and then asked row by row.
        // The columns are declared before the cases and outlive both the raw pointers and the
        // predicates.
        const HotPredicate p = HotPredicate::compile(c.column, c.value, c.op);
        EXPECT_EQ(p.kind(), c.kind);
        for (std::size_t r = 0; r < c.want.size(); ++r) EXPECT_EQ(p.matches(static_cast<std::uint32_t>(r)), c.want[r]) << r;
    }
}

}  // namespace
}  // namespace korvel::storage::hot_store

namespace korvel::storage::hot_store {
namespace {

TEST(HotStoreConcurrentReadTest, ReadsSeeWholeAppendsWhileChunksSealAndReclaim) {
    // One writer appends 1000-row batches (key = row % 10, ts = row) and reclaims now and then; readers
    // keep reading key 3. Every read must see the key's rows in order with no gap inside a run of
    // resident rows, and nothing may deadlock.
    using namespace testing;
    HotStore store(hs_schema(), kHsKey, std::nullopt, 1ull << 40);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The readers cover three kinds of request: 0 reads all rows oldest first, 1 newest first,
        // 2 at most five rows. No batch is a valid answer, for example before the first append.
        readers.emplace_back([&, t] {
            while (!done.load()) {
                HotReadRequest r;
                r.key_value = ScalarValue::int64(3);
                r.newest_first = t == 1;
                if (t == 2) r.limit = 5;
                std::optional<RecordBatch> b = read_hot_store(store, r);
                if (b) {
                    std::vector<std::int64_t> ts = hs_ints(*b, kHsTs);
                    for (std::size_t i = 1; i < ts.size(); ++i) {
                        // Key 3 sits on rows 3, 13, 23 and so on, so neighbours differ by exactly
                        // 10. The absolute value lets the same check serve the descending reader.
                        if (std::abs(ts[i] - ts[i - 1]) != 10) bad.fetch_add(1);
                    }
                }
                reads.fetch_add(1);
            }
        });
    }
    std::size_t next = 0;
    for (int round = 0; round < 200; ++round) {
        // The batch size is a multiple of 10 and next is added to the row index, so the key
        // pattern runs on unbroken across batches.
        store.append_batch(hs_rows(1000, [&](std::size_t i) { return (next + i) % 10; }, static_cast<std::int64_t>(next)));
        next += 1000;
        if (round % 50 == 49) store.reclaim_prefix(30'000);
    }
    while (reads.load() < 30) std::this_thread::yield();
    // Must be set before the joins, as the reader loops end only on this flag.
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Reclaims happen after rounds 49, 99, 149 and 199, each with at least 50000 rows resident, so
    // each drops its full 30000 and 80000 rows remain.
    EXPECT_EQ(store.resident_rows(), 200'000u - 4 * 30'000u);
}

}  // namespace
}  // namespace korvel::storage::hot_store
