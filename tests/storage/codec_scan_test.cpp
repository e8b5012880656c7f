// Equality scans on encoded blocks, the byte-mask filter and run-length folds.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec_test_util.h"
#include "base/error.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/fastscan.h"
#include "storage/codec/predicate_scan.h"
#include "storage/codec/rleblock.h"
#include "storage/column_encoding/adaptive.h"

namespace korvel::storage::codec {
namespace {

using test::Bytes;
using test::error_of;
using test::put_u32;
using test::put_u64;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

using Rows = std::vector<std::uint64_t>;

Rows scan(const Bytes& block, std::uint64_t rows, DataType t, const ScalarValue& c) {
    return predicate_scan::scan_block(block, rows, ColumnDef::make("c", t), c);
}

TEST(EqualityScan, PlainAndAdaptiveBlocksAgree) {
    std::vector<std::optional<std::int32_t>> v;
    // Rows 3, 13, 23 and so on are NULL and take no bytes in the plain block, so the value of row
    // 6 is the sixth one stored, not the seventh. A scan that ignored the bitmap would report
    // shifted rows.
    for (int i = 0; i < 300; ++i) v.push_back(i % 10 == 3 ? std::nullopt : std::optional<std::int32_t>(i % 4));
    const auto col = test::fixed_column<DataType::Int32>(v);
    const Bytes plain = column_codec::plain_block(col, 0, 300);
    const Bytes adaptive = column_encoding::encode_adaptive(col, 0, 300).block;
    // If both encoders gave the same bytes, the loop below would test one path twice.
    ASSERT_NE(plain, adaptive);
    Rows want;
    for (int i = 0; i < 300; ++i) {
        if (v[i] == 2) want.push_back(i);
    }
    for (const Bytes* b : {&plain, &adaptive}) {
        // A match needs the value and the type: the same number as Int64 finds nothing, and a NULL
        // constant does not match even the NULL rows.
        EXPECT_EQ(scan(*b, 300, DataType::Int32, ScalarValue::int32(2)), want);
        EXPECT_TRUE(scan(*b, 300, DataType::Int32, ScalarValue::int64(2)).empty());  // another type
        EXPECT_TRUE(scan(*b, 300, DataType::Int32, ScalarValue::null(DataType::Int32)).empty());
    }
}

TEST(EqualityScan, FloatsUseIeeeEquality) {
    const auto col = test::dense_column<DataType::Float64>({0.0, -0.0, NAN, 1.0});
    const Bytes b = column_codec::plain_block(col, 0, 4);
    // 0.0 and -0.0 are equal but differ in their sign bit, so comparing raw bytes would lose row
    // 1.
    EXPECT_EQ(scan(b, 4, DataType::Float64, ScalarValue::float64(0.0)), (Rows{0, 1}));
    // NaN is unequal to itself, so row 2 is not found although it holds a NaN. A byte comparison
    // would wrongly report it.
    EXPECT_TRUE(scan(b, 4, DataType::Float64, ScalarValue::float64(NAN)).empty());
    const auto bools = test::dense_column<DataType::Bool>({1, 0, 1});
    EXPECT_EQ(scan(column_codec::plain_block(bools, 0, 3), 3, DataType::Bool, ScalarValue::boolean(true)), (Rows{0, 2}));
}

TEST(EqualityScan, TextBlocks) {
    std::vector<std::optional<std::string>> words;
    // Row 5 would have been "w1", since 5 % 4 is 1. Making it NULL puts a hole among the expected
    // matches 1, 9, 13 and so on.
    for (int i = 0; i < 200; ++i) words.push_back(i == 5 ? std::nullopt : std::optional<std::string>("w" + std::to_string(i % 4)));
    const auto col = test::varchar_column(words);
    const Bytes plain = column_codec::plain_block(col, 0, 200);
    const Bytes dict = column_encoding::encode_adaptive(col, 0, 200).block;
    Rows want;
    for (int i = 0; i < 200; ++i) {
        if (words[i] == "w1") want.push_back(i);
    }
    for (const Bytes* b : {&plain, &dict}) {
        EXPECT_EQ(scan(*b, 200, DataType::VarChar, ScalarValue::varchar("w1")), want);
        EXPECT_TRUE(scan(*b, 200, DataType::VarChar, ScalarValue::varchar("w9")).empty());
        EXPECT_TRUE(scan(*b, 200, DataType::VarChar, ScalarValue::null(DataType::VarChar)).empty());
    }
    // A dictionary without the constant is answered without reading the codes; fewer codes than rows
    // are scanned up to the last code.
    Bytes payload;
    // One entry, "x", and two codes that both name it. The scan below claims five rows, so rows 2
    // to 4 have no code.
    put_u32(payload, 1);
    put_u32(payload, 1);
    payload.push_back('x');
    put_u32(payload, 2);
    put_u32(payload, 0);
    put_u32(payload, 0);
    const Bytes short_dict = test::cat(Bytes{0, 0, 0, 0}, test::mxe1(2, payload));
    EXPECT_EQ(scan(short_dict, 5, DataType::VarChar, ScalarValue::varchar("x")), (Rows{0, 1}));
    Bytes no_codes = payload;
    // Removes both four-byte codes but keeps their count of 2, so any attempt to read them must
    // fail.
    no_codes.resize(no_codes.size() - 8);
    // "y" is not an entry, so no row can match and the missing codes are never touched.
    EXPECT_TRUE(scan(test::cat(Bytes{0, 0, 0, 0}, test::mxe1(2, no_codes)), 5, DataType::VarChar,
                     ScalarValue::varchar("y"))
                    .empty());
    // "x" is an entry, so now the codes are needed and the cut is noticed.
    EXPECT_EQ(error_of([&] {
                  scan(test::cat(Bytes{0, 0, 0, 0}, test::mxe1(2, no_codes)), 5, DataType::VarChar,
                       ScalarValue::varchar("x"));
              }),
              "Io: failed to fill whole buffer");
}

TEST(EqualityScan, DamagedBlocks) {
    // One entry that claims 9 bytes, with none behind it.
    Bytes cut_entry;
    put_u32(cut_entry, 1);
    put_u32(cut_entry, 9);
    struct Case {
        const char* name;
        Bytes block;
        DataType type;
        ScalarValue constant;
        std::string expected;
    };
    // Each block is scanned as two rows. The short fixed block has 4 of the 8 bytes it needs and
    // fails even for a NULL constant, so a constant that can match nothing does not skip the
    // length check. The BLOB case is the opposite: its body would be a cut prefix, but it is never
    // read.
    const std::vector<Case> cases = {
        {"short", {0, 0}, DataType::Int32, ScalarValue::int32(1), "Io: failed to fill whole buffer"},
        {"bitmap", {9, 0, 0, 0}, DataType::Int32, ScalarValue::int32(1),
         "Storage: null bitmap length exceeds column block"},
        {"no kind", {0, 0, 0, 0, 0x4D, 0x58, 0x45, 0x31}, DataType::Int32, ScalarValue::int32(1),
         "Storage: adaptive column header truncated"},
        {"kind", test::cat(Bytes{0, 0, 0, 0}, test::mxe1(9, {})), DataType::Int32, ScalarValue::int32(1),
         "Storage: unknown encoding type: 9"},
        {"fixed short", {0, 0, 0, 0, 1, 0, 0, 0}, DataType::Int32, ScalarValue::null(DataType::Int32),
         "Storage: fixed column selected scan exceeds data"},
        {"text prefix", {0, 0, 0, 0, 1}, DataType::VarChar, ScalarValue::varchar("a"),
         "Storage: variable column length prefix truncated"},
        {"text value", {0, 0, 0, 0, 3, 0, 0, 0, 'a'}, DataType::VarChar, ScalarValue::varchar("a"),
         "Storage: variable column selected value truncated"},
        {"dictionary entry", test::cat(Bytes{0, 0, 0, 0}, test::mxe1(2, cut_entry)), DataType::VarChar,
         ScalarValue::varchar("a"), "Storage: dictionary value truncated"},
        {"blob unread", {0, 0, 0, 0, 1}, DataType::Blob, ScalarValue::blob(Bytes{1}), "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { scan(c.block, 2, c.type, c.constant); }), c.expected);
    }
}

// The mask has one byte per row. Filtering must keep the columns aligned, so the row removed from
// the middle is NULL in the second column.
TEST(MaskFilter, KeepsMarkedRows) {
    types::Schema schema{{ColumnDef::make("a", DataType::Int32), ColumnDef::make("b", DataType::VarChar)}};
    std::vector<ColumnArray> cols;
    cols.push_back(test::dense_column<DataType::Int32>({1, 2, 3}));
    cols.push_back(test::varchar_column({"x", std::nullopt, "z"}));
    const auto batch = types::RecordBatch::try_new(schema, std::move(cols));
    const auto some = fastscan::filter_batch_by_mask(batch, std::vector<std::uint8_t>{1, 0, 1});
    EXPECT_EQ(some.num_rows(), 2u);
    // Output row 1 is input row 2, since the row between was dropped.
    EXPECT_EQ(some.columns()[0].scalar(1), ScalarValue::int32(3));
    EXPECT_EQ(some.columns()[1].scalar(1), ScalarValue::varchar("z"));
    // An empty result is still a batch, with zero rows.
    EXPECT_EQ(fastscan::filter_batch_by_mask(batch, std::vector<std::uint8_t>{0, 0, 0}).num_rows(), 0u);
    const auto all = fastscan::filter_batch_by_mask(batch, std::vector<std::uint8_t>{1, 1, 1});
    EXPECT_EQ(all.num_rows(), 3u);
    EXPECT_EQ(all.schema(), schema);
}

Bytes rle_block(std::uint32_t bitmap_len, std::vector<std::pair<std::int64_t, std::uint32_t>> runs) {
    Bytes b;
    put_u32(b, bitmap_len);
    // The bitmap is all zeros, meaning no NULLs, but its length still matters: it sets how many
    // rows the runs may cover, so 8 bytes allow 64 rows.
    b.resize(4 + bitmap_len, 0);
    Bytes payload;
    put_u32(payload, static_cast<std::uint32_t>(runs.size()));
    for (auto [v, n] : runs) {
        // The cast keeps the bits of negative values, which the reader turns back into signed
        // ones. Each run takes 12 bytes.
        put_u64(payload, static_cast<std::uint64_t>(v));
        put_u32(payload, n);
    }
    return test::cat(b, test::mxe1(1, payload));
}

// A fold holds rows, sum, minimum, maximum and whether a run matched, all worked out from the runs
// without expanding them to rows.
TEST(RunFolds, FoldRunsUnderConditions) {
    using rleblock::RunFold;
    const auto one_run = rle_block(2048, {{5, 16384}});
    // 2048 bitmap bytes give a capacity of 16384 rows, which this one run fills exactly.
    EXPECT_EQ(rleblock::decode_runs(one_run, {}), (RunFold{16384, 5 * 16384, 5, 5, true}));
    // The second argument picks the comparison: 0 is equal and 3 is greater.
    const std::vector<rleblock::RunCondition> eq5_gt7 = {rleblock::condition_from_constant(ScalarValue::int64(5), 0),
                                                         rleblock::condition_from_constant(ScalarValue::int64(7), 3)};
    // 5 passes the first condition but is not greater than 7. A run must meet all conditions, so
    // the fold stays empty.
    EXPECT_EQ(rleblock::decode_runs(one_run, eq5_gt7), (RunFold{}));

    const auto mixed = rle_block(8, {{-3, 4}, {10, 0}, {8, 2}});
    const auto ge0 = std::vector{rleblock::condition_from_constant(ScalarValue::int32(0), 4)};
    // -3 is rejected. The run of 10 has length 0 and adds nothing to the rows or the sum, yet sets
    // the maximum; the run of 8 gives 2 rows and 8 * 2 = 16.
    EXPECT_EQ(rleblock::decode_runs(mixed, ge0), (RunFold{2, 16, 8, 10, true}));  // the empty run counts for min/max
    const auto nan = std::vector{rleblock::condition_from_constant(ScalarValue::float64(NAN), 2)};
    // No comparison of this kind holds against NaN, so no run is taken.
    EXPECT_EQ(rleblock::decode_runs(mixed, nan), (RunFold{}));
    const auto big = std::vector{rleblock::condition_from_constant(ScalarValue::uint64(std::uint64_t{1} << 63), 1)};
    // 2^63 does not fit a signed 64-bit value. Cast to one it would turn negative and reject every
    // run; compared by value it is above all of them, so 4 + 0 + 2 = 6 rows remain.
    EXPECT_EQ(rleblock::decode_runs(mixed, big)->rows, 6u);
    const auto null = std::vector{rleblock::condition_from_constant(ScalarValue::null(DataType::Int64), 0)};
    // A comparison with NULL is never true, and the fold is still an answer, only without a match.
    EXPECT_FALSE(rleblock::decode_runs(mixed, null)->matched);

    // DeltaRle: runs (5, 2) and (3, 1).
    const Bytes drle = test::cat(Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 test::mxe1(7, {0x02, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x03, 0x01}));
    // The second run is stored as a step from the first, 3 being 5 - 2. The sum is 5 * 2 + 3 = 13.
    EXPECT_EQ(rleblock::decode_runs(drle, {}), (RunFold{3, 13, 3, 5, true}));
}

// Separates two outcomes: no value means the runs cannot answer and the block must be decoded
// another way, while an exception means a damaged run-length block.
TEST(RunFolds, NotApplicableAndFailures) {
    std::vector<std::int64_t> ramp(200);
    for (int i = 0; i < 200; ++i) ramp[i] = i;
    const Bytes bitpacked = column_encoding::encode_adaptive(test::dense_column<DataType::Int64>(ramp), 0, 200).block;
    // A block too short for its header, a body without the marker, another encoding and an unknown
    // kind all give no value. The equality scan, by contrast, reports the unknown kind as an
    // error.
    for (const Bytes& b : {Bytes{0, 0, 0}, Bytes{0, 0, 0, 0, 1, 2, 3, 4, 5}, bitpacked,
                           test::cat(Bytes{0, 0, 0, 0}, test::mxe1(9, {1, 2, 3}))}) {
        EXPECT_FALSE(rleblock::decode_runs(b, {}).has_value());
    }
    // A SUM outside 64 bits is not answered from the runs: the caller decodes the chunk instead.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(rleblock::decode_runs(rle_block(8, {{max, 2}}), {}).has_value());
    EXPECT_FALSE(rleblock::decode_runs(rle_block(8, {{max, 1}, {1, 1}}), {}).has_value());
    // After two runs the sum is one above the 64-bit range and the third brings it back. Only the
    // final sum is judged, so the running total needs more than 64 bits.
    EXPECT_EQ(rleblock::decode_runs(rle_block(8, {{max, 1}, {1, 1}, {-1, 1}}), {})->sum, max);  // back in range
    // Capacity is checked for every run, also for runs the conditions reject.
    const auto lt0 = std::vector{rleblock::condition_from_constant(ScalarValue::int64(0), 1)};
    // Both values fail the condition, yet 60 + 5 = 65 rows exceed the 8 * 8 = 64 that the bitmap
    // covers. Checking only accepted runs would let this block pass.
    EXPECT_EQ(error_of([&] { rleblock::decode_runs(rle_block(8, {{1, 60}, {2, 5}}), lt0); }),
              "Storage: run lengths cover 65 rows, exceeding the block's bitmap capacity of 64");
    Bytes cut = rle_block(8, {{1, 2}});
    // Leaves three of the four bytes of the run length, so the run count promises more than the
    // payload holds.
    cut.pop_back();
    EXPECT_EQ(error_of([&] { rleblock::decode_runs(cut, {}); }), "Io: failed to fill whole buffer");
}

}  // namespace
}  // namespace korvel::storage::codec
