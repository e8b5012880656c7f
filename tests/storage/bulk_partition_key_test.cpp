// Partition keys of single values: every write path must give a value the same key.

#include <gtest/gtest.h>

#include <string>

#include "storage/partition/partition_function.h"

namespace korvel::storage::partition_function {
namespace {

using K = PartitionFunction::Kind;
using types::DataType;
using types::ScalarValue;

// Feeds single scalars through partition_key_for_value and compares the text key with a literal.
// The first test is a table of function, value and key, walked by one loop, so a new rule needs
// only a new row. The second checks how a table's partition type and bucket count become a
// PartitionFunction, and that the date path turns away a function that is not date-style. The
// tests share no state and can run in any order.
TEST(BulkPartitionKey, KeysOfValuesUnderEveryFunction) {
    struct Case {
        PartitionFunction f;
        ScalarValue v;
        std::string key;
    };
    // The Hash and Mod rows pin different sign rules: for -7 and 5 buckets, Hash drops the sign (7
    // % 5 = 2), while Mod takes the non-negative remainder (-7 + 10 = 3). INT64_MIN has no
    // positive int64 counterpart, so its Hash key stays negative. Text hashes as h * 31 + c over
    // scalar values: "abc" gives 97, 3105, then 96354, and % 1000 leaves 354. The date rows show
    // that an integer's sign is ignored, and that a timestamp just before the epoch falls on the
    // day before it.
    const Case cases[] = {
        // Date-style keys from YYYYMMDD and YYYYMM digits, from instants by magnitude, and from text.
        {{K::Day}, ScalarValue::int64(20240115), "20240115"},
        {{K::Month}, ScalarValue::int64(20240115), "202401"},
        {{K::Year}, ScalarValue::int64(20240115), "2024"},
        {{K::Day}, ScalarValue::int64(20241301), ""},
        {{K::Day}, ScalarValue::int32(202402), "20240201"},
        {{K::Day}, ScalarValue::int32(-20240115), "20240115"},
        {{K::Day}, ScalarValue::int64(20230229), ""},  // not a leap year, below 10^9: no instant either
        {{K::Day}, ScalarValue::int64(20240229), "20240229"},
        {{K::Day}, ScalarValue::int64(1700000000), "20231114"},
        {{K::Day}, ScalarValue::int64(1700000000000), "20231114"},
        {{K::Day}, ScalarValue::int64(1700000000000000), "20231114"},
        {{K::Day}, ScalarValue::int64(999999999), ""},
        {{K::Day}, ScalarValue::uint64(UINT64_MAX), ""},
        {{K::Day}, ScalarValue::timestamp(-1), "19691231"},
        {{K::Day}, ScalarValue::timestamp(0), "19700101"},
        {{K::Day}, ScalarValue::date(-719528), "00000101"},
        {{K::Year}, ScalarValue::date(-719529), "-001"},
        {{K::Day}, ScalarValue::varchar("2024-02-30"), ""},
        {{K::Day}, ScalarValue::varchar(" 2024-02-29 "), "20240229"},
        {{K::Day}, ScalarValue::varchar("2024-01-15 10:30:00"), "20240115"},
        {{K::Day}, ScalarValue::varchar("20240229"), "20240229"},
        {{K::Day}, ScalarValue::varchar("1700000000"), ""},
        {{K::Day}, ScalarValue::time(20240115), ""},
        {{K::Day}, ScalarValue::float64(20240115.0), ""},
        // NULL: "0" under Hash and Mod, the empty key elsewhere.
        {{K::Hash, 4}, ScalarValue::null(DataType::Int64), "0"},
        {{K::Mod, 4}, ScalarValue::null(DataType::VarChar), "0"},
        {{K::Day}, ScalarValue::null(DataType::Int64), ""},
        {{K::Value}, ScalarValue::null(DataType::Int64), ""},
        // Hash and Mod buckets.
        {{K::Hash, 5}, ScalarValue::int32(-7), "2"},
        {{K::Mod, 5}, ScalarValue::int32(-7), "3"},
        {{K::Hash, 0}, ScalarValue::int32(-7), "-7"},
        {{K::Mod, 0}, ScalarValue::int32(-7), "0"},
        {{K::Hash, 10}, ScalarValue::int64(INT64_MIN), "-8"},
        {{K::Hash, 7}, ScalarValue::uint64(UINT64_MAX), "1"},
        {{K::Hash, 0}, ScalarValue::uint32(9), "0"},
        {{K::Hash, 1000}, ScalarValue::varchar("abc"), "354"},
        {{K::Hash, 1000}, ScalarValue::varchar(""), "0"},
        {{K::Hash, 1000}, ScalarValue::varchar("\xC3\xA9"), "233"},  // one scalar value, U+00E9
        {{K::Mod, 5}, ScalarValue::varchar(" 12 "), "2"},
        {{K::Mod, 5}, ScalarValue::varchar("-7"), "3"},
        {{K::Mod, 5}, ScalarValue::varchar("x"), "0"},
        {{K::Hash, 4}, ScalarValue::float64(2.5), "0"},
        {{K::Mod, 4}, ScalarValue::int16(7), "0"},
        // Value keys are the value's text.
        {{K::Value}, ScalarValue::float64(2.5), "2.5"},
        {{K::Value}, ScalarValue::float64(1.0), "1"},
        {{K::Value}, ScalarValue::boolean(true), "true"},
        {{K::Value}, ScalarValue::int64(-3), "-3"},
        {{K::Value}, ScalarValue::varchar(" a/b "), " a/b "},
        {{K::Value}, ScalarValue::blob(ScalarValue::Bytes{1, 2, 255}), "[1, 2, 255]"},
        {{K::Value}, ScalarValue::decimal(12345), "12345"},
    };
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the value's
        // debug text and the numeric kind tell which row failed.
        EXPECT_EQ(partition_key_for_value(c.f, c.v), c.key) << c.v.debug() << " kind " << static_cast<int>(c.f.kind);
    }
}

TEST(BulkPartitionKey, TableStrategiesMapToFunctions) {
    using catalog::schema::PartitionType;
    // An unpartitioned table yields no function at all, which callers must test for before
    // dereferencing the result.
    EXPECT_FALSE(from_table(PartitionType::None, 0));
    const auto hash = from_table(PartitionType::Hash, 8);
    // Has to be fatal, since the next two checks dereference the optional.
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->kind, K::Hash);
    EXPECT_EQ(hash->n, 8);
    EXPECT_EQ(from_table(PartitionType::Month, 0)->kind, K::Month);
    // The value would make a valid day, so only the Hash kind can cause the empty result.
    EXPECT_FALSE(date_partition_key({K::Hash, 4}, ScalarValue::int64(20240115)));
}

}  // namespace
}  // namespace korvel::storage::partition_function
