/*
 * Keeps users, roles and their permissions in memory and in one JSON file, and answers login and
 * privilege questions from the memory copy. Readers share `lock_`; a change goes through `change`,
 * which holds `writer_mu_`, edits a copy, saves the file and only then swaps the copy in, so a
 * failed save leaves the accounts as they were. The helpers ending in `_locked` take no lock and
 * work on the store they are given. Loading without a file creates a store holding only root,
 * whose password comes from the environment, a password file or a fresh random one.
 */
#include "storage/catalog/auth/auth_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "common/json/error.h"
#include "platform/random.h"
#include "storage/catalog/auth/password.h"

namespace korvel::storage::catalog::auth {

namespace log = common::log;

namespace {

constexpr std::string_view kAuthTarget = "korvel::storage::catalog::auth";

std::int64_t now_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, stored as 0.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The file layer has no mode argument: the descriptors it opened are narrowed right after.
void restrict_mode(const platform::File& f, mode_t mode) {
    // Works on the open descriptor, so the mode lands on the file that was opened even if its path
    // has since come to name another one.
    if (::fchmod(f.fd(), mode) != 0) platform::throw_last_errno();
}

// "\n" or "\r\n" at the end of the file's first line is no part of the password.
std::string first_line(std::string text) {
    // "abc\r\nxyz" is cut to "abc\r" and then to "abc"; text without a newline is kept whole,
    // apart from one trailing "\r".
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Leaves the password on disk for the operator and for the next start: if the process stops before
// auth.json is written, `bootstrap_password` reads the same password back.
std::string generate_bootstrap_file(const platform::FileLayer& files, const fs::path& meta_dir, const fs::path& file) {
    std::array<std::uint8_t, 24> raw{};
    platform::random_bytes(raw);
    // 24 random bytes are 192 bits and encode to exactly 32 base64 characters, with no padding.
    const std::string password = base64_encode(raw, true);
    try {
        files.create_directories(meta_dir);
        platform::File f = files.open(file, platform::OpenMode::CreateNew);
        // The mode is narrowed while the file is still empty, so the password is never in it under
        // wider permissions.
        restrict_mode(f, 0600);
        const std::string line = password + "\n";
        f.write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        // The file's content is synced first and then the directory that holds its name; without
        // the second sync a crash could lose the entry of a fully written file.
        f.sync();
        files.sync_directory(meta_dir);
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format("failed to create bootstrap password: {}", e.message()));
    }
    // The log names the path only; the password itself must stay out of it.
    log::info(kAuthTarget, "generated bootstrap password for user 'root'", {{"path", file.string()}});
    return password;
}

bool kind_listed(const std::vector<PermissionType>& kinds, PermissionType kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

void revoke_from(std::vector<Permission>& permissions, const std::vector<PermissionType>& kinds,
                 const std::vector<std::string>& names) {
    // Kinds are compared literally: revoking some other kind leaves a held All in place. An empty
    // `names` means every object, so all permissions of the listed kinds go.
    std::erase_if(permissions, [&](const Permission& p) {
        if (!kind_listed(kinds, p.permission_type)) return false;
        return names.empty() || std::find(names.begin(), names.end(), p.object_name) != names.end();
    });
}

std::string kind_word(PermissionType kind) {
    std::string word(variant_name(kind));
    // Maps ASCII letters only and ignores the locale, so the words in a GRANT row are the same on
    // every system.
    for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return word;
}

}  // namespace

// Used for user names and role names alike, in any letter case: "Root" and "ADMIN" both count.
bool is_admin_name(std::string_view name) {
    using common::ascii_iequals;
    return ascii_iequals(name, "root") || ascii_iequals(name, "admin") || ascii_iequals(name, "administrator");
}

// Changes only the record passed in; making it last is up to the caller.
void upgrade_password_hash(UserInfo& user, std::string_view password) { user.password_hash = hash_password(password); }

// The environment variable wins, then the file's first line, then a newly generated password. A
// variable that is set but empty counts as unset.
std::string bootstrap_password(const platform::FileLayer& files, const fs::path& meta_dir) {
    if (const char* env = std::getenv(std::string(kBootstrapPasswordEnv).c_str()); env != nullptr && *env != '\0') {
        return env;
    }
    const fs::path file = meta_dir / kBootstrapPasswordFile;
    const platform::StatResult status = files.symlink_stat(file);
    // Only a regular file is read. Anything else found under this name falls through to the
    // creation at the end.
    if (status.stat && status.stat->kind == platform::FileKind::Regular) {
        std::string password;
        try {
            password = first_line(files.read_file_text(file));
        } catch (const DbError& e) {
            throw DbError::storage(fmt::format("failed to read bootstrap password: {}", e.message()));
        }
        if (!password.empty()) return password;
        // Only a creation cut short leaves it empty, and no auth.json was written after that.
        try {
            // The name has to be free again, because the generation below opens the file with
            // CreateNew.
            files.unlink(file);
        } catch (const DbError& e) {
            throw DbError::storage(fmt::format("failed to create bootstrap password: {}", e.message()));
        }
    } else if (!status.stat && status.error != ENOENT) {
        // Only a missing file leads on to a new password; any other stat error stops here, so a
        // password that may exist is not passed over.
        throw DbError::storage(fmt::format("failed to read bootstrap password: {}", errno_text(status.error)));
    }
    return generate_bootstrap_file(files, meta_dir, file);
}

AuthManager::AuthManager(platform::FileLayer files, fs::path path, AuthStore store)
    : files_(std::move(files)), path_(std::move(path)), store_(std::move(store)) {}

// ---- the file

AuthStore AuthManager::load(const platform::FileLayer& files, const fs::path& path) {
    const platform::StatResult status = files.stat_or_error(path);
    // Only ENOENT may count as "no file yet". Taking another error, such as a denied access, for a
    // missing file would go on to write a store with root alone over the existing accounts.
    if (!status.stat && status.error != ENOENT) {
        throw DbError::storage(fmt::format("failed to read auth.json: {}", errno_text(status.error)));
    }
    if (status.stat) {
        std::string text;
        try {
            text = files.read_file_text(path);
        } catch (const DbError& e) {
            throw DbError::storage(fmt::format("failed to read auth.json: {}", e.message()));
        }
        try {
            // Parse errors have their own exception type and are turned into a storage error, so a
            // damaged file stops the load and is not replaced by a new one.
            return AuthStore::deserialize(text);
        } catch (const common::json::Error& e) {
            throw DbError::storage(fmt::format("failed to parse auth.json: {}", e.display()));
        }
    }
    const fs::path dir = path.parent_path();
    // A generated password is synced to its own file before auth.json is saved. In the other
    // order, a crash in between could leave a root account whose password nobody can read.
    AuthStore store = bootstrap(bootstrap_password(files, dir));
    save(files, store, path);
    return store;
}

// Root gets no permissions or roles here: the privilege checks let it through by name, see
// `is_admin_name`.
AuthStore AuthManager::bootstrap(std::string_view password) {
    AuthStore store;
    create_user_locked(store, "root", hash_password(password));
    return store;
}

// Replaces the whole file through a temporary one, so a reader of the path finds the old or the
// new content, not half of one. `previous` is the state to put back if the rename happened but
// could not be made durable; without it nothing is put back.
void AuthManager::save(const platform::FileLayer& files, const AuthStore& store, const fs::path& path,
                       const AuthStore* previous) {
    const fs::path dir = path.parent_path();
    try {
        files.create_directories(dir);
        // Set on each save, so a directory that already existed with a wider mode is narrowed too.
        restrict_mode(files.open_directory(dir), 0700);
    } catch (const DbError& e) {
        throw DbError::storage(fmt::format("failed to create auth dir: {}", e.message()));
    }
    std::string text;
    try {
        // Serialized in full before the temporary file is opened: a failure here leaves the disk
        // content of auth.json untouched.
        text = store.serialize();
    } catch (const std::exception& e) {
        throw DbError::storage(fmt::format("failed to serialize auth: {}", e.what()));
    }
    fs::path temp = path;
    // Only the last extension is replaced: auth.json becomes auth.json.tmp, in the same directory,
    // so the rename does not cross file systems.
    temp.replace_extension("json.tmp");
    // Records how far the replacement has come, so that the handler at the end can name the
    // operation that failed.
    enum class Step { Create, Write, Sync, Rename } step = Step::Create;
    try {
        platform::ReplaceOptions options;
        options.temp_path = temp;
        platform::StagedReplace staged = files.stage_replace(
            path,
            [&](platform::File& f) {
                // Comes before the write, so the password hashes are not readable by others even
                // while the file is temporary.
                restrict_mode(f, 0600);
                step = Step::Write;
                f.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
                // Set as the callback's last act: an error raised after the callback returns, but
                // before staging is complete, is reported as a failed fsync.
                step = Step::Sync;
            },
            options);
        step = Step::Rename;
        try {
            staged.commit();
        } catch (const DbError& e) {
            // Not renamed means the old file is still in place and nothing needs undoing; the
            // outer handler words the error as a failed rename.
            if (!staged.renamed()) throw;
            // The new content is in place but may not last: an error must mean no change, so the state still
            // in force goes back in its place (its own failure changes nothing more).
            if (previous) {
                try {
                    // Called without a `previous` of its own, so the restoring goes one level deep
                    // and cannot repeat itself.
                    save(files, *previous, path);
                } catch (const DbError&) {
                }
            }
            throw DbError::storage(fmt::format("failed to sync auth dir: {}", e.message()));
        }
    } catch (const DbError& e) {
        // Errors of this kind already carry their final wording, like the directory sync error
        // thrown just above; the others get the step's text.
        if (e.kind() == ErrorKind::Storage) throw;
        switch (step) {
            case Step::Create:
                throw DbError::storage(fmt::format("failed to create {}: {}", temp.filename().string(), e.message()));
            case Step::Write:
                throw DbError::storage(fmt::format("failed to write {}: {}", temp.filename().string(), e.message()));
            case Step::Sync:
                throw DbError::storage(fmt::format("failed to fsync {}: {}", temp.filename().string(), e.message()));
            case Step::Rename:
                throw DbError::storage(fmt::format("failed to rename {}: {}", path.filename().string(), e.message()));
        }
        throw;
    }
}

void AuthManager::reload() {
    // A file that cannot be read or parsed throws here, before the store in force is touched.
    AuthStore loaded = load(files_, path_);
    std::lock_guard turn(writer_mu_);
    {
        std::unique_lock write(lock_);
        // The old store ends up in `loaded`, which is destroyed after the locks are released, so
        // readers do not wait for its memory to be freed.
        std::swap(store_, loaded);
    }
}

// ---- reading

std::vector<std::string> AuthManager::user_names() const {
    std::shared_lock read(lock_);
    std::vector<std::string> names;
    names.reserve(store_.users.size());
    for (const auto& [name, _] : store_.users) names.push_back(name);
    return names;
}

std::vector<std::string> AuthManager::role_names() const {
    std::shared_lock read(lock_);
    std::vector<std::string> names;
    names.reserve(store_.roles.size());
    for (const auto& [name, _] : store_.roles) names.push_back(name);
    return names;
}

std::vector<std::string> AuthManager::grants_of(std::string_view user) const {
    // Lists the permissions in the user's own record, not those that come through roles. An
    // unknown user gives an empty list, the same as a user without grants.
    std::shared_lock read(lock_);
    std::vector<std::string> rows;
    auto it = store_.users.find(std::string(user));
    if (it == store_.users.end()) return rows;
    for (const Permission& p : it->second.permissions) {
        rows.push_back(fmt::format("GRANT {} ON {} TO {}", kind_word(p.permission_type), p.object_name, user));
    }
    return rows;
}

bool AuthManager::is_account_locked(std::string_view user) const {
    std::shared_lock read(lock_);
    auto it = store_.users.find(std::string(user));
    // An unknown user is reported as not locked, so this does not tell whether the account exists.
    return it != store_.users.end() && it->second.account_locked;
}

AuthStore AuthManager::snapshot() const {
    // Copies the whole store under the shared lock; the caller can then read or edit its copy
    // without holding anything.
    std::shared_lock read(lock_);
    return store_;
}

// ---- privileges

bool AuthManager::has_privilege_locked(const AuthStore& store, std::string_view user, PermissionType permission,
                                       ObjectType object_type, std::string_view object_name) {
    // An admin name is answered before the store is searched, so it needs no stored permission.
    // The caller must keep `store` unchanged during the call, as `check_privilege` does with the
    // shared lock.
    if (is_admin_name(user)) return true;
    auto it = store.users.find(std::string(user));
    if (it == store.users.end()) return false;
    const UserInfo& info = it->second;
    // Both parts must hold: the kind is the asked one or All, and the permission covers the
    // object. All on a single table therefore does not help with another table.
    const auto counts = [&](const Permission& p) {
        return (p.permission_type == PermissionType::All || p.permission_type == permission) &&
               p.covers(object_type, object_name);
    };
    // The superuser test (`is_superuser`: an admin name, an admin role, All on Global) is folded into the
    // scans, as All on Global counts for every asked kind and object: any part answers yes, in any order.
    for (const Permission& p : info.permissions) {
        if (counts(p)) return true;
    }
    for (const std::string& role : info.roles) {
        // The name alone decides, whether or not a role of that name is stored.
        if (is_admin_name(role)) return true;
        if (store.roles.empty()) continue;
        auto r = store.roles.find(role);
        // A role listed by the user but absent from the store grants nothing, and the scan goes on
        // with the next one.
        if (r == store.roles.end()) continue;
        for (const Permission& p : r->second.permissions) {
            if (counts(p)) return true;
        }
    }
    return false;
}

bool AuthManager::is_superuser(std::string_view user) const {
    if (is_admin_name(user)) return true;
    std::shared_lock read(lock_);
    auto it = store_.users.find(std::string(user));
    if (it == store_.users.end()) return false;
    for (const std::string& role : it->second.roles) {
        if (is_admin_name(role)) return true;
    }
    for (const Permission& p : it->second.permissions) {
        // Both halves are needed: All on a narrower object does not make a superuser.
        if (p.permission_type == PermissionType::All && p.object_type == ObjectType::Global) return true;
    }
    return false;
}

bool AuthManager::check_privilege(std::string_view user, PermissionType permission, ObjectType object_type,
                                  std::string_view object_name) const {
    std::shared_lock read(lock_);
    return has_privilege_locked(store_, user, permission, object_type, object_name);
}

// ---- logins

bool AuthManager::authenticate(std::string_view user, std::string_view password) {
    // The hash is copied out and the lock released before verifying: password hashing is slow by
    // design, and under the lock it would hold up every writer.
    std::string stored;
    bool usable = false;
    {
        std::shared_lock read(lock_);
        auto it = store_.users.find(std::string(user));
        if (it != store_.users.end() && !it->second.account_locked) {
            stored = it->second.password_hash;
            usable = true;
        }
    }
    // Missing and locked accounts still pay for one verification, whose result is dropped, so that
    // the refusal does not come back at once and give away which names exist.
    if (!usable) {
        (void)verify_password(kDummyPasswordHash, password);
        return false;
    }
    // The current form needs no rewrite, so the usual login ends here without taking the writer's
    // turn.
    if (is_argon2_form(stored)) return verify_password(stored, password);
    // A wrong password on a legacy hash also pays for the dummy verification, on top of the legacy
    // one.
    if (!verify_password(stored, password)) {
        (void)verify_password(kDummyPasswordHash, password);
        return false;
    }
    // A legacy hash that matched: its replacement is hashed before the writer's turn, which then checks that
    // the user is still there, unlocked and holding the same legacy text.
    std::string upgraded = hash_password(password);
    std::string now_stored;
    enum class Outcome { Replaced, Gone, Changed } outcome = Outcome::Replaced;
    // Returning false from the edit skips both the save and the swap; `outcome` carries the reason
    // out of the lambda.
    change([&](AuthStore& store) {
        auto it = store.users.find(std::string(user));
        if (it == store.users.end() || it->second.account_locked) {
            outcome = Outcome::Gone;
            return false;
        }
        // The text can change while the new hash is being computed, by `set_password` or by
        // another login. Overwriting it then could bring a replaced password back.
        if (it->second.password_hash != stored) {
            now_stored = it->second.password_hash;
            outcome = Outcome::Changed;
            return false;
        }
        it->second.password_hash = std::move(upgraded);
        return true;
    });
    switch (outcome) {
        case Outcome::Replaced: return true;
        case Outcome::Gone: return false;
        case Outcome::Changed: break;
    }
    // Two logins with the same legacy password show the case: the first stores its new hash, the
    // second finds the text changed, and its password still matches that new hash, so both
    // succeed.
    return verify_password(now_stored, password);
}

// ---- changes

void AuthManager::change(const std::function<bool(AuthStore&)>& edit) {
    // Held from the copy to the swap. If two edits started from the same copy, the later swap
    // would drop the earlier one's change: two users created at once would end as one.
    std::lock_guard turn(writer_mu_);
    AuthStore next = snapshot();
    // An edit that returns false or throws ends the change with file and memory as they were, so
    // edits may check and modify in any order.
    if (!edit(next)) return;
    // Runs without `lock_`, so logins and checks go on during the disk work. Reading `store_` here
    // is sound because it is swapped only under `writer_mu_`, which this thread holds.
    save(files_, next, path_, &store_);
    std::unique_lock write(lock_);
    // Last on purpose: readers see a change only once it is saved. The exclusive lock covers just
    // the swap.
    std::swap(store_, next);
}

// Takes a finished hash, not a password, since it runs on the writer's turn. `bootstrap` uses it
// too, on a store no other thread can see.
void AuthManager::create_user_locked(AuthStore& store, const std::string& name, std::string password_hash) {
    if (store.users.contains(name)) throw DbError::sql(fmt::format("user '{}' already exists", name));
    UserInfo user;
    user.name = name;
    user.password_hash = std::move(password_hash);
    user.created_at = now_unix_seconds();
    store.users.emplace(name, std::move(user));
}

void AuthManager::create_role_locked(AuthStore& store, const std::string& name) {
    if (store.roles.contains(name)) throw DbError::sql(fmt::format("role '{}' already exists", name));
    RoleInfo role;
    role.name = name;
    role.created_at = now_unix_seconds();
    store.roles.emplace(name, std::move(role));
}

void AuthManager::grant_locked(AuthStore& store, const std::string& grantee, const std::vector<Permission>& permissions) {
    std::vector<Permission>* target = nullptr;
    // Users are searched first: if a user and a role share the name, the user alone receives the
    // permissions.
    if (auto u = store.users.find(grantee); u != store.users.end()) {
        target = &u->second.permissions;
    } else if (auto r = store.roles.find(grantee); r != store.roles.end()) {
        target = &r->second.permissions;
    } else {
        throw DbError::sql(fmt::format("user or role '{}' does not exist", grantee));
    }
    // Appended without looking for duplicates: a permission granted twice is stored and listed
    // twice, and one matching revoke removes both.
    target->insert(target->end(), permissions.begin(), permissions.end());
}

void AuthManager::revoke_locked(AuthStore& store, const std::string& grantee, const std::vector<PermissionType>& kinds,
                                const std::vector<std::string>& names) {
    auto u = store.users.find(grantee);
    auto r = store.roles.find(grantee);
    // Only an unknown name is an error; a revoke that matches no permission passes quietly. Unlike
    // in `grant_locked`, a name shared by a user and a role is handled in both records.
    if (u == store.users.end() && r == store.roles.end()) {
        throw DbError::sql(fmt::format("user or role '{}' does not exist", grantee));
    }
    if (u != store.users.end()) revoke_from(u->second.permissions, kinds, names);
    if (r != store.roles.end()) revoke_from(r->second.permissions, kinds, names);
}

void AuthManager::set_password_locked(AuthStore& store, const std::string& name, std::string password_hash) {
    auto it = store.users.find(name);
    if (it == store.users.end()) throw DbError::sql(fmt::format("user '{}' does not exist", name));
    it->second.password_hash = std::move(password_hash);
}

void AuthManager::create_user(const std::string& name, std::string_view password) {
    // A name taken already is refused before the hash is paid for, and again on the writer's turn.
    {
        std::shared_lock read(lock_);
        if (store_.users.contains(name)) throw DbError::sql(fmt::format("user '{}' already exists", name));
    }
    std::string hash = hash_password(password);
    change([&](AuthStore& store) {
        // Moving the hash is fine because `change` calls the edit at most once.
        create_user_locked(store, name, std::move(hash));
        return true;
    });
}

bool AuthManager::drop_user(const std::string& name, bool if_exists) {
    bool removed = false;
    change([&](AuthStore& store) {
        removed = store.users.erase(name) > 0;
        // Throwing out of the edit leaves `change` before the save. With `if_exists` set, a
        // missing user is reported by the false result instead.
        if (!removed && !if_exists) throw DbError::sql(fmt::format("user '{}' does not exist", name));
        return true;
    });
    return removed;
}

void AuthManager::create_role(const std::string& name) {
    change([&](AuthStore& store) {
        create_role_locked(store, name);
        return true;
    });
}

bool AuthManager::drop_role(const std::string& name, bool if_exists) {
    bool removed = false;
    change([&](AuthStore& store) {
        // Erases the role's own record; user records are not edited here.
        removed = store.roles.erase(name) > 0;
        if (!removed && !if_exists) throw DbError::sql(fmt::format("role '{}' does not exist", name));
        return true;
    });
    return removed;
}

void AuthManager::grant(const std::string& grantee, const std::vector<Permission>& permissions) {
    change([&](AuthStore& store) {
        grant_locked(store, grantee, permissions);
        return true;
    });
}

void AuthManager::revoke(const std::string& grantee, const std::vector<PermissionType>& kinds,
                         const std::vector<std::string>& names) {
    change([&](AuthStore& store) {
        revoke_locked(store, grantee, kinds, names);
        return true;
    });
}

// The flag is read anew at each `authenticate` call, so it takes effect from the next login
// attempt; the password hash stays as it is.
void AuthManager::set_locked_flag(const std::string& name, bool locked) {
    change([&](AuthStore& store) {
        auto it = store.users.find(name);
        if (it == store.users.end()) throw DbError::sql(fmt::format("user '{}' does not exist", name));
        it->second.account_locked = locked;
        return true;
    });
}

void AuthManager::lock_user(const std::string& name) { set_locked_flag(name, true); }
void AuthManager::unlock_user(const std::string& name) { set_locked_flag(name, false); }

void AuthManager::set_password(const std::string& name, std::string_view password) {
    {
        // An early refusal that spares the hashing. The user can still be dropped before the
        // writer's turn, so `set_password_locked` looks again.
        std::shared_lock read(lock_);
        if (!store_.users.contains(name)) throw DbError::sql(fmt::format("user '{}' does not exist", name));
    }
    std::string hash = hash_password(password);
    change([&](AuthStore& store) {
        set_password_locked(store, name, std::move(hash));
        return true;
    });
}

std::shared_ptr<AuthManager> load_from_data_dir(const platform::FileLayer& files, const fs::path& data_dir) {
    // The parent directory matters as well: `load` looks for the bootstrap password file beside
    // auth.json, in "meta".
    fs::path path = data_dir / "meta" / "auth.json";
    // On a new data directory this call creates the files. It must come before `path` is moved
    // into the manager below.
    AuthStore store = AuthManager::load(files, path);
    return std::make_shared<AuthManager>(files, std::move(path), std::move(store));
}

}  // namespace korvel::storage::catalog::auth
