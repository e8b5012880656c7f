// The join hash table: NULL keys stored but never found, rows in append order, tuple keys, the coalesced
// build batch, the distinct keys handed to an IN filter, and the whole-column lookup through each form of
// probe filter.

#include <gtest/gtest.h>

#include <limits>

#include "filter_test_util.h"
#include "sql/execution/join/join_hashtable.h"

namespace korvel::sql::execution::testing {
namespace {

using join_hashtable::BuildPosition;
using join_hashtable::JoinHashTable;
using scan::testing::sc_texts;

const std::vector<ColumnDef> kDefs{sc_def("k", DataType::Int32), sc_def("v", DataType::Int64)};

RecordBatch jh_batch(const std::vector<std::optional<std::int64_t>>& k) {
    ColumnArray keys = ColumnArray::new_empty(DataType::Int32);
    std::vector<std::optional<std::int64_t>> v;
    for (const auto& x : k) {
        keys.push_scalar(x ? ScalarValue::int32(static_cast<std::int32_t>(*x)) : ScalarValue::null(DataType::Int32));
        v.push_back(static_cast<std::int64_t>(v.size()));
    }
    return sc_batch(kDefs, {std::move(keys), sc_int64s(v)});
}

TEST(JoinHashTable, FindsRowsInAppendOrderAndKeepsNullKeysOutOfTheMap) {
    for (const bool coalesced : {false, true}) {
        SCOPED_TRACE(coalesced ? "coalesced" : "as appended");
        JoinHashTable t({0});
        t.append_batch(jh_batch({5, std::nullopt, 7}));
        t.append_batch(jh_batch({}));
        t.append_batch(jh_batch({5, 5}));
        t.reset_matched();
        EXPECT_EQ(t.row_count(), 5u);
        if (coalesced) t.coalesce_batches();
        const std::vector<BuildPosition> five = t.lookup(std::vector<ScalarValue>{ScalarValue::int64(5)});
        ASSERT_EQ(five.size(), 3u);
        std::vector<std::uint64_t> global;
        for (const BuildPosition& p : five) global.push_back(t.global_row(p));
        EXPECT_EQ(global, (std::vector<std::uint64_t>{0, 3, 4}));
        EXPECT_TRUE(t.lookup(std::vector<ScalarValue>{ScalarValue::null(DataType::Int32)}).empty());
        EXPECT_TRUE(t.lookup(std::vector<ScalarValue>{ScalarValue::varchar("5")}).empty());
        t.matched()[0] = 1;
        std::vector<std::uint64_t> unmatched;
        for (const BuildPosition& p : t.unmatched_rows()) unmatched.push_back(t.global_row(p));
        EXPECT_EQ(unmatched, (std::vector<std::uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(t.row_values(five[2], 3),
                  (std::vector<ScalarValue>{ScalarValue::int32(5), ScalarValue::int64(1), ScalarValue::null(DataType::Int64)}));
        std::vector<ScalarValue> keys = t.distinct_keys();
        std::sort(keys.begin(), keys.end(), [](const ScalarValue& a, const ScalarValue& b) { return a.as_i64() < b.as_i64(); });
        EXPECT_EQ(keys, (std::vector<ScalarValue>{ScalarValue::int64(5), ScalarValue::int64(7)}));
    }
}

TEST(JoinHashTable, AnEmptyTableHasNoRowsAndNoKeys) {
    JoinHashTable t({0});
    t.reset_matched();
    EXPECT_TRUE(t.unmatched_rows().empty());
    EXPECT_TRUE(t.distinct_keys().empty());
    EXPECT_EQ(t.batch_offsets(), std::vector<std::uint64_t>{0});
}

TEST(JoinHashTable, TupleKeysMeetOnEveryColumn) {
    const std::vector<ColumnDef> defs{sc_def("a", DataType::VarChar), sc_def("b", DataType::Int64)};
    JoinHashTable t({0, 1});
    t.append_batch(sc_batch(defs, {sc_texts({"x", "x", std::nullopt}), sc_int64s({1, 2, 1})}));
    EXPECT_EQ(t.lookup(std::vector<ScalarValue>{ScalarValue::varchar("x"), ScalarValue::int64(2)}).size(), 1u);
    EXPECT_TRUE(t.lookup(std::vector<ScalarValue>{ScalarValue::varchar("y"), ScalarValue::int64(1)}).empty());
    // A key column the batch lacks gives no key at all.
    JoinHashTable missing({0, 5});
    missing.append_batch(sc_batch(defs, {sc_texts({"x"}), sc_int64s({1})}));
    EXPECT_EQ(missing.row_count(), 1u);
    EXPECT_TRUE(missing.distinct_keys().empty());
}

// Build keys `count` values `step` apart from `first`, each on two rows, the forms of filter they get, and
// a probe column of every key, its neighbours, the values just past the keys' range, the integer extremes,
// runs of consecutive values and NULLs: each row's first build row must be the one the map gives the key
// alone.
struct JhFilterCase {
    const char* name;
    std::int64_t first;
    std::int64_t step;
    std::int64_t count;
    JoinHashTable::ProbeFilter form;
};

TEST(JoinHashTable, AWholeProbeColumnFindsWhatTheMapFindsThroughEveryFilterForm) {
    const JhFilterCase cases[] = {
        {"a table of first rows", -50, 1, 100, JoinHashTable::ProbeFilter::FirstRows},
        {"one bit per value of the range", -20000, 7, 5000, JoinHashTable::ProbeFilter::RangeBits},
        {"hashed bits", 3, 1000003, 5000, JoinHashTable::ProbeFilter::HashBits},
        {"the map alone", 3, 1000003, 100, JoinHashTable::ProbeFilter::None},
    };
    const std::vector<ColumnDef> defs{sc_def("k", DataType::Int64)};
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (const JhFilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<std::int64_t>> keys;
        for (int copy = 0; copy < 2; ++copy) {
            for (std::int64_t i = 0; i < c.count; ++i) keys.push_back(c.first + (i * c.step));
        }
        keys.push_back(std::nullopt);
        JoinHashTable t({0});
        t.append_batch(sc_batch(defs, {sc_int64s(keys)}));
        t.coalesce_batches();
        t.build_probe_filter();
        ASSERT_EQ(t.probe_filter(), c.form);
        const std::int64_t last = c.first + ((c.count - 1) * c.step);
        std::vector<std::optional<std::int64_t>> probe{c.first - 1, last + 1, kMin, kMax, std::nullopt, 0};
        for (std::int64_t i = 0; i < c.count; ++i) {
            const std::int64_t k = c.first + (i * c.step);
            probe.insert(probe.end(), {k, k + 1, std::nullopt, k - 1});
        }
        // Runs of consecutive values across each end of the keys' range, as a key column read in key
        // order probes; one NULL inside.
        for (std::int64_t v = c.first - 100; v < c.first + 200; ++v) probe.emplace_back(v);
        for (std::int64_t v = last - 200; v < last + 100; ++v) probe.emplace_back(v);
        probe[probe.size() - 150] = std::nullopt;
        std::vector<JoinHashTable::RowId> heads;
        t.first_rows_of_column(sc_int64s(probe), heads);
        ASSERT_EQ(heads.size(), probe.size());
        for (std::size_t r = 0; r < probe.size(); ++r) {
            JoinHashTable::RowId want = JoinHashTable::kNoRow;
            if (probe[r]) {
                const std::vector<BuildPosition> rows = t.lookup(std::vector<ScalarValue>{ScalarValue::int64(*probe[r])});
                if (!rows.empty()) want = static_cast<JoinHashTable::RowId>(t.global_row(rows.front()));
            }
            ASSERT_EQ(heads[r], want) << "probe row " << r << ": " << (probe[r] ? std::to_string(*probe[r]) : "NULL");
        }
        // Every key was found, on its first row.
        EXPECT_EQ(heads[6], 0u);
        // The hits alone: the rows that meet a build row, in order, with the same first rows.
        std::vector<std::uint32_t> hit_rows;
        std::vector<JoinHashTable::RowId> hit_heads;
        t.hits_of_column(sc_int64s(probe), hit_rows, hit_heads);
        std::vector<std::uint32_t> want_rows;
        std::vector<JoinHashTable::RowId> want_heads;
        for (std::size_t r = 0; r < heads.size(); ++r) {
            if (heads[r] == JoinHashTable::kNoRow) continue;
            want_rows.push_back(static_cast<std::uint32_t>(r));
            want_heads.push_back(heads[r]);
        }
        EXPECT_EQ(hit_rows, want_rows);
        EXPECT_EQ(hit_heads, want_heads);
        // Without its filter the map answers alone, the same.
        t.drop_probe_filter();
        EXPECT_EQ(t.probe_filter(), JoinHashTable::ProbeFilter::None);
        std::vector<JoinHashTable::RowId> plain;
        t.first_rows_of_column(sc_int64s(probe), plain);
        EXPECT_EQ(plain, heads);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::testing
