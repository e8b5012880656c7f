#pragma once
// The tables a statement names: the FROM list that query execution looks up before planning, and the
// read set of a whole statement that the privilege check demands SELECT on.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::sql::parser {
struct FromClause;
struct ObjectName;
struct Statement;
struct TableRef;
}  // namespace korvel::sql::parser

namespace korvel::sql::planner {

// One table named by a query.
struct TableRefEntry {
    std::string qualified_name;  // "db.t" when the query names the database, else "t": the schema-map key
    std::string database;        // the named database, else the session's current one
    std::string table;
    friend bool operator==(const TableRefEntry&, const TableRefEntry&) = default;
};

// "db.t" when the reference names a database, else the bare name.
std::string qualified_table_name(const parser::ObjectName& name);

// The tables of a FROM clause in FROM order: the base item, then each joined table. Derived tables are
// left out (they are registered as result tables before planning).
std::vector<TableRefEntry> collect_table_refs(const parser::FromClause& from, std::string_view current_database);

// Appends every table that `stmt` reads, through FROM clauses, joins, derived tables and subqueries in any
// expression. Target tables of INSERT, REPLACE, UPDATE and DELETE are not reads and are not listed; the
// inner SELECT of INSERT ... SELECT, REPLACE ... SELECT and EXPLAIN are checked by the caller as
// statements of their own.
void statement_table_refs(const parser::Statement& stmt, std::string_view current_database,
                          std::vector<TableRefEntry>& out);

}  // namespace korvel::sql::planner
