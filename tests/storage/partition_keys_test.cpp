// Partition keys: the same key from a value, from a row of any column form and through the router; keys
// read back from segment file names; the end of a date-style key's period.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/civil_date.h"
#include "storage/segment/file_names.h"
#include "storage/partition/partition_function.h"
#include "storage/partition/ttl.h"
#include "support/alloc_probe.h"
#include "types/column_array.h"

namespace korvel::storage {
namespace {

using catalog::schema::PartitionType;
using partition_function::PartitionFunction;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
using K = PartitionFunction::Kind;

// Checks partition keys computed from values, column rows and routers against fixed strings, and
// the ways back from a key: out of a segment file name, and on to the last microsecond of its
// period. Each value in the key table goes to the value function, then as a one-row column to the
// row function and to a fresh router, so a disagreement between the three shows. The router tests
// look at state carried between rows: the cached day and the buffer behind the returned view.
// Instants here are microseconds since 1970-01-01, built as whole days times 86,400,000,000.
std::int64_t micros_at(std::int64_t y, std::int32_t m, std::int32_t d) {
    return base::civil::days_from_civil(y, m, d) * 86'400'000'000LL;
}

// The column takes its type from the value, so a NULL still gives a typed column with one row.
ColumnArray column_of(const ScalarValue& v) {
    ColumnArray c = ColumnArray::new_empty(v.data_type());
    c.push_scalar(v);
    return c;
}

TEST(PartitionKeys, ValueRowAndRouterAgree) {
    struct Case {
        PartitionFunction f;
        ScalarValue value;
        std::string key;
    };
    // The signs are where the kinds differ. Hash drops the sign, so -7 in 5 buckets is 7 % 5 = 2,
    // while Mod wraps into the non-negative range and gives 3. A bucket count of 0 must not
    // divide: Hash then yields the number itself and Mod yields 0. For Day, digits such as 202402
    // mean the first of that month, and text must be a real date, so digits that would pass as
    // seconds in an integer give an empty key as text.
    const std::vector<Case> cases = {
        {{K::Day, 0}, ScalarValue::int64(1700000000000), "20231114"},  // milliseconds
        {{K::Day, 0}, ScalarValue::int64(1700000000), "20231114"},      // seconds
        {{K::Day, 0}, ScalarValue::int64(1700000000000000), "20231114"},
        {{K::Day, 0}, ScalarValue::int64(20240115), "20240115"},
        {{K::Month, 0}, ScalarValue::int64(20240115), "202401"},
        {{K::Year, 0}, ScalarValue::int64(20240115), "2024"},
        {{K::Day, 0}, ScalarValue::int64(20241301), ""},  // month 13, below any instant
        {{K::Day, 0}, ScalarValue::int32(202402), "20240201"},
        {{K::Day, 0}, ScalarValue::int32(-20240115), "20240115"},
        {{K::Day, 0}, ScalarValue::timestamp(-1), "19691231"},
        {{K::Month, 0}, ScalarValue::date(-1), "196912"},
        {{K::Day, 0}, ScalarValue::time(5), ""},
        {{K::Day, 0}, ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), ""},
        {{K::Day, 0}, ScalarValue::varchar(" 2024-02-29 "), "20240229"},
        {{K::Day, 0}, ScalarValue::varchar("2024-02-30"), ""},
        {{K::Day, 0}, ScalarValue::varchar("1700000000"), ""},
        {{K::Hash, 5}, ScalarValue::int32(-7), "2"},
        {{K::Hash, 0}, ScalarValue::int32(-7), "-7"},
        {{K::Hash, 4}, ScalarValue::int32(std::nullopt), "0"},
        {{K::Hash, 1000}, ScalarValue::varchar("abc"), "354"},
        {{K::Hash, 4}, ScalarValue::float64(2.5), "0"},
        {{K::Hash, 7}, ScalarValue::uint32(4000000000u), "3"},
        {{K::Mod, 5}, ScalarValue::int32(-7), "3"},
        {{K::Mod, 0}, ScalarValue::int32(-7), "0"},
        {{K::Mod, 5}, ScalarValue::varchar(" 12 "), "2"},
        {{K::Mod, 5}, ScalarValue::varchar("x"), "0"},
        {{K::Value, 0}, ScalarValue::float64(2.5), "2.5"},
        {{K::Value, 0}, ScalarValue::float64(1.0), "1"},
        {{K::Value, 0}, ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {{K::Value, 0}, ScalarValue::date(19000), "19000"},
        {{K::Value, 0}, ScalarValue::boolean(true), "true"},
        {{K::Value, 0}, ScalarValue::varchar(" a "), " a "},
        {{K::Value, 0}, ScalarValue::int64(std::nullopt), ""},
        {{K::Day, 0}, ScalarValue::timestamp(std::nullopt), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.debug() + " key " + c.key);
        EXPECT_EQ(partition_function::partition_key_for_value(c.f, c.value), c.key);
        const ColumnArray column = column_of(c.value);
        EXPECT_EQ(partition_function::partition_key_for_row(c.f, column, 0), c.key);
        partition_function::PartitionRouter router(c.f, column);
        EXPECT_EQ(router.key_for_row(0), c.key);
        // For Value the key is the value's own text, so value_text must agree; for the other kinds
        // the two differ by design.
        if (c.f.kind == K::Value) {
            EXPECT_EQ(partition_function::value_text(column, 0), c.key);
        }
    }
}

TEST(PartitionKeys, ViewsGiveThePlainColumnsKeys) {
    // Three logical rows from two runs: rows 0 and 1 are 20240115 and row 2 is -7. As a day -7 has
    // no key, and modulo 5 it gives 3.
    const ColumnArray runs = ColumnArray::new_run_length({{20240115, 2}, {-7, 1}}, DataType::Int64, {}, 3);
    const PartitionFunction day{K::Day, 0}, mod{K::Mod, 5};
    partition_function::PartitionRouter router(day, runs);
    EXPECT_EQ(router.key_for_row(0), "20240115");
    EXPECT_EQ(router.key_for_row(2), "");
    EXPECT_EQ(partition_function::partition_key_for_row(mod, runs, 2), "3");
    EXPECT_EQ(partition_function::value_text(runs, 1), "20240115");
}

TEST(PartitionKeys, RouterComputesOncePerRunOfADay) {
    types::TimestampArray a;
    const std::int64_t day = micros_at(2024, 1, 15);
    // Three instants within one day, a slot marked NULL below, then the next day twice.
    a.values = {day, day + 1, day + 2, 0, day + 86'400'000'000LL, day + 86'400'000'000LL};
    a.nulls = types::Bitmap::new_cleared(a.values.size());
    a.nulls.set(3);
    const ColumnArray column(std::move(a));
    partition_function::PartitionRouter router({K::Day, 0}, column);
    // The view points into memory the router owns, so it is compared again below before row 4 asks
    // for a different day.
    const std::string_view first = router.key_for_row(0);
    EXPECT_EQ(first, "20240115");
    EXPECT_EQ(router.key_for_row(1), "20240115");
    EXPECT_EQ(router.key_for_row(3), "");  // a NULL leaves the cached day alone
    // The same buffer answers the cached day again: no key was built for rows 1 and 2.
    EXPECT_EQ(router.key_for_row(2).data(), first.data());
    EXPECT_EQ(router.key_for_row(4), "20240116");
    EXPECT_EQ(router.key_for_row(5), "20240116");
}

TEST(PartitionKeys, RoutingAllocatesNothingPerRow) {
    types::Int64Array a;
    // Days 1 to 28 of the twelve months of 2000, for example i = 29 gives 20000101 + 1 + 100 =
    // 20000202. Neighbouring rows differ in their day, so the cached day cannot answer them and a
    // key has to be made for each.
    for (std::int64_t i = 0; i < 4096; ++i) a.values.push_back(20000101 + (i % 28) + (i / 28 % 12) * 100);
    const ColumnArray column(std::move(a));
    partition_function::PartitionRouter router({K::Day, 0}, column);
    (void)router.key_for_row(0);
    // The probe starts after the first key, which keeps the router's setup and first use out of
    // the measurement.
    test::AllocationProbe probe;
    std::size_t total = 0;
    for (std::size_t r = 0; r < column.len(); ++r) total += router.key_for_row(r).size();
    // Each key is eight digits, so the sum also shows that no row came back with an empty key.
    EXPECT_EQ(total, column.len() * 8);
    EXPECT_EQ(probe.largest(), 0u);
}

TEST(PartitionKeys, FileNamesGiveBackTheRawKey) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
    };
    // The key runs from the leading p to the last underscore, so new_york keeps its own
    // underscore. After it come at least four digits and .dat; three digits or a letter among them
    // refuse the name. Percent escapes are decoded, and a malformed one refuses the name too.
    const Case cases[] = {
        {"p20240115_0007.dat", "20240115"}, {"pnew_york_0012.dat", "new_york"}, {"p3_10000.dat", "3"},
        {"p_0001.dat", ""},                 {"p..%2Fx_0001.dat", "../x"},        {"seg_00001.dat", std::nullopt},
        {"p2024_001.dat", std::nullopt},    {"p2024_0001.tmp", std::nullopt},   {"p%G1_0001.dat", std::nullopt},
        {"p2024_00a1.dat", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty key and no key are different answers: p_0001.dat has the key "", seg_00001.dat
        // has none.
        EXPECT_EQ(segment::file_names::partition_key_from_file_name(c.name), c.key);
    }
}

TEST(PartitionKeys, DateKeysEndOneMicrosecondBeforeTheNextPeriod) {
    struct Case {
        PartitionType type;
        const char* key;
        std::optional<std::int64_t> end;
    };
    // The expected end is the start of the next period minus one, which carries over month, year
    // and leap day. Blanks around a key are ignored. A date that does not exist, a stray character
    // or a type without periods, such as Hash, has no end.
    const Case cases[] = {
        {PartitionType::Day, "20240115", micros_at(2024, 1, 16) - 1},
        {PartitionType::Day, "20241231", micros_at(2025, 1, 1) - 1},
        {PartitionType::Day, " 20240229 ", micros_at(2024, 3, 1) - 1},
        {PartitionType::Month, "202412", micros_at(2025, 1, 1) - 1},
        {PartitionType::Month, "202402", micros_at(2024, 3, 1) - 1},
        {PartitionType::Year, "2024", micros_at(2025, 1, 1) - 1},
        {PartitionType::Day, "20230229", std::nullopt},
        {PartitionType::Month, "202413", std::nullopt},
        {PartitionType::Year, "2024-1", std::nullopt},
        {PartitionType::Year, "20x4", std::nullopt},
        {PartitionType::Hash, "2024", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ttl::partition_key_to_date(c.type, c.key), c.end);
    }
}

}  // namespace
}  // namespace korvel::storage
