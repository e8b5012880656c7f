/*
 * Pins the JSON form of a table's metadata and of the statistics inside it. Small documents built
 * from the six required fields show which values a reader fills in, which looser layouts it
 * accepts and what it says, and where, when it refuses one. Full records are written and read back
 * in both styles. Equal records must give equal text, because same_compact_text, also exercised
 * here, compares tables through it.
 */
#include "storage/catalog/schema/table_meta.h"

#include <functional>

#include <gtest/gtest.h>

#include "catalog_test_util.h"

namespace korvel::storage::catalog::schema {
namespace {

using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// " at line 1 column C", C being the 1-based column of the last byte of the first `token` in `doc`.
std::string at_end_of(std::string_view doc, std::string_view token) {
    auto p = doc.find(token);
    EXPECT_NE(p, std::string_view::npos) << token;
    // The offset counts from 0, so offset plus length is the 1-based column of the last byte: a
    // token of 2 bytes at offset 4 ends at column 6.
    return " at line 1 column " + std::to_string(p + token.size());
}

// The required fields without braces, so that doc_with can add more before closing the object.
constexpr std::string_view kSix =
    R"("name":"t","database":"d","columns":[],"row_count":0,"segment_count":0,"created_at":0)";

// Builds a valid record around `extra`, which is one or more complete "key":value pairs. Empty
// text adds no comma, as a trailing one would make the document invalid.
std::string doc_with(std::string_view extra) {
    std::string d = "{" + std::string(kSix);
    if (!extra.empty()) d += "," + std::string(extra);
    return d + "}";
}

TEST(CatalogTableMeta, MinimalRecordReadsWithDefaultsAndWritesAllKeys) {
    const TableMeta t = TableMeta::deserialize(doc_with(""));
    // The defaults that matter most are those that are not zero: an index of -1 means no partition
    // key, and both id counters start at 1.
    EXPECT_EQ(t.row_group_size, 8192);
    EXPECT_EQ(t.partition_key_idx, -1);
    EXPECT_EQ(t.auto_increment_next_value, 1u);
    EXPECT_EQ(t.next_column_id, 1u);
    EXPECT_EQ(t.schema_version, 0u);
    EXPECT_EQ(t.partition_type, PartitionType::None);
    EXPECT_EQ(t.durability, Durability::Strict);
    // A record built in code and one read from the six fields must agree, so a default changed in
    // only one of the two places fails here.
    TableMeta expected;
    expected.name = "t";
    expected.database = "d";
    EXPECT_EQ(t, expected);
    // All 29 keys are written, absent values as null and empty lists as []. Their order is also
    // the order of the array form, so moving a key would change how arrays are read.
    EXPECT_EQ(
        t.serialize(),
        R"({"name":"t","database":"d","columns":[],"row_count":0,"segment_count":0,"created_at":0,)"
        R"("cluster_key":[],"hot_time_column":null,"hot_close_time":null,"hot_last_close_date":null,)"
        R"("hot_last_close_at":null,"hot_mirror_covers_from":null,"hot_index_column":null,)"
        R"("row_group_size":8192,"partition_key":"","partition_type":"None","partition_param":0,)"
        R"("partitions":[],"partition_key_idx":-1,"ttl":null,"unique_indexes":[],"secondary_indexes":[],)"
        R"("auto_increment_next_value":1,"next_column_id":1,"schema_version":0,"dropped_columns":[],)"
        R"("statistics":null,"durability":"Strict","compression_level":null})");
    // The array form may stop after the six required fields, and whitespace after the document is
    // not an error.
    EXPECT_EQ(TableMeta::deserialize(R"(["t","d",[],0,0,0])"), t);
    EXPECT_EQ(TableMeta::deserialize(doc_with("") + "\n  \t\r\n"), t);
}

TEST(CatalogTableMeta, RichRecordRoundTripsInBothStyles) {
    TableMeta t;
    t.name = "orders";
    t.database = "sales";
    t.columns = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp)};
    t.columns[0].primary_key = true;
    t.columns[1].default_value = types::DefaultValue::current_timestamp();
    t.columns[1].added_at_micros = 1718000000000000;
    // Numbers are stored as they are. A negative row count and a row group size of 0 come back
    // unchanged, not replaced by a default.
    t.row_count = -1;
    t.segment_count = 2;
    t.created_at = 1718000000;
    t.cluster_key = {"id"};
    t.hot_time_column = "ts";
    t.hot_close_time = "23:30";
    t.hot_last_close_date = "2024-06-10";
    t.hot_last_close_at = 5;
    t.hot_mirror_covers_from = -5;
    t.hot_index_column = "id";
    t.row_group_size = 0;
    t.partition_key = "ts";
    t.partition_type = PartitionType::Hash;
    t.partition_param = 16;
    // Two partitions with the same key: the list is neither merged nor checked for duplicates.
    t.partitions = {{"k1", 1000, 2, 100, 200}, {"k1", 0, 0, 0, 0}};
    t.partition_key_idx = 1;
    t.ttl = TtlInfo{"ts", 86400, 2};
    t.unique_indexes = {{"u1", {"a", "b"}}};
    t.secondary_indexes = {{"i1", {"a"}, SecondaryIndexType::MinMax}};
    // The highest 64-bit value, which a reader going through a signed integer or a double would
    // lose.
    t.auto_increment_next_value = 18446744073709551615ull;
    t.next_column_id = 3;
    t.schema_version = 9;
    t.dropped_columns = {ColumnDef::make("old", DataType::VarChar)};
    TableStatisticsMeta s{3, 1, 60, {}, {}};
    s.columns["id"] = {3,
                       0,
                       ScalarValue::int64(1),
                       ScalarValue::int64(3),
                       {{ScalarValue::int64(1), ScalarValue::int64(3), 3}}};
    // The minimum is a present NULL of type Timestamp, and the maximum is absent. They are written
    // differently, as {"Timestamp":null} and null, and must not turn into each other.
    s.columns["ts"] = {0, 3, ScalarValue::null(DataType::Timestamp), std::nullopt, {}};
    s.composite_columns = {{{"a", "b"}, 3, 0, true}};
    t.statistics = s;
    t.durability = Durability::Relaxed;
    t.compression_level = 3;
    EXPECT_EQ(TableMeta::deserialize(t.serialize()), t);
    EXPECT_EQ(TableMeta::deserialize(t.serialize_pretty()), t);
    // A round trip alone would pass with other spacing, so this fixes the indent of two spaces per
    // level through a nested list.
    EXPECT_NE(t.serialize_pretty().find("\n  \"secondary_indexes\": [\n"
                                        "    {\n"
                                        "      \"name\": \"i1\",\n"
                                        "      \"columns\": [\n"
                                        "        \"a\"\n"
                                        "      ],\n"
                                        "      \"index_type\": \"MinMax\"\n"
                                        "    }\n"
                                        "  ],\n"),
              std::string::npos);
}

TEST(CatalogTableMeta, ReaderMessages) {
    struct Case {
        std::string doc;
        std::string message;
        std::string token;  // the error stands at the end of this text; empty: the end of the document
    };
    // Missing fields are named in field order: the third case lacks row_count and created_at and
    // reports row_count. A duplicate is reported at the second key, before its value, so its token
    // starts at the null in front to skip the first "ttl". For an enum given null the error stands
    // at the first letter of null, and for a string or number at its last. Surplus array elements
    // count as trailing characters from the first one on.
    const Case cases[] = {
        {"{}", "missing field `name`", ""},
        {R"({"name":"t","database":"d","columns":[],"row_count":0,"segment_count":0})",
         "missing field `created_at`", ""},
        {R"({"name":"t","database":"d","columns":[],"segment_count":0})", "missing field `row_count`", ""},
        {R"(["t","d",[],0,0])", "invalid length 5, expected struct TableMeta with 29 elements", ""},
        {"[]", "invalid length 0, expected struct TableMeta with 29 elements", ""},
        {R"("x")", "invalid type: string \"x\", expected struct TableMeta", ""},
        {doc_with(R"("cluster_key":null)"), "invalid type: null, expected a sequence",
         "\"cluster_key\":null"},
        {doc_with(R"("ttl":null,"ttl":null)"), "duplicate field `ttl`", "null,\"ttl\""},
        {doc_with(R"("durability":"relaxed")"), "unknown variant `relaxed`, expected `Strict` or `Relaxed`",
         "\"relaxed\""},
        {doc_with(R"("durability":null)"), "expected value", "\"durability\":n"},
        {doc_with(R"("next_column_id":-1)"), "invalid value: integer `-1`, expected u32", "-1"},
        {doc_with(R"("partition_key":null)"), "invalid type: null, expected a string",
         "\"partition_key\":null"},
        {R"({"name":"t","database":"d","columns":[],"row_count":9223372036854775808,"segment_count":0,)"
         R"("created_at":0})",
         "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
        {R"({"name":"t","database":"d","columns":[],"row_count":1.0,"segment_count":0,"created_at":0})",
         "invalid type: floating point `1.0`, expected i64", "1.0"},
        {R"({"name":"t","database":"d","columns":[],"row_count":0,"segment_count":3000000000,"created_at":0})",
         "invalid value: integer `3000000000`, expected i32", "3000000000"},
        {doc_with(R"("partition_type":"hash")"),
         "unknown variant `hash`, expected one of `None`, `Value`, `Day`, `Year`, `Month`, `Hash`, `Mod`",
         "\"hash\""},
        {doc_with(R"("ttl":{})"), "missing field `column`", "{}"},
        {doc_with(R"("ttl":[])"), "invalid length 0, expected struct TtlInfo with 3 elements", "\"ttl\":[]"},
        {doc_with(R"("partitions":[["k",1,2,3]])"),
         "invalid length 4, expected struct PartitionInfo with 5 elements", "3]"},
        {doc_with(R"("partitions":[["k",1,2,3,4,5]])"), "trailing characters", "4,5"},
        {doc_with(R"("partitions":[{"key":"k","segment_count":2,"created_at":1}])"),
         "missing field `row_count`", "1}"},
        {doc_with(R"("partitions":[{"key":"k","row_count":1,"segment_count":2147483648,"created_at":1,)"
                  R"("modified_at":1}])"),
         "invalid value: integer `2147483648`, expected i32", "2147483648"},
        {doc_with(R"("secondary_indexes":[{"name":"i","columns":[],"index_type":"minmax"}])"),
         "unknown variant `minmax`, expected one of `Bloom`, `MinMax`, `Set`", "\"minmax\""},
        {doc_with(R"("secondary_indexes":[{"name":"i","columns":[],"index_type":null}])"), "expected value",
         "\"index_type\":n"},
        {doc_with(R"("ttl":{"column":"ts","duration_secs":1.5})"),
         "invalid type: floating point `1.5`, expected i64", "1.5"},
        {doc_with(R"("ttl":{"column":"ts","duration_secs":1,"column_idx":null})"),
         "invalid type: null, expected i32", "\"column_idx\":null"},
        {doc_with("") + "x", "trailing characters", ""},
    };
    // The position is worked out from the document and not typed in, so changing the six common
    // fields does not shift the expected columns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        std::string pos =
            c.token.empty() ? " at line 1 column " + std::to_string(c.doc.size()) : at_end_of(c.doc, c.token);
        EXPECT_EQ(outcomes::deserialized<TableMeta>(c.doc), c.message + pos);
    }
}

TEST(CatalogTableMeta, OlderOrLooserLayoutsReadAsTheSameRecord) {
    const TableMeta plain = TableMeta::deserialize(doc_with(""));
    // Unknown keys are skipped with nested values, and key names are case-sensitive: "Name"
    // neither sets the name nor counts as a duplicate of it. Explicit empties equal absent fields,
    // and neither key order nor spacing matters.
    const std::string variants[] = {
        doc_with(R"("Name":"x","row_counts":[1,{"a":null}],"hot_time_column":null,"ttl":null)"),
        doc_with(R"("partitions":[],"unique_indexes":[],"secondary_indexes":[],"ttl":null)"),
        R"({ "created_at" : 0 , "segment_count":0,"row_count":0,"columns":[],"database":"d","name":"t" })",
    };
    for (const std::string& d : variants) {
        SCOPED_TRACE(d);
        TableMeta t = TableMeta::deserialize(d);
        // Compares what would be written, so layout differences in the source text do not make two
        // tables unequal.
        EXPECT_TRUE(same_compact_text(t, plain));
    }
    // An enum may also be written as a map from its name to null.
    TableMeta relaxed = TableMeta::deserialize(doc_with(R"("durability":{"Relaxed": null})"));
    EXPECT_EQ(relaxed.durability, Durability::Relaxed);
    EXPECT_EQ(TableMeta::deserialize(doc_with(R"("partition_type":{"Hash":null})")).partition_type,
              PartitionType::Hash);
    // The counterpart to the loop above: one changed field must be noticed, or a comparison that
    // accepts everything would pass.
    TableMeta bumped = plain;
    bumped.schema_version = 1;
    EXPECT_FALSE(same_compact_text(bumped, plain));

    // Nested records take the array form as well and may stop before their optional last field.
    // The index then gets type Bloom and the TTL a column index of -1.
    TableMeta idx = TableMeta::deserialize(
        doc_with(R"("secondary_indexes":[["i1",["a"]]],"ttl":["ts",86400],"compression_level":3)"));
    EXPECT_EQ(idx.secondary_indexes.at(0).index_type, SecondaryIndexType::Bloom);
    EXPECT_EQ(idx.ttl->column_idx, -1);
    EXPECT_EQ(idx.compression_level, 3);
    // Values filled in while reading are written out, so the next save turns the short form into
    // the complete one.
    EXPECT_NE(idx.serialize().find(R"("index_type":"Bloom")"), std::string::npos);
    EXPECT_NE(idx.serialize().find(R"("column_idx":-1)"), std::string::npos);
}

// The columns sit in a hash map whose iteration order depends on its history. The writer has to
// sort the keys, or equal tables could give different text.
TEST(CatalogTableMeta, EqualStatisticsGiveEqualTextWhateverTheirInsertionOrder) {
    TableMeta a;
    a.statistics = TableStatisticsMeta{};
    // Copied while the statistics are still empty, so the two maps are then filled separately.
    TableMeta b = a;
    const char* names[] = {"zeta", "alpha", "mid", "b", "a", "\xc3\xa9", "A"};
    for (const char* n : names) a.statistics->columns[n] = {1, 0, std::nullopt, std::nullopt, {}};
    for (auto it = std::rbegin(names); it != std::rend(names); ++it) {
        // Asks for more buckets than the seven names need, so that the layout as well as the
        // insertion order differs from the other map.
        b.statistics->columns.rehash(64);
        b.statistics->columns[*it] = {1, 0, std::nullopt, std::nullopt, {}};
    }
    EXPECT_EQ(a.serialize(), b.serialize());
    EXPECT_TRUE(same_compact_text(a, b));
    auto text = a.serialize();
    // The order is by bytes, so an upper-case "A" comes before "a", with no regard to locale.
    EXPECT_LT(text.find("\"A\""), text.find("\"a\""));
    EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
}

TEST(CatalogTableMeta, StatisticsForms) {
    // In field order: 3 rows, schema version 1 and collected at 60, with the two collections empty
    // for now.
    TableStatisticsMeta s{3, 1, 60, {}, {}};
    s.columns["id"] = {3,
                       0,
                       ScalarValue::int64(1),
                       ScalarValue::int64(3),
                       {{ScalarValue::int64(1), ScalarValue::int64(3), 3}}};
    std::string out;
    json::Writer w(out, json::Style::Compact);
    write_table_statistics(w, s);
    // Bounds carry their type, as in {"Int64":1}, so they can be read without knowing the column.
    EXPECT_EQ(out,
              R"({"row_count":3,"schema_version":1,"collected_at":60,"columns":{"id":{"distinct_count":3,)"
              R"("null_count":0,"min_value":{"Int64":1},"max_value":{"Int64":3},"histogram":[{"lower_bound":)"
              R"({"Int64":1},"upper_bound":{"Int64":3},"sample_count":3}]}},"composite_columns":[]})");

    // Each of these hands one nested reader to the case table, so it is tested on a document of
    // its own without a table around it.
    auto table_stats = [](json::Reader& r) { read_table_statistics(r); };
    auto column_stats = [](json::Reader& r) { read_column_statistics(r); };
    auto bucket = [](json::Reader& r) { read_histogram_bucket(r); };
    // Returns the record because a later check reads it. In the case table std::function<void>
    // drops the value.
    auto composite = [](json::Reader& r) { return read_composite_statistics(r); };
    struct Case {
        std::string doc;
        std::function<void(json::Reader&)> read;
        std::string want;
    };
    // The array form of the table statistics may leave out only the composite list: four elements
    // read, three do not. A column's array needs its two bounds, though by name they may be
    // missing, so [1,0,null] is too short while [1,0,null,null] reads. A histogram bound has to be
    // a scalar, and null is refused at its first byte, column 16.
    const Case cases[] = {
        {R"({"row_count":1,"schema_version":0,"collected_at":0,"columns":{}})", table_stats, "ok"},
        {R"([1,0,0,{}])", table_stats, "ok"},
        {R"([1,0,0])", table_stats,
         "invalid length 3, expected struct TableStatisticsMeta with 5 elements at line 1 column 7"},
        {R"([1,0,0,{},[],1])", table_stats, "trailing characters at line 1 column 14"},
        {R"({"row_count":1,"schema_version":-1})", table_stats,
         "invalid value: integer `-1`, expected u64 at line 1 column 34"},
        {R"({"row_count":1,"schema_version":0,"collected_at":0,"columns":[]})", table_stats,
         "invalid type: sequence, expected a map at line 1 column 61"},
        {R"({"null_count":1})", column_stats, "missing field `distinct_count` at line 1 column 16"},
        {R"({"distinct_count":1})", column_stats, "missing field `null_count` at line 1 column 20"},
        {R"({"distinct_count":1,"null_count":0,"min_value":null,"min_value":null})", column_stats,
         "duplicate field `min_value` at line 1 column 63"},
        {R"([1,0,null])", column_stats,
         "invalid length 3, expected struct ColumnStatisticsMeta with 5 elements at line 1 column 10"},
        {R"([{"Int64":1},{"Int64":2}])", bucket,
         "invalid length 2, expected struct HistogramBucketMeta with 3 elements at line 1 column 25"},
        {R"({"lower_bound":null,"upper_bound":{"Int64":2},"sample_count":1})", bucket,
         "expected value at line 1 column 16"},
        {R"([{"Int64":1},{"Int64":2},4294967296])", bucket,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        {R"([["a",1],1,0])", composite, "invalid type: integer `1`, expected a string at line 1 column 7"},
        {R"({"columns":["a"],"distinct_count":1.0})", composite,
         "invalid type: floating point `1.0`, expected i64 at line 1 column 37"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcomes::read(c.doc, c.read), c.want);
    }
    // The key "composite_column" is not a known field, so it is skipped whatever it holds, and the
    // bounds stay absent.
    auto col = json::read_document(R"({"null_count":0,"distinct_count":2,"composite_column":[1]})",
                                   read_column_statistics);
    EXPECT_EQ(col, (ColumnStatisticsMeta{2, 0, std::nullopt, std::nullopt, {}}));
    // The uniqueness flag may be left off the end of the array and then reads as false.
    EXPECT_FALSE(json::read_document(R"([["a"],1,0])", composite).unique);
    // Column names are data and not fields, so a repeated one is no error and the later entry
    // wins: 2 replaces 1. A repeated field of a record is refused.
    auto dup = json::read_document(
        R"({"row_count":1,"schema_version":0,"collected_at":0,"columns":{"a":[1,0,null,null],"a":[2,0,null,null]}})",
        read_table_statistics);
    EXPECT_EQ(dup.columns.at("a").distinct_count, 2);
}

}  // namespace
}  // namespace korvel::storage::catalog::schema
