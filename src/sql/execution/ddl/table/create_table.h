#pragma once
// CREATE TABLE and the checks other table DDL shares with it: the database lookup, the column, TTL, HOT
// and compression-level checks, and the table directory's path. Free functions; the catalog ones need the
// caller to hold the engine's catalogs lock as stated.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/query_result.h"
#include "sql/parser/statement.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::ddl {

// Crash points of CREATE TABLE, in the order it reaches them (the catalog save's follow).
inline constexpr std::string_view kCreateTableDirMade = "create_table.dir_made";
inline constexpr std::string_view kCreateTableIndexMade = "create_table.index_made";  // after each index

// The database's catalog for change, found by exact name; `Sql` "database '{}' does not exist". The
// caller holds the catalogs lock for writing.
storage::catalog::schema::DatabaseCatalog& require_database(engine::CatalogMap& catalogs, std::string_view database);

// `<data_dir>/<database>/<table>` for names `validate_identifier` accepts (its refusal otherwise); an
// `InternalFault` should the joined path not lie two levels under the data directory.
std::filesystem::path table_dir(const std::filesystem::path& data_dir, std::string_view database,
                                std::string_view table);

// The HOT clause against the columns: `Sql` "HOT BY column '{}' not found in table '{}'", "HOT BY column
// '{}' must be TIMESTAMP, got {}", "HOT INDEX column is required; use HOT BY (...) INDEX (...)", "HOT INDEX
// column '{}' not found in table '{}'", "HOT CLOSE AT time '{}' must use HH:MM format".
void validate_hot_clause(const std::vector<types::ColumnDef>& columns, std::string_view table,
                         const parser::HotDef& hot);

// The (hour, minute) of "%H:%M": one or two digits of hour 0 to 23, a colon, one or two digits of minute
// 0 to 59, nothing else; none otherwise.
std::optional<std::pair<int, int>> parse_hh_mm(std::string_view text);
// Whether the text, white space trimmed, is such a time of day and nothing more.
bool is_hh_mm(std::string_view text);

namespace table {

// `ColumnDef::from_ast`: the definition's eight shared attributes; no id, previous names or added time.
types::ColumnDef column_def_from_ast(const parser::ColumnDefAst& ast);

// Checks the list and adjusts it in place: primary-key columns become NOT NULL, literal defaults are
// stored in the column's type. `Sql` "duplicate column '{}'", "CURRENT_TIMESTAMP default requires
// TIMESTAMP column '{}'", "default value for column '{}' has type {}, expected {}", and coercion errors.
void validate_columns(std::vector<types::ColumnDef>& columns);
// `Sql` "TTL duration must be a positive number of seconds", "TTL column '{}' not found", "TTL column '{}'
// must be TIMESTAMP".
void validate_ttl(const std::vector<types::ColumnDef>& columns, const parser::TtlDef& ttl);
// `Sql` "COMPRESSION_LEVEL must be between 1 and 22, got {}".
void validate_compression_level(std::optional<std::int32_t> level);

// The table `stmt` describes, in `database`: checked whole before anything changes, then catalogued with
// its options, its counter registered, its directory and unique-index files made and the catalog saved.
// A failure after the entry was added undoes what this statement made (entry, counter, directory, index
// files). An uncatalogued directory of the name is taken over only when it holds nothing but index files
// (left by a CREATE TABLE that crashed; they go), else `Storage` "cannot create table '{}.{}': directory
// '{}' already exists". Holds the catalogs write lock throughout.
engine::QueryResult create_table(engine::EngineServices& engine, const std::string& database,
                                 const parser::Statement::CreateTable& stmt);

}  // namespace table

}  // namespace korvel::sql::execution::ddl
