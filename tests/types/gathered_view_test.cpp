/*
 * Exercises gathered views, columns that hold a list of chunks, each pairing a shared source
 * column with the row numbers it shows. The tests cover taking rows from a view, compacting one
 * that keeps too much source data alive, overwriting masked rows with a scalar, cloning, and
 * finding the source row behind a view row. Besides comparing values, they compare chunk pointers
 * and counts, because sharing instead of copying is part of what is promised. Views also carry
 * caches and a lookup hint, which copies must handle without disturbing the rows.
 */
#include "types/gathered_view.h"

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using fixtures::column_of;
using fixtures::dictionary_column;
using fixtures::gathered;
using fixtures::int32_column;
using fixtures::int64_column;
using fixtures::nulls_at;
using fixtures::rows_of;
using fixtures::varchar_column;

using Rows = std::vector<std::uint32_t>;

// Requests are passed by shared pointer, so a test can check that a result reuses the very same
// list.
std::shared_ptr<const Rows> shared_rows(Rows r) {
    return std::make_shared<const Rows>(std::move(r));
}

// The range is half-open: iota_rows(4, 8) gives 4, 5, 6, 7.
Rows iota_rows(std::uint32_t from, std::uint32_t to) {
    Rows r(to - from);
    std::iota(r.begin(), r.end(), from);
    return r;
}

// Row i holds the value i, so a value read through a view names the source row it came from.
std::shared_ptr<const ColumnArray> shared_ints(std::size_t n) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int64);
    for (std::size_t i = 0; i < n; ++i) c.push_scalar(ScalarValue::int64(static_cast<std::int64_t>(i)));
    return std::make_shared<const ColumnArray>(std::move(c));
}

// The reference points into the list owned through the view, so use it only while something keeps
// that list alive. The column must hold a Gathered.
const std::vector<GatherChunk>& chunks_of(const ColumnArray& c) {
    return *c.as<Gathered>().chunks;
}

// Asking for all 8 rows in order changes nothing, so the result points at the same chunk list. The
// view is materialized first to show that its cached plain copy is not carried along.
TEST(GatherView, IdentityRequestSharesTheChunkList) {
    auto source = shared_ints(8);
    const ColumnArray v = gathered(DataType::Int64, {{source, {0, 1, 2, 3}}, {source, {4, 5, 6, 7}}});
    (void)v.materialized();
    const ColumnArray same = gather_view(v, shared_rows(iota_rows(0, 8)));
    EXPECT_EQ(same.as<Gathered>().chunks, v.as<Gathered>().chunks);
    EXPECT_EQ(same.as<Gathered>().plain.get(), nullptr);
    EXPECT_EQ(same.len(), 8u);
}

// The view shows a's rows 9, 8, 7, 6, then b's 10 to 13, then a's 0. Request row 5 is the second
// row of the second chunk, so it becomes b's row 11. The result points at the sources directly,
// and chunks without a requested row are left out.
TEST(GatherView, ComposesRequestsWithTheViewsIndexLists) {
    auto a = shared_ints(10);
    auto b = shared_ints(20);
    const ColumnArray v = gathered(DataType::Int64, {{a, {9, 8, 7, 6}}, {b, {10, 11, 12, 13}}, {a, {0}}});
    struct Case {
        const char* name;
        Rows request;
        std::vector<std::int64_t> rows;
        std::size_t chunks;
    };
    const Case cases[] = {
        {"inside one chunk", {5, 6}, {11, 12}, 1},
        {"across chunks, repeats", {0, 3, 3, 4, 8}, {9, 6, 6, 10, 0}, 3},
        {"empty", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ColumnArray out = gather_view(v, shared_rows(c.request));
        ASSERT_TRUE(out.is<Gathered>());
        EXPECT_EQ(chunks_of(out).size(), c.chunks);
        std::vector<std::optional<std::int64_t>> expected(c.rows.begin(), c.rows.end());
        EXPECT_EQ(fixtures::ints_of(out), expected);
    }
    // Over a view the request may repeat a row but not step backwards. Row 9 is one past the end
    // of this nine-row view.
    EXPECT_THROW((void)gather_view(v, shared_rows({3, 2})), InternalFault);
    EXPECT_THROW((void)gather_view(v, shared_rows({9})), InternalFault);
}

// The first chunk shows its column's rows 0 to 3 in place, so view row and source row are the same
// number there. The request {1, 3} can then serve as the new chunk's row list without being
// translated or copied.
TEST(GatherView, FirstChunkShowingItsWholeColumnSharesTheRequest) {
    auto a = shared_ints(4);
    const ColumnArray v = gathered(DataType::Int64, {{a, {0, 1, 2, 3}}, {a, {0}}});
    const auto request = shared_rows({1, 3});
    const ColumnArray out = gather_view(v, request);
    ASSERT_EQ(chunks_of(out).size(), 1u);
    EXPECT_EQ(chunks_of(out)[0].rows, request);
}

// A plain source gives a plain result, not a view, and the request may run backwards here.
TEST(GatherView, OverAPlainColumnTakesRows) {
    const ColumnArray c = int32_column({1, 2, 3});
    const ColumnArray out = gather_view(c, shared_rows({2, 0}));
    EXPECT_TRUE(out.is<Int32Array>());
    EXPECT_EQ(rows_of(out), rows_of(int32_column({3, 1})));
}

// A view is replaced when it shows less than half of the rows its sources hold, so 50 of 100 is
// still kept. The replacement is again a view, with one chunk over a new plain column of just the
// shown rows, which lets go of the large source.
TEST(CompactView, ReplacesViewsThatKeepLargeSourcesAlive) {
    auto source = shared_ints(100);
    struct Case {
        const char* name;
        ColumnArray view;
        bool compacted;
    };
    std::vector<Case> cases;
    cases.push_back({"10 of 100 rows", gathered(DataType::Int64, {{source, iota_rows(0, 10)}}), true});
    cases.push_back({"exactly half", gathered(DataType::Int64, {{source, iota_rows(0, 50)}}), false});
    // Counted twice the shared source would hold 200 rows and 60 would be under half.
    cases.push_back({"source shared by two chunks",
                     gathered(DataType::Int64, {{source, iota_rows(0, 30)}, {source, iota_rows(30, 60)}}),
                     false});
    // An empty view still ends up with one chunk, over a column of length 0.
    cases.push_back({"no rows", gathered(DataType::Int64, {{source, {}}}), true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ColumnArray out = compact_view(c.view);
        ASSERT_TRUE(out.is<Gathered>());
        EXPECT_EQ(rows_of(out), rows_of(c.view));
        EXPECT_EQ(out.len(), c.view.len());
        if (c.compacted) {
            ASSERT_EQ(chunks_of(out).size(), 1u);
            EXPECT_EQ(chunks_of(out)[0].column->len(), c.view.len());
            EXPECT_TRUE(chunks_of(out)[0].column->is<Int64Array>());
            EXPECT_EQ(*chunks_of(out)[0].rows, iota_rows(0, static_cast<std::uint32_t>(c.view.len())));
        } else {
            // A view worth keeping comes back with the same chunk list, not an equal copy of it.
            EXPECT_EQ(out.as<Gathered>().chunks, c.view.as<Gathered>().chunks);
        }
    }
    // A column that is not a view keeps its plain form.
    const ColumnArray plain = int32_column({1});
    EXPECT_TRUE(compact_view(plain).is<Int32Array>());
}

TEST(CompactView, WeighsTheBytesOfVariableWidthViews) {
    // Every row is shown, but one long string is not: the view shows little of the bytes it keeps.
    std::vector<std::optional<std::string>> rows(10, std::string("s"));
    rows.push_back(std::string(10000, 'x'));
    auto source = std::make_shared<const ColumnArray>(varchar_column(rows));
    // Ten of eleven rows are shown, yet only 10 of the 10010 text bytes, so counting rows alone
    // would keep the source. Showing the last row as well brings the bytes above half and the
    // source stays.
    const ColumnArray most = gathered(DataType::VarChar, {{source, iota_rows(0, 10)}});
    EXPECT_EQ(chunks_of(compact_view(most)).size(), 1u);
    EXPECT_NE(chunks_of(compact_view(most))[0].column, source);
    const ColumnArray all = gathered(DataType::VarChar, {{source, iota_rows(0, 11)}});
    EXPECT_EQ(chunks_of(compact_view(all))[0].column, source);
}

// Each run of equal mask state becomes a chunk: row 0 is kept, rows 1 and 2 show the scalar, rows
// 3 and 4 are kept, which makes three chunks.
TEST(AssignScalarWhere, BuildsAViewWithTheScalarInMaskedRows) {
    const ColumnArray c = int64_column({1, 2, 3, 4, 5});
    const std::vector<std::uint8_t> mask{0, 1, 1, 0, 0};
    const ColumnArray out = assign_scalar_where(c, mask, ScalarValue::int64(9));
    ASSERT_TRUE(out.is<Gathered>());
    EXPECT_EQ(chunks_of(out).size(), 3u);
    EXPECT_EQ(rows_of(out), rows_of(int64_column({1, 9, 9, 4, 5})));

    // Without a masked row there is one kept run, and so a single chunk.
    const std::vector<std::uint8_t> none(5, 0);
    const ColumnArray copy = assign_scalar_where(c, none, ScalarValue::int64(9));
    ASSERT_EQ(chunks_of(copy).size(), 1u);
    EXPECT_EQ(rows_of(copy), rows_of(c));

    // NULL assigned, over a view source whose chunks are carried over.
    auto source = std::make_shared<const ColumnArray>(varchar_column({"a", "b", "c"}));
    // The view reads c, b, a, and mask byte 3 counts as set, so b becomes NULL. The kept rows must
    // point at the source column itself; pointing at the view would stack one view on another.
    const ColumnArray v = gathered(DataType::VarChar, {{source, {2}}, {source, {1, 0}}});
    const ColumnArray nulled =
        assign_scalar_where(v, std::vector<std::uint8_t>{0, 3, 0}, ScalarValue::null(DataType::VarChar));
    EXPECT_EQ(rows_of(nulled), rows_of(varchar_column({"c", std::nullopt, "a"})));
    EXPECT_EQ(chunks_of(nulled)[0].column, source);
}

// An alternating mask over 200 rows makes 200 runs of one row each. A chunk per run would cost
// more than it saves, so the result must be one plain chunk.
TEST(AssignScalarWhere, ManyRunsBecomeOnePlainChunk) {
    const std::size_t n = 200;
    ColumnArray c = ColumnArray::new_empty(DataType::Int32);
    std::vector<std::uint8_t> mask(n);
    std::vector<std::optional<std::int32_t>> expected;
    for (std::size_t i = 0; i < n; ++i) {
        c.push_scalar(ScalarValue::int32(static_cast<std::int32_t>(i)));
        mask[i] = i % 2;
        expected.push_back(i % 2 ? std::optional<std::int32_t>(-1) : static_cast<std::int32_t>(i));
    }
    // The same rows are given once as a plain column and once as a view over it, and both must
    // give the same result.
    for (const ColumnArray& source :
         {c, gathered(DataType::Int32, {{std::make_shared<const ColumnArray>(c), iota_rows(0, n)}})}) {
        const ColumnArray out = assign_scalar_where(source, mask, ScalarValue::int32(-1));
        ASSERT_EQ(chunks_of(out).size(), 1u);
        EXPECT_EQ(chunks_of(out)[0].column->len(), n);
        EXPECT_FALSE(chunks_of(out)[0].column->is_view());
        EXPECT_EQ(rows_of(out), rows_of(int32_column(expected)));
    }
}

// The mask sets every third row, giving 100 runs over 150 rows. The text mixes NULLs already in
// the source, such as row 5, with kept strings of length 0, such as row 7, which must not turn
// into NULL.
TEST(AssignScalarWhere, ManyRunsOverTextKeepEveryRow) {
    std::vector<std::optional<std::string>> rows, expected;
    std::vector<std::uint8_t> mask;
    for (int i = 0; i < 150; ++i) {
        rows.push_back(i % 5 == 0 ? std::nullopt
                                  : std::optional<std::string>(std::string(i % 7, 'a' + i % 26)));
        mask.push_back(i % 3 == 0);
        expected.push_back(i % 3 == 0 ? std::nullopt : rows.back());
    }
    const ColumnArray out =
        assign_scalar_where(varchar_column(rows), mask, ScalarValue::null(DataType::VarChar));
    ASSERT_EQ(chunks_of(out).size(), 1u);
    EXPECT_EQ(rows_of(out), rows_of(varchar_column(expected)));
    // The bitmap must cover all 150 rows, both the assigned ones and the copied ones.
    EXPECT_EQ(out.null_bitmap().len(), 150u);
}

TEST(AssignScalarWhere, TooManyChunksFromAViewSourceAreCompacted) {
    // Few runs, but the kept run spans 100 single-row chunks of the source view.
    auto source = shared_ints(100);
    std::vector<std::pair<std::shared_ptr<const ColumnArray>, Rows>> parts;
    for (std::uint32_t i = 0; i < 100; ++i) parts.push_back({source, {i}});
    const ColumnArray v = gathered(DataType::Int64, parts);
    std::vector<std::uint8_t> mask(100, 0);
    // Only two runs result, but the kept one spans 99 source chunks. Counting runs alone would
    // miss this, so the limit has to apply to the chunks produced.
    mask[0] = 1;
    const ColumnArray out = assign_scalar_where(v, mask, ScalarValue::int64(-5));
    ASSERT_EQ(chunks_of(out).size(), 1u);
    EXPECT_EQ(out.scalar(0), ScalarValue::int64(-5));
    EXPECT_EQ(out.scalar(99), ScalarValue::int64(99));
}

// The value 1 would fit into INT64, but the types must match exactly and nothing is converted.
TEST(AssignScalarWhere, RefusesAScalarOfAnotherType) {
    const ColumnArray c = int64_column({1});
    try {
        (void)assign_scalar_where(c, std::vector<std::uint8_t>{1}, ScalarValue::int32(1));
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(), "type mismatch: column is INT64 but value is INT32");
    }
}

// Both caches of the view are filled before cloning. The clone shares the chunk list but starts
// with empty caches, while its rows still read the same.
TEST(CloneVec, SharesChunksWithEmptyCaches) {
    auto source = shared_ints(3);
    std::vector<ColumnArray> cols;
    cols.push_back(gathered(DataType::Int64, {{source, {2, 0}}}));
    cols.push_back(int32_column({4}));
    (void)cols[0].materialized();
    (void)cols[0].null_bitmap();
    const auto copies = ColumnArray::clone_vec(cols);
    ASSERT_EQ(copies.size(), 2u);
    const Gathered& g = copies[0].as<Gathered>();
    EXPECT_EQ(g.chunks, cols[0].as<Gathered>().chunks);
    EXPECT_EQ(g.plain.get(), nullptr);
    EXPECT_EQ(g.null_cache.get(), nullptr);
    EXPECT_EQ(rows_of(copies[0]), rows_of(cols[0]));
    EXPECT_EQ(rows_of(copies[1]), rows_of(cols[1]));
}

TEST(GatherCursor, WalksChunksInOrderAndStartsOverBehind) {
    auto a = shared_ints(5);
    auto b = shared_ints(5);
    // The empty middle chunk adds no view row, so the cursor must step over it to reach row 2,
    // which is b's row 0.
    const ColumnArray v = gathered(DataType::Int64, {{a, {4, 3}}, {b, {}}, {b, {0, 1, 2}}});
    GatherCursor cursor(v.as<Gathered>());
    const std::pair<const ColumnArray*, std::size_t> expected[] = {
        {a.get(), 4}, {a.get(), 3}, {b.get(), 0}, {b.get(), 1}, {b.get(), 2}};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto loc = cursor.locate(i);
        EXPECT_EQ(loc.column, expected[i].first);
        EXPECT_EQ(loc.row, expected[i].second);
    }
    // Going back from row 4 to row 1 has to restart the search. Row 5 is past the end and faults,
    // and the cursor must still find row 4 afterwards.
    EXPECT_EQ(cursor.locate(1).row, 3u);
    EXPECT_THROW((void)cursor.locate(5), InternalFault);
    EXPECT_EQ(cursor.locate(4).row, 2u);
}

// A view copied while other threads look its rows up: the copy takes the lookup hint as atomically as they
// write it, and finds every row.
TEST(GatherCursor, AViewCopiedWhileOthersLookUpFindsEveryRow) {
    auto source = shared_ints(64);
    std::vector<std::pair<std::shared_ptr<const ColumnArray>, Rows>> parts;
    // Eight chunks of eight rows show source rows 0 to 63 in order, so each view row must resolve
    // to its own number.
    for (std::uint32_t c = 0; c < 8; ++c) parts.push_back({source, iota_rows(8 * c, 8 * c + 8)});
    const ColumnArray v = gathered(DataType::Int64, parts);
    const Gathered& view = v.as<Gathered>();
    (void)chunk_starts(view);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // A step of 9 moves each lookup to the next chunk (rows 0, 9, 18 lie in chunks 0,
                // 1, 2), so the shared hint keeps changing while copies are made.
                for (std::size_t i = 0; i < 64; i += 9) (void)locate_row(view, i);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        const Gathered copy = view;
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(locate_row(copy, i).row, i);
    }
    // The readers loop until they see this flag, so it must be set before they are joined.
    done = true;
    for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace korvel::types
