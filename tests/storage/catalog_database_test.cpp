/*
 * Covers the catalog of one database: its JSON form first, then the edits made to its tables in
 * memory. The first group builds catalogs, compares the exact text and reads it back, and lists
 * the reader's messages for broken documents. The second group adds, renames and drops tables and
 * columns on a single catalog, where each step builds on the ones before it, so their order
 * matters. Unique indexes are tested on a TableMeta of their own.
 */
#include "storage/catalog/schema/database_catalog.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/error.h"

#include "catalog_test_util.h"

namespace korvel::storage::catalog::schema {
namespace {

// Filled in while still mutable and returned as a pointer to const, the form in which the
// catalog's map holds its tables.
std::shared_ptr<const TableMeta> table(std::string name) {
    auto t = std::make_shared<TableMeta>();
    t->name = std::move(name);
    t->database = "sales";
    t->columns = {types::ColumnDef::make("id", types::DataType::Int64)};
    return t;
}

TEST(CatalogDatabase, EmptyCatalogDocumentIsExact) {
    auto c = DatabaseCatalog::make("sales",
                                   std::chrono::system_clock::time_point(std::chrono::seconds(1718000000)));
    EXPECT_EQ(c.serialize(), "{\n  \"name\": \"sales\",\n  \"tables\": {},\n  \"created_at\": 1718000000\n}");
    auto back = DatabaseCatalog::deserialize(c.serialize());
    EXPECT_EQ(back.name, "sales");
    EXPECT_TRUE(back.tables.empty());
    EXPECT_EQ(back.created_at, 1718000000);
    // A clock before 1970 is clamped to 0 when a catalog is made. The reader does no such
    // clamping: a stored -1 is read back as -1 further down.
    auto before_1970 =
        DatabaseCatalog::make("x", std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(before_1970.created_at, 0);
}

TEST(CatalogDatabase, TablesRoundTripAndAreWrittenInNameOrder) {
    DatabaseCatalog c = DatabaseCatalog::make("sales");
    c.tables["t2"] = table("t2");
    c.tables["t1"] = table("t1");
    // Key and name differ on purpose, which shows that the text is keyed and sorted by the map key
    // and that the name inside is left alone.
    c.tables["other_key"] = table("not_the_key");
    const std::string text = c.serialize();
    EXPECT_LT(text.find("\"other_key\""), text.find("\"t1\""));
    EXPECT_LT(text.find("\"t1\""), text.find("\"t2\""));
    EXPECT_NE(text.find("\n  \"tables\": {\n    \"other_key\": {\n      \"name\": \"not_the_key\",\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n    },\n    \"t1\": {\n"), std::string::npos);
    EXPECT_NE(text.find("\n    }\n  },\n  \"created_at\": "), std::string::npos);

    DatabaseCatalog back = DatabaseCatalog::deserialize(text);
    ASSERT_EQ(back.tables.size(), 3u);
    // The tables read back are separate objects, so the contents are compared and not the
    // pointers.
    for (const auto& [name, meta] : c.tables) EXPECT_EQ(*back.tables.at(name), *meta) << name;
    EXPECT_EQ(back.serialize(), text);
}

TEST(CatalogDatabase, ReaderRulesAndMessages) {
    const std::string t =
        R"({"name":"t","database":"d","columns":[],"row_count":0,"segment_count":0,"created_at":0})";
    // Table a comes twice, first as an object and then as an array with its fields by position;
    // the later one wins, hence the name t2. The unknown key x is skipped, and the top-level
    // fields may come in any order.
    auto dup = DatabaseCatalog::deserialize(R"({"tables":{"a":)" + t +
                                            R"(,"a":["t2","d",[],0,0,0]},"x":[{}],)"
                                            R"("created_at":-1,"name":"s"})");
    ASSERT_EQ(dup.tables.size(), 1u);
    EXPECT_EQ(dup.tables.at("a")->name, "t2");
    EXPECT_EQ(dup.created_at, -1);
    auto arr = DatabaseCatalog::deserialize(R"(["sales", {}, 0])");
    EXPECT_EQ(arr.name, "sales");

    struct Case {
        std::string doc;
        std::string want;
    };
    // When both name and created_at are missing, name is the one reported. An array that is too
    // short gives a length error at its closing bracket, while one that is too long gives trailing
    // characters at the extra element. The last case spans lines and shows that the column starts
    // again after each newline.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"s","tables":{}})", "missing field `created_at` at line 1 column 24"},
        {R"({"tables":{}})", "missing field `name` at line 1 column 13"},
        {R"({"name":"s","name":"s"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"s","tables":[],"created_at":0})",
         "invalid type: sequence, expected a map at line 1 column 21"},
        {R"({"name":"s","tables":null,"created_at":0})",
         "invalid type: null, expected a map at line 1 column 25"},
        {R"({"name":"s","tables":{},"created_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 56"},
        {R"({"name":"s","tables":{},"created_at":1.0})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 40"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"s","tables":{"t":5},"created_at":0})",
         "invalid type: integer `5`, expected struct TableMeta at line 1 column 27"},
        {R"(["sales", {}])",
         "invalid length 2, expected struct DatabaseCatalog with 3 elements at line 1 column 13"},
        {R"(["sales", {}, 0, 1])", "trailing characters at line 1 column 18"},
        {R"("sales")", "invalid type: string \"sales\", expected struct DatabaseCatalog at line 1 column 7"},
        {R"({"name":"s","tables":{},"created_at":0}x)", "trailing characters at line 1 column 40"},
        {"{\n  \"name\": \"s\",\n  \"tables\": {\n    \"t\": {\n      \"name\": \"t\"\n    }\n  },\n"
         "  \"created_at\": 0\n}",
         "missing field `database` at line 6 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcomes::deserialized<DatabaseCatalog>(c.doc), c.want);
    }
}

}  // namespace
}  // namespace korvel::storage::catalog::schema

namespace korvel::storage::catalog::schema {
namespace {

// Uses display(), so the expected texts carry the "SQL error: " prefix seen by users of the
// message.
std::string edit_error(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const DbError& e) {
        return e.display();
    }
}

TEST(CatalogEdits, TablesAndColumnsChangeWithStableIds) {
    DatabaseCatalog c = DatabaseCatalog::make("sales");
    c.add_table("t", {types::ColumnDef::make("a", types::DataType::Int64), types::ColumnDef::make("ts", types::DataType::Timestamp)});
    EXPECT_EQ(edit_error([&] { c.add_table("t", {}); }), "SQL error: table 't' already exists");
    TableMeta& t = *c.table_mut("t");
    EXPECT_EQ(t.database, "sales");
    EXPECT_EQ(t.schema_version, 1u);
    EXPECT_EQ(t.next_column_id, 3u);
    // The TTL column is looked up without regard to case: TS finds ts, at index 1.
    t.set_ttl("TS", 60);
    t.columns[0].auto_increment = true;
    t.auto_increment_next_value = 9;

    // Column names are exact in the edits: "A" is another column.
    EXPECT_EQ(edit_error([&] { c.add_column("t", types::ColumnDef::make("a", types::DataType::Int32)); }),
              "SQL error: column 'a' already exists in table 't'");
    c.add_column("t", types::ColumnDef::make("A", types::DataType::Int32));
    EXPECT_EQ(c.get_table("t")->columns.back().column_id, 3u);
    // Dropping a moves ts from index 1 to 0, so the TTL index has to follow or it would point at
    // column A. The id of a, 1, is kept in dropped_columns.
    c.drop_column("t", "a");
    const TableMeta* after = c.get_table("t");
    EXPECT_EQ(after->dropped_columns.back().column_id, 1u);
    EXPECT_EQ(after->auto_increment_next_value, 1u);  // no auto_increment column left
    EXPECT_EQ(after->ttl->column_idx, 0);
    c.drop_column("t", "ts");
    EXPECT_FALSE(c.get_table("t")->ttl);
    // An id is never handed out again, also after every column with a high id went.
    c.add_column("t", types::ColumnDef::make("b", types::DataType::Int64));
    // Ids 1 to 3 are used up, so b gets 4. Counting the columns still present would have given 2.
    EXPECT_EQ(c.get_table("t")->columns.back().column_id, 4u);

    c.rename_column("t", "b", "c");
    c.rename_column("t", "c", "b");
    // Each rename appends the name given up, so after b, c, b the list also holds the current
    // name.
    EXPECT_EQ(c.get_table("t")->columns.back().previous_names, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(edit_error([&] { c.rename_column("t", "b", "A"); }), "SQL error: column 'A' already exists in table 't'");
    EXPECT_EQ(edit_error([&] { c.modify_column("t", "zz", types::DataType::Int8, 0, 0); }),
              "SQL error: column 'zz' does not exist in table 't'");

    // The snapshot shares ownership of the table as it is now. The rename must therefore not write
    // into that object, or a reader holding it would see the name change.
    std::shared_ptr<const TableMeta> snapshot = c.get_table_entry("t");
    c.rename_table("t", "u");
    EXPECT_EQ(snapshot->name, "t");
    EXPECT_EQ(c.get_table("u")->name, "u");
    // The new name is checked against the existing tables without an exception for the table
    // itself.
    EXPECT_EQ(edit_error([&] { c.rename_table("u", "u"); }), "SQL error: table 'u' already exists");
    c.remove_table("u");
    EXPECT_EQ(edit_error([&] { c.remove_table("u"); }), "SQL error: table 'u' does not exist");
}

TEST(CatalogEdits, UniqueIndexesRefuseNamesThatShareFiles) {
    TableMeta t = TableMeta::make("db", "t", {types::ColumnDef::make("a", types::DataType::Int64),
                                              types::ColumnDef::make("b", types::DataType::Int64)});
    t.add_unique_index("a.b", {"a"});
    // "a.b" and "a_b" would both be stored as "a_b.*.kvi"; case is ignored as well.
    EXPECT_EQ(edit_error([&] { t.add_unique_index("A_B", {"b"}); }), "SQL error: index 'A_B' already exists");
    EXPECT_EQ(edit_error([&] { t.add_unique_index("u", {"c"}); }), "SQL error: unique index column 'c' not found");
    // A hyphen does not clash with the underscore form, so this name is accepted. The column is
    // matched without regard to case, B finding b.
    t.add_unique_index("a-b", {"B"});
    // The two refused calls left no entry behind.
    EXPECT_EQ(t.unique_indexes.size(), 2u);
}

}  // namespace
}  // namespace korvel::storage::catalog::schema
