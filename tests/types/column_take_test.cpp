/*
 * Checks copying rows out of a column by index list (gather_into, take, take_u64) and by range
 * (slice). Expected rows come either from literals or from reading the source row by row, so the
 * fast copying paths are held to the slow, simple one. The tests also fix what surrounds the
 * values: one null bit per row, an untouched destination after a failure, and plain results from
 * view sources. Random data comes from a fixed seed, which makes a failing row repeatable.
 */
#include "types/column_array.h"

#include <random>

#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace fixtures;
using Ints = std::vector<std::optional<std::int64_t>>;

// Returns the message of a DbError, or the final empty text when nothing was thrown. An
// InternalFault is not turned into a message here, which is why the tests for bad indexes use
// EXPECT_THROW instead.
std::string gather_error(const ColumnArray& src, ColumnArray& dest, std::vector<std::uint32_t> idx) {
    try {
        src.gather_into(dest, idx);
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        return e.message();
    }
    return "";
}

// Three outcomes are kept apart: differing data types are refused, a run-length destination
// refuses rows from a plain source although both are INT32, and the same destination accepts rows
// from a view.
TEST(GatherInto, TypeErrorsComeBeforeAnyRow) {
    const ColumnArray text = varchar_column({"a"});
    ColumnArray blob = ColumnArray::new_empty(DataType::Blob);
    EXPECT_EQ(gather_error(text, blob, {0}), "gather_into: destination holds BLOB but source is VARCHAR");
    ColumnArray ints = int64_column({1});
    // The index list is empty here and the call still fails, so the data types are compared before
    // the early return for empty lists.
    EXPECT_EQ(gather_error(text, ints, {}), "gather_into: destination holds INT64 but source is VARCHAR");

    // Empty index lists succeed whatever the destination's variant.
    ColumnArray run_dest = ColumnArray::new_run_length({{9, 2}}, DataType::Int32, Bitmap(), 2);
    const ColumnArray plain = int32_column({1, 2, 3});
    EXPECT_EQ(gather_error(plain, run_dest, {}), "");
    EXPECT_TRUE(run_dest.is<RunLength>());

    EXPECT_EQ(gather_error(plain, run_dest, {0}), "gather_into: column type mismatch");
    // The refused call must leave the run-length form and its two rows as they were, because the
    // next step appends to this same column.
    ASSERT_TRUE(run_dest.is<RunLength>());
    EXPECT_EQ(run_dest.len(), 2u);

    // A view source goes row by row, which first makes the destination plain.
    const ColumnArray view =
        gathered(DataType::Int32, {{std::make_shared<const ColumnArray>(plain), {2, 0}}});
    // The view picks rows 2 and 0 of {1, 2, 3}, which are 3 and 1. They land behind the two
    // decoded 9s, giving 9, 9, 3, 1.
    EXPECT_EQ(gather_error(view, run_dest, {0, 1}), "");
    ASSERT_TRUE(run_dest.is<Int32Array>());
    EXPECT_EQ(ints_of(run_dest), (Ints{9, 9, 3, 1}));
}

TEST(GatherInto, KeepsIndexOrderAndDuplicates) {
    ColumnArray src = ColumnArray::new_empty(DataType::Int64);
    for (int i = 0; i < 10; ++i) src.push_scalar(ScalarValue::int64(i * 10));
    EXPECT_EQ(ints_of(src.take(std::vector<std::uint32_t>{7, 3, 3, 9})), (Ints{70, 30, 30, 90}));
    // Rows 5 to 8 are consecutive and row 2 stands alone, so one list needs both a run and a
    // single value, in that order.
    EXPECT_EQ(ints_of(src.take(std::vector<std::uint32_t>{5, 6, 7, 8, 2})), (Ints{50, 60, 70, 80, 20}));
}

TEST(GatherInto, AppendsBehindExistingRows) {
    ColumnArray dest = int32_column({std::nullopt, 1});
    const ColumnArray src = int32_column({5, std::nullopt, 7});
    src.gather_into(dest, std::vector<std::uint32_t>{2, 1, 0});
    EXPECT_EQ(ints_of(dest), (Ints{std::nullopt, 1, 7, std::nullopt, 5}));
    EXPECT_EQ(dest.null_bitmap().len(), 5u);

    // A destination whose bitmap stops short still gets the new bits at the new rows.
    Int32Array raw;
    // Only values is filled, so the bitmap covers none of the three rows. It has to be padded to
    // three clear bits before the NULL of the new row is added, or that bit would land on row 0.
    raw.values = {1, 2, 3};
    ColumnArray short_bits(std::move(raw));
    src.gather_into(short_bits, std::vector<std::uint32_t>{1});
    EXPECT_EQ(ints_of(short_bits), (Ints{1, 2, 3, std::nullopt}));
}

TEST(GatherInto, IndexPastTheEndIsAFaultAndLeavesTheDestination) {
    const ColumnArray src = int64_column({1, 2});
    ColumnArray dest = int64_column({9});
    // Indexes 0 and 1 are valid and 2 is the first bad one. Copying before the whole list is
    // checked would leave extra rows in dest, which the later comparison with {9} would catch.
    EXPECT_THROW(src.gather_into(dest, std::vector<std::uint32_t>{0, 1, 2, 3, 4}), InternalFault);
    EXPECT_THROW(src.gather_into(dest, std::vector<std::uint32_t>{1, 2}), InternalFault);
    EXPECT_EQ(ints_of(dest), (Ints{9}));
    ColumnArray text = ColumnArray::new_empty(DataType::VarChar);
    // The variable-length path has to hold the same rule: the valid row 0 must not stay behind in
    // text.
    EXPECT_THROW(varchar_column({"a"}).gather_into(text, std::vector<std::uint32_t>{0, 1}), InternalFault);
    EXPECT_EQ(text.len(), 0u);
    EXPECT_THROW(src.take_u64(std::vector<std::uint64_t>{2}), InternalFault);
}

// One column per family, with NULLs whose stored payloads differ from zero.
std::vector<ColumnArray> sample_sources(std::size_t rows, unsigned null_every, std::mt19937& rng) {
    std::vector<ColumnArray> out;
    for (DataType t : {DataType::Int64, DataType::Int8, DataType::Bool, DataType::Float32, DataType::VarChar,
                       DataType::Blob, DataType::Vector}) {
        out.push_back(ColumnArray::new_empty(t));
    }
    // All seven columns derive their row from one random number. For v = 7 the string is "hh":
    // length 7 % 5 = 2, letter 'a' + 7.
    for (std::size_t r = 0; r < rows; ++r) {
        const auto v = static_cast<std::int64_t>(rng() % 1000);
        const std::string s(static_cast<std::size_t>(v % 5), static_cast<char>('a' + v % 26));
        out[0].push_scalar(ScalarValue::int64(v));
        // The cast keeps the low eight bits, so 300 is stored as 44.
        out[1].push_scalar(ScalarValue::int8(static_cast<std::int8_t>(v)));
        out[2].push_scalar(ScalarValue::boolean(v % 2 == 0));
        // A quarter step below 250 is exact in float32, so rounding cannot cause a mismatch.
        out[3].push_scalar(ScalarValue::float32(static_cast<float>(v) / 4));
        out[4].push_scalar(ScalarValue::varchar(s));
        out[5].push_scalar(ScalarValue::blob(ScalarValue::Bytes(s.begin(), s.end())));
        out[6].push_scalar(
            ScalarValue::vector(ScalarValue::FloatList(static_cast<std::size_t>(v % 3), 1.5f)));
    }
    if (null_every != 0) {
        for (ColumnArray& c : out) {
            visit_column(
                [&]<class A>(A& a) {
                    if constexpr (requires { a.nulls; }) {  // plain variants only
                        // The bits are set directly after all rows were pushed, which leaves the
                        // payload in place. Pushing NULL scalars would not give a NULL row with a
                        // payload of the test's choosing.
                        for (std::size_t r = 0; r < rows; r += null_every) a.nulls.set(r);
                    }
                },
                c);
        }
    }
    return out;
}

// Every path (block runs, single values, per-row bits) gives the row-by-row result.
TEST(GatherInto, MatchesRowByRowReadsOnEveryPath) {
    // Each case pairs a source size with an index list. The lists vary in how many neighbours they
    // hold and the sources in how often a NULL occurs, because both can change how rows are
    // copied.
    std::mt19937 rng(11);
    struct Case {
        const char* name;
        std::size_t rows;
        unsigned null_every;
        std::vector<std::uint32_t> idx;
    };
    std::vector<std::uint32_t> random(300), runs, sparse(10);
    // The indexes stay below 640, the row count of the cases that use this list.
    for (auto& i : random) i = static_cast<std::uint32_t>(rng() % 640);
    // Builds runs of zero to six neighbours: s = 37 adds 37 and 38, s = 74 adds 74 to 77, and s =
    // 0 adds none. The highest index stays below 606, inside the 640 rows.
    for (std::uint32_t s = 0; s < 600; s += 37) {
        for (std::uint32_t k = 0; k < s % 7; ++k) runs.push_back(s + k);
    }
    for (auto& i : sparse) i = static_cast<std::uint32_t>(rng() % 2000);
    const Case cases[] = {
        {"block and single", 640, 0, {5, 6, 7, 8, 2}},
        {"random, no nulls", 640, 0, random},
        {"random, nulls", 640, 3, random},
        {"runs, no nulls", 640, 0, runs},
        {"runs, nulls", 640, 5, runs},
        {"few of many, no nulls", 2000, 0, sparse},
        {"few of many, nulls", 2000, 2, sparse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const ColumnArray& src : sample_sources(c.rows, c.null_every, rng)) {
            SCOPED_TRACE(data_type_sql_name(src.data_type()));
            const ColumnArray got = src.take(c.idx);
            ASSERT_EQ(got.len(), c.idx.size());
            // The bitmap must cover every result row even when the source has no NULLs, so that a
            // later append puts its bit at the right place.
            ASSERT_EQ(got.null_bitmap().len(), c.idx.size());
            for (std::size_t k = 0; k < c.idx.size(); ++k) {
                ASSERT_EQ(got.scalar(k), src.scalar(c.idx[k])) << k;
            }
            // The same list in 64-bit form must give equal rows and an equal bitmap, so the two
            // entry points cannot drift apart.
            std::vector<std::uint64_t> wide(c.idx.begin(), c.idx.end());
            const ColumnArray by_u64 = src.take_u64(wide);
            EXPECT_EQ(rows_of(by_u64), rows_of(got));
            EXPECT_EQ(by_u64.null_bitmap(), got.null_bitmap());
        }
    }
}

// Taking rows from a plain column copies the stored value and the null bit separately. Row 0 is
// NULL and still carries 11 after the copy, which reading through scalar() would not show, so the
// test looks at the raw arrays.
TEST(GatherInto, NullRowsKeepTheStoredPayload) {
    Int64Array ints;
    ints.values = {11, 22};
    ints.nulls = Bitmap::new_cleared(2);
    ints.nulls.set(0);
    const ColumnArray fixed(std::move(ints));
    EXPECT_EQ(fixed.take(std::vector<std::uint32_t>{0, 1}).as<Int64Array>().values,
              (std::vector<std::int64_t>{11, 22}));

    VarCharArray text;
    text.data.push_str("kept");
    text.nulls = Bitmap::new_all_set(1);
    const ColumnArray var(std::move(text));
    EXPECT_EQ(var.take(std::vector<std::uint32_t>{0}).as<VarCharArray>().data.string_at(0), "kept");
    EXPECT_EQ(var.take_u64(std::vector<std::uint64_t>{0}).as<VarCharArray>().data.string_at(0), "kept");
    EXPECT_EQ(var.slice(0, 1).as<VarCharArray>().data.string_at(0), "");
}

TEST(Take, ViewsComeOutPlain) {
    auto src = std::make_shared<const ColumnArray>(int32_column({1, std::nullopt, 3}));
    DictionaryVarChar d;
    // Code 5 lies outside the two dictionary entries and no row is NULL, so row 2 also checks that
    // a copy treats such a code as the view does.
    d.codes = {1, 0, 5};
    d.dictionary.push_str("x");
    d.dictionary.push_str("y");
    const std::vector<ColumnArray> views = {
        ColumnArray::new_run_length({{7, 2}, {5, 1}}, DataType::Int32,
                                    Bitmap::from_bool_bytes(std::vector<std::uint8_t>{0, 1, 0, 0}), 4),
        ColumnArray(std::move(d)),
        gathered(DataType::Int32, {{src, {2, 1}}, {src, {0, 0}}}),
    };
    for (const ColumnArray& view : views) {
        SCOPED_TRACE(data_type_sql_name(view.data_type()));
        // The views have 4, 3 and 4 rows, so the indexes here and the range 1 to 3 below fit each
        // of them.
        const std::vector<std::uint32_t> idx = {2, 0, 1};
        // For the run-length view the rows are 7, NULL, 7, 5, so taking 2, 0, 1 gives 7, 7, NULL.
        const ColumnArray taken = view.take(idx);
        EXPECT_FALSE(taken.is_view());
        for (std::size_t k = 0; k < idx.size(); ++k) EXPECT_EQ(taken.scalar(k), view.scalar(idx[k]));
        const ColumnArray sliced = view.slice(1, 3);
        EXPECT_FALSE(sliced.is_view());
        EXPECT_EQ(rows_of(sliced), (std::vector<ScalarValue>{view.scalar(1), view.scalar(2)}));
        // Taking and slicing leave the view itself unconverted; only make_plain() and appends
        // change a column in place.
        EXPECT_TRUE(view.is_view());
        EXPECT_FALSE(view.take_u64(std::vector<std::uint64_t>{1}).is_view());
    }
    // A gathered view's NULL rows come out as zero, not as the source's stored value.
    Int32Array stored;
    // Row 0 stores 8 under a set null bit. A raw copy would bring the 8 along, whereas both
    // results below must hold 0.
    stored.values = {8, 9};
    stored.nulls = Bitmap::from_bool_bytes(std::vector<std::uint8_t>{1, 0});
    const ColumnArray view =
        gathered(DataType::Int32, {{std::make_shared<const ColumnArray>(std::move(stored)), {0, 1}}});
    EXPECT_EQ(view.slice(0, 2).as<Int32Array>().values, (std::vector<std::int32_t>{0, 9}));
    EXPECT_EQ(view.take(std::vector<std::uint32_t>{0}).as<Int32Array>().values,
              (std::vector<std::int32_t>{0}));
}

// With no rows to look at, the array type has to come from the view's data type, here DATE.
TEST(Take, EmptyIndexListGivesAnEmptyPlainColumn) {
    const ColumnArray view = ColumnArray::new_run_length({{1, 3}}, DataType::Date, Bitmap(), 3);
    const ColumnArray taken = view.take({});
    EXPECT_TRUE(taken.is<DateArray>());
    EXPECT_EQ(taken.len(), 0u);
    EXPECT_EQ(view.take_u64({}).len(), 0u);
}

TEST(Slice, CopiesTheRangeWithOneBitPerRow) {
    const ColumnArray ints = int64_column({1, std::nullopt, 3, 4});
    // The end is exclusive: rows 1 and 2 are copied, and the bitmap shrinks to two bits with them.
    const ColumnArray mid = ints.slice(1, 3);
    EXPECT_EQ(ints_of(mid), (Ints{std::nullopt, 3}));
    EXPECT_EQ(mid.null_bitmap().len(), 2u);
    EXPECT_EQ(mid.as<Int64Array>().values.size(), 2u);

    // An empty range is valid and keeps the array type.
    const ColumnArray none = ints.slice(2, 2);
    EXPECT_TRUE(none.is<Int64Array>());
    EXPECT_EQ(none.len(), 0u);
    EXPECT_TRUE(none.null_bitmap().empty());

    const ColumnArray text = varchar_column({"ab", std::nullopt, "cde", "f"});
    const ColumnArray tail = text.slice(1, 4);
    // Offsets restart at 0 for the copied part. The NULL row adds no bytes, "cde" ends at 3 and
    // "f" at 4; keeping the source's offsets would point past the four copied bytes.
    EXPECT_EQ(tail.as<VarCharArray>().data.offsets, (std::vector<std::uint32_t>{0, 0, 3, 4}));
    EXPECT_EQ(
        std::string(tail.as<VarCharArray>().data.bytes.begin(), tail.as<VarCharArray>().data.bytes.end()),
        "cdef");
    EXPECT_TRUE(tail.is_null(0));

    // Both a start behind the end and an end behind the last row are faults; neither is clamped.
    EXPECT_THROW(ints.slice(3, 2), InternalFault);
    EXPECT_THROW(ints.slice(0, 5), InternalFault);
}

TEST(Slice, KeepsTheNullsOfRangesAcrossBitmapWords) {
    // 300 rows, NULL where a row number is a multiple of 3 or 7; ranges starting on, before and inside
    // word edges, of every width up to a few words.
    Ints values;
    // Row 0 counts as a multiple and is NULL. Uneven spacing of the NULLs makes a bitmap shifted
    // by even one bit differ from the expected rows.
    for (std::int64_t r = 0; r < 300; ++r) {
        values.push_back(r % 3 == 0 || r % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(r));
    }
    const ColumnArray ints = int64_column(values);
    for (const std::size_t start : {0, 1, 63, 64, 65, 127, 130, 255, 299}) {
        // The widths lie around one word of 64 bits. Starting at 63 with width 65, for example,
        // the range touches three source words and fills two in the result.
        for (const std::size_t end : {start, start + 1, start + 63, start + 64, start + 65, start + 170, std::size_t{300}}) {
            // Ranges past row 300 are left out, since slice answers them with a fault: start 255
            // with width 64 would end at 319.
            if (end > 300 || end < start) continue;
            SCOPED_TRACE(::testing::Message() << "rows " << start << ".." << end);
            const ColumnArray part = ints.slice(start, end);
            EXPECT_EQ(ints_of(part), Ints(values.begin() + static_cast<std::ptrdiff_t>(start),
                                          values.begin() + static_cast<std::ptrdiff_t>(end)));
            EXPECT_EQ(part.null_bitmap().len(), end - start);
            // No bit stands past the end, where a later append would read it as NULL.
            const std::vector<std::uint64_t>& words = part.null_bitmap().words();
            // With a width that is a multiple of 64 the last word is fully used, and the shift by
            // 0 would wrongly reject its real NULL bits. For width 65 only the lowest bit of the
            // second word may be set.
            if ((end - start) % 64 != 0 && !words.empty()) {
                EXPECT_EQ(words.back() >> ((end - start) % 64), 0u);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::types
