// Partition routing of inserted rows: the groups, their order and their rows; NULL keys per partition
// kind; the stop at a failing group; the one profile line.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "common/config/settings.h"
#include "sql/execution/dml_insert/partition_route.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::sql::execution::dml_insert {
namespace {

namespace schema = storage::catalog::schema;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// What one call of the routing callback received: its partition key and the ids of its rows in the
// order they came. Comparing lists of these checks the groups, their order and their contents at
// once.
struct Written {
    std::string key;
    std::vector<std::int64_t> ids;
    friend bool operator==(const Written&, const Written&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Written& w) {
        os << "'" << w.key << "':";
        for (std::int64_t id : w.ids) os << " " << id;
        return os;
    }
};

// Rows (id, p): id is the row number, p the partition value (none for NULL).
RecordBatch route_batch(DataType p_type, const std::vector<std::optional<ScalarValue>>& values) {
    ColumnArray ids = ColumnArray::new_empty(DataType::Int64);
    ColumnArray p = ColumnArray::new_empty(p_type);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ids.push_scalar(ScalarValue::int64(static_cast<std::int64_t>(i)));
        // The NULL carries the type of the partition column, so the array keeps a single type.
        p.push_scalar(values[i] ? *values[i] : ScalarValue::null(p_type));
    }
    std::vector<ColumnDef> defs{ColumnDef::make("id", DataType::Int64), ColumnDef::make("p", p_type)};
    return RecordBatch::try_new(types::Schema{defs}, {std::move(ids), std::move(p)});
}

// Table `t` partitioned by `p`, which is column 1 of the batches above. `param` is used by the
// Hash and Mod cases, which pass 4.
schema::TableMeta route_meta(schema::PartitionType type, std::int32_t param = 0) {
    schema::TableMeta meta;
    meta.name = "t";
    meta.partition_key = "p";
    meta.partition_key_idx = 1;
    meta.partition_type = type;
    meta.partition_param = param;
    return meta;
}

std::vector<Written> route(const schema::TableMeta& meta, RecordBatch batch) {
    std::vector<Written> out;
    write::partition_route(meta, std::move(batch), [&](std::string_view key, RecordBatch part) {
        // The key arrives as a string_view and is copied, since the result is read after the
        // callback has returned.
        Written w{std::string(key), {}};
        // Ids are read from column 0, where each row holds its number in the input, so the list
        // tells which rows reached this group.
        for (std::size_t i = 0; i < part.num_rows(); ++i) w.ids.push_back(part.columns()[0].scalar(i).as_i64());
        out.push_back(std::move(w));
    });
    return out;
}

std::vector<std::optional<ScalarValue>> texts(std::initializer_list<const char*> keys) {
    std::vector<std::optional<ScalarValue>> out;
    for (const char* k : keys) out.emplace_back(ScalarValue::varchar(std::string(k)));
    return out;
}

// Groups are neither sorted by key nor split where a key returns. For b, a, b, c the first group
// is b with rows 0 and 2, then a with row 1, then c with row 3; within a group the rows keep their
// input order.
TEST(PartitionRouteTest, GroupsComeInFirstAppearanceOrderWithTheirRows) {
    struct Case {
        const char* name;
        std::vector<std::optional<ScalarValue>> values;
        std::vector<Written> expected;
    };
    const std::vector<Case> cases = {
        {"one key goes whole", texts({"a", "a", "a"}), {{"a", {0, 1, 2}}}},
        {"contiguous runs", texts({"a", "a", "b", "b", "c"}), {{"a", {0, 1}}, {"b", {2, 3}}, {"c", {4}}}},
        {"a key comes back", texts({"a", "b", "a"}), {{"a", {0, 2}}, {"b", {1}}}},
        {"a key comes back after two", texts({"b", "a", "b", "c"}), {{"b", {0, 2}}, {"a", {1}}, {"c", {3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route(route_meta(schema::PartitionType::Value), route_batch(DataType::VarChar, c.values)),
                  c.expected);
    }
}

// By value, NULL is a partition of its own under the empty key: 7, NULL, 7 gives "7" with rows 0
// and 2, then "" with row 1. By Hash or Mod there is no such extra partition, and NULL goes to
// "0".
TEST(PartitionRouteTest, NullKeysFollowThePartitionKind) {
    const std::vector<std::optional<ScalarValue>> values{ScalarValue::int64(7), std::nullopt, ScalarValue::int64(7)};
    EXPECT_EQ(route(route_meta(schema::PartitionType::Value), route_batch(DataType::Int64, values)),
              (std::vector<Written>{{"7", {0, 2}}, {"", {1}}}));
    for (schema::PartitionType kind : {schema::PartitionType::Hash, schema::PartitionType::Mod}) {
        const std::vector<Written> got = route(route_meta(kind, 4), route_batch(DataType::Int64, {std::nullopt}));
        EXPECT_EQ(got, (std::vector<Written>{{"0", {0}}}));
    }
}

// Three ways to have no usable key: no partitioning at all, a key whose column index is -1, and
// index 2 where the batch has just columns 0 and 1. The batch then arrives whole in one call, and
// its two different values of `p` do not split it.
TEST(PartitionRouteTest, UnroutableBatchesGoOnceUnderTheEmptyKey) {
    const RecordBatch two = route_batch(DataType::VarChar, texts({"a", "b"}));
    schema::TableMeta unpartitioned = route_meta(schema::PartitionType::None);
    unpartitioned.partition_key.clear();
    schema::TableMeta unresolved = route_meta(schema::PartitionType::Value);
    unresolved.partition_key_idx = -1;
    schema::TableMeta beyond = route_meta(schema::PartitionType::Value);
    beyond.partition_key_idx = 2;
    for (const schema::TableMeta* meta : {&unpartitioned, &unresolved, &beyond}) {
        EXPECT_EQ(route(*meta, two), (std::vector<Written>{{"", {0, 1}}}));
    }
    // An empty batch of a partitioned table still makes one call, with no rows and the empty key,
    // so a callback must accept a part of zero rows.
    EXPECT_EQ(route(route_meta(schema::PartitionType::Value), route_batch(DataType::VarChar, {})),
              (std::vector<Written>{{"", {}}}));
}

// Both inputs must behave alike: keys in contiguous runs, and a key that comes back. In a, b, a, c
// the group a, with rows 0 and 2, is handed over first, then b throws and c is not reached.
TEST(PartitionRouteTest, AFailingGroupEndsRoutingAndKeepsTheEarlierOnes) {
    for (const auto& values : {texts({"a", "b", "c"}), texts({"a", "b", "a", "c"})}) {
        std::vector<std::string> written;
        try {
            write::partition_route(route_meta(schema::PartitionType::Value), route_batch(DataType::VarChar, values),
                                   [&](std::string_view key, RecordBatch) {
                                       // Thrown before the key is noted, so `written` lists just
                                       // the groups that succeeded. The exception has to pass
                                       // through the routing unchanged, as the message check below
                                       // confirms.
                                       if (key == "b") throw DbError::storage("disk full");
                                       written.emplace_back(key);
                                   });
            // A non-fatal failure, so the second input is still tried.
            ADD_FAILURE() << "routing passed a failing group";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "disk full");
        }
        EXPECT_EQ(written, std::vector<std::string>{"a"});
    }
}

// Ten INT64 rows over three keys.
RecordBatch profiled_route_batch() {
    std::vector<std::optional<ScalarValue>> ten;
    // Keys 0, 1, 2 take turns, so the groups have 4, 3 and 3 rows and no key forms a run.
    for (int i = 0; i < 10; ++i) ten.emplace_back(ScalarValue::int64(i % 3));
    return route_batch(DataType::Int64, ten);
}

// args: the file standard error goes to, "1" for a table partitioned by value ("0": not partitioned).
KORVEL_TEST_CHILD(profiled_route) {
    // Redirected in the child, so the parent's own standard error is left alone. The exit codes
    // tell the failures apart: 2 when the file cannot be opened, 3 when routing throws, 0 when all
    // went well.
    if (!std::freopen(args.at(0).c_str(), "w", stderr)) return 2;
    schema::TableMeta meta = route_meta(args.at(1) == "1" ? schema::PartitionType::Value : schema::PartitionType::None);
    if (args.at(1) != "1") meta.partition_key.clear();
    // Switched on in this process alone, so the other tests of the binary run with the setting
    // they had.
    common::config::install_insert_profile(true);
    try {
        write::partition_route(meta, profiled_route_batch(), [](std::string_view, RecordBatch) {});
    } catch (...) {
        return 3;
    }
    // Pushes out what may still be buffered before the parent reads the file.
    std::fflush(stderr);
    return 0;
}

// Standard error of a child that switches profiling on and routes `profiled_route_batch` into a table
// partitioned by value, or not partitioned.
std::string profiled_route(bool partitioned) {
    // The process id keeps test processes that run at the same time apart. Two calls within one
    // process use the same name, one after the other; the file is removed in between.
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("korvel-route-profile-" + std::to_string(::getpid()));
    const pid_t pid = korvel::test::spawn_child("profiled_route", {out.string(), partitioned ? "1" : "0"});
    if (pid < 0) return {};
    int status = 0;
    // The child must have ended before the file is read, or the text could be incomplete.
    EXPECT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    return text.str();
}

TEST(PartitionRouteTest, APartitionedBatchWritesOneProfileLine) {
    const std::string printed = profiled_route(true);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // It stops before the elapsed time, which differs from run to run.
    EXPECT_EQ(printed.rfind("[insert-profile] stage=partition_route rows=10 elapsed_us=", 0), 0u) << printed;
    // One line for the batch, with rows=10, although the rows fall into three groups: the line is
    // not written per partition.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(profiled_route(false), "");
}

}  // namespace
}  // namespace korvel::sql::execution::dml_insert
