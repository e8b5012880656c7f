// The selection steps of the TTL purge and of ANALYZE: when a date partition expires (period ends,
// saturation, which column is the partition column), the walk over catalog partitions without files, and
// the choice of composite column groups.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/civil_date.h"
#include "base/saturating.h"
#include "sql/execution/services/maintenance_callbacks.h"

namespace korvel::sql::execution::engine {
namespace {

namespace schema = storage::catalog::schema;
using schema::PartitionType;
using types::ColumnDef;
using types::DataType;

// These checks run at compile time. 9'223'372'036'855 is the smallest whole number of seconds
// whose microseconds no longer fit: times 1'000'000 it is 9'223'372'036'855'000'000, which is
// 224'193 above the largest int64. The expiry cases below use that same duration.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
static_assert(base::saturating_mul_signed(9'223'372'036'855, 1'000'000) == kMaxI64);
static_assert(base::saturating_mul_signed(-9'223'372'036'855, 1'000'000) == kMinI64);
// Both sums pass the limit by exactly one, so a plain addition would overflow, which is undefined
// for signed integers.
static_assert(base::saturating_add_signed(kMaxI64 - 1, 2) == kMaxI64);
static_assert(base::saturating_add_signed(kMinI64 + 1, -2) == kMinI64);

// The last microsecond of the given UTC day.
constexpr std::int64_t day_end_us(std::int64_t y, std::int32_t m, std::int32_t d) {
    // Takes the start of the following day and steps back one microsecond. For 1970-01-01 the day
    // number is 0, so the result is 1 * 86'400'000'000 - 1 = 86'399'999'999.
    return (base::civil::days_from_civil(y, m, d) + 1) * 86'400'000'000 - 1;
}

// Builds a table whose partition column and TTL column are both `ts`, at position 0, with `id`
// beside it at position 1. Each case starts from this shape, in which dates can expire, and
// changes what it wants to test.
schema::TableMeta ttl_table(PartitionType type, std::int64_t duration_secs) {
    schema::TableMeta meta;
    meta.name = "events";
    meta.columns = {ColumnDef::make("ts", DataType::Timestamp), ColumnDef::make("id", DataType::Int64)};
    meta.partition_key = "ts";
    meta.partition_type = type;
    meta.ttl = schema::TtlInfo{"ts", duration_secs, 0};
    return meta;
}

// Each case pins the exact boundary: expired at `expires_at`, not yet one microsecond earlier. The
// TTL counts from the end of the period and not from its start, so day 20240101 with one day of
// TTL lasts through the end of 2024-01-02.
TEST(PartitionExpiry, ExpiresAtTheEndOfThePeriodPlusTheTtl) {
    constexpr std::int64_t kDay = 86'400;
    struct Case {
        PartitionType type;
        const char* key;
        std::int64_t duration_secs;
        std::int64_t expires_at;  // the first `now` that expires it
    };
    // The two February rows cover month lengths: 202402 ends on the 29th, while 202302 ends on the
    // 28th and its one day of TTL moves that to March 1. In the two saturating rows the duration
    // in microseconds is already the largest int64, and adding the period's end must leave it
    // there.
    const Case cases[] = {
        {PartitionType::Day, "20240101", kDay, day_end_us(2024, 1, 2)},
        {PartitionType::Day, "20240101", 0, day_end_us(2024, 1, 1)},
        {PartitionType::Month, "202402", 0, day_end_us(2024, 2, 29)},
        {PartitionType::Month, "202302", kDay, day_end_us(2023, 3, 1)},
        {PartitionType::Year, "2023", 0, day_end_us(2023, 12, 31)},
        // Too long a TTL stops at the largest instant instead of wrapping into the past.
        {PartitionType::Day, "20240101", 9'223'372'036'855, kMaxI64},
        {PartitionType::Day, "20240101", kMaxI64, kMaxI64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " ttl " + std::to_string(c.duration_secs));
        const schema::TableMeta meta = ttl_table(c.type, c.duration_secs);
        // The boundary is inclusive: a `now` equal to the expiry instant already expires the
        // partition.
        EXPECT_TRUE(partition_expired(*meta.ttl, meta, c.expires_at, c.key));
        EXPECT_FALSE(partition_expired(*meta.ttl, meta, c.expires_at - 1, c.key));
    }
    // A TTL far below zero saturates the other way: expired already in 1970.
    const schema::TableMeta negative = ttl_table(PartitionType::Day, -9'223'372'036'855);
    // The duration becomes the smallest int64, and adding the end of 2024-01-01 still leaves it
    // far below zero, so even `now` = 0 is late enough. Wrapping would give a large positive
    // instant here and keep the partition.
    EXPECT_TRUE(partition_expired(*negative.ttl, negative, 0, "20240101"));
}

// With a TTL of 0 and `now` at the end of 2030-01-01, the keys that are real dates are long past
// their period. A false result therefore comes from the changed columns, partition type or key,
// not from the time.
TEST(PartitionExpiry, OnlyTheTtlColumnAsPartitionColumnExpiresDates) {
    const std::int64_t later = day_end_us(2030, 1, 1);
    struct Case {
        const char* name;
        std::function<void(schema::TableMeta&)> change;
        const char* key;
        bool expired;
    };
    // Partition column names are matched without regard to ASCII case, and the first match wins.
    // In "second of two spellings" the columns become Ts, ts, id: the key `ts` resolves to
    // position 0 while the TTL sits on position 1, so nothing expires although the spelling of
    // position 1 is exact. The last three cases keep the table and spoil the key: seven digits,
    // February 29 in a common year, and a letter O in place of a zero.
    const std::vector<Case> cases = {
        {"as declared", [](schema::TableMeta&) {}, "20240101", true},
        {"capitals", [](schema::TableMeta& m) { m.partition_key = "TS"; }, "20240101", true},
        {"first of two spellings",
         [](schema::TableMeta& m) { m.columns.insert(m.columns.begin() + 1, ColumnDef::make("TS", DataType::Int64)); },
         "20240101", true},
        {"second of two spellings",
         [](schema::TableMeta& m) {
             m.columns.insert(m.columns.begin(), ColumnDef::make("Ts", DataType::Int64));
             m.ttl->column_idx = 1;
         },
         "20240101", false},
        {"non-ASCII letters match only themselves",
         [](schema::TableMeta& m) {
             m.columns[0].name = "\xc3\xa9t\xc3\xa9";  // été
             m.partition_key = "\xc3\x89t\xc3\x89";   // ÉtÉ
         },
         "20240101", false},
        {"TTL on another column", [](schema::TableMeta& m) { m.ttl->column_idx = 1; }, "20240101", false},
        {"no TTL column", [](schema::TableMeta& m) { m.ttl->column_idx = -1; }, "20240101", false},
        {"no partition column", [](schema::TableMeta& m) { m.partition_key.clear(); }, "20240101", false},
        {"unknown partition column", [](schema::TableMeta& m) { m.partition_key = "when"; }, "20240101", false},
        {"no columns", [](schema::TableMeta& m) { m.columns.clear(); }, "20240101", false},
        {"value partitions", [](schema::TableMeta& m) { m.partition_type = PartitionType::Value; }, "20240101", false},
        {"short key", [](schema::TableMeta&) {}, "2024011", false},
        {"impossible date", [](schema::TableMeta&) {}, "20230229", false},
        {"not a number", [](schema::TableMeta&) {}, "2024O101", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since `change` edits it in place and some edits remove columns
        // or the partition key.
        schema::TableMeta meta = ttl_table(PartitionType::Day, 0);
        c.change(meta);
        EXPECT_EQ(partition_expired(*meta.ttl, meta, later, c.key), c.expired);
    }
}

// The walk yields one expired key per call and moves `rest` past the entries it has looked at, so
// the caller loops until it gets no key. Entries it passes over are the unparsable "bogus",
// 20991231, which lies after `now`, and keys that have files.
TEST(PartitionExpiry, CatalogWalkSkipsPartitionsThatHaveFiles) {
    schema::TableMeta meta = ttl_table(PartitionType::Day, 0);
    for (const char* key : {"20240101", "20240102", "bogus", "20240103", "20991231"}) {
        meta.partitions.push_back(schema::PartitionInfo{.key = key});
    }
    const std::int64_t now = day_end_us(2025, 1, 1);
    auto walk = [&](const PartitionFileMap& files) {
        std::vector<std::string> out;
        std::span<const schema::PartitionInfo> rest = meta.partitions;
        // `rest` has to shrink with each call; if it stayed the same, the first expired key would
        // come back again and this loop would not end.
        while (std::optional<std::string> key = next_expired_catalog_partition(rest, {files, *meta.ttl, meta, now})) {
            out.push_back(*key);
        }
        // Getting no key means that the whole list was examined, not that the walk stopped at the
        // first entry it skipped.
        EXPECT_TRUE(rest.empty());
        return out;
    };
    const PartitionFileMap with_files = {{"20240102", {"p20240102_0001.dat"}}};
    EXPECT_EQ(walk(with_files), (std::vector<std::string>{"20240101", "20240103"}));
    EXPECT_EQ(walk({}), (std::vector<std::string>{"20240101", "20240102", "20240103"}));
    // The same key at the same `now` gives both answers: its date has expired, but it has a file,
    // so the check for partitions without files declines it.
    EXPECT_FALSE(partition_expired_without_files(with_files, *meta.ttl, meta, now, "20240102"));
    EXPECT_TRUE(partition_expired(*meta.ttl, meta, now, "20240102"));
}

// Positions in the result equal positions in `names`, which the expected group positions rely on.
std::vector<ColumnDef> columns_named(const std::vector<std::string>& names) {
    std::vector<ColumnDef> out;
    for (const std::string& n : names) out.push_back(ColumnDef::make(n, DataType::Int64));
    return out;
}

// The cases share `seen`, so their order matters: a case can be refused because of an earlier one.
// Names are compared without case, but their order counts, so {a, b} and {b, a} are two groups. A
// name resolves to its first match: "b" gives position 1, not the "B" at position 3.
TEST(CompositeGroups, EachGroupOfNamesOnceAndOnlyWhenEveryNameResolves) {
    const std::vector<ColumnDef> columns = columns_named({"a", "b", "c", "B"});
    std::unordered_set<std::string> seen;
    struct Case {
        std::vector<std::string> names;
        bool unique;
        std::optional<std::vector<std::uint64_t>> positions;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, true, std::vector<std::uint64_t>{0, 1}},
        {{"A", "B"}, false, std::nullopt},  // the same group in other letters
        {{"b", "a"}, false, std::vector<std::uint64_t>{1, 0}},
        {{"a", "gone"}, true, std::nullopt},
        {{"A", "GONE"}, true, std::nullopt},  // seen although it yielded nothing
        {{"C", "b", "a"}, false, std::vector<std::uint64_t>{2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        std::optional<CompositeGroup> group = resolve_composite_group(seen, columns, {c.names, c.unique});
        if (!c.positions) {
            EXPECT_FALSE(group);
            continue;
        }
        ASSERT_TRUE(group);
        // The group keeps the names as the candidate spelled them, such as "C" for column c; only
        // `positions` refers to the table's own columns.
        EXPECT_EQ(group->columns, c.names);
        EXPECT_EQ(group->positions, *c.positions);
        EXPECT_EQ(group->unique, c.unique);
    }
}

// Forty candidates pair `k` with c0 to c39, and number 5 names a column that does not exist. The
// first five groups are c0 to c4, and the remaining 27 places go to c6 to c32. Had the cap counted
// candidates instead of groups, the list would end at c31 with only 31 entries.
TEST(CompositeGroups, AnalyzeKeepsTheFirst32GroupsThatComeOut) {
    std::vector<std::string> names = {"k"};
    for (int i = 0; i < 40; ++i) names.push_back("c" + std::to_string(i));
    const std::vector<ColumnDef> columns = columns_named(names);
    std::vector<CompositeCandidate> candidates;
    for (int i = 0; i < 40; ++i) candidates.push_back({{"k", "c" + std::to_string(i)}, false});
    // A candidate that yields nothing does not count against the cap.
    candidates[5].columns[1] = "dropped";
    const std::vector<CompositeGroup> groups = resolve_composite_groups(columns, candidates);
    ASSERT_EQ(groups.size(), kMaxCompositeGroups);
    EXPECT_EQ(groups[4].columns[1], "c4");
    EXPECT_EQ(groups[5].columns[1], "c6");
    EXPECT_EQ(groups.back().columns[1], "c32");
}

}  // namespace
}  // namespace korvel::sql::execution::engine
