/*
 * Checks that run-length, dictionary and gathered columns decode to the rows they stand for, and
 * how the decoded copy is kept. A view is read both directly and through its plain form, and the
 * two must agree. materialized() builds its copy on first use and hands out the same object
 * afterwards, also to threads that arrive together, while make_plain() replaces the view itself.
 * The OnceCell test covers that build-once rule alone, including an initializer that throws.
 */
#include "types/column_array.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"

#include "types/column_fixtures.h"
#include "types/column_views.h"
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

using namespace fixtures;
using Ints = std::vector<std::optional<std::int64_t>>;

// This declaration hides the helper of the same name in fixtures, because a name declared in this
// namespace is found before one that comes in through the using-directive.
Bitmap nulls_at(std::size_t rows, std::initializer_list<std::size_t> set) {
    Bitmap b = Bitmap::new_cleared(rows);
    for (std::size_t r : set) b.set(r);
    return b;
}

// Runs count only non-NULL rows. With runs 7 twice and 5 once and row 1 NULL, the rows are 7,
// NULL, 7, 5: the NULL uses up no entry. Values are cut to the column's width, so 300 as INT8 is
// 300 - 256 = 44. Rows behind a short bitmap are not NULL.
TEST(RunLength, DecodesRunsAroundNullRows) {
    struct Case {
        const char* name;
        std::vector<RunEntry> runs;
        DataType type;
        Bitmap nulls;
        std::uint64_t rows;
        Ints expected;
    };
    const Case cases[] = {
        {"narrows int8", {{300, 1}}, DataType::Int8, Bitmap(), 1, {44}},
        {"narrows uint16", {{-1, 1}}, DataType::UInt16, Bitmap(), 1, {65535}},
        {"narrows date", {{(1ll << 32) - 1, 1}}, DataType::Date, Bitmap(), 1, {-1}},
        {"zero-count run", {{7, 3}, {9, 0}, {5, 2}}, DataType::Int64, Bitmap(), 5, {7, 7, 7, 5, 5}},
        {"null row", {{7, 2}, {5, 1}}, DataType::Int32, nulls_at(4, {1}), 4, {7, std::nullopt, 7, 5}},
        {"exhausted runs give 0", {{7, 1}}, DataType::Timestamp, nulls_at(3, {0}), 3, {std::nullopt, 7, 0}},
        {"short bitmap", {{1, 1}, {2, 2}}, DataType::Int16, nulls_at(2, {0}), 4, {std::nullopt, 1, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ColumnArray view = ColumnArray::new_run_length(c.runs, c.type, c.nulls, c.rows);
        EXPECT_EQ(view.len(), c.rows);
        const ColumnArray plain = view.decode_run_length();
        EXPECT_EQ(plain.data_type(), c.type);
        EXPECT_FALSE(plain.is_view());
        EXPECT_EQ(ints_of(plain), c.expected);
        // The undecoded view is read row by row here, so this path must skip NULL rows and empty
        // runs just as the decoder does.
        EXPECT_EQ(ints_of(view), c.expected);
        EXPECT_EQ(plain.null_bitmap(), c.nulls);  // same words, same bit length
    }
    const ColumnArray nulls =
        ColumnArray::new_run_length({{7, 2}, {5, 1}}, DataType::Int32, nulls_at(4, {1}), 4);
    // The slot of a NULL row is filled with 0, which keeps the later values at their own row
    // numbers.
    EXPECT_EQ(nulls.decode_run_length().as<Int32Array>().values, (std::vector<std::int32_t>{7, 0, 7, 5}));
}

TEST(RunLength, OtherTypesAreAnInternalFault) {
    // Building the view with FLOAT64 succeeds; the fault comes only when it is decoded.
    const ColumnArray view = ColumnArray::new_run_length({{1, 1}}, DataType::Float64, Bitmap(), 1);
    try {
        view.decode_run_length();
        FAIL();
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(),
                     "internal error: entered unreachable code: run-length decode never produces FLOAT64");
    }
    // The failed decode leaves the cache empty.
    EXPECT_EQ(view.as<RunLength>().decoded.get(), nullptr);
}

TEST(Dictionary, DecodesNullAndOutOfRangeRowsToEmptyValues) {
    DictionaryVarChar d;
    // The dictionary has two entries, so code 2 is the first one outside it. That row decodes to a
    // present, empty string, while code 9 sits on a NULL row and stays NULL.
    d.codes = {1, 2, 0, 9};
    d.dictionary.push_str("a");
    d.dictionary.push_str("bc");
    d.nulls = nulls_at(4, {3});
    const ColumnArray view(std::move(d));
    const ColumnArray plain = view.decode_dictionary();
    const auto& data = plain.as<VarCharArray>().data;
    // Lengths are 2 for "bc", 0 for code 2, 1 for "a" and 0 for the NULL row, which add up to
    // these offsets.
    EXPECT_EQ(data.offsets, (std::vector<std::uint32_t>{0, 2, 2, 3, 3}));
    EXPECT_EQ(plain.scalar(1), ScalarValue::varchar(""));
    EXPECT_EQ(plain.scalar(3), ScalarValue::varchar(std::nullopt));
    EXPECT_EQ(plain.null_bitmap(), view.null_bitmap());
}

TEST(Views, PlainFormsPerVariant) {
    auto src = std::make_shared<const ColumnArray>(int32_column({1, std::nullopt, 3}));
    const ColumnArray view = gathered(DataType::Int32, {{src, {2, 1}}, {src, {0}}});

    // to_plain() decodes a run-length column but leaves a gathered one gathered; materialized() is
    // the call that resolves both.
    const ColumnArray copy = view.to_plain();
    ASSERT_TRUE(copy.is<Gathered>());
    EXPECT_EQ(rows_of(copy), rows_of(view));

    const ColumnArray& m = view.materialized();
    ASSERT_TRUE(m.is<Int32Array>());
    EXPECT_EQ(ints_of(m), (Ints{3, std::nullopt, 1}));
    EXPECT_EQ(&view.materialized(), &m);  // built once
    EXPECT_EQ(m.null_bitmap().len(), 3u);

    const ColumnArray plain = int32_column({4});
    // A column that is already plain returns itself, so no second copy is made.
    EXPECT_EQ(&plain.materialized(), &plain);
    EXPECT_TRUE(
        ColumnArray::new_run_length({{2, 1}}, DataType::Int32, Bitmap(), 1).to_plain().is<Int32Array>());
    EXPECT_TRUE(gathered(DataType::Int32, {{src, {0}}}).decode_run_length().is<Gathered>());
}

TEST(Views, GatheredNullBitmapFollowsNestedViews) {
    auto src = std::make_shared<const ColumnArray>(int32_column({std::nullopt, 2, 3}));
    // inner reads as 3, NULL. outer picks its rows 1, 0, 1 and then row 1 of src, giving NULL, 3,
    // NULL, 2, so each null bit has to be followed through two levels of indexes.
    auto inner = std::make_shared<const ColumnArray>(gathered(DataType::Int32, {{src, {2, 0}}}));
    const ColumnArray outer = gathered(DataType::Int32, {{inner, {1, 0, 1}}, {src, {1}}});
    const Bitmap& nulls = outer.null_bitmap();
    EXPECT_EQ(nulls.len(), 4u);
    EXPECT_TRUE(nulls.is_set(0));
    EXPECT_FALSE(nulls.is_set(1));
    EXPECT_TRUE(nulls.is_set(2));
    EXPECT_FALSE(nulls.is_set(3));
    EXPECT_EQ(ints_of(outer.materialized()), (Ints{std::nullopt, 3, std::nullopt, 2}));
}

TEST(Views, MakePlainReplacesTheViewAndPadsItsBitmap) {
    // The view has three rows and an empty bitmap. Unless make_plain() pads it to three bits, the
    // NULL pushed next would be recorded at row 0 instead of row 3.
    ColumnArray c = ColumnArray::new_run_length({{4, 3}}, DataType::Int64, Bitmap(), 3);
    c.make_plain();
    ASSERT_TRUE(c.is<Int64Array>());
    EXPECT_EQ(c.null_bitmap().len(), 3u);
    c.push_null();
    EXPECT_EQ(ints_of(c), (Ints{4, 4, 4, std::nullopt}));

    ColumnArray plain = int32_column({1});
    plain.make_plain();
    EXPECT_TRUE(plain.is<Int32Array>());
}

// Concurrent first readers build the cache once and all see the same copy.
TEST(Views, ConcurrentReadersShareOneDecodedCopy) {
    std::vector<RunEntry> runs;
    // 2000 runs of 50 make exactly the 100000 rows declared below, and the last row falls in run
    // 1999.
    for (int i = 0; i < 2000; ++i) runs.push_back({i, 50});
    const ColumnArray view = ColumnArray::new_run_length(runs, DataType::Int32, Bitmap(), 100000);
    std::vector<const ColumnArray*> seen(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            // Threads wait here until all have been created, which makes it likely that several
            // find the cache empty at once.
            while (!go.load()) {
            }
            // Each thread writes only its own slot and the slots are read after the joins, so the
            // vector needs no lock.
            seen[t] = &view.materialized();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const ColumnArray* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->len(), 100000u);
    EXPECT_EQ(seen[0]->int_at(99999), 1999);
}

TEST(OnceCell, ComputesOnceUnderContentionAndStaysEmptyAfterAThrow) {
    OnceCell<int> cell;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const int& v = cell.get_or_init([&] {
                ++calls;
                // The pause keeps the first initializer running while the other threads arrive, so
                // they have to wait for its result instead of computing their own.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return 42;
            });
            EXPECT_EQ(v, 42);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);

    OnceCell<int> failing;
    EXPECT_THROW(failing.get_or_init([]() -> int { throw InternalFault("x"); }), InternalFault);
    // A throwing initializer must not mark the cell as filled, or the next call could not run its
    // own and store 3.
    EXPECT_EQ(failing.get(), nullptr);
    EXPECT_EQ(failing.get_or_init([] { return 3; }), 3);
    const OnceCell<int> copy = failing;
    ASSERT_NE(copy.get(), nullptr);
    // Copying a filled cell copies the value into storage of its own, so the two addresses differ.
    EXPECT_NE(copy.get(), failing.get());
}

}  // namespace
}  // namespace korvel::types
