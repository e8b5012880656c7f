/*
 * Decides whether a name may be used for a catalog object and turns a refusal into an SQL error.
 * The yes-or-no test holds the character and reserved-name rules; the throwing check wraps it, and
 * the check for new names adds the ban on dots. No state is kept, so calls may come in any order.
 */
#include "storage/catalog/identifier.h"

#include <array>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"

namespace korvel::storage::catalog {

namespace {

// Directories of the data directory that hold no database.
constexpr std::array<std::string_view, 3> kReservedDatabases = {"wal", "meta", "pubsub"};
constexpr std::string_view kReservedIndex = "__korvel_primary_location";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string_view identifier_kind_word(IdentifierKind kind) {
    switch (kind) {
        case IdentifierKind::Database: return "database";
        case IdentifierKind::Table: return "table";
        case IdentifierKind::Column: return "column";
        case IdentifierKind::Index: return "index";
        case IdentifierKind::User: return "user";
        case IdentifierKind::Role: return "role";
    }
    // Reached only when the value matches none of the enumerators, for instance after a cast from
    // an integer.
    return "object";
}

bool is_valid_identifier(IdentifierKind kind, std::string_view name) {
    if (name.empty() || name.front() == '.') return false;  // also "." and ".."
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c == ':' || c == '\0' || is_control(c)) return false;
        // U+0080..U+009F (NEL among them) in UTF-8: C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < name.size()) {
            // "£" is C2 A3 and passes, since A3 is above 9F; NEL is C2 85 and is refused. The
            // bounds test before this keeps the read inside the name.
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    if (kind == IdentifierKind::Database) {
        for (const std::string_view reserved : kReservedDatabases) {
            if (name == reserved) return false;
        }
    }
    if (kind == IdentifierKind::Index && common::ascii_iequals(name, kReservedIndex)) return false;
    return true;
}

void validate_identifier(IdentifierKind kind, std::string_view name) {
    if (is_valid_identifier(kind, name)) return;
    throw DbError::sql(
        fmt::format("invalid {} name '{}'", identifier_kind_word(kind), common::log::escape_text(name)));
}

void validate_new_identifier(IdentifierKind kind, std::string_view name) {
    // Account names name no file: only the separator of qualified names is theirs to avoid.
    if (kind != IdentifierKind::User && kind != IdentifierKind::Role) validate_identifier(kind, name);
    // A table called "a.b" gets past the check above, which refuses a dot only at the front, and
    // is stopped here.
    if (name.find('.') == std::string_view::npos) return;
    throw DbError::sql(
        fmt::format("invalid {} name '{}'", identifier_kind_word(kind), common::log::escape_text(name)));
}

}  // namespace korvel::storage::catalog
