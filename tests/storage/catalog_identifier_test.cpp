/*
 * Runs a table of names through both the yes-or-no check and the throwing one, and requires them
 * to agree. A refused name must give an Sql error that quotes it with control characters and
 * backslashes escaped. The kind of object matters too, since some names are reserved for one kind
 * only.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "storage/catalog/identifier.h"

namespace korvel::storage::catalog {
namespace {

struct Case {
    IdentifierKind kind;
    std::string name;
    const char* refusal;  // nullptr: accepted
};

TEST(DdlIdentifier, RefusesNamesThatWouldLeaveTheirDirectoryOrSplitAKey) {
    // The name with a NUL needs its explicit length of 3, or it would end at "a". The split
    // literals keep the "b" out of the hex escape before it. U+0085 is a control character and
    // refused, while U+00A0 is not one and passes. "meta" is refused for a database but allowed
    // for a table, and the reserved index name is refused in either case.
    const Case cases[] = {
        {IdentifierKind::Table, "orders", nullptr},
        {IdentifierKind::Table, "Orders_2024-x", nullptr},
        {IdentifierKind::Table, "caf\xc3\xa9", nullptr},
        {IdentifierKind::Table, "", "invalid table name ''"},
        {IdentifierKind::Table, ".", "invalid table name '.'"},
        {IdentifierKind::Table, "..", "invalid table name '..'"},
        {IdentifierKind::Table, "../evil", "invalid table name '../evil'"},
        {IdentifierKind::Table, ".x", "invalid table name '.x'"},
        {IdentifierKind::Table, "a:b", "invalid table name 'a:b'"},
        {IdentifierKind::Column, "x/y", "invalid column name 'x/y'"},
        {IdentifierKind::Column, "x\\y", "invalid column name 'x\\\\y'"},
        {IdentifierKind::Column, std::string("a\0b", 3), "invalid column name 'a\\x00b'"},
        {IdentifierKind::Column, "a\nb", "invalid column name 'a\\nb'"},
        {IdentifierKind::Table, "a\xc2\x85" "b", "invalid table name 'a\\u{85}b'"},
        {IdentifierKind::Table, "a\xc2\xa0" "b", nullptr},
        {IdentifierKind::Database, "meta", "invalid database name 'meta'"},
        {IdentifierKind::Database, "wal", "invalid database name 'wal'"},
        {IdentifierKind::Database, "pubsub", "invalid database name 'pubsub'"},
        {IdentifierKind::Table, "meta", nullptr},
        {IdentifierKind::Index, "__KORVEL_PRIMARY_LOCATION", "invalid index name '__KORVEL_PRIMARY_LOCATION'"},
        {IdentifierKind::Index, "__korvel_primary_location", "invalid index name '__korvel_primary_location'"},
        {IdentifierKind::Database, "__korvel_primary_location", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_identifier(c.kind, c.name), c.refusal == nullptr);
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(validate_identifier(c.kind, c.name));
            continue;
        }
        try {
            validate_identifier(c.kind, c.name);
            // Not an exception, so the loop goes on and the remaining names are still checked.
            ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace korvel::storage::catalog
