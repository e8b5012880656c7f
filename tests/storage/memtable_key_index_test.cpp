/*
 * Checks the index that answers key probes with ascending row positions in a memtable. Lookups go
 * through the store, which builds or extends the index; the tests then inspect the entry kept
 * under the memtable's id for its covered rows, batch version, key lists and maps. Appended rows
 * are picked up by the next lookup. A replaced batch moves the version on, so the index must be
 * rebuilt by a lookup or remapped after the replacement and before the next lookup.
 */
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "memtable_test_util.h"
#include "storage/memtable/key_index.h"
#include "storage/memtable/store.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_batch;
using testing::mt_columns;
using testing::mt_rows;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;
using Rows = std::vector<std::uint32_t>;

// Columns are positions in the batch, and each tuple lists its values in the same order as those
// positions.
KeyProbe ki_probe(std::vector<std::uint64_t> columns, const std::vector<KeyTuple>& keys) {
    KeyProbe p;
    p.key_columns = std::move(columns);
    for (const KeyTuple& k : keys) p.key_values.insert(k);
    return p;
}

KeyTuple ki_int(std::int64_t v) { return {ScalarValue::int64(v)}; }

class MemtableKeyIndexTest : public testing::MemtableTailTable {
  protected:
    MemtablePtr ki_memtable(RecordBatch rows) {
        MemtablePtr m = store_->get_or_create("db", "t", "", mt_columns({"id"}), 0);
        m->append(ctx(), std::move(rows));
        return m;
    }
    // Looks up in the memtable's own shared batch, which is dereferenced unchecked, so its rows
    // must be loadable. Tests that need a different batch call find_key_rows directly.
    Rows ki_find(const MemtablePtr& m, const std::vector<KeyProbe>& probes) {
        return store_->find_key_rows(*m, probes, *m->shared_data(ctx()));
    }
    // Gives null both when the store keeps no entry for this id and when the entry is not a
    // KeyIndex.
    std::shared_ptr<KeyIndex> ki_entry(const MemtablePtr& m) {
        return std::dynamic_pointer_cast<KeyIndex>(store_->key_index(m->id()));
    }
    // GoogleTest builds a new fixture for each test, so no index entry carries over from one test
    // to the next.
    std::shared_ptr<MemtableStore> store_ = MemtableStore::create(1'000'000, 30, 999'999, 3600);
};

TEST_F(MemtableKeyIndexTest, LaterLookupsIndexOnlyAppendedRows) {
    MemtablePtr m = ki_memtable(mt_rows(0, 1000));
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(5)})}), (Rows{5}));
    EXPECT_EQ(ki_entry(m)->indexed_rows, 1000u);

    // Values 5..14 land at rows 1000..1009, which gives key 5 a second row at 1000.
    m->append(ctx(), mt_rows(5, 10));
    // Rows 0..999 of this batch read -1; only a lookup that re-indexed them would lose row 5.
    std::vector<std::int64_t> values(1000, -1);
    for (std::int64_t v = 5; v < 15; ++v) values.push_back(v);
    const RecordBatch doctored = mt_batch(values);
    // Row 5 can come only from the first lookup's entry and row 1000 only from the newly read
    // tail. Key -1 finds nothing because the doctored rows are never read.
    EXPECT_EQ(store_->find_key_rows(*m, {ki_probe({0}, {ki_int(5), ki_int(-1)})}, doctored), (Rows{5, 1000}));
    EXPECT_EQ(ki_entry(m)->indexed_rows, 1010u);
}

TEST_F(MemtableKeyIndexTest, ProbesMergeAndNullKeysFindNothing) {
    MemtablePtr m = ki_memtable(mt_batch({0, 1, 2, 3, 4, 5, 6, 7}));
    // Values equal their row numbers here. Key 7 is asked for by both probes, yet row 7 appears
    // once, and the merged result is in row order rather than probe order.
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(7), ki_int(3)}), ki_probe({0}, {ki_int(7)})}), (Rows{3, 7}));
    EXPECT_EQ(ki_find(m, {ki_probe({5}, {ki_int(1)})}), Rows{}) << "a key column beyond the batch";

    RecordBatch with_null = mt_batch({1, 2});
    {
        std::vector<types::ColumnArray> cols = types::ColumnArray::clone_vec(with_null.columns());
        // The batch now holds 1, 2, NULL, so the NULL sits at row 2.
        cols[0].push_null();
        with_null = RecordBatch::try_new(with_null.schema_ptr(), std::move(cols));
    }
    // This memtable is created outside the store. A lookup works on the memtable and batch it is
    // given, so no registration is needed.
    MemtablePtr n = Memtable::create("db", "u", "", mt_columns({"id"}));
    n->append(ctx(), std::move(with_null));
    const KeyTuple null_key{ScalarValue::null(types::DataType::Int64)};
    // The NULL in the probe does not match the NULL at row 2; key 2 in the same probe still finds
    // row 1.
    EXPECT_EQ(ki_find(n, {ki_probe({0}, {null_key, ki_int(2)})}), (Rows{1}));
}

TEST_F(MemtableKeyIndexTest, OtherKeyListsAndOtherReplacementsRebuild) {
    MemtablePtr m = ki_memtable(mt_batch({4, 5, 6}));
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(5)})}), (Rows{1}));
    // An UPDATE swaps the batch without a remap: the index must not answer from the old rows.
    ASSERT_TRUE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_batch({5, 9, 5}))));
    // Both batches have three rows, so the row count cannot reveal the swap. An index kept from
    // {4, 5, 6} would answer row 1, where the value is now 9.
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(5)})}), (Rows{0, 2}));
    EXPECT_EQ(ki_entry(m)->built_version, m->batch_version());

    auto two = mt_batch({5, 9, 5});
    std::vector<types::ColumnArray> cols = types::ColumnArray::clone_vec(two.columns());
    // The rows become (5, 1), (9, 2), (5, 1), so the two-column key (5, 1) matches rows 0 and 2.
    cols.push_back(testing::mt_int64_column({1, 2, 1}));
    ASSERT_TRUE(m->replace_pending_batch(
        ctx(), std::make_shared<RecordBatch>(RecordBatch::try_new(types::Schema{mt_columns({"id", "b"})},
                                                                  std::move(cols)))));
    EXPECT_EQ(ki_find(m, {ki_probe({0, 1}, {KeyTuple{ScalarValue::int64(5), ScalarValue::int64(1)}})}),
              (Rows{0, 2}));
    // The list {0} from the earlier lookups is gone: the rebuilt entry holds only the list that
    // this lookup asked for.
    EXPECT_EQ(ki_entry(m)->key_lists, (std::vector<std::vector<std::uint64_t>>{{0, 1}}));
}

// Keys are read from the column buffers: they must meet exactly where the key checks find the values
// equal, so -0.0 is 0.0, a NaN of another spelling finds a NaN, and text is not split across columns.
TEST_F(MemtableKeyIndexTest, KeysMeetAsTheirValuesCompare) {
    // The lookups below read the batch passed to them, not this memtable's own INT64 column. Its
    // six rows match the six rows of that batch.
    MemtablePtr m = ki_memtable(mt_rows(0, 6));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ColumnArray> cols(2);
    cols[0] = ColumnArray::new_empty(DataType::Float64);
    cols[1] = ColumnArray::new_empty(DataType::VarChar);
    const std::vector<std::pair<double, std::optional<std::string>>> rows = {
        {0.0, "ab"}, {-0.0, "ab"}, {nan, "ab"}, {0.0, "b"}, {0.0, std::nullopt}, {0.0, "ab"}};
    for (const auto& [f, s] : rows) {
        cols[0].push_scalar(ScalarValue::float64(f));
        // An empty optional becomes a NULL, so row 4 has a valid float but an incomplete key.
        cols[1].push_scalar(ScalarValue::varchar(s));
    }
    const RecordBatch batch = RecordBatch::try_new(
        types::Schema{{ColumnDef::make("f", DataType::Float64), ColumnDef::make("s", DataType::VarChar)}},
        std::move(cols));
    auto probe = [&](double f, std::optional<std::string> s) {
        return store_->find_key_rows(*m, {ki_probe({0, 1}, {{ScalarValue::float64(f), ScalarValue::varchar(s)}})},
                                     batch);
    };
    EXPECT_EQ(probe(0.0, "ab"), (Rows{0, 1, 5}));
    EXPECT_EQ(probe(-0.0, "ab"), (Rows{0, 1, 5}));
    EXPECT_EQ(probe(nan, "ab"), (Rows{2}));
    // This NaN differs in its bits from the quiet NaN stored in row 2, so a plain byte comparison
    // of the two would miss it.
    EXPECT_EQ(probe(-std::numeric_limits<double>::signaling_NaN(), "ab"), (Rows{2}));
    EXPECT_EQ(probe(0.0, "b"), (Rows{3}));
    EXPECT_EQ(probe(0.0, std::nullopt), Rows{}) << "a key with a NULL is never indexed";
    // The same memtable is now probed by text alone. The float no longer matters, so the NaN row 2
    // joins in, while row 3 holds "b" and row 4 is NULL.
    EXPECT_EQ(store_->find_key_rows(*m, {ki_probe({1}, {{ScalarValue::varchar("ab")}})}, batch), (Rows{0, 1, 2, 5}));
}

TEST_F(MemtableKeyIndexTest, RemapFollowsOneDeletion) {
    MemtablePtr m = ki_memtable(mt_batch({10, 20, 30, 40, 20}));
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(20), ki_int(40)})}), (Rows{1, 3, 4}));
    ASSERT_TRUE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_batch({10, 30, 20}))));
    // The deleted positions and the count of 5 describe the batch before the replacement. Old rows
    // 0, 2 and 4 survive and move to 0, 1 and 2. The memtable must already hold the new batch,
    // since the entry takes over its current version.
    store_->remap_key_index(*m, {1, 3}, 5);

    auto entry = ki_entry(m);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->indexed_rows, 3u);
    EXPECT_EQ(entry->built_version, m->batch_version());
    const KeyRowsMap& map = entry->maps.at(0);
    EXPECT_EQ(map.at(key_bytes(ki_int(20))), (Rows{2}));
    // Key 40 lost its only row, so the key itself is removed instead of staying with an empty
    // list.
    EXPECT_FALSE(map.contains(key_bytes(ki_int(40))));
    EXPECT_EQ(map.at(key_bytes(ki_int(30))), (Rows{1}));
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(20), ki_int(40)})}), (Rows{2}));
}

TEST_F(MemtableKeyIndexTest, RemapDropsAnIndexItCannotFollow) {
    struct Case {
        const char* name;
        int replacements;
        std::vector<std::uint32_t> deleted;
        std::uint64_t old_rows;
    };
    // Each case breaks one condition. In the first, 3 - 1 = 2 rows is right but the version moved
    // twice; in the second, 3 - 2 = 1 does not match the two rows present; in the third, 4 - 2 = 2
    // fits and only the order is wrong.
    const Case cases[] = {
        {"two replacements since the build", 2, {1}, 3},
        {"row count does not add up", 1, {1, 2}, 3},
        {"deleted rows out of order", 1, {2, 1}, 4},
    };
    for (const Case& c : cases) {
        MemtablePtr m = Memtable::create("db", c.name, "", mt_columns({"id"}));
        m->append(ctx(), mt_batch({1, 2, 3}));
        // This lookup creates the entry; without it the null check at the end would pass even if
        // the remap did nothing.
        store_->find_key_rows(*m, {ki_probe({0}, {ki_int(1)})}, *m->shared_data(ctx()));
        for (int k = 0; k < c.replacements; ++k)
            ASSERT_TRUE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_batch({1, 3}))));
        store_->remap_key_index(*m, c.deleted, c.old_rows);
        EXPECT_EQ(store_->key_index(m->id()), nullptr) << c.name;
    }
}

// A row appended after the last lookup is not in the index yet; a remap must not count it as indexed, or
// REPLACE would never find its key again.
TEST_F(MemtableKeyIndexTest, RemapKeepsRowsAppendedSinceTheLastLookupFindable) {
    MemtablePtr m = ki_memtable(mt_batch({1, 2, 3}));
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(1)})}), (Rows{0}));
    m->append(ctx(), mt_batch({7}));
    ASSERT_TRUE(m->replace_pending_batch(ctx(), std::make_shared<RecordBatch>(mt_batch({1, 3, 7}))));
    // The index covered three of the four old rows, and deleting row 1 leaves two it knows. The 7,
    // now at row 2, must still count as unread so that the next lookup picks it up.
    store_->remap_key_index(*m, {1}, 4);
    EXPECT_EQ(ki_find(m, {ki_probe({0}, {ki_int(7)})}), (Rows{2}));
}

TEST(MemtableKeyHashTest, EqualKeysHashAlikeUnderOneSeedOnly) {
    KeyTupleHash a;
    KeyTupleHash b;
    const KeyTuple k{ScalarValue::varchar("abc"), ScalarValue::int64(1)};
    EXPECT_EQ(a(k), a(KeyTuple{ScalarValue::varchar("abc"), ScalarValue::int64(1)}));
    EXPECT_NE(a(k), b(k)) << "each map draws its own key";
    // Both tuples join to "abc", so the hash must take in where one value ends and the next
    // begins.
    EXPECT_NE(a(KeyTuple{ScalarValue::varchar("ab"), ScalarValue::varchar("c")}),
              a(KeyTuple{ScalarValue::varchar("a"), ScalarValue::varchar("bc")}));
}

}  // namespace
}  // namespace korvel::storage::memtable
