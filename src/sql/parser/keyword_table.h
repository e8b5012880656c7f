/*
 * Lists the words the lexer treats specially when they stand unquoted. It casts an index of the
 * first table straight to a TokenKind, so a text must sit at the ordinal of its keyword; a word
 * inserted here alone would shift the meaning of those after it. The second table maps type and
 * function words to one spelling and leaves them identifiers. Spellings are upper case because the
 * lexer upper-cases a word before it compares, and a word belongs in the two tables only once,
 * since a lookup stops at its first match.
 */
#pragma once
// The word tables shared by the token's display text and the lexer's word lookup.

#include <string_view>

#include "sql/parser/token.h"

namespace korvel::sql::parser {

// Indexed by keyword ordinal.
inline constexpr std::string_view kKeywordTexts[kKeywordCount] = {
    "SELECT", "FROM", "WHERE", "INSERT", "REPLACE", "INTO", "VALUES", "CREATE", "TABLE", "DROP",
    "SHOW", "DESCRIBE", "TABLES", "DATABASES", "USE", "EXPLAIN", "ANALYZE", "NOT", "NULL", "AS",
    "AND", "OR", "LIMIT", "OFFSET", "ORDER", "BY", "ASC", "DESC", "GROUP", "HAVING",
    "DISTINCT", "COUNT", "SUM", "AVG", "MIN", "MAX", "IF", "EXISTS", "SORT", "KEY",
    "CLUSTER", "HASH", "PARTITION", "HOT", "KEEP", "UPDATE", "SET", "DELETE", "PRIMARY", "BEGIN",
    "COMMIT", "ROLLBACK", "TRANSACTION", "ALTER", "TRUNCATE", "SUBSCRIBE", "DATABASE", "COLUMN", "COLUMNS", "ADD",
    "RENAME", "MODIFY", "TO", "JOIN", "ASOF", "INNER", "LEFT", "RIGHT", "OUTER", "CROSS",
    "ON", "OVER", "ROWS", "RANGE", "UNBOUNDED", "PRECEDING", "FOLLOWING", "CURRENT", "USER", "ROLE",
    "GRANT", "REVOKE", "IDENTIFIED", "PASSWORD", "PRIVILEGES", "ALL", "AUTOINCREMENT", "DEFAULT",
    "CURRENT_TIMESTAMP", "UNION",
    "INTERSECT", "EXCEPT", "WITH", "RECURSIVE", "FLUSH", "KILL", "OPTIMIZE", "REBUILD", "PAUSE", "RESUME",
    "RESET", "PROCESSLIST", "ENGINES", "STATS", "PARTITIONS", "GRANTS", "FULL", "LOCK", "UNLOCK", "FOR",
};

// Unquoted words that are no keyword but come out as an identifier with a canonical upper-case text.
struct CanonicalWord {
    std::string_view word;
    // Becomes the token's text in place of what was written, so that `bigint` and `INT64` read
    // alike.
    std::string_view canonical;
};

// Adding a word needs no other change, as the lexer takes the size from the array. A quoted name
// skips this table and keeps its own spelling.
inline constexpr CanonicalWord kCanonicalWords[] = {
    {"INT8", "INT8"},         {"TINYINT", "INT8"},       {"INT16", "INT16"},     {"SMALLINT", "INT16"},
    {"INT", "INT32"},         {"INTEGER", "INT32"},      {"INT32", "INT32"},     {"INT64", "INT64"},
    {"BIGINT", "INT64"},      {"UINT8", "UINT8"},        {"UINT16", "UINT16"},   {"UINT32", "UINT32"},
    {"UINT64", "UINT64"},     {"BOOL", "BOOL"},          {"BOOLEAN", "BOOL"},    {"REAL", "FLOAT32"},
    {"FLOAT", "FLOAT32"},     {"FLOAT32", "FLOAT32"},    {"DOUBLE", "FLOAT64"},  {"FLOAT64", "FLOAT64"},
    {"DECIMAL", "DECIMAL"},   {"DECIMAL64", "DECIMAL"},  {"TEXT", "VARCHAR"},    {"STRING", "VARCHAR"},
    {"VARCHAR", "VARCHAR"},   {"BLOB", "BLOB"},          {"BYTES", "BLOB"},      {"TIMESTAMP", "TIMESTAMP"},
    {"DATETIME", "TIMESTAMP"}, {"INTERVAL", "INTERVAL"}, {"VECTOR", "VECTOR"},   {"DATE", "DATE"},
    {"TIME", "TIME"},         {"YEAR", "YEAR"},          {"MONTH", "MONTH"},     {"DAY", "DAY"},
    {"RANK", "RANK"},         {"DENSE_RANK", "DENSE_RANK"}, {"ROW_NUMBER", "ROW_NUMBER"}, {"LEAD", "LEAD"},
    {"LAG", "LAG"},
};

}  // namespace korvel::sql::parser
