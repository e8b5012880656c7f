// Hostile documents for the catalog records: table metadata, database catalogs and the user store.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/catalog/auth/auth_store.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/catalog/schema/table_meta.h"
#include "support/json_hostile.h"
#include "support/sweep.h"

namespace korvel::storage::catalog {
namespace {

namespace sweep = korvel::test::sweep;
using schema::DatabaseCatalog;
using schema::TableMeta;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// Seed for the sweep. It fills lists and optional parts so that nested records appear in the text,
// since a part left empty would leave its reader out of the mutations.
TableMeta sample_table() {
    TableMeta t;
    t.name = "orders";
    t.database = "sales";
    ColumnDef id = ColumnDef::make("id", DataType::Int64);
    id.nullable = false;
    id.primary_key = true;
    id.column_id = 1;
    // The quotes in the name have to be escaped in the JSON, both here and where the indexes and
    // statistics repeat the name.
    ColumnDef note = ColumnDef::make("note \"n\"", DataType::VarChar);
    note.previous_names = {"comment"};
    note.added_at_micros = -5;
    note.column_id = 2;
    t.columns = {id, note};
    t.row_count = 1234567;
    t.segment_count = 3;
    t.created_at = 1718000000;
    t.cluster_key = {"id"};
    t.hot_time_column = "ts";
    t.partition_key = "id";
    t.partition_type = schema::PartitionType::Hash;
    t.partition_param = 16;
    t.partitions = {{"p0", 10, 1, 5, 6}};
    t.partition_key_idx = 0;
    t.ttl = schema::TtlInfo{"ts", 86400, 2};
    t.unique_indexes = {{"u_id", {"id"}}};
    t.secondary_indexes = {{"s_note", {"note \"n\""}, schema::SecondaryIndexType::Set}};
    t.next_column_id = 3;
    schema::TableStatisticsMeta stats;
    stats.row_count = 1234567;
    schema::ColumnStatisticsMeta cs;
    cs.distinct_count = 10;
    // The two bounds have different types on purpose of coverage: nothing ties a bound to the
    // column's type when a record is read, so both scalar readers are reached.
    cs.min_value = ScalarValue::int64(-3);
    cs.max_value = ScalarValue::varchar("z\u00e9");
    cs.histogram = {{ScalarValue::int64(1), ScalarValue::int64(9), 4}};
    stats.columns["id"] = cs;
    stats.composite_columns = {{{"id", "note \"n\""}, 7, 0, true}};
    t.statistics = stats;
    t.compression_level = 9;
    return t;
}

// One user with empty lists and one with a role, two permissions, a negative time and the flag
// set, so both the empty and the filled form of each list occur in the seed.
auth::AuthStore sample_store() {
    using auth::ObjectType;
    using auth::PermissionType;
    auth::AuthStore s;
    s.users["root"] = {"root", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", {}, {}, 1718000000, false};
    s.users["alice"] = {"alice",
                        "legacy",
                        {"reader"},
                        {{PermissionType::Insert, ObjectType::Table, "metrics.cpu"},
                         {PermissionType::All, ObjectType::Global, "*"}},
                        -1,
                        true};
    s.roles["reader"] = {"reader", {{PermissionType::Select, ObjectType::Database, "metrics"}}, 1718000000};
    return s;
}

// Only a view: no bytes are copied, so the result is valid just as long as the input buffer.
std::string_view as_text(std::span<const std::uint8_t> in) {
    return {reinterpret_cast<const char*>(in.data()), in.size()};
}

// Each reader, with the check that a decoded record writes back a text that reads to the same record.
struct Target {
    const char* name;
    std::string seed;
    // Pieces of the seed text, a key with its quotes and colon, from which the sweep makes its
    // number stamps. They have to match the seed's spelling, so a renamed key must be changed here
    // too.
    std::vector<std::string_view> stamp_markers;
    // Returns normally for a document that decodes and throws json::Error for one that is refused.
    std::function<void(std::span<const std::uint8_t>)> read;
};

// The seeds are finished strings and the lambdas capture nothing, so the list does not depend on
// the local catalog after the return.
std::vector<Target> targets() {
    DatabaseCatalog catalog = DatabaseCatalog::make("sales");
    catalog.tables["orders"] = std::make_shared<const TableMeta>(sample_table());
    catalog.created_at = 1718000000;
    return {
        {"table",
         sample_table().serialize_pretty(),
         {"\"row_count\":", "\"partition_param\":", "\"column_id\":"},
         [](std::span<const std::uint8_t> in) {
             TableMeta t = TableMeta::deserialize(as_text(in));
             // ASSERT_EQ leaves the lambda on a mismatch, which works only in a function returning
             // void.
             ASSERT_EQ(TableMeta::deserialize(t.serialize()), t);
         }},
        {"catalog",
         catalog.serialize(),
         {"\"segment_count\":", "\"created_at\":"},
         [](std::span<const std::uint8_t> in) {
             DatabaseCatalog c = DatabaseCatalog::deserialize(as_text(in));
             // Compared as text, because the tables are held by pointer and two decodes give
             // different addresses.
             ASSERT_EQ(DatabaseCatalog::deserialize(c.serialize()).serialize(), c.serialize());
         }},
        {"auth",
         sample_store().serialize(),
         {"\"created_at\":"},
         [](std::span<const std::uint8_t> in) {
             auth::AuthStore s = auth::AuthStore::deserialize(as_text(in));
             ASSERT_EQ(auth::AuthStore::deserialize(s.serialize()), s);
         }},
    };
}

TEST(CatalogRecordSweep, HostileDocumentsGiveCleanErrors) {
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.name);
        std::vector<sweep::Stamp> stamps;
        for (std::string_view m : t.stamp_markers) stamps.push_back(sweep::decimal_stamp(t.seed, m));
        std::vector<sweep::Seed> seeds = {sweep::text_seed("pretty", t.seed, stamps)};
        // Names json::Error as the one expected way to refuse a document.
        auto tally = sweep::run<json::Error>(seeds, t.read);
        // At least one result is required, so a sweep that ran nothing cannot pass.
        EXPECT_GT(tally.results, 0u);
        EXPECT_EQ(tally.failures, 0u);
    }
}

TEST(CatalogRecordSweep, UnknownKeysCarryNoInvalidText) {
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.name);
        for (const auto& c : korvel::test::json_hostile::kUnknownKeyValues) {
            SCOPED_TRACE(c.value);
            // The seed reads without error, so the refusal comes from the value placed under the
            // unknown key. Skipping such a key must still check the text that is skipped.
            std::string doc = korvel::test::json_hostile::with_unknown_key(t.seed, "{", c.value);
            try {
                t.read({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
                ADD_FAILURE() << "accepted";
            } catch (const json::Error& e) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::storage::catalog
