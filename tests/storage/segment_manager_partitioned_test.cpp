// Splitting a bulk batch by partition key: whole batches, contiguous runs and regrouped rows, the order of
// the appends, and what a failing append leaves.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "segment_manager_test_util.h"
#include "segment_test_util.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment_writer/active_files.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
namespace {

using catalog::schema::PartitionType;
using testing::DataDirTest;
using types::ColumnDef;
using types::DataType;
namespace segtest = segment::test;

// One call of the append callback. The ids equal the row numbers in the source batch, because the
// fixture numbers them from 0, so `rows` shows which rows went into the part and in what order.
struct SmPartAppend {
    std::string key;
    std::vector<std::int64_t> rows;  // column "id"
    const types::ColumnArray* first_column = nullptr;
};

// append_batch_partitioned takes the append step as a callback. The tests of the splitting pass
// one that only notes or inspects the parts, while those about file names pass one that calls the
// real append_batch.
class SmPartitionedTest : public DataDirTest {
  protected:
    // Column "id" 0..n-1 and the key column "k" holding `keys`.
    types::RecordBatch batch(const std::vector<std::string>& keys) {
        const std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64),
                                             ColumnDef::make("k", DataType::VarChar)};
        return segtest::batch(cols, {segtest::int64_range(0, keys.size()), segtest::strings(keys)});
    }
    // Sets just the two fields that choose the key; a negative index stands for no key column. A
    // Mod table also needs its parameter, which its test sets itself.
    catalog::schema::TableMeta meta(PartitionType type, std::int32_t idx) {
        catalog::schema::TableMeta m;
        m.partition_type = type;
        m.partition_key_idx = idx;
        return m;
    }
    // `fail_at` counts from 0 and is compared with the parts noted so far, so recorder(1) accepts
    // one part and throws on the second. The callback writes into the fixture, which must outlive
    // it.
    PartitionAppend recorder(std::optional<std::size_t> fail_at = std::nullopt) {
        return [this, fail_at](std::string_view db, std::string_view table, std::string_view key,
                               types::RecordBatch part, bool a, bool b) -> std::uint64_t {
            // The names and the two flags must reach the callback as they were given, so a caller
            // has to pass "db", "t", true and false.
            EXPECT_EQ(db, "db");
            EXPECT_EQ(table, "t");
            EXPECT_TRUE(a);
            EXPECT_FALSE(b);
            // Throws before anything is noted, so `appends` holds only the parts that succeeded.
            if (fail_at && appends.size() == *fail_at) throw DbError::io_errno(5);
            SmPartAppend rec{std::string(key), {}, nullptr};
            const types::ColumnArray& ids = part.columns()[0];
            for (std::size_t i = 0; i < part.num_rows(); ++i) rec.rows.push_back(*ids.int_at(i));
            appends.push_back(std::move(rec));
            // The row counts returned here are what the splitter adds up for its own result, which
            // the tests compare with the size of the batch.
            return part.num_rows();
        };
    }

    std::vector<SmPartAppend> appends;
    // Used only by tests whose callback writes no segment; the others make a manager of their own.
    std::shared_ptr<SegmentManager> m_ = testing::make_manager(data_);
};

TEST_F(SmPartitionedTest, PartsGoOutInFirstAppearanceOrder) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> expected;
    };
    // Parts are ordered by the first row of each key, and rows keep their order within a part. For
    // A, B, C, B that gives A with row 0, B with rows 1 and 3, then C with row 2: B comes before C
    // although its last row follows it. The empty string is a key like any other.
    const Case cases[] = {
        {{"A", "A", "B", "B", "C"}, {{"A", {0, 1}}, {"B", {2, 3}}, {"C", {4}}}},  // runs
        {{"A", "B", "A"}, {{"A", {0, 2}}, {"B", {1}}}},                          // regrouped
        {{"A", "B", "C", "B"}, {{"A", {0}}, {"B", {1, 3}}, {"C", {2}}}},
        {{"A", "A", "A"}, {{"A", {0, 1, 2}}}},
        {{"", "x", ""}, {{"", {0, 2}}, {"x", {1}}}},
    };
    for (const Case& c : cases) {
        // The recorder adds to a member of the fixture, so parts from the previous case have to be
        // cleared first.
        appends.clear();
        EXPECT_EQ(m_->append_batch_partitioned("db", "t", meta(PartitionType::Value, 1), batch(c.keys), true, false,
                                               recorder()),
                  c.keys.size());
        // Stops the test on a wrong number of parts, because the loop below indexes both lists
        // with the same counter.
        ASSERT_EQ(appends.size(), c.expected.size()) << c.keys.size();
        for (std::size_t i = 0; i < appends.size(); ++i) {
            EXPECT_EQ(appends[i].key, c.expected[i].first);
            EXPECT_EQ(appends[i].rows, c.expected[i].second) << appends[i].key;
        }
    }
}

TEST_F(SmPartitionedTest, OnePartitionOrNoneAppendsTheBatchUncopied) {
    // Three ways to end up with a single part: all rows share the key "A", the table has no
    // partition type although a key index is set, or there is no key column. The last two must
    // give the empty key.
    for (const auto& [type, idx, key] : {std::tuple{PartitionType::Value, 1, std::string("A")},
                                         std::tuple{PartitionType::None, 1, std::string()},
                                         std::tuple{PartitionType::Value, -1, std::string()}}) {
        types::RecordBatch b = batch({"A", "A"});
        // The address of the id values is taken before the batch is moved away. Finding the same
        // address in the callback shows that the values were handed on and not copied.
        const void* data = b.columns()[0].as<types::Int64Array>().values.data();
        const void* seen = nullptr;
        // Starts as a value that no case expects, so an empty key from the callback can be told
        // from a callback that never ran.
        std::string seen_key = "?";
        m_->append_batch_partitioned("db", "t", meta(type, idx), std::move(b), true, false,
                                     [&](std::string_view, std::string_view, std::string_view k,
                                         types::RecordBatch part, bool, bool) -> std::uint64_t {
                                         seen = part.columns()[0].as<types::Int64Array>().values.data();
                                         seen_key = std::string(k);
                                         return part.num_rows();
                                     });
        EXPECT_EQ(seen, data);
        EXPECT_EQ(seen_key, key);
    }
}

TEST_F(SmPartitionedTest, AFailingAppendKeepsEarlierPartsAndStops) {
    // The first list consists of plain runs. In the second, A comes back at row 3, so its rows
    // must be regrouped. The failure has to behave the same on both paths.
    for (const std::vector<std::string>& keys :
         {std::vector<std::string>{"A", "B", "C"}, std::vector<std::string>{"A", "B", "C", "A"}}) {
        appends.clear();
        EXPECT_THROW(m_->append_batch_partitioned("db", "t", meta(PartitionType::Value, 1), batch(keys), true,
                                                  false, recorder(1)),
                     DbError);
        // The throw comes on B, the second part. A was appended before it and is not taken back.
        ASSERT_EQ(appends.size(), 1u);
        EXPECT_EQ(appends[0].key, "A");
    }
}

// Integer keys go through the value shortcuts (a repeat of the previous row, a value seen before), which
// must give the groups the keys would.
TEST_F(SmPartitionedTest, IntegerValueKeysAndMissingColumns) {
    struct Case {
        std::vector<std::optional<std::int64_t>> values;
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> expected;  // key, row positions
    };
    // The first case has runs only, while the second returns to 7, -3 and NULL after other values,
    // so groups already seen must be found again. The third puts NULL next to a real 0.
    const Case cases[] = {
        {{7, 7, -3, std::nullopt}, {{"7", {0, 1}}, {"-3", {2}}, {"", {3}}}},
        {{7, -3, 7, std::nullopt, -3, std::nullopt, 7}, {{"7", {0, 2, 6}}, {"-3", {1, 4}}, {"", {3, 5}}}},
        {{std::nullopt, 0, std::nullopt}, {{"", {0, 2}}, {"0", {1}}}},
    };
    const std::vector<ColumnDef> cols = {ColumnDef::make("k", DataType::Int64), ColumnDef::make("pos", DataType::Int64)};
    for (const Case& c : cases) {
        types::Int64Array v;
        v.nulls = types::Bitmap::new_cleared(c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // A NULL is stored as 0 with its null bit set. For NULL, 0, NULL the stored values are
            // therefore 0, 0, 0, and only the bits separate rows 0 and 2, with the empty key, from
            // row 1 with key "0".
            v.values.push_back(c.values[i].value_or(0));
            if (!c.values[i]) v.nulls.set(i);
        }
        // The second column holds each row's original position, as repeated keys alone could not
        // show which rows a part received.
        auto b = types::RecordBatch::try_new(types::Schema{cols},
                                             {types::ColumnArray(std::move(v)), segtest::int64_range(0, c.values.size())});
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> got;
        // The batch is passed without a move because the first case uses it again below.
        m_->append_batch_partitioned("db", "t", meta(PartitionType::Value, 0), b, true, false,
                                     [&](std::string_view, std::string_view, std::string_view k,
                                         types::RecordBatch part, bool, bool) -> std::uint64_t {
                                         std::vector<std::uint32_t> rows;
                                         for (std::size_t i = 0; i < part.num_rows(); ++i)
                                             rows.push_back(static_cast<std::uint32_t>(*part.columns()[1].int_at(i)));
                                         got.emplace_back(std::string(k), std::move(rows));
                                         return part.num_rows();
                                     });
        EXPECT_EQ(got, c.expected) << c.values.size();
        // Done once, as it does not depend on the values. Index 5 lies outside the two columns and
        // must raise an internal fault instead of being read as a table without a key.
        if (&c == &cases[0]) {
            EXPECT_THROW(m_->append_batch_partitioned("db", "t", meta(PartitionType::Value, 5), b, true, false,
                                                      recorder()),
                         InternalFault);
        }
    }
}

TEST_F(SmPartitionedTest, ModKeysNameTheSealedPartitionFiles) {
    const std::vector<ColumnDef> cols = {ColumnDef::make("v", DataType::Int64)};
    types::Int64Array v;
    // With the parameter 5, the key is the remainder brought into 0 to 4: 10 gives 0, 4 gives 4,
    // and -7 gives 3, not the -2 that the C++ operator yields. This is where p0, p3 and p4 below
    // come from.
    v.values = {-7, 4, 10};
    auto b = types::RecordBatch::try_new(types::Schema{cols}, {types::ColumnArray(std::move(v))});
    catalog::schema::TableMeta m = meta(PartitionType::Mod, 0);
    m.partition_param = 5;
    // A manager over the test's own directory (the fixture's is made before that is chosen).
    std::shared_ptr<SegmentManager> sm = testing::make_manager(data_);
    EXPECT_EQ(sm->append_batch_partitioned("db", "t", m, std::move(b), true, false,
                                           [&](std::string_view db, std::string_view table, std::string_view key,
                                               types::RecordBatch part, bool a, bool p) {
                                               return append_batch(*sm, db, table, key, std::move(part), a, p);
                                           }),
              3u);
    // The expected names are those of sealed files, so sealing has to come before the directory is
    // listed.
    sm->seal_table_active_segments("db", "t");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_ / "db" / "t")) {
        const std::string name = e.path().filename().string();
        // Other files in the table directory do not matter here; only the names of the data files
        // are compared.
        if (name.ends_with(".dat")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"p0_0001.dat", "p3_0001.dat", "p4_0001.dat"}));
}

TEST_F(SmPartitionedTest, TheEmptyKeyOfAPartitionedTableIsAPartition) {
    std::shared_ptr<SegmentManager> sm = testing::make_manager(data_);
    const auto append = [&](std::string_view db, std::string_view table, std::string_view key,
                            types::RecordBatch part, bool a, bool p) {
        return append_batch(*sm, db, table, key, std::move(part), a, p);
    };
    // Set before the first append, and for "t" only. It is what separates the two tables: both get
    // an empty key, but in "t" that key names a partition of its own.
    sm->set_table_partitioned("db", "t", true);
    // A NULL key under DAY and a text that names no date both give the empty key.
    EXPECT_EQ(sm->append_batch_partitioned("db", "t", meta(PartitionType::Day, 1), batch({"2024-01-15", "", "x"}),
                                           true, false, append),
              3u);
    EXPECT_EQ(sm->append_batch_partitioned("db", "u", meta(PartitionType::None, -1), batch({"a"}), true, false, append),
              1u);
    sm->seal_table_active_segments("db", "t");
    sm->seal_table_active_segments("db", "u");
    // Sorted, because the directory is read in no fixed order.
    const auto names = [&](const std::string& table) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data_ / "db" / table)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".dat")) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // The three rows make two files: the date becomes 20240115, and the two rows without a date
    // share the empty key, which leaves nothing between "p" and the underscore.
    EXPECT_EQ(names("t"), (std::vector<std::string>{"p20240115_0001.dat", "p_0001.dat"}));
    // An empty key in a table not marked as partitioned gives an ordinary numbered segment.
    EXPECT_EQ(names("u"), (std::vector<std::string>{"seg_00001.dat"}));
}

}  // namespace
}  // namespace korvel::storage::segment_manager
