/*
 * Checks how an AuthStore with its users, roles and permissions becomes JSON text and is read
 * back. A sample store goes through serialize and deserialize, and pieces of the text are compared
 * byte for byte, so key order and indentation count as part of the format. Hand-written documents
 * then show which loose forms the reader takes, and a table of broken ones pins its messages down
 * to the column. The tests share no state and can run in any order.
 */
#include "storage/catalog/auth/auth_store.h"

#include <gtest/gtest.h>

#include "catalog_test_util.h"

namespace korvel::storage::catalog::auth {
namespace {

// root has empty lists, while alice has roles, permissions, a negative created_at and a locked
// account, so the round trip meets both shapes. root is inserted first, which keeps the
// alphabetical order checked below from being mere insertion order.
AuthStore sample() {
    AuthStore s;
    s.users["root"] = {"root", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", {}, {}, 1718000000, false};
    s.users["alice"] = {"alice",
                        "legacy",
                        {"reader"},
                        {{PermissionType::Insert, ObjectType::Table, "metrics.cpu"},
                         {PermissionType::All, ObjectType::Global, "*"}},
                        -1,
                        true};
    s.roles["reader"] = {"reader", {{PermissionType::Select, ObjectType::Database, "metrics"}}, 1718000000};
    return s;
}

TEST(CatalogAuth, StoreRoundTripsAndWritesTheDocumentedLayout) {
    const AuthStore s = sample();
    const std::string text = s.serialize();
    EXPECT_EQ(AuthStore::deserialize(text), s);
    // The match runs up to the closing brace of the document, so it also shows that roles is
    // written after users.
    EXPECT_NE(text.find("  \"roles\": {\n"
                        "    \"reader\": {\n"
                        "      \"name\": \"reader\",\n"
                        "      \"permissions\": [\n"
                        "        {\n"
                        "          \"permission_type\": \"Select\",\n"
                        "          \"object_type\": \"Database\",\n"
                        "          \"object_name\": \"metrics\"\n"
                        "        }\n"
                        "      ],\n"
                        "      \"created_at\": 1718000000\n"
                        "    }\n"
                        "  }\n"
                        "}"),
              std::string::npos);
    // root supplies this piece: empty lists stay on one line as [].
    EXPECT_NE(text.find("\"roles\": [],\n      \"permissions\": [],"), std::string::npos);
    EXPECT_LT(text.find("\"alice\": {"), text.find("\"root\": {"));
    EXPECT_EQ(AuthStore{}.serialize(), "{\n  \"users\": {},\n  \"roles\": {}\n}");
    EXPECT_EQ(AuthStore::deserialize(text + "\n"), s);
}

TEST(CatalogAuth, ReaderDefaultsAndLooseForms) {
    // bob appears twice and the later value replaces the earlier one whole, which gives the hash
    // h2. That value uses the array form, with fields by position, and ends after created_at (7),
    // so account_locked falls back to false. Name and extra match no field and are skipped,
    // whatever they hold.
    auto s = AuthStore::deserialize(
        R"({"roles":{},"users":{"bob":{"name":"not_bob","password_hash":"h","roles":[],"permissions":[],)"
        R"("created_at":5,"Name":[{"x":1}],"extra":null},"bob":["bob","h2",[],)"
        R"([{"permission_type":{"Select":null},"object_type":"Table","object_name":"db.*"}],7]}})");
    ASSERT_EQ(s.users.size(), 1u);
    const UserInfo& bob = s.users.at("bob");
    EXPECT_EQ(bob.password_hash, "h2");
    EXPECT_FALSE(bob.account_locked);
    EXPECT_EQ(bob.permissions.at(0), (Permission{PermissionType::Select, ObjectType::Table, "db.*"}));
    // The document may itself be an array of users, then roles. The user is found under its map
    // key u, although its name field says otherwise.
    auto locked_default = AuthStore::deserialize(
        R"([{"u":{"name":"not_u","password_hash":"","roles":[],"permissions":[],"created_at":0}},{}])");
    EXPECT_EQ(locked_default.users.at("u").name, "not_u");
    EXPECT_FALSE(locked_default.users.at("u").account_locked);
    EXPECT_EQ(permission_type_from_name("Replication"), PermissionType::Replication);
    EXPECT_EQ(permission_type_from_name("select"), std::nullopt);
}

TEST(CatalogAuth, ReaderMessages) {
    // Both heads break off inside an object and each case supplies the rest. user_head has 46
    // characters and perm_head 73. The key "permission_type": adds 18 and "select" adds 8, so that
    // bad variant is reported at column 99.
    const std::string user_head = R"({"users":{"u":{"name":"u","password_hash":"h",)";
    const std::string perm_head = user_head + R"("roles":[],"permissions":[{)";
    struct Case {
        std::string doc;
        std::string message;
    };
    // A bad scalar is reported at its last character, a missing field at the closing brace of its
    // object, and a duplicate field at the end of the second key, before its value is read.
    // 9223372036854775808 is one more than an int64 can hold.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"users":{}})", "missing field `roles` at line 1 column 12"},
        {user_head + R"("permissions":[]}},"roles":{}})", "missing field `roles` at line 1 column 63"},
        {perm_head + R"("permission_type":"select","object_type":"Global","object_name":"*"}])",
         "unknown variant `select`, expected one of `All`, `Select`, `Insert`, `Update`, `Delete`, `Create`, "
         "`Drop`, `Alter`, `Truncate`, `Subscribe`, `Replication` at line 1 column 99"},
        {perm_head + R"("permission_type":"All","object_type":"Cluster","object_name":"*"}])",
         "unknown variant `Cluster`, expected one of `Global`, `Database`, `Table` at line 1 column 120"},
        {perm_head + R"("permission_type":"All","object_type":"Global"}])",
         "missing field `object_name` at line 1 column 120"},
        {perm_head + R"("permission_type":5}])", "expected value at line 1 column 92"},
        {perm_head + R"("permission_type":{}}])", "expected value at line 1 column 93"},
        {user_head + R"("roles":[],"permissions":[],"created_at":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 106"},
        {user_head + R"("roles":[],"permissions":[],"created_at":1.0}})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 90"},
        {user_head + R"("roles":[],"permissions":[],"created_at":0,"account_locked":null}})",
         "invalid type: null, expected a boolean at line 1 column 110"},
        {user_head + R"("roles":[],"roles":[]}})", "duplicate field `roles` at line 1 column 64"},
        {R"({"users":{"u":["u","h",[]]},"roles":{}})",
         "invalid length 3, expected struct UserInfo with 6 elements at line 1 column 26"},
        {R"({"users":{},"roles":{"r":["r",[]]}})",
         "invalid length 2, expected struct RoleInfo with 3 elements at line 1 column 33"},
        {R"([{}])", "invalid length 1, expected struct AuthStore with 2 elements at line 1 column 4"},
        {R"({"users":[],"roles":{}})", "invalid type: sequence, expected a map at line 1 column 9"},
        {R"({"users":{"u":"x"},"roles":{}})",
         "invalid type: string \"x\", expected struct UserInfo at line 1 column 17"},
        {R"({"users":{},"roles":{}} x)", "trailing characters at line 1 column 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcomes::deserialized<AuthStore>(c.doc), c.message);
    }
}

}  // namespace
}  // namespace korvel::storage::catalog::auth
