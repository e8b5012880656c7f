/*
 * Turns users, roles and permissions into a JSON document and back, and decides whether a stored
 * permission reaches an asked object. Constant tables name the enum variants and record fields,
 * and their order matters: the readers receive an index and either cast it to an enum or switch on
 * it. `AuthStore::serialize` walks both maps down through the record writers, and
 * `AuthStore::deserialize` takes the same path through the record readers. Nothing here locks or
 * keeps mutable state between calls, so whoever owns a store must guard it while it is read or
 * written.
 */
#include "storage/catalog/auth/auth_store.h"

#include <algorithm>

namespace korvel::storage::catalog::auth {

namespace {

// The position of a name is its `PermissionType` value: `variant_name` indexes this table with the
// enum, and the name lookup and the reader cast an index back. A new kind therefore needs the same
// place here and in the enum, as `Insert` is entry 2 and enumerator 2, and a mention in the text
// below.
constexpr json::VariantSpec kPermissionTypes[] = {
    {"All"},  {"Select"}, {"Insert"},   {"Update"},    {"Delete"},      {"Create"},
    {"Drop"}, {"Alter"},  {"Truncate"}, {"Subscribe"}, {"Replication"},
};
constexpr json::EnumSpec kPermissionTypeSpec{
    kPermissionTypes,
    "one of `All`, `Select`, `Insert`, `Update`, `Delete`, `Create`, `Drop`, `Alter`, `Truncate`, "
    "`Subscribe`, `Replication`"};

// Same order as `ObjectType`: 0 is Global, 1 is Database, 2 is Table.
constexpr json::VariantSpec kObjectTypes[] = {{"Global"}, {"Database"}, {"Table"}};
constexpr json::EnumSpec kObjectTypeSpec{kObjectTypes, "one of `Global`, `Database`, `Table`"};

// Positions here are the case numbers in `read_permission`; reordering one without the other would
// put values into the wrong members.
constexpr json::FieldSpec kPermissionFields[] = {{"permission_type"}, {"object_type"}, {"object_name"}};
constexpr json::StructSpec kPermissionSpec{"struct Permission", "struct Permission with 3 elements",
                                           kPermissionFields};

// Positions match the cases of `read_user`. `account_locked` is the one field marked Defaulted:
// when its case does not run, the member keeps the `false` of its initializer.
constexpr json::FieldSpec kUserFields[] = {{"name"},       {"password_hash"},
                                           {"roles"},      {"permissions"},
                                           {"created_at"}, {"account_locked", json::Presence::Defaulted}};
constexpr json::StructSpec kUserSpec{"struct UserInfo", "struct UserInfo with 6 elements", kUserFields};

constexpr json::FieldSpec kRoleFields[] = {{"name"}, {"permissions"}, {"created_at"}};
constexpr json::StructSpec kRoleSpec{"struct RoleInfo", "struct RoleInfo with 3 elements", kRoleFields};

constexpr json::FieldSpec kStoreFields[] = {{"users"}, {"roles"}};
constexpr json::StructSpec kStoreSpec{"struct AuthStore", "struct AuthStore with 2 elements", kStoreFields};

void write_permissions(json::Writer& w, const std::vector<Permission>& ps) {
    w.begin_array();
    for (const Permission& p : ps) write_permission(w, p);
    w.end_array();
}

// Keeps document order and repeated permissions, so a list that is read and written again comes
// out unchanged.
std::vector<Permission> read_permissions(json::Reader& r) {
    std::vector<Permission> out;
    json::read_seq(r, [&] { out.push_back(read_permission(r)); });
    return out;
}

// Entries in byte order of their names, so equal stores give equal documents.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
    // Pointers into the map spare copying whole records; they hold only while the map is alive and
    // its entries are not erased.
    std::vector<const typename Map::value_type*> out;
    out.reserve(m.size());
    for (const auto& e : m) out.push_back(&e);
    // Map keys are unique, so no two entries tie and an unstable sort still gives one definite
    // order.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

}  // namespace

// No range check: `t` must be a declared enumerator, or the index runs past the table.
std::string_view variant_name(PermissionType t) {
    return kPermissionTypes[static_cast<std::size_t>(t)].name;
}
std::string_view variant_name(ObjectType t) {
    return kObjectTypes[static_cast<std::size_t>(t)].name;
}

std::optional<PermissionType> permission_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kPermissionTypes); ++i) {
        if (kPermissionTypes[i].name == name) return static_cast<PermissionType>(i);
    }
    return std::nullopt;
}

// Compares only the object; `permission_type` is not looked at, so a caller has to match the kind
// itself. Matching goes from the stored scope to the asked one, and a narrower scope never covers
// a Global request.
bool Permission::covers(ObjectType asked_type, std::string_view asked_name) const {
    const std::string_view s = object_name;
    switch (object_type) {
        case ObjectType::Global:
            return true;
        case ObjectType::Database:
            switch (asked_type) {
                case ObjectType::Global: return false;
                case ObjectType::Database: return s == asked_name || s == "*";
                case ObjectType::Table:
                    // The dot test keeps a database from matching a longer name that merely begins
                    // alike: "sales" covers "sales.orders", but in "sales2.orders" the character
                    // at index 5 is '2', so it fails. The size test comes first to keep that index
                    // in range.
                    return s == "*" || (asked_name.size() > s.size() && asked_name.starts_with(s) &&
                                        asked_name[s.size()] == '.');
            }
            return false;
        case ObjectType::Table:
            switch (asked_type) {
                case ObjectType::Global: return false;
                case ObjectType::Database:
                    // True only for exactly the asked name plus ".*": for "sales" the stored
                    // "sales.*" has 7 characters, 5 + 2. A lone "*" is too short, so a Table
                    // permission on every table does not cover a database itself.
                    return s.size() == asked_name.size() + 2 && s.starts_with(asked_name) && s.ends_with(".*");
                case ObjectType::Table: {
                    if (s == asked_name) return true;
                    // Settles one-character and empty names here; "*" covers any table, and the
                    // others could only have matched by the equality above.
                    if (s.size() <= 1) return s == "*";
                    if (!s.ends_with(".*")) return false;
                    // Dropping just the star keeps the dot in the prefix, so "db.*" covers "db.t"
                    // and not "db2.t".
                    return asked_name.starts_with(s.substr(0, s.size() - 1));  // "db." of "db.*"
                }
            }
            return false;
    }
    return false;
}

void write_permission(json::Writer& w, const Permission& p) {
    w.begin_object();
    w.key("permission_type");
    w.string_value(variant_name(p.permission_type));
    w.key("object_type");
    w.string_value(variant_name(p.object_type));
    w.key("object_name");
    w.string_value(p.object_name);
    w.end_object();
}

Permission read_permission(json::Reader& r) {
    Permission p;
    json::read_struct(r, kPermissionSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                // The index into the spec's table becomes the enum value, which is why table and
                // enum must share one order.
                p.permission_type = static_cast<PermissionType>(json::read_unit_enum(r, kPermissionTypeSpec));
                break;
            case 1:
                p.object_type = static_cast<ObjectType>(json::read_unit_enum(r, kObjectTypeSpec));
                break;
            case 2:
                p.object_name = r.read_string();
                break;
        }
    });
    return p;
}

void write_user(json::Writer& w, const UserInfo& u) {
    w.begin_object();
    w.key("name");
    w.string_value(u.name);
    w.key("password_hash");
    w.string_value(u.password_hash);
    w.key("roles");
    w.begin_array();
    for (const std::string& role : u.roles) w.string_value(role);
    w.end_array();
    w.key("permissions");
    write_permissions(w, u.permissions);
    w.key("created_at");
    w.int_value(u.created_at);
    w.key("account_locked");
    w.bool_value(u.account_locked);
    w.end_object();
}

UserInfo read_user(json::Reader& r) {
    UserInfo u;
    json::read_struct(r, kUserSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                u.name = r.read_string();
                break;
            case 1:
                u.password_hash = r.read_string();
                break;
            case 2:
                u.roles = json::read_strings(r);
                break;
            case 3:
                u.permissions = read_permissions(r);
                break;
            case 4:
                u.created_at = r.read_int<std::int64_t>("i64");
                break;
            case 5:
                u.account_locked = r.read_bool();
                break;
        }
    });
    return u;
}

void write_role(json::Writer& w, const RoleInfo& role) {
    w.begin_object();
    w.key("name");
    w.string_value(role.name);
    w.key("permissions");
    write_permissions(w, role.permissions);
    w.key("created_at");
    w.int_value(role.created_at);
    w.end_object();
}

RoleInfo read_role(json::Reader& r) {
    RoleInfo role;
    json::read_struct(r, kRoleSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                role.name = r.read_string();
                break;
            case 1:
                role.permissions = read_permissions(r);
                break;
            case 2:
                role.created_at = r.read_int<std::int64_t>("i64");
                break;
        }
    });
    return role;
}

// Sorting fixes the order of the map entries, but roles and permissions inside a record keep their
// vector order, so two stores that differ only in that order give different text.
std::string AuthStore::serialize() const {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    w.key("users");
    w.begin_object();
    for (const auto* e : sorted_entries(users)) {
        w.key(e->first);
        write_user(w, e->second);
    }
    w.end_object();
    w.key("roles");
    w.begin_object();
    for (const auto* e : sorted_entries(roles)) {
        w.key(e->first);
        write_role(w, e->second);
    }
    w.end_object();
    w.end_object();
    return out;
}

AuthStore AuthStore::deserialize(std::string_view text) {
    // The store is built in a local value, so an exception thrown while reading leaves the caller
    // with no half-filled store.
    return json::read_document(text, [](json::Reader& r) {
        AuthStore s;
        json::read_struct(r, kStoreSpec, [&](std::size_t i) {
            if (i == 0) {
                // Emptied first so the map holds just what this object supplies;
                // `insert_or_assign` then lets a later entry of the same name replace an earlier
                // one.
                s.users.clear();
                json::read_map(
                    r, [&](std::string name) { s.users.insert_or_assign(std::move(name), read_user(r)); });
            } else {
                s.roles.clear();
                json::read_map(
                    r, [&](std::string name) { s.roles.insert_or_assign(std::move(name), read_role(r)); });
            }
        });
        return s;
    });
}

}  // namespace korvel::storage::catalog::auth
