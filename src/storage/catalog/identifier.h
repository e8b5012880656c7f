#pragma once
// The one rule for names that become directories, file names and "{db}:{table}" keys: storage's DROP
// DATABASE and the SQL statements refuse the same names.

#include <string_view>

namespace korvel::storage::catalog {

enum class IdentifierKind { Database, Table, Column, Index, User, Role };

// "database", "table", "column", "index", "user", "role": the word in the refusal.
std::string_view identifier_kind_word(IdentifierKind kind);

// Refuses a name that is empty, "." or "..", begins with ".", or holds "/", "\", ":", NUL or a control
// character (C0, DEL or C1), and the reserved names ("wal", "meta", "pubsub" for databases,
// "__korvel_primary_location" in any case for indexes), with `Sql` "invalid {kind} name '{name}'" (control
// bytes escaped as in log lines).
// Names already stored are loaded without this check.
void validate_identifier(IdentifierKind kind, std::string_view name);
// The same test without the error.
bool is_valid_identifier(IdentifierKind kind, std::string_view name);
// A name given to a new database, table, user or role: no "." (the same `Sql` "invalid {kind} name '{}'"),
// and for databases and tables `validate_identifier` as well. Grants and qualified names join a database
// and a table with ".", so a "." inside either would let two objects share a name ("a.b" . "c" and "a" .
// "b.c"). Existing objects keep the names they were stored with.
void validate_new_identifier(IdentifierKind kind, std::string_view name);

}  // namespace korvel::storage::catalog
