// The parts of DELETE's row matching that need no files: the partition a WHERE clause fixes, the
// clustering-key bounds its ranges give, the fully-deleted row-group test and the removed-key tracker's caps.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_delete/conjuncts.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/index_key_tracker.h"
#include "sql/execution/dml_delete/row_matching.h"
#include "sql/parser_test_util.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/table_write/row_locator.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::dml_delete {
namespace {

using parser::testing::expr_of;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
namespace schema = storage::catalog::schema;
namespace delete_bitmap = storage::table_write::delete_bitmap;

// Hands small hand-built inputs to DELETE's helpers and compares the exact results, with no engine
// running. WHERE texts are parsed by expr_of, and the partition and conjunct tests inspect the
// resulting expressions, while the bounds test starts from ready-made column ranges. The bitmap
// tests probe bit ranges that start or end inside a byte or run past the data. The tracker tests
// share TrackerFixture: its plan decides which indexes are tracked, and its batches supply the
// rows whose keys and locations are then counted against the caps.
schema::TableMeta partitioned_meta(schema::PartitionType type, std::int32_t param = 0) {
    schema::TableMeta meta = schema::TableMeta::make(
        "main", "t", {ColumnDef::make("p", DataType::Int64), ColumnDef::make("x", DataType::Int64)});
    meta.partition_key = "p";
    meta.partition_type = type;
    meta.partition_param = param;
    // This has to come after partition_key is assigned, because make was given just the names and
    // columns and could not know the key.
    meta.refresh_partition_key_idx();
    return meta;
}

TEST(DeletePartitionPin, OnlyAnEqualityWithALiteralThroughAndsPinsAPartition) {
    const schema::TableMeta meta = partitioned_meta(schema::PartitionType::Value);
    struct Case {
        const char* where;
        std::optional<std::string> key;
    };
    // An empty key means that no partition is fixed. Operand order, a table qualifier and letter
    // case make no difference. Even p IN (5), which names a single value, pins nothing, and
    // neither does a literal that does not fit the column's type.
    const Case cases[] = {
        {"p = 5 AND x > 1", "5"}, {"x > 1 AND 5 = p", "5"}, {"t.p = 5", "5"},     {"P = 5", "5"},
        {"p = 5 OR p = 6", {}},   {"p IN (5)", {}},         {"p = -(5)", {}},     {"p = NULL", {}},
        {"NOT (p = 5)", {}},      {"p > 5", {}},            {"x = 5", {}},        {"p = 'abc'", {}},
        // The lexer reads a signed number as one literal: only a minus over an expression stays unary.
        {"p = -5", "-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const parser::Expr where = expr_of(c.where);
        EXPECT_EQ(txn_dml::partition_key_from_where(&where, meta.columns, meta), c.key);
    }
    // A null expression stands for a DELETE without WHERE, which can touch every partition.
    EXPECT_EQ(txn_dml::partition_key_from_where(nullptr, meta.columns, meta), std::nullopt);
    const parser::Expr where = expr_of("p = 5");
    // The same columns and the same WHERE give no key here: p is an ordinary column when the table
    // names no partition key.
    const schema::TableMeta plain = schema::TableMeta::make("main", "u", meta.columns);
    EXPECT_EQ(txn_dml::partition_key_from_where(&where, plain.columns, plain), std::nullopt);
    // Hash and Mod keys are the routing keys of the value, as the insert path computes them.
    const schema::TableMeta by_mod = partitioned_meta(schema::PartitionType::Mod, 4);
    // The literal 5 routes to 5 mod 4 = 1, so the key is "1" and not the "5" that a Value table
    // gives.
    EXPECT_EQ(txn_dml::partition_key_from_where(&where, by_mod.columns, by_mod), std::optional<std::string>("1"));
}

TEST(DeleteConjuncts, EqualityLiteralIsFoundLeftFirstOnEitherSide) {
    // The search passes a > 1, which is no equality, and takes 3 from the reversed 3 = b before it
    // gets to b = 4. Asking for "B" shows that case is ignored.
    const parser::Expr e = expr_of("a > 1 AND (3 = b AND b = 4)");
    const auto lit = equality_literal_for_column(e, "B");
    ASSERT_TRUE(lit);
    EXPECT_EQ(lit->value, ScalarValue::int64(3));
    std::vector<const parser::Expr*> leaves;
    // Nested ANDs are flattened but an OR stays whole, which gives three leaves: a = 1, the OR,
    // and d = 4. The leaves point into a temporary expression that ends with this statement, so
    // only their number may be read afterwards.
    split_conjuncts(expr_of("a = 1 AND (b = 2 OR c = 3) AND d = 4"), leaves);
    EXPECT_EQ(leaves.size(), 3u);
    // The whole name must match; a shared prefix is not enough.
    EXPECT_FALSE(is_column_named(expr_of("ab"), "a"));
}

TEST(DeleteClusterBounds, StrictBoundsWinAtTheSameValueInEitherOrder) {
    using R = txn_dml::ColumnRange;
    const ScalarValue ten = ScalarValue::int64(10);
    struct Case {
        const char* name;
        std::vector<R> ranges;
        std::optional<scan::KeyBound> lower;
        std::optional<scan::KeyBound> upper;
    };
    // Each range is a value, a column position and a comparison; each bound is a value and whether
    // that value itself is included. In "tighter wins", >= 3 and > 7 leave 7 excluded, and <= 20
    // and < 30 leave 20 included. An equality sets both bounds at once, so the later > 50 is not
    // looked at.
    const Case cases[] = {
        {"> 10 then >= 10", {{ten, 0, txn_dml::kRangeGt}, {ten, 0, txn_dml::kRangeGe}}, scan::KeyBound{ten, false}, {}},
        {">= 10 then > 10", {{ten, 0, txn_dml::kRangeGe}, {ten, 0, txn_dml::kRangeGt}}, scan::KeyBound{ten, false}, {}},
        {"< 10 then <= 10", {{ten, 0, txn_dml::kRangeLt}, {ten, 0, txn_dml::kRangeLe}}, {}, scan::KeyBound{ten, false}},
        {"<= 10 then < 10", {{ten, 0, txn_dml::kRangeLe}, {ten, 0, txn_dml::kRangeLt}}, {}, scan::KeyBound{ten, false}},
        {"tighter wins",
         {{ScalarValue::int64(3), 0, txn_dml::kRangeGe}, {ScalarValue::int64(7), 0, txn_dml::kRangeGt},
          {ScalarValue::int64(20), 0, txn_dml::kRangeLe}, {ScalarValue::int64(30), 0, txn_dml::kRangeLt}},
         scan::KeyBound{ScalarValue::int64(7), false},
         scan::KeyBound{ScalarValue::int64(20), true}},
        {"equality ends the walk",
         {{ten, 0, txn_dml::kRangeEq}, {ScalarValue::int64(50), 0, txn_dml::kRangeGt}},
         scan::KeyBound{ten, true},
         scan::KeyBound{ten, true}},
        {"other columns and IS NOT NULL bound nothing",
         {{ten, 1, txn_dml::kRangeGt}, {ScalarValue::null(DataType::Int64), 0, txn_dml::kRangeEq}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0 is the clustering column's position, so a range on column 1 must be passed over.
        const ClusterBounds b = cluster_bounds_from_ranges(c.ranges, 0);
        EXPECT_EQ(b.lower, c.lower);
        EXPECT_EQ(b.upper, c.upper);
    }
}

TEST(DeleteBitmap, RowGroupsAreFullyDeletedOnlyWhenEveryBitIsSet) {
    std::vector<std::uint8_t> bitmap(40, 0xff);
    EXPECT_TRUE(delete_bitmap::all_set(bitmap, 0, 320));
    // Rows 3 to 252 begin and end inside a byte, so the partial bytes at both ends are tested as
    // well as the whole ones between.
    EXPECT_TRUE(delete_bitmap::all_set(bitmap, 3, 250));
    // These are the first and last rows of the range, both sides of the first byte boundary, both
    // ends of byte 8, and one row in the middle.
    for (const std::uint64_t clear : {3u, 7u, 8u, 64u, 71u, 200u, 252u}) {
        SCOPED_TRACE(clear);
        std::vector<std::uint8_t> holed = bitmap;
        // Bits count from the lowest in each byte: row 71 is bit 7 of byte 8.
        holed[clear >> 3] &= static_cast<std::uint8_t>(~(1u << (clear & 7)));
        EXPECT_FALSE(delete_bitmap::all_set(holed, 3, 250));
        // Starting just behind the hole must succeed again. The range ends before row 301 for each
        // value, well within the 320 bits.
        EXPECT_TRUE(delete_bitmap::all_set(holed, clear + 1, 300 - clear));
    }
}

// A segment resumed for appends outgrows its stored bitmap, which is empty before the first DELETE: the
// rows past its end are live.
TEST(DeleteBitmap, RowsPastTheBitmapsEndAreNotSet) {
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> short_bitmap(8, 0xff);
    EXPECT_FALSE(delete_bitmap::all_set(empty, 0, 64));
    EXPECT_FALSE(delete_bitmap::all_set(empty, 3, 200));
    // A range of no rows counts as fully set, even without a bitmap.
    EXPECT_TRUE(delete_bitmap::all_set(empty, 0, 0));
    EXPECT_TRUE(delete_bitmap::all_set(short_bitmap, 0, 64));
    EXPECT_FALSE(delete_bitmap::all_set(short_bitmap, 0, 128));
    // Rows 60 to 63 are set, but row 64 lies past the 64 stored bits and so counts as live.
    EXPECT_FALSE(delete_bitmap::all_set(short_bitmap, 60, 5));
}

// A plan of (id INT64 PRIMARY KEY, u VARCHAR UNIQUE uk_u, v INT64) with a unique index on a column that
// no longer exists.
struct TrackerFixture {
    std::vector<ColumnDef> columns = [] {
        ColumnDef id = ColumnDef::make("id", DataType::Int64);
        id.primary_key = true;
        return std::vector<ColumnDef>{id, ColumnDef::make("u", DataType::VarChar), ColumnDef::make("v", DataType::Int64)};
    }();
    // The initialiser copies columns, so plan must stay declared after it.
    txn_dml::DmlPlan plan = [this] {
        txn_dml::DmlPlan p;
        p.schema = columns;
        p.unique_indexes = {{"uk_u", {"u"}}, {"uk_gone", {"gone"}}};
        return p;
    }();

    // Both lists need the same length, since us is indexed by the positions of ids. A missing
    // string becomes a NULL in u, and v is 0 throughout.
    types::RecordBatch batch(std::vector<std::int64_t> ids, std::vector<std::optional<std::string>> us) const {
        types::ColumnArray id = types::ColumnArray::with_capacity(DataType::Int64, ids.size());
        types::ColumnArray u = types::ColumnArray::with_capacity(DataType::VarChar, ids.size());
        types::ColumnArray v = types::ColumnArray::with_capacity(DataType::Int64, ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            id.push_scalar(ScalarValue::int64(ids[i]));
            u.push_scalar(us[i] ? ScalarValue::varchar(*us[i]) : ScalarValue::null(DataType::VarChar));
            v.push_scalar(ScalarValue::int64(0));
        }
        return types::RecordBatch::try_new(types::Schema{columns}, {std::move(id), std::move(u), std::move(v)});
    }
};

TEST(DeleteKeyTracker, TracksUniqueIndexesThenThePrimaryLocation) {
    TrackerFixture f;
    IndexKeyTracker tracker(f.plan, f.columns, 1u << 20);
    // The plan lists uk_u and uk_gone; the latter is dropped because its column is not in the
    // schema, and the primary key is added last.
    ASSERT_EQ(tracker.indexes().size(), 2u);
    EXPECT_EQ(tracker.indexes()[0].name, "uk_u");
    EXPECT_EQ(tracker.indexes()[1].name, "__korvel_primary_location");
    EXPECT_EQ(tracker.indexes()[1].positions, (std::vector<std::uint64_t>{0}));

    const types::RecordBatch rows = f.batch({1, 1, 2}, {std::string("a"), std::string("a"), std::nullopt});
    // One list of column positions for each tracked index, in the tracker's order: u for uk_u,
    // then id for the primary key.
    const std::vector<std::vector<std::size_t>> keys = {{1}, {0}};
    // A file name gets the next number when first seen and keeps it afterwards.
    const std::uint32_t seg = tracker.source_id("seg_00001.dat");
    EXPECT_EQ(tracker.source_id("seg_00002.dat"), seg + 1);
    EXPECT_EQ(tracker.source_id("seg_00001.dat"), seg);
    for (std::size_t r = 0; r < rows.num_rows(); ++r) tracker.track_segment_row(seg, 10 + r, rows, r, keys);
    // Equal keys are one key with two locations; a NULL unique value leaves a location and no key.
    EXPECT_EQ(tracker.keys(0).size(), 1u);
    EXPECT_EQ(tracker.keys(1).size(), 2u);
    EXPECT_EQ(tracker.locations().size(), 3u);
    EXPECT_EQ(tracker.tracked_rows(), 3u);
    // A memtable row has no place in a segment, so the locations stay at three.
    tracker.track_memtable_row(rows, 2);
    EXPECT_EQ(tracker.locations().size(), 3u);
    EXPECT_TRUE(tracker.collecting());
}

TEST(DeleteKeyTracker, GivesUpPastTheRowCap) {
    TrackerFixture f;
    IndexKeyTracker tracker(f.plan, f.columns);
    const types::RecordBatch one = f.batch({7}, {std::string("k")});
    // Repeating one row keeps a single key per index, so the row cap is reached before the byte
    // budget.
    for (std::uint64_t r = 0; r < kTrackedRowCap; ++r) tracker.track_segment_row(0, r, one, 0, {{{1}, {0}}});
    EXPECT_TRUE(tracker.collecting());
    EXPECT_EQ(tracker.locations().size(), kTrackedRowCap);
    // Exactly the cap is still accepted. One row more makes the tracker give up and drop
    // everything it had gathered, including the bytes charged.
    tracker.track_segment_row(0, kTrackedRowCap, one, 0, {{{1}, {0}}});
    EXPECT_FALSE(tracker.collecting());
    EXPECT_TRUE(tracker.locations().empty());
    EXPECT_TRUE(tracker.keys(0).empty());
    EXPECT_EQ(tracker.charged_bytes(), 0u);
}

TEST(DeleteKeyTracker, KeyBytesAreBoundedByAnEighthOfTheBudgetUpTo8MiB) {
    // An eighth of 512 MiB would be 64 MiB, so the 8 MiB ceiling applies; 64 MiB meets it exactly,
    // and 16 MiB gives 2 MiB.
    EXPECT_EQ(key_byte_budget(536870912), 8388608u);
    EXPECT_EQ(key_byte_budget(64ull << 20), 8388608u);
    EXPECT_EQ(key_byte_budget(16ull << 20), 2097152u);
    // The costs checked in this test fit 64 per key, 32 per value and the length of the text: 64 +
    // 64 + 4 = 132 here, and 64 + 32 = 96 for a lone INT64.
    EXPECT_EQ(key_cost(std::vector<ScalarValue>{ScalarValue::int64(1), ScalarValue::varchar(std::string("abcd"))}),
              64u + 64u + 4u);

    TrackerFixture f;
    // 1000 / 8 = 125 bytes: one INT64 key (96) fits, a second does not.
    IndexKeyTracker tracker(f.plan, f.columns, 1000);
    EXPECT_EQ(tracker.byte_budget(), 125u);
    // NULLs in u form no uk_u key, so each row charges its id alone. The second would bring the
    // total to 96 + 96 = 192, over 125.
    const types::RecordBatch rows = f.batch({1, 2}, {std::nullopt, std::nullopt});
    tracker.track_segment_row(0, 0, rows, 0, {{{1}, {0}}});
    EXPECT_TRUE(tracker.collecting());
    EXPECT_EQ(tracker.charged_bytes(), 96u);
    tracker.track_segment_row(0, 1, rows, 1, {{{1}, {0}}});
    EXPECT_FALSE(tracker.collecting());
}

}  // namespace
}  // namespace korvel::sql::execution::dml_delete
