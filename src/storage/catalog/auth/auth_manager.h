#pragma once
// `AuthManager`: the user store of a running server, its file `meta/auth.json`, logins and privilege
// checks. Readers (checks, logins, listings) take the store's `platform::RwLock` for reading. A change is
// made by one writer at a time on a copy of the store, saved whole, and only then swapped in under the
// write lock: readers never wait for a hash or an fsync, never see a state the file does not hold, and a
// failed save changes nothing. Password hashing and verification run outside every lock; a change that
// depends on what was looked up before hashing looks again under the writer's turn. Shared by reference
// counting between the engine and its requests; any thread.
//
//   auto store = auth::load_from_data_dir(files, data_dir);   // creates the bootstrap store when absent
//   store->create_user("u", "pw");                            // `Sql` "user 'u' already exists"
//   store->check_privilege("u", PermissionType::Select, ObjectType::Table, "sales.orders");

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/rw_lock.h"
#include "storage/catalog/auth/auth_store.h"

namespace korvel::storage::catalog::auth {

namespace fs = std::filesystem;

// The environment variable that sets the bootstrap password of "root" (when set and not empty).
inline constexpr std::string_view kBootstrapPasswordEnv = "KORVEL_BOOTSTRAP_PASSWORD";
// Beside auth.json: the generated bootstrap password, when the environment gives none.
inline constexpr std::string_view kBootstrapPasswordFile = "bootstrap_password";

// "root", "admin" and "administrator" in any ASCII case.
bool is_admin_name(std::string_view name);

// Replaces the record's hash by a fresh Argon2id hash of `password`.
void upgrade_password_hash(UserInfo& user, std::string_view password);

// The password a fresh store gives "root": `KORVEL_BOOTSTRAP_PASSWORD` when set and not empty, else the
// first line of `<meta_dir>/bootstrap_password` when that is a regular file, else a new random one (24
// bytes as base64url) written there (0600, synced) and announced by an INFO event naming only the path.
// `Storage` "failed to read bootstrap password: {}", "failed to create bootstrap password: {}".
std::string bootstrap_password(const platform::FileLayer& files, const fs::path& meta_dir);

class AuthManager {
  public:
    AuthManager(platform::FileLayer files, fs::path path, AuthStore store);
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // ---- the file
    // The store in `path`, or, when there is no such file (ENOENT only), the bootstrap store saved there.
    // `Storage` "failed to read auth.json: {}", "failed to parse auth.json: {}", and the save's errors.
    static AuthStore load(const platform::FileLayer& files, const fs::path& path);
    // "root" with `password`'s hash, no roles, no grants.
    static AuthStore bootstrap(std::string_view password);
    // The whole store over `path`, atomically, through `<path>.tmp` (0600), the directory synced after the
    // rename. `Storage` "failed to create auth dir: {}", "failed to serialize auth: {}", "failed to create
    // auth.json.tmp: {}", "failed to write auth.json.tmp: {}", "failed to fsync auth.json.tmp: {}", "failed
    // to rename auth.json: {}", "failed to sync auth dir: {}" (after `previous`, when given, was put back).
    static void save(const platform::FileLayer& files, const AuthStore& store, const fs::path& path,
                     const AuthStore* previous = nullptr);
    // Loads the file again (as `load`) and swaps the result in; on an error nothing changes.
    void reload();
    const fs::path& path() const { return path_; }

    // ---- reading
    std::vector<std::string> user_names() const;
    std::vector<std::string> role_names() const;
    // "GRANT {KIND} ON {object} TO {user}" per permission of the user's own list; none for an unknown name.
    std::vector<std::string> grants_of(std::string_view user) const;
    bool is_account_locked(std::string_view user) const;
    // A copy of the store as it stands.
    AuthStore snapshot() const;

    // ---- privileges
    bool check_privilege(std::string_view user, PermissionType permission, ObjectType object_type,
                         std::string_view object_name) const;
    static bool has_privilege_locked(const AuthStore& store, std::string_view user, PermissionType permission,
                                     ObjectType object_type, std::string_view object_name);
    // An administrator name; else a stored user with an administrator role name or its own `All` on `Global`.
    bool is_superuser(std::string_view user) const;

    // ---- logins
    // False for an unknown user, a locked one and a wrong password alike, each after one full verification.
    // A legacy hash that matches is replaced by an Argon2id hash; the only error is that save's.
    bool authenticate(std::string_view user, std::string_view password);

    // ---- changes; each saved before it returns, none left in force by an error
    // `Sql` "user '{}' already exists".
    void create_user(const std::string& name, std::string_view password);
    // False when there was none (then `Sql` "user '{}' does not exist" unless `if_exists`). Saved either way.
    bool drop_user(const std::string& name, bool if_exists);
    // `Sql` "role '{}' already exists".
    void create_role(const std::string& name);
    bool drop_role(const std::string& name, bool if_exists);
    // Appended to the user of that name, else to the role; `Sql` "user or role '{}' does not exist".
    void grant(const std::string& grantee, const std::vector<Permission>& permissions);
    // From the user and the role of that name, every permission of a listed kind whose object name is one of
    // `names` (any name when empty). `Sql` "user or role '{}' does not exist".
    void revoke(const std::string& grantee, const std::vector<PermissionType>& kinds,
                const std::vector<std::string>& names);
    // `Sql` "user '{}' does not exist".
    void lock_user(const std::string& name);
    void unlock_user(const std::string& name);
    void set_password(const std::string& name, std::string_view password);

    // The same changes on a store the caller owns (no save).
    static void create_user_locked(AuthStore& store, const std::string& name, std::string password_hash);
    static void create_role_locked(AuthStore& store, const std::string& name);
    static void grant_locked(AuthStore& store, const std::string& grantee, const std::vector<Permission>& permissions);
    static void revoke_locked(AuthStore& store, const std::string& grantee, const std::vector<PermissionType>& kinds,
                              const std::vector<std::string>& names);
    static void set_password_locked(AuthStore& store, const std::string& name, std::string password_hash);

  private:
    // One writer at a time: `edit` changes a copy, which is saved and then swapped in; false from `edit`:
    // nothing to save.
    void change(const std::function<bool(AuthStore&)>& edit);
    void set_locked_flag(const std::string& name, bool locked);

    platform::FileLayer files_;
    fs::path path_;
    std::mutex writer_mu_;           // the turn of the one writer; taken before `lock_`
    mutable platform::RwLock lock_;  // over `store_`
    AuthStore store_;
};

// The store of `<data_dir>/meta/auth.json` (`AuthManager::load`).
std::shared_ptr<AuthManager> load_from_data_dir(const platform::FileLayer& files, const fs::path& data_dir);

}  // namespace korvel::storage::catalog::auth
