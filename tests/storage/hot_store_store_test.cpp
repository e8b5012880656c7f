/*
 * Checks how a store changes when rows are appended at its end and reclaimed from its front, and
 * which partitions it reports as covered. Appends fill the open chunk, seal it at 65536 rows and
 * go on in a new one; reclaiming drops whole chunks, trims the one that is cut and updates key
 * counts and the string pool. The tests mostly compare a compact layout of the store with an
 * expected one, then look into a snapshot to see that columns, indexes and counts agree. Failed
 * appends must leave that state as it was.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "hot_store_test_util.h"
#include "storage/hot_store/store.h"

namespace korvel::storage::hot_store {
namespace {

using namespace testing;

// The returned HotStore is built directly in the caller's variable, so this helper does not need
// the type to be movable.
HotStore hs_store(std::uint64_t limit = 1ull << 40, std::size_t key = kHsKey,
                  std::optional<std::size_t> partition = std::nullopt) {
    return HotStore(hs_schema(), key, partition, limit);
}

// Counts cover sealed chunks only, so rows still in the open chunk do not show up here, and a
// missing entry reads as 0. The snapshot is held in s because the iterator points into its map.
std::uint64_t hs_key_count(const HotStore& store, std::int64_t k) {
    auto s = store.snapshot();
    auto it = s->key_counts.find(HotKey::integer(k));
    return it == s->key_counts.end() ? 0 : it->second;
}

TEST(HotStoreAppendTest, SlicesFillSealAndStartChunksAtTheNextRow) {
    struct Case {
        const char* name;
        std::size_t before;
        std::size_t batch;
        // The expected layouts list the first row of each sealed chunk, then the first row and the
        // row count of the open chunk, and last the number of rows reclaimed so far.
        HsLayout want;
    };
    // A chunk is sealed as soon as it is full, not at the next append: 65536 rows leave an empty
    // open chunk starting at 65536. In the second case 536 rows complete the first chunk, 65536
    // fill the next and 3928 stay open, 135000 in all.
    const std::vector<Case> cases = {
        {"exactly one chunk into an empty store", 0, 65536, {{0}, 65536, 0, 0}},
        {"70000 rows behind 65000: 536, 65536, 3928", 65000, 70000, {{0, 65536}, 131072, 3928, 0}},
        {"small batch stays open", 0, 10, {{}, 0, 10, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotStore store = hs_store();
        if (c.before > 0) store.append_batch(hs_rows(c.before, [](std::size_t i) { return i % 3; }));
        // The second batch numbers its ts from 1000000, so its rows can be told apart from those
        // of the first batch.
        store.append_batch(hs_rows(c.batch, [](std::size_t i) { return i % 3; }, 1'000'000));
        EXPECT_EQ(hs_layout(store), c.want);
        EXPECT_EQ(store.resident_rows(), c.before + c.batch);

        auto s = store.snapshot();
        std::uint64_t sealed_rows = 0;
        for (const auto& chunk : s->sealed) {
            EXPECT_EQ(chunk->rows, 65536u);
            for (const auto& col : chunk->columns) EXPECT_EQ(col->len(), 65536u);
            sealed_rows += chunk->rows;
        }
        std::uint64_t counted = 0;
        for (const auto& [key, n] : s->key_counts) counted += n;
        EXPECT_EQ(counted, sealed_rows) << "key counts cover the sealed chunks only";
        // All open columns must have grown by the same rows; a slice applied to only some of them
        // would show up as a length that differs from the chunk's row count.
        for (const auto& col : s->open->chunk.columns) EXPECT_EQ(col->len(), s->open->chunk.rows);
        // The rows keep their order across slices: the first row of the second batch follows the first.
        if (!s->sealed.empty()) {
            const auto& ts = *s->sealed.front()->columns[kHsTs];
            // With 65000 rows before it, the second batch begins at offset 65000 of the first
            // chunk, and that row must hold ts 1000000.
            EXPECT_EQ(*ts.int_at(c.before), c.before < 65536 ? 1'000'000 : 0);
        }
        EXPECT_GT(store.used_bytes(), 0u);
    }
}

TEST(HotStoreAppendTest, IndexesEveryRowUnderItsKeyAscending) {
    HotStore store = hs_store();
    store.append_batch(hs_batch({{1, 0, 0.0, "a"}, {std::nullopt, 1, 0.0, "b"}, {1, 2, 0.0, "c"}, {2, 3, 0.0, "d"}}));
    // Offsets continue from the first batch: its four rows are 0 to 3, so these two become 4 and 5
    // and are added at the end of the lists for keys 2 and 1.
    store.append_batch(hs_batch({{2, 4, 0.0, "e"}, {1, 5, 0.0, "f"}}));
    auto s = store.snapshot();
    const KeyRows& rows = s->open->chunk.key_rows;
    EXPECT_EQ(rows.rows_of(HotKey::integer(1)), (std::vector<std::uint32_t>{0, 2, 5}));
    EXPECT_EQ(rows.rows_of(HotKey::integer(2)), (std::vector<std::uint32_t>{3, 4}));
    // A NULL key gets its own entry in the index instead of being left out.
    EXPECT_EQ(rows.rows_of(HotKey::null()), (std::vector<std::uint32_t>{1}));
    // The index by key and partition exists only in stores that have a partition column.
    EXPECT_FALSE(s->open->chunk.key_partition_rows.has_value());
}

TEST(HotStoreAppendTest, RejectedAppendsLeaveTheStoreAsItWas) {
    auto wrong_type = [] {
        RecordBatch b = hs_rows(70000, [](std::size_t) { return 1; });
        std::vector<ColumnArray> cols = std::move(b).into_columns();
        std::vector<ColumnDef> defs = hs_schema();
        // v arrives as INT64 instead of FLOAT64, past the first slice boundary of the store below.
        types::Int64Array v;
        v.values.assign(70000, 1);
        v.nulls = types::Bitmap::new_cleared(70000);
        cols[kHsV] = ColumnArray(std::move(v));
        // The schema changes along with the column, so the batch is consistent in itself and the
        // mismatch appears only against the columns of the store.
        defs[kHsV].data_type = DataType::Int64;
        return RecordBatch::try_new(types::Schema{defs}, std::move(cols));
    };
    auto two_columns = [] {
        std::vector<ColumnArray> cols;
        cols.push_back(ColumnArray::with_capacity(DataType::Int64, 0));
        cols.back().push_scalar(types::ScalarValue::int64(1));
        cols.push_back(ColumnArray::with_capacity(DataType::Int64, 0));
        cols.back().push_scalar(types::ScalarValue::int64(1));
        return RecordBatch::try_new(types::Schema{{ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int64)}},
                                    std::move(cols));
    };
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::size_t key;
        std::optional<std::size_t> partition;
        // A factory, so that a batch is built only when its case runs.
        std::function<RecordBatch()> batch;
        ErrorKind kind;
        std::string message;  // empty: only the kind is checked
    };
    const std::vector<Case> cases = {
        {"column count", 1ull << 40, kHsKey, std::nullopt, two_columns, ErrorKind::Internal,
         "hot store append: expected 5 columns but got 2"},
        {"hard limit 0", 0, kHsKey, std::nullopt, [] { return hs_rows(1, [](std::size_t) { return 1; }); },
         ErrorKind::ResourceBusy, ""},
        {"key column beyond the batch", 1ull << 40, 9, std::nullopt,
         [] { return hs_rows(1, [](std::size_t) { return 1; }); }, ErrorKind::Internal,
         "hot store: missing key column in batch"},
        {"partition column beyond the batch", 1ull << 40, kHsKey, 7,
         [] { return hs_rows(1, [](std::size_t) { return 1; }); }, ErrorKind::Internal,
         "hot store: missing partition column in batch"},
        {"column of another type after the first slice", 1ull << 40, kHsKey, std::nullopt, wrong_type,
         ErrorKind::Internal, "cannot extend FLOAT64 with INT64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotStore store(hs_schema(), c.key, c.partition, c.limit);
        // Only a store whose limit and key columns are usable can take the first 65000 rows; in
        // the other cases this append would itself throw, outside the try block. Those cases are
        // checked on an empty store.
        if (c.limit > 0 && c.key == kHsKey && !c.partition)
            store.append_batch(hs_rows(65000, [](std::size_t i) { return i % 5; }));
        // Taken after the first append, so the comparison below covers a store that already holds
        // rows wherever the case allows it.
        const HsLayout before = hs_layout(store);
        const std::uint64_t bytes = store.used_bytes();
        const std::uint64_t rows = store.resident_rows();
        try {
            store.append_batch(c.batch());
            ADD_FAILURE() << "append succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            if (!c.message.empty()) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
        EXPECT_EQ(hs_layout(store), before);
        EXPECT_EQ(store.used_bytes(), bytes);
        EXPECT_EQ(store.resident_rows(), rows);
        // If an append stopped halfway through the columns, some would be longer than others while
        // the row count stayed the same. The layout alone would not reveal that, so each column
        // length is checked.
        for (const auto& col : store.snapshot()->open->chunk.columns) EXPECT_EQ(col->len(), before.open_rows);
    }
}

TEST(HotStoreAppendTest, HardLimitMessageNamesTheProjectedBytes) {
    HotStore store = hs_store(0);
    const RecordBatch b = hs_rows(3, [](std::size_t) { return 1; });
    // For an empty store the projected size is the memory of the batch's columns plus four bytes
    // per row, here 12 for three rows.
    std::uint64_t projected = 4 * 3;
    for (const auto& c : b.columns()) projected += c.memory_size();
    try {
        store.append_batch(b);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "resident hot store hard memory limit exceeded (" + std::to_string(projected) +
                                   " > 0); flush and retry");
    }
    // The limit is still 0 here, so the call passes only because an empty batch skips the limit
    // check.
    EXPECT_NO_THROW(store.append_batch(hs_rows(0, [](std::size_t) { return 1; }))) << "0 rows are never checked";
}

TEST(HotStoreAppendTest, UnusableKeyColumnTypeIsRefusedBeforeAnythingChanges) {
    std::vector<ColumnDef> defs = {ColumnDef::make("b", DataType::Blob)};
    // Building a store with a BLOB key succeeds; the type is refused when the first rows arrive.
    HotStore store(defs, 0, std::nullopt, 1ull << 40);
    types::BlobArray a;
    a.data.push_str("x");
    a.nulls = types::Bitmap::new_cleared(1);
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(a));
    try {
        store.append_batch(RecordBatch::try_new(types::Schema{defs}, std::move(cols)));
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "hot store: column type BLOB is not supported as a cluster-key column");
    }
    EXPECT_EQ(store.resident_rows(), 0u);
}

// Reclaiming counts rows from the oldest resident one and returns how many it dropped, which is
// less than requested when the store holds fewer. A cut inside a chunk trims it, so after 100 rows
// the first chunk starts at row 100 and keeps 65436 rows.
TEST(HotStoreReclaimTest, DropsTrimsOrKeepsChunksAndTheirCounts) {
    // Two sealed chunks (rows 0..131071) and 1000 open rows; key = row % 4.
    struct Case {
        const char* name;
        std::uint64_t reclaim;
        std::uint64_t dropped;
        HsLayout want;
    };
    const std::vector<Case> cases = {
        {"nothing", 0, 0, {{0, 65536}, 131072, 1000, 0}},
        {"exactly the first chunk", 65536, 65536, {{65536}, 131072, 1000, 65536}},
        {"into the first chunk", 100, 100, {{100, 65536}, 131072, 1000, 100}},
        {"into the open chunk", 131072 + 10, 131082, {{}, 131082, 990, 131082}},
        {"more than resident", 1'000'000, 132072, {{}, 132072, 0, 132072}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotStore store = hs_store();
        store.append_batch(hs_rows(132072, [](std::size_t i) { return i % 4; }));
        EXPECT_EQ(store.reclaim_prefix(c.reclaim), c.dropped);
        EXPECT_EQ(hs_layout(store), c.want);
        EXPECT_EQ(store.resident_rows(), 132072 - c.dropped);

        auto s = store.snapshot();
        std::uint64_t sealed_rows = 0;
        for (const auto& chunk : s->sealed) {
            sealed_rows += chunk->rows;
            // A trimmed chunk's offsets start again at 0 and its columns hold only the kept rows.
            for (std::size_t i = 0; i < chunk->key_rows->size(); ++i) {
                const HotRowList list = chunk->key_rows->list_at(i);
                // Keys whose rows were all cut away must leave the index; an entry with an empty
                // list would have no newest row to ask for.
                ASSERT_GT(list.size(), 0u);
                EXPECT_LT(list.newest(), chunk->rows);
            }
            EXPECT_EQ(chunk->columns[kHsTs]->len(), chunk->rows);
            // ts equals the original row number, so the first kept value must be the chunk's base
            // row. This ties the trimmed column to the trimmed base.
            EXPECT_EQ(*chunk->columns[kHsTs]->int_at(0), static_cast<std::int64_t>(chunk->base_row));
        }
        std::uint64_t counted = 0;
        for (const auto& [key, n] : s->key_counts) counted += n;
        // The counts must shrink with the rows: after reclaiming 100 they add up to 65436 + 65536
        // = 130972.
        EXPECT_EQ(counted, sealed_rows);
        // When everything has been reclaimed the open chunk is empty and has no first row to look
        // at.
        if (s->open->chunk.rows > 0) {
            EXPECT_EQ(*s->open->chunk.columns[kHsTs]->int_at(0), static_cast<std::int64_t>(s->open->chunk.base_row));
            // The first open row has to be offset 0 under its own key. After 131082 rows are
            // dropped that key is 131082 % 4 = 2, so offsets left over from before the trim would
            // fail here.
            EXPECT_EQ(s->open->chunk.key_rows.rows_of(HotKey::integer(s->open->chunk.base_row % 4)).front(), 0u);
        }
    }
}

TEST(HotStoreReclaimTest, DroppedKeysLeaveTheCountsAndThePool) {
    std::vector<ColumnDef> defs = {ColumnDef::make("s", DataType::VarChar)};
    HotStore store(defs, 0, std::nullopt, 1ull << 40);
    auto strings = [&](const std::string& prefix, std::size_t n) {
        types::VarCharArray a;
        // Three distinct strings per prefix, repeated over all rows, so the pool size depends on
        // distinct strings and not on row counts.
        for (std::size_t i = 0; i < n; ++i) a.data.push_str(prefix + std::to_string(i % 3));
        a.nulls = types::Bitmap::new_cleared(n);
        std::vector<ColumnArray> cols;
        cols.emplace_back(std::move(a));
        return RecordBatch::try_new(types::Schema{defs}, std::move(cols));
    };
    // Exactly one full chunk, so all "old" strings sit in a sealed chunk and all "new" ones in the
    // open chunk, and one reclaim can separate them.
    store.append_batch(strings("old", 65536));
    store.append_batch(strings("new", 10));
    store.read_pool([](const StringPool& p) { EXPECT_EQ(p.live_strings(), 6u); });

    EXPECT_EQ(store.reclaim_prefix(65536), 65536u);
    // The only sealed chunk is gone. The ten open rows remain, but they are not part of the
    // counts.
    EXPECT_TRUE(store.snapshot()->key_counts.empty());
    store.read_pool([](const StringPool& p) {
        EXPECT_EQ(p.live_strings(), 3u);
        // A string leaves the pool once no resident row uses it, after which a lookup by its text
        // finds nothing.
        EXPECT_EQ(p.lookup("old0"), std::nullopt);
        EXPECT_TRUE(p.lookup("new0").has_value());
    });

    EXPECT_EQ(store.reclaim_prefix(100), 10u);
    store.read_pool([](const StringPool& p) { EXPECT_EQ(p.live_strings(), 0u); });
    // The reclaimed total adds up over calls, 65536 + 10, and the empty open chunk continues at
    // that row number instead of starting again at 0.
    EXPECT_EQ(hs_layout(store), (HsLayout{{}, 65546, 0, 65546}));
    EXPECT_EQ(store.reclaim_prefix(5), 0u) << "an empty store drops nothing";
}

TEST(HotStoreReclaimTest, PartitionCountsFollowTheRows) {
    HotStore store = hs_store(1ull << 40, kHsKey, kHsP);
    std::vector<HsRow> rows;
    // Row 32768 is where the partition changes from a to b. The five rows beyond the full chunk
    // stay open and must not appear in the counts.
    for (std::size_t i = 0; i < 65536 + 5; ++i) rows.push_back({1, 0, 0.0, "", i < 65536 / 2 ? "a" : "b"});
    store.append_batch(hs_batch(rows));
    auto pair_count = [&](const std::string& part) -> std::uint64_t {
        auto s = store.snapshot();
        // The pair counts are keyed by the pool's id for the partition string, so the text is
        // translated first. A string the pool no longer holds has no rows and counts as 0.
        std::optional<std::uint32_t> id = store.read_pool([&](const StringPool& p) { return p.lookup(part); });
        if (!id) return 0;
        auto it = s->key_partition_counts.find(HotKeyPair{HotKey::integer(1), HotKey::str(*id)});
        return it == s->key_partition_counts.end() ? 0 : it->second;
    };
    EXPECT_EQ(pair_count("a"), 32768u);
    EXPECT_EQ(pair_count("b"), 32768u);
    EXPECT_EQ(hs_key_count(store, 1), 65536u);
    // The cut removes all 32768 rows of a and the first 7232 of b, which leaves 25536 counted for
    // both the pair with b and the key.
    store.reclaim_prefix(40000);
    EXPECT_EQ(pair_count("a"), 0u);
    EXPECT_EQ(pair_count("b"), 65536u - 40000u);
    EXPECT_EQ(hs_key_count(store, 1), 65536u - 40000u);
}

TEST(HotStoreCoverageTest, SetAndFlagAnswerIndependently) {
    HotStore store = hs_store();
    EXPECT_FALSE(store.covers_partition(std::nullopt));
    EXPECT_FALSE(store.covers_partition("p1")) << "empty set";
    store.mark_partition_covered("p1");
    EXPECT_TRUE(store.covers_partition("p1"));
    EXPECT_FALSE(store.covers_partition("p2"));
    // Asking without a partition tests the flag for all partitions, and covering one partition
    // does not set it.
    EXPECT_FALSE(store.covers_partition(std::nullopt));

    HotCoverage saved = store.coverage_snapshot();
    store.clear_coverage();
    EXPECT_FALSE(store.covers_partition("p1"));
    store.mark_all_covered();
    EXPECT_TRUE(store.covers_partition(std::nullopt));

    // Restoring replaces the current coverage instead of merging with it: the flag set just above
    // goes back to false and p1 returns.
    store.restore_coverage(saved);
    EXPECT_TRUE(store.covers_partition("p1"));
    EXPECT_FALSE(store.covers_partition("p2")) << "the restored flag is false";
    saved.all_partitions = true;
    // With an empty set, only the flag can make the last check succeed, which shows that it covers
    // partitions that were never named.
    saved.partitions.clear();
    store.restore_coverage(std::move(saved));
    EXPECT_TRUE(store.covers_partition("anything"));
}

}  // namespace
}  // namespace korvel::storage::hot_store
