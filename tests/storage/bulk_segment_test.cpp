// Bulk chunks written as row groups of an active segment, with statistics read from the payload bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>

#include "bulk_test_util.h"
#include "protocol/bulk_batch.h"
#include "segment_test_util.h"
#include "storage/segment/reader.h"
#include "storage/segment/stats.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/bulk_segment.h"
#include "storage/segment_writer/direct_bulk.h"
#include "storage/segment_writer/write_helpers.h"
#include "storage_context_util.h"
#include "types/column_array.h"

namespace korvel::storage::segment_manager {
namespace {

namespace fs = std::filesystem;
using bulk_test::Bytes;
using bulk_test::Column;
using bulk_test::fixed;
using bulk_test::variable;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// A parsed payload with the bytes it views.
struct Parsed {
    // The parsed columns point into this buffer, so it must outlive them and stay unchanged. A
    // copied Parsed would still view the buffer of its source, which is why the helpers hand it
    // round by pointer.
    Bytes bytes;
    bulk_payload::BulkPayload p;
};
// Stores the bytes in their final place on the heap before parsing them. Parsing a local buffer
// first and copying it in afterwards would leave the columns viewing freed memory.
std::unique_ptr<Parsed> parsed(std::uint32_t rows, const std::vector<Column>& cols) {
    auto out = std::make_unique<Parsed>();
    out->bytes = bulk_test::payload("t", rows, cols);
    out->p = protocol::bulk_batch::parse(out->bytes);
    return out;
}

// Sends one column through the real encoder and parser, so the statistics come from wire bytes;
// with a single column, front() is its entry.
segment::ColumnStats stats_of(std::uint32_t rows, const Column& c) {
    auto p = parsed(rows, {c});
    return helpers::bulk_column_stats(p->p.columns, rows).front();
}

TEST(BulkColumnStats, BoundsAndNullCountsPerType) {
    // Blob and vector columns get no bounds, and the NULLs standing in for them are typed Int64
    // whatever the column's own type is.
    const ScalarValue null64 = ScalarValue::null(DataType::Int64);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::uint32_t rows;
        Column column;
        ScalarValue min, max;
        std::uint64_t nulls;
    };
    // NULL rows still carry a slot or entry in the payload, and the rows are chosen so that
    // reading one would show. In the second case, slots 0 and 3 hold -100 and 100 but are NULL,
    // leaving bounds 2 and 3. Likewise 0xFFFFFFFF would become the minimum under a signed compare,
    // and so would the text starting with byte 0xC3 if bytes were compared as signed. NaN is left
    // out of the bounds yet is not counted as NULL.
    const Case cases[] = {
        {"int64", 9, fixed<std::int64_t>("c", DataType::Int64, {5, -3, 9, 0, 7, 7, 1, -2, 4}),
         ScalarValue::int64(-3), ScalarValue::int64(9), 0},
        {"int64 nulls hide the extremes", 4, fixed<std::int64_t>("c", DataType::Int64, {-100, 2, 3, 100}, {0, 3}),
         ScalarValue::int64(2), ScalarValue::int64(3), 2},
        {"uint32 compares unsigned", 3, fixed<std::uint32_t>("c", DataType::UInt32, {1, 0xFFFFFFFFu, 7}),
         ScalarValue::uint32(1), ScalarValue::uint32(0xFFFFFFFFu), 0},
        {"uint64 compares unsigned", 2, fixed<std::uint64_t>("c", DataType::UInt64, {1, (1ULL << 63) + 1}),
         ScalarValue::uint64(1), ScalarValue::uint64((1ULL << 63) + 1), 0},
        {"int8 sign", 3, fixed<std::int8_t>("c", DataType::Int8, {-128, 127, 0}), ScalarValue::int8(-128),
         ScalarValue::int8(127), 0},
        {"date", 2, fixed<std::int32_t>("c", DataType::Date, {-5, 19000}), ScalarValue::date(-5),
         ScalarValue::date(19000), 0},
        {"float64 keeps NaN out", 3, fixed<double>("c", DataType::Float64, {nan, 2.5, -1.0}),
         ScalarValue::float64(-1.0), ScalarValue::float64(2.5), 0},
        {"bool", 3, fixed<std::uint8_t>("c", DataType::Bool, {1, 1, 0}, {2}), ScalarValue::boolean(true),
         ScalarValue::boolean(true), 1},
        {"varchar bytewise, prefix first", 4, variable("c", DataType::VarChar, {"b", "ab", "a", "\xC3\xA9"}),
         ScalarValue::varchar("a"), ScalarValue::varchar("\xC3\xA9"), 0},
        {"varchar with NULLs", 3, variable("c", DataType::VarChar, {"zz", "m", ""}, {0, 2}), ScalarValue::varchar("m"),
         ScalarValue::varchar("m"), 2},
        {"all NULL", 3, fixed<std::int64_t>("c", DataType::Int64, {1, 2, 3}, {0, 1, 2}),
         ScalarValue::null(DataType::Int64), ScalarValue::null(DataType::Int64), 3},
        {"blob counts its NULLs", 3, variable("c", DataType::Blob, {"", "x", ""}, {0, 2}), null64, null64, 2},
        {"vector counts its NULLs", 2, variable("c", DataType::Vector, {"", std::string(4, '\0')}, {0}), null64,
         null64, 1},
    };
    for (const Case& c : cases) {
        const segment::ColumnStats s = stats_of(c.rows, c.column);
        EXPECT_EQ(s.min, c.min) << c.what << ": " << s.min.debug();
        EXPECT_EQ(s.max, c.max) << c.what << ": " << s.max.debug();
        EXPECT_EQ(s.null_count, c.nulls) << c.what;
        // The row count includes the NULL rows, so the number of present values is row_count -
        // null_count.
        EXPECT_EQ(s.row_count, c.rows) << c.what;
    }
}

// The lane loop against a plain fold, over lengths around the lane count and every slot width.
TEST(BulkColumnStats, RawSlotScanAgreesWithAPlainFold) {
    // The fixed seed makes a failing length reproducible.
    std::mt19937_64 rng(7);
    // Starts at 1 because min_element and max_element return end() for an empty range, which must
    // not be dereferenced.
    for (std::uint32_t rows = 1; rows <= 41; ++rows) {
        std::vector<std::int64_t> i64(rows);
        std::vector<std::int16_t> i16(rows);
        std::vector<std::uint8_t> u8(rows);
        for (std::uint32_t r = 0; r < rows; ++r) {
            // Narrowing a 64-bit draw keeps its low bits, so each width sees values from its whole
            // range, negative ones included for the signed types.
            i64[r] = static_cast<std::int64_t>(rng());
            i16[r] = static_cast<std::int16_t>(rng());
            u8[r] = static_cast<std::uint8_t>(rng());
        }
        const auto s64 = stats_of(rows, fixed("c", DataType::Int64, i64));
        EXPECT_EQ(s64.min, ScalarValue::int64(*std::min_element(i64.begin(), i64.end()))) << rows;
        EXPECT_EQ(s64.max, ScalarValue::int64(*std::max_element(i64.begin(), i64.end()))) << rows;
        const auto s16 = stats_of(rows, fixed("c", DataType::Int16, i16));
        EXPECT_EQ(s16.min, ScalarValue::int16(*std::min_element(i16.begin(), i16.end()))) << rows;
        EXPECT_EQ(s16.max, ScalarValue::int16(*std::max_element(i16.begin(), i16.end()))) << rows;
        // The unsigned byte column catches a scan that treats slots as signed: 200 would then read
        // as -56 and sort below 0.
        const auto s8 = stats_of(rows, fixed("c", DataType::UInt8, u8));
        EXPECT_EQ(s8.min, ScalarValue::uint8(*std::min_element(u8.begin(), u8.end()))) << rows;
        EXPECT_EQ(s8.max, ScalarValue::uint8(*std::max_element(u8.begin(), u8.end()))) << rows;
    }
}

TEST(BulkColumnStats, NullCountStopsAtTheRowCount) {
    // Seventeen bits are set: eight in each of the first two bytes and the lowest one in the
    // third.
    const Bytes bitmap = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(helpers::bulk_null_count(bitmap, 0), 0u);
    EXPECT_EQ(helpers::bulk_null_count(bitmap, 3), 3u);
    // Stops inside a byte: eight bits from the first byte and the low four of the second.
    EXPECT_EQ(helpers::bulk_null_count(bitmap, 12), 12u);
    EXPECT_EQ(helpers::bulk_null_count(bitmap, 17), 17u);
    EXPECT_EQ(helpers::bulk_null_count(bitmap, 100), 17u);  // rows past the bitmap are not NULL
    // 24 bytes hold 192 set bits. Counting 150 of them takes two whole 64-bit words and 22 bits of
    // the third, so both the word-wise part and the masked tail matter.
    Bytes wide(24, 0xFF);
    EXPECT_EQ(helpers::bulk_null_count(wide, 150), 150u);
}

TEST(BulkValueSets, DistinctValuesAscendingAndNoneBeyondTheLimit) {
    // Column a repeats 3 and has its 9 under a NULL, so the set is 1, 2, 3. In column b the two
    // empty strings are NULL rows and must not turn up as an empty value.
    auto p = parsed(5, {fixed<std::int32_t>("a", DataType::Int32, {3, 1, 3, 2, 9}, {4}),
                        variable("b", DataType::VarChar, {"y", "x", "y", "", ""}, {3, 4})});
    const auto sets = helpers::bulk_value_sets(p->p.columns, 5);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(*sets[0], (std::vector<ScalarValue>{ScalarValue::int32(1), ScalarValue::int32(2), ScalarValue::int32(3)}));
    EXPECT_EQ(*sets[1], (std::vector<ScalarValue>{ScalarValue::varchar("x"), ScalarValue::varchar("y")}));

    // Both sides of the limit: 1024 distinct values still give a set, while one more gives none at
    // all rather than a truncated set, which would wrongly suggest that the values left out do not
    // occur.
    for (const std::uint32_t distinct : {1024u, 1025u}) {
        std::vector<std::int64_t> v(distinct);
        for (std::uint32_t i = 0; i < distinct; ++i) v[i] = i;
        auto q = parsed(distinct, {fixed("a", DataType::Int64, v)});
        EXPECT_EQ(helpers::bulk_value_sets(q->p.columns, distinct).front().has_value(), distinct == 1024u);
    }
}

// Gives each test a directory of its own with one segment file in it. writer() creates that file,
// chunk() builds payloads matching schema_, append() writes one as a row group, and ids_on_disk()
// reads the ids back through a separate reader. The file name is fixed, so a test that loops over
// cases removes the file before creating the next writer.
class BulkSegmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep tests running in parallel out of each other's files.
        dir_ = fs::temp_directory_path() / ("korvel-bulkseg-" + std::to_string(::getpid()) + "-" + info->name());
        // Clears what an earlier run may have left under the same process id and test name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem error, so a failed
        // cleanup does not fail the test.
        fs::remove_all(dir_, ec);
    }

    // The default of 100 rows per group is more than the tests append, so rows from append_batch
    // stay buffered until something forces them out.
    std::unique_ptr<active_writer::ActiveSegmentWriter> writer(std::uint64_t group_rows = 100) {
        return active_writer::ActiveSegmentWriter::create(segment::ctx(), dir_ / "seg_00001.dat", schema_, group_rows, 3);
    }
    // Rows [from, from + n) of the three columns: id, an INT32 with every third row NULL, a name.
    std::unique_ptr<Parsed> chunk(std::int64_t from, std::uint32_t n) {
        std::vector<std::int64_t> ids;
        std::vector<std::int32_t> v;
        std::vector<std::string> names;
        std::vector<std::uint64_t> nulls;
        // Ids and names count on from `from`, but v and its NULLs depend on the position in the
        // chunk alone. chunk(10, 6) has ids 10 to 15, v slots 0, 10, 20, 30, 40, 50, and NULLs at
        // rows 0 and 3, whose slots still hold 0 and 30.
        for (std::uint32_t i = 0; i < n; ++i) {
            ids.push_back(from + i);
            v.push_back(static_cast<std::int32_t>(i) * 10);
            names.push_back("n" + std::to_string(from + i));
            if (i % 3 == 0) nulls.push_back(i);
        }
        return parsed(n, {fixed("id", DataType::Int64, ids), fixed("v", DataType::Int32, v, nulls),
                          variable("name", DataType::VarChar, names)});
    }
    // Compresses the columns one by one in payload order, then passes both forms to the writer:
    // entry i of z must belong to column i. `full` asks for value sets, while stats_columns picks
    // the columns that get bounds.
    void append(active_writer::ActiveSegmentWriter& w, const Parsed& c, bool full,
                const std::optional<std::vector<std::uint64_t>>& stats_columns) {
        std::vector<active_writer::CompressedColumn> z;
        for (const auto& col : c.p.columns) z.push_back(direct_bulk::compress_bulk_column(col, c.p.rows, 3));
        w.append_encoded_row_group(c.p.columns, z, c.p.rows, full, stats_columns);
    }
    // Concatenates the ids in row group order, so the result also shows where each group landed.
    // It reads the raw values without looking at NULLs, which is fine for the id column because
    // chunk() gives it none. The file needs its metadata written before this call.
    std::vector<std::int64_t> ids_on_disk() {
        segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), dir_ / "seg_00001.dat", true);
        std::vector<std::int64_t> ids;
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            types::RecordBatch b = r.read_all_columns(g);
            const auto& col = b.columns()[0].as<types::Int64Array>();
            ids.insert(ids.end(), col.values.begin(), col.values.end());
        }
        return ids;
    }

    fs::path dir_;
    std::vector<ColumnDef> schema_ = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("v", DataType::Int32),
                                      ColumnDef::make("name", DataType::VarChar)};
    segment::NoSegmentManager hooks_;
};

TEST_F(BulkSegmentTest, StatisticsFollowTheListedColumns) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::uint64_t>> stats_columns;
        std::vector<bool> real;  // per column
    };
    const Case cases[] = {
        {"absent: every column", std::nullopt, {true, true, true}},
        {"empty: none", std::vector<std::uint64_t>{}, {false, false, false}},
        {"column 2 only", std::vector<std::uint64_t>{2}, {false, false, true}},
        {"positions past the columns are skipped", std::vector<std::uint64_t>{0, 7}, {true, false, false}},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "seg_00001.dat");
        auto w = writer();
        auto rows = chunk(10, 6);
        append(*w, *rows, false, c.stats_columns);
        ASSERT_EQ(w->row_groups().size(), 1u) << c.what;
        const segment::RowGroupMeta& g = w->row_groups().front();
        // Expected for each case alike, since the NULL count does not depend on which columns were
        // listed.
        const std::uint64_t nulls[] = {0, 2, 0};  // rows 0 and 3 of v
        for (std::size_t col = 0; col < 3; ++col) {
            const segment::ColumnStats& s = g.stats[col];
            EXPECT_EQ(s.row_count, 6u) << c.what << " column " << col;
            // A placeholder still tells its true NULL count, so NULL bounds never read as "all NULL".
            EXPECT_EQ(s.null_count, nulls[col]) << c.what << " column " << col;
            // No column here is entirely NULL, so a NULL minimum can only mean a placeholder.
            EXPECT_EQ(!s.min.is_null(), c.real[col]) << c.what << " column " << col;
            if (!c.real[col]) {
                // The placeholder is an Int64 NULL even for the INT32 and VARCHAR columns, so code
                // reading bounds cannot infer the column type from them.
                EXPECT_EQ(s.min, ScalarValue::null(DataType::Int64)) << c.what;
            }
        }
        if (c.real[2]) {
            // Bytewise order matches numeric order here because the names n10 to n15 have equal
            // length.
            EXPECT_EQ(g.stats[2].min, ScalarValue::varchar("n10"));
            EXPECT_EQ(g.stats[2].max, ScalarValue::varchar("n15"));
        }
        if (c.real[0]) {
            EXPECT_EQ(g.stats[0].max, ScalarValue::int64(15));
        }
        EXPECT_EQ(g.sums[0], 10u + 11 + 12 + 13 + 14 + 15) << c.what;  // sums whatever the statistics
        // Value sets depend on the `full` flag, which is false here, and not on the statistics
        // list.
        for (const auto& set : g.value_sets) EXPECT_FALSE(set.has_value()) << c.what;
    }
}

TEST_F(BulkSegmentTest, FullMetadataAddsValueSetsAndTheRowsReadBack) {
    auto w = writer();
    auto rows = chunk(0, 5);
    append(*w, *rows, true, std::nullopt);
    const segment::RowGroupMeta& g = w->row_groups().front();
    ASSERT_TRUE(g.value_sets[1].has_value());
    // Rows 0 and 3 of the five are NULL, so their slot values 0 and 30 are missing from the set.
    EXPECT_EQ(*g.value_sets[1], (std::vector<ScalarValue>{ScalarValue::int32(10), ScalarValue::int32(20),
                                                         ScalarValue::int32(40)}));
    // Writes the metadata the reader needs to open the file while the writer is still alive and
    // unsealed.
    w->flush_meta(hooks_);
    segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), dir_ / "seg_00001.dat", true);
    ASSERT_EQ(r.row_group_count(), 1u);
    types::RecordBatch b = r.read_all_columns(0);
    ASSERT_EQ(b.num_rows(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(b.columns()[0].scalar(i), ScalarValue::int64(static_cast<std::int64_t>(i)));
        EXPECT_EQ(b.columns()[1].scalar(i), i % 3 == 0 ? ScalarValue::null(DataType::Int32)
                                                       : ScalarValue::int32(static_cast<std::int32_t>(i) * 10));
        EXPECT_EQ(b.columns()[2].scalar(i), ScalarValue::varchar("n" + std::to_string(i)));
    }
}

TEST_F(BulkSegmentTest, BulkGroupGoesAtTheDataEndAheadOfBufferedRows) {
    // Runs once with data alone in the file and once with a footer behind it; the placement must
    // be the same.
    for (const bool flushed : {false, true}) {
        fs::remove(dir_ / "seg_00001.dat");
        auto w = writer(100);
        auto first = chunk(0, 4);
        append(*w, *first, false, std::vector<std::uint64_t>{});
        // Buffered rows of the ordinary path wait in the writer's buffer.
        types::Int32Array v;
        v.values = {1, 2};
        v.nulls = types::Bitmap::new_cleared(2);
        w->append_batch(segment::test::batch(schema_, {segment::test::int64s({100, 101}), types::ColumnArray(std::move(v)),
                                                       segment::test::strings({"x", "y"})}),
                        false);
        // Confirms that the two rows are still in memory; had they been written out, the ordering
        // checked below would prove nothing.
        ASSERT_EQ(w->rows_buffered(), 2u);
        if (flushed) w->flush_meta(hooks_);  // a footer now follows the data
        // Must be read after the optional flush and before the next append, which moves the data
        // end.
        const std::uint64_t data_end = w->data_end();
        auto second = chunk(50, 3);
        append(*w, *second, false, std::vector<std::uint64_t>{});
        ASSERT_EQ(w->row_groups().size(), 2u);
        EXPECT_EQ(w->row_groups()[1].offset, data_end) << flushed;
        // Appending a bulk group neither flushes nor drops the rows already waiting.
        EXPECT_EQ(w->rows_buffered(), 2u);
        w->seal(hooks_);
        // Rows 100 and 101 arrived before 50 to 52 but come last, because sealing writes the
        // buffer after the bulk group. Order on disk is therefore not order of arrival.
        EXPECT_EQ(ids_on_disk(), (std::vector<std::int64_t>{0, 1, 2, 3, 50, 51, 52, 100, 101})) << flushed;
    }
}

// A segment holding a bulk group without bounds for a column cannot claim the bounds of its other groups.
TEST_F(BulkSegmentTest, SegmentBoundsAreUnknownWhenAGroupsAreUnknown) {
    auto w = writer(100);
    auto first = chunk(0, 4);
    // Only the id column gets bounds in this group; the second group has them for every column.
    append(*w, *first, false, std::vector<std::uint64_t>{0});
    auto second = chunk(500, 4);
    append(*w, *second, false, std::nullopt);
    const auto merged = segment::segment_stats::merge_row_group_stats(w->row_groups(), 3);
    EXPECT_EQ(merged[0].min, ScalarValue::int64(0));  // known in both groups
    EXPECT_EQ(merged[0].max, ScalarValue::int64(503));
    // Taking the bounds from the second group alone would give names n500 to n503 and hide n0 to
    // n3 from a reader that prunes by bounds. One unknown group therefore makes the merged bounds
    // NULL.
    for (const std::size_t c : {1u, 2u}) {
        EXPECT_TRUE(merged[c].min.is_null()) << c;
        EXPECT_TRUE(merged[c].max.is_null()) << c;
        EXPECT_EQ(merged[c].row_count, 8u);
        // NULL bounds along with null_count equal to row_count would mean an all-NULL column. Here
        // v has 2 + 2 NULLs in 8 rows and name has none, so the merged result stays
        // distinguishable from that.
        EXPECT_LT(merged[c].null_count, merged[c].row_count);
    }
}

TEST_F(BulkSegmentTest, ColumnCountOtherThanTheSchemaIsRefused) {
    auto w = writer();
    auto rows = parsed(2, {fixed<std::int64_t>("id", DataType::Int64, {1, 2})});
    // One compressed entry for one payload column, so those two counts agree and only the
    // three-column schema differs.
    std::vector<active_writer::CompressedColumn> z(1);
    try {
        w->append_encoded_row_group(rows->p.columns, z, 2, false, std::nullopt);
        // Reached only if the call returned normally; FAIL() leaves the test without throwing, so
        // the handler below does not catch it.
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
    }
    // The refusal must leave no trace of a row group in the writer's list.
    EXPECT_TRUE(w->row_groups().empty());
}

}  // namespace
}  // namespace korvel::storage::segment_manager
