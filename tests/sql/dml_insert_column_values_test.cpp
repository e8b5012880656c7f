// The values of inserted rows' columns: auto-increment values and their overflow, defaults, the
// CURRENT_TIMESTAMP rule and NOT NULL.

#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "sql/execution/dml_insert/column_values.h"
#include "sql/parser/statement.h"
#include "types/record_batch.h"
#include "types/value_order.h"

namespace korvel::sql::execution::dml_insert {
namespace {

using storage::catalog::AutoIncrementRegistry;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::DefaultValue;
using types::ScalarValue;

// A nullable column of the type, changed by `edit`.
ColumnDef column(std::string name, DataType type, const std::function<void(ColumnDef&)>& edit = {}) {
    ColumnDef c = ColumnDef::make(std::move(name), type);
    if (edit) edit(c);
    return c;
}

// Gives the message of a DbError, or "ok" when `f` finishes. An exception of another type is not
// caught here and fails the calling test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const DbError& e) {
        return e.message();
    }
}

// Each case starts a counter at `next` and asks for one value. The limits come in pairs:
// 2147483647 still fits INT32 and is returned, 2147483648 is refused with an error that names it.
TEST(ColumnValuesTest, AutoIncrementValuesTakeTheCountersNextAndOverflowLeavesItAdvanced) {
    struct Case {
        DataType type;
        std::uint64_t next;
        std::string expected;  // the value's text or the error
    };
    const std::vector<Case> cases = {
        {DataType::Int32, 2147483647, "2147483647"},
        {DataType::Int32, 2147483648, "auto-increment value 2147483648 overflows column type"},
        {DataType::UInt32, 4294967295, "4294967295"},
        {DataType::UInt32, 4294967296, "auto-increment value 4294967296 overflows column type"},
        {DataType::UInt64, 18446744073709551615u, "18446744073709551615"},
        {DataType::Int64, 9223372036854775808u, "auto-increment value 9223372036854775808 overflows column type"},
        {DataType::Int64, 7, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        AutoIncrementRegistry registry;
        // Registered under the same database and table names that are passed below, because the
        // call gets a null counter and has to find this one through the registry.
        auto counter = registry.register_counter("main", "t", "id", c.next);
        const std::vector<ColumnDef> columns{column("id", c.type, [](ColumnDef& c) { c.nullable = false; c.auto_increment = true; })};
        std::string got;
        try {
            const ScalarValue v = fast::omitted_column_value(registry, "main", "t", nullptr, columns, 0, 0);
            EXPECT_EQ(v.data_type(), c.type);
            got = types::value_order::display_text(v);
        } catch (const DbError& e) {
            got = e.message();
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
        }
        EXPECT_EQ(got, c.expected);
        // The counter moves on whether the value fitted or not. For the largest UINT64 value the
        // unsigned sum wraps, so the counter is expected to stand at 0.
        EXPECT_EQ(counter->current(), c.next + 1);
    }
}

TEST(ColumnValuesTest, AnAutoIncrementColumnWithoutCounterIsAnInternalError) {
    AutoIncrementRegistry registry;
    const std::vector<ColumnDef> columns{column("id", DataType::Int64, [](ColumnDef& c) { c.auto_increment = true; })};
    try {
        fast::omitted_column_value(registry, "main", "t", nullptr, columns, 0, 0);
        FAIL() << "a value without a counter";
    } catch (const DbError& e) {
        // Internal, unlike the overflow above, which is an Sql error: the statement is not at
        // fault when a column marked auto-increment has no counter.
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(), "no auto_increment counter for table main.t");
    }
    // The caller's counter is used when given.
    auto own = std::make_shared<storage::catalog::AutoIncrementCounter>("id", 41);
    // The registry is still empty here, so 41 can only come from `own`. It also shows that a
    // counter's starting number is the first value handed out, not the one before it.
    EXPECT_EQ(fast::omitted_column_value(registry, "main", "t", own, columns, 0, 0).as_i64(), 41);
}

TEST(ColumnValuesTest, LeftOutColumnsGetTheirDefaultOrNull) {
    AutoIncrementRegistry registry;
    // One column for each outcome of a left-out value. `k` stays nullable and is refused for being
    // a primary key alone; `d` and `x` have literals of another type than their column.
    const std::vector<ColumnDef> columns{
        column("n", DataType::Int64),
        column("c", DataType::Int64, [](ColumnDef& c) { c.nullable = false; }),
        column("k", DataType::Int64, [](ColumnDef& c) { c.primary_key = true; }),
        column("d", DataType::Int32, [](ColumnDef& c) { c.default_value = DefaultValue::literal(ScalarValue::int64(5)); }),
        column("e", DataType::Date, [](ColumnDef& c) { c.default_value = DefaultValue::current_timestamp(); }),
        column("x", DataType::Decimal, [](ColumnDef& c) { c.scale = 2; c.default_value = DefaultValue::literal(ScalarValue::float64(1.5)); }),
    };
    // Gives the display text of column `c`'s value, or the error message in its place, so that
    // both outcomes can be compared as strings.
    const auto value_of = [&](std::size_t c) {
        std::string out;
        const std::string error = error_of([&] {
            out = types::value_order::display_text(fast::omitted_column_value(registry, "main", "t", nullptr, columns, c, 0));
        });
        return error == "ok" ? out : error;
    };
    EXPECT_EQ(value_of(0), "NULL");
    EXPECT_EQ(value_of(1), "column 'c' cannot be NULL");
    EXPECT_EQ(value_of(2), "column 'k' cannot be NULL");
    EXPECT_EQ(value_of(3), "5");
    // The default was written as an INT64 literal, yet the value has the column's type.
    EXPECT_EQ(fast::omitted_column_value(registry, "main", "t", nullptr, columns, 3, 0).data_type(), DataType::Int32);
    EXPECT_EQ(value_of(4), "CURRENT_TIMESTAMP default requires TIMESTAMP column 'e'");
    // DECIMAL values are scaled integers: 1.5 at scale 2 is 150.
    EXPECT_EQ(fast::omitted_column_value(registry, "main", "t", nullptr, columns, 5, 0).as_i64(), 150);
}

TEST(ColumnValuesTest, CurrentTimestampIsTheTimeNowInMicroseconds) {
    const std::vector<ColumnDef> columns{column("ts", DataType::Timestamp)};
    // The clock is read on both sides of the call, so the value must lie between the two readings.
    // The bounds are inclusive because all three may fall in the same microsecond.
    const auto before = write::timestamp_micros(std::chrono::system_clock::now());
    const ScalarValue v = write::resolve_column_default(DefaultValue::current_timestamp(), columns, 0, 0);
    const auto after = write::timestamp_micros(std::chrono::system_clock::now());
    EXPECT_EQ(v.data_type(), DataType::Timestamp);
    EXPECT_GE(v.as_i64(), before);
    EXPECT_LE(v.as_i64(), after);
    // A time before the epoch gives 0, not a negative number.
    EXPECT_EQ(write::timestamp_micros(std::chrono::system_clock::time_point{} - std::chrono::seconds(1)), 0);
    // Part of a microsecond is cut off, not rounded: 2,000,001,999 ns are 2,000,001.999
    // microseconds and give 2,000,001.
    EXPECT_EQ(write::timestamp_micros(std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(2'000'001'999)),
              2'000'001);
}

TEST(ColumnValuesTest, ARowTakesGivenValuesDefaultMarkersAndLeftOutColumns) {
    AutoIncrementRegistry registry;
    auto counter = registry.register_counter("main", "t", "id", 10);
    const std::vector<ColumnDef> columns{
        column("id", DataType::Int64, [](ColumnDef& c) { c.nullable = false; c.auto_increment = true; }),
        column("v", DataType::Int32, [](ColumnDef& c) { c.nullable = false; }),
        column("d", DataType::Int64, [](ColumnDef& c) { c.default_value = DefaultValue::literal(ScalarValue::int64(3)); }),
    };
    // The statement names (v, d); the row writes v and DEFAULT for d.
    const std::vector<write::ColumnSlot> slots{{}, {0}, {1}};
    std::vector<ColumnArray> arrays = types::Schema::arrays_with_capacity(columns, 2);
    const parser::Expr marker = parser::Expr::Function{std::string(parser::kDefaultMarkerName), {}, false};
    const std::vector<parser::Expr> row{parser::Expr::Literal{ScalarValue::int64(8)}, marker};
    // Appends one value to each array: `id` takes 10 from the counter, `v` is converted from INT64
    // to INT32, and the marker for `d` gives its default 3.
    write::resolve_row_values(registry, "main", "t", counter, slots, columns, arrays, row, 0);
    EXPECT_EQ(arrays[0].scalar(0).as_i64(), 10);
    EXPECT_EQ(arrays[1].scalar(0), ScalarValue::int32(8));
    EXPECT_EQ(arrays[2].scalar(0).as_i64(), 3);

    // The NULL stands in the slot of `v`, which comes after `id` in table order, so the counter
    // has been used by the time the row is refused.
    const std::vector<parser::Expr> null_row{parser::Expr::Literal{ScalarValue::null(DataType::Int64)}, marker};
    EXPECT_EQ(error_of([&] { write::resolve_row_values(registry, "main", "t", counter, slots, columns, arrays, null_row, 0); }),
              "column 'v' cannot be NULL");
    // The counter gave the failed row its value: it is never given back.
    EXPECT_EQ(counter->current(), 12u);
}

}  // namespace
}  // namespace korvel::sql::execution::dml_insert
