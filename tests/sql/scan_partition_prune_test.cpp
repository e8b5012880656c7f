#include <gtest/gtest.h>

#include "scan_test_util.h"
#include "sql/execution/scan/partition_prune.h"
#include "storage/segment/file_names.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using storage::catalog::schema::PartitionType;

fs::path part(const std::string& key, int n = 1) {
    return fs::path("/data/db/t") / ("p" + storage::segment::file_names::escape_partition_key(key) + "_" +
                                     fmt::format("{:04}", n) + ".dat");
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const fs::path& p : paths) out.push_back(p.filename().string());
    return out;
}

struct Table {
    TableMeta meta;
    ScanSpec spec;
};

// A table partitioned by `type` on its column 0 (`p`), with the scan's partition record as a plan gives it.
Table partitioned(PartitionType type, ColumnDef key, std::int32_t param = 0) {
    Table t;
    key.name = "p";
    t.meta = sc_meta({key, sc_def("v", DataType::Int64)});
    t.meta.partition_type = type;
    t.meta.partition_key = "p";
    t.meta.partition_param = param;
    t.spec = ScanSpec::from_plan(sc_scan(t.meta.columns), "t", t.meta.columns, t.meta);
    return t;
}

const fs::path kPlain = "/data/db/t/seg_7.dat";

TEST(PartitionPrune, ValueEqualityKeepsItsPartitionAndOtherShapes) {
    Table t = partitioned(PartitionType::Value, sc_def("p", DataType::VarChar));
    t.spec.equalities.push_back({0, ScalarValue::varchar("eu")});
    const std::vector<fs::path> all{part("eu", 1), part("us", 2), kPlain, part("eu", 3)};
    EXPECT_EQ(names(scan_executor::prune_partitions(all, t.spec, t.meta)),
              names({part("eu", 1), kPlain, part("eu", 3)}));

    // An empty key prunes nothing.
    t.spec.equalities = {{0, ScalarValue::varchar("")}};
    EXPECT_EQ(scan_executor::prune_partitions(all, t.spec, t.meta).size(), all.size());
}

TEST(PartitionPrune, InListKeepsEachListedPartition) {
    Table t = partitioned(PartitionType::Value, sc_def("p", DataType::VarChar));
    const std::vector<fs::path> all{part("eu"), part("us"), part("asia")};
    struct Case {
        const char* name;
        std::vector<ScalarValue> values;
        std::vector<fs::path> want;
    };
    const Case cases[] = {
        {"eu, us", {ScalarValue::varchar("eu"), ScalarValue::varchar("us")}, {part("eu"), part("us")}},
        {"no value has a key", {ScalarValue::int64(1), ScalarValue::null(DataType::VarChar)}, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.spec.partition->filter = planner::PartitionFilter{"P", c.values};
        EXPECT_EQ(names(scan_executor::prune_partitions(all, t.spec, t.meta)), names(c.want));
    }
}

// Files are named from stored values: DECIMAL(10,2) 1.5 is the key of 150, a DATE the key of its day number.
TEST(PartitionPrune, ValueKeysAreTakenInTheColumnsType) {
    struct Case {
        const char* name;
        ColumnDef column;
        ScalarValue constant;
        std::string stored_key;
    };
    const Case cases[] = {
        {"decimal p = 1.5", sc_def("p", DataType::Decimal, 2), ScalarValue::float64(1.5), "150"},
        {"decimal p = 2", sc_def("p", DataType::Decimal, 2), ScalarValue::int64(2), "200"},
        {"int p = 7", sc_def("p", DataType::Int32), ScalarValue::int64(7), "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = partitioned(PartitionType::Value, c.column);
        const std::vector<fs::path> all{part(c.stored_key), part("999")};
        // As an equality a caller pushed unconverted, and as the optimizer's IN list.
        t.spec.equalities = {{0, c.constant}};
        EXPECT_EQ(names(scan_executor::prune_partitions(all, t.spec, t.meta)), names({part(c.stored_key)}));
        t.spec.equalities.clear();
        t.spec.partition->filter = planner::PartitionFilter{"p", {c.constant}};
        EXPECT_EQ(names(scan_executor::prune_partitions(all, t.spec, t.meta)), names({part(c.stored_key)}));
    }

    // Through the scan's own conversion of a WHERE clause.
    TableMeta meta = partitioned(PartitionType::Value, sc_def("p", DataType::Decimal, 2)).meta;
    const ScanSpec spec = ScanSpec::from_plan(
        sc_scan(meta.columns, sc_bin(sc_col(0), BinaryOperator::Eq, sc_lit(ScalarValue::float64(1.5)))), "t",
        meta.columns, meta);
    EXPECT_EQ(names(scan_executor::prune_partitions({part("150"), part("1.5")}, spec, meta)), names({part("150")}));

    // A constant that does not convert prunes nothing; a text is read as the comparison reads it.
    Table d = partitioned(PartitionType::Value, sc_def("p", DataType::Date));
    d.spec.equalities = {{0, ScalarValue::float64(19727.5)}};
    EXPECT_EQ(scan_executor::prune_partitions({part("19727"), part("19728")}, d.spec, d.meta).size(), 2u);
    d.spec.equalities = {{0, ScalarValue::varchar("2024-01-05")}};
    EXPECT_EQ(names(scan_executor::prune_partitions({part("19727"), part("19728")}, d.spec, d.meta)),
              names({part("19727")}));
    d.spec.equalities = {{0, ScalarValue::date(19727)}};
    EXPECT_EQ(names(scan_executor::prune_partitions({part("19727"), part("19728")}, d.spec, d.meta)),
              names({part("19727")}));
}

TEST(PartitionPrune, DayRangeKeepsTheDaysWithinIt) {
    Table t = partitioned(PartitionType::Day, sc_def("p", DataType::Date));
    const std::vector<fs::path> all{part("20240130"), part("20240131"), part("20240201"), part("20240315"), kPlain};
    // 2024-02-01 is day 19754.
    t.spec.partition->time_range = planner::TimeRange{"p", ScalarValue::date(19754), std::nullopt};
    EXPECT_EQ(names(scan_executor::prune_partitions(all, t.spec, t.meta)),
              names({part("20240201"), part("20240315"), kPlain}));

    t.spec.partition->time_range = planner::TimeRange{"p", ScalarValue::date(19753), ScalarValue::date(19754)};
    EXPECT_EQ(names(scan_executor::prune_partitions(all, t.spec, t.meta)),
              names({part("20240131"), part("20240201"), kPlain}));

    // A range on another column prunes nothing.
    t.spec.partition->time_range = planner::TimeRange{"v", ScalarValue::date(19754), std::nullopt};
    EXPECT_EQ(scan_executor::prune_partitions(all, t.spec, t.meta).size(), all.size());
}

TEST(PartitionPrune, HashAndModPruneNothing) {
    for (const PartitionType type : {PartitionType::Hash, PartitionType::Mod}) {
        SCOPED_TRACE(static_cast<int>(type));
        Table t = partitioned(type, sc_def("p", DataType::Int64), 4);
        t.spec.equalities = {{0, ScalarValue::int64(1)}};
        t.spec.partition->filter = planner::PartitionFilter{"p", {ScalarValue::int64(1)}};
        const std::vector<fs::path> all{part("0"), part("1"), part("2")};
        EXPECT_EQ(scan_executor::prune_partitions(all, t.spec, t.meta).size(), all.size());
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan
