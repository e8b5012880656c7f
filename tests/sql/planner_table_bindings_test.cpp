/*
 * Binds the tables of a FROM clause against a small in-memory source and checks the resulting
 * schemas, metadata and errors. bind parses the SQL, takes its FROM clause and hands it to
 * bind_tables with "d" as the current database; FakeSource answers the lookups. Every table in the
 * source has a differently named column, so a column name shows which entry was bound.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/parser/statement.h"
#include "sql/planner/table_bindings.h"

namespace korvel::sql::planner {
namespace {

using parser::testing::statement_of;
using storage::catalog::schema::TableMeta;

// Databases "d" (tables t and u) and "e" (table t), and one derived table.
class FakeSource final : public TableSource {
  public:
    // Tables are keyed "database.table", the same key that table_meta puts together from its two
    // arguments.
    FakeSource() {
        tables_["d.t"].columns = {{"a", types::DataType::Int64}};
        tables_["d.u"].columns = {{"b", types::DataType::VarChar}};
        tables_["e.t"].columns = {{"c", types::DataType::Float64}};
        derived_["__derived__.__derived_0"] = {{"x", types::DataType::Bool}};
    }
    // Null means that the name is unknown; otherwise the pointer leads into the map and holds
    // while this source lives.
    const std::vector<types::ColumnDef>* derived_columns(std::string_view name) const override {
        const auto it = derived_.find(std::string(name));
        return it == derived_.end() ? nullptr : &it->second;
    }
    bool has_database(std::string_view database) const override { return database == "d" || database == "e"; }
    const TableMeta* table_meta(std::string_view database, std::string_view table) const override {
        const auto it = tables_.find(std::string(database) + "." + std::string(table));
        return it == tables_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, TableMeta> tables_;
    std::map<std::string, std::vector<types::ColumnDef>> derived_;
};

// The SQL must be a SELECT with a FROM clause, as both are dereferenced unchecked. The source is a
// temporary that is gone when this returns, so the bindings must not be used to reach into it.
TableBindings bind(std::string_view sql) {
    const auto stmt = statement_of(sql);
    return bind_tables(FakeSource{}, "d", *stmt.as_if<parser::Statement::Select>()->from);
}

// The key is the name as written: "t" finds d.t but is stored as "t", which keeps it apart from
// "e.t".
TEST(BindTables, KeysColumnsAndMetadataByTheWrittenName) {
    const TableBindings b = bind("SELECT * FROM t JOIN e.t ON 1 = 1");
    ASSERT_EQ(b.refs.size(), 2U);
    EXPECT_EQ(b.schemas.at("t").columns.front().name, "a");
    EXPECT_EQ(b.schemas.at("e.t").columns.front().name, "c");
    EXPECT_EQ(b.tables.at("e.t").columns.front().name, "c");
    EXPECT_EQ(b.tables.size(), 2U);
}

TEST(BindTables, ReportsTheFirstMissingEntryInFromOrder) {
    struct Case {
        std::string_view sql;
        ErrorKind kind;
        std::string_view message;
    };
    // The second case has two faults, and the earlier one in the FROM clause is reported. Table u
    // exists in d, but e.u must not fall back to it. A missing derived entry counts as an internal
    // error, unlike a missing database or table.
    const Case cases[] = {
        {"SELECT * FROM nodb.t", ErrorKind::Sql, "database 'nodb' does not exist"},
        {"SELECT * FROM t JOIN nosuch ON 1 = 1 JOIN nodb.t ON 1 = 1", ErrorKind::Sql,
         "table 'd.nosuch' does not exist"},
        {"SELECT * FROM e.u", ErrorKind::Sql, "table 'e.u' does not exist"},
        {"SELECT * FROM __derived__.__derived_1", ErrorKind::Internal,
         "missing materialized derived table '__derived__.__derived_1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            bind(c.sql);
            ADD_FAILURE() << "bound";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A derived table appears in schemas but not in tables, so code that reads tables must expect the
// gap. The ordinary table u beside it still gets its metadata.
TEST(BindTables, DerivedEntriesTakeTheirColumnsAndNoMetadata) {
    const TableBindings b = bind("SELECT * FROM __derived__.__derived_0 JOIN u ON 1 = 1");
    EXPECT_EQ(b.schemas.at("__derived__.__derived_0").columns.front().name, "x");
    EXPECT_EQ(b.tables.count("__derived__.__derived_0"), 0U);
    EXPECT_EQ(b.tables.count("u"), 1U);
}

}  // namespace
}  // namespace korvel::sql::planner
