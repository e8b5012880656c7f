#pragma once
// The user store's records: users, roles and their privileges, as held in `meta/auth.json`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"

namespace korvel::storage::catalog::auth {

namespace json = common::json;

enum class PermissionType : std::uint8_t {
    All,
    Select,
    Insert,
    Update,
    Delete,
    Create,
    Drop,
    Alter,
    Truncate,
    Subscribe,
    Replication,
};

enum class ObjectType : std::uint8_t { Global, Database, Table };

std::string_view variant_name(PermissionType t);
std::string_view variant_name(ObjectType t);
// Exact, case-sensitive.
std::optional<PermissionType> permission_type_from_name(std::string_view name);

struct Permission {
    PermissionType permission_type = PermissionType::All;
    ObjectType object_type = ObjectType::Global;
    // "*" for Global; a database, "*", "db.table" or "db.*" for the others.
    std::string object_name;

    // Whether this stored permission covers the asked object (names compared byte for byte): a Global one
    // everything; a Database one its database and the names below it ("*" every database and table); a
    // Table one its exact name, "db.*" the database and the names below it, "*" every table.
    bool covers(ObjectType asked_type, std::string_view asked_name) const;
    friend bool operator==(const Permission&, const Permission&) = default;
};

struct UserInfo {
    std::string name;
    std::string password_hash;
    std::vector<std::string> roles;
    std::vector<Permission> permissions;
    std::int64_t created_at = 0;
    bool account_locked = false;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct RoleInfo {
    std::string name;
    std::vector<Permission> permissions;
    std::int64_t created_at = 0;
    friend bool operator==(const RoleInfo&, const RoleInfo&) = default;
};

// The whole store; a plain value whose lock belongs to its owner. Maps are keyed by record name and written
// in byte order of the names.
struct AuthStore {
    std::unordered_map<std::string, UserInfo> users;
    std::unordered_map<std::string, RoleInfo> roles;

    // The pretty document, ending in "}" without a line break.
    std::string serialize() const;
    // Reads the whole document; throws json::Error.
    static AuthStore deserialize(std::string_view text);

    friend bool operator==(const AuthStore&, const AuthStore&) = default;
};

void write_permission(json::Writer& w, const Permission& p);
Permission read_permission(json::Reader& r);
void write_user(json::Writer& w, const UserInfo& u);
UserInfo read_user(json::Reader& r);
void write_role(json::Writer& w, const RoleInfo& role);
RoleInfo read_role(json::Reader& r);

}  // namespace korvel::storage::catalog::auth
