// The user store over its file: the bootstrap store and its password, what a damaged or unreadable file
// does to a load, failed saves that must change nothing, password hashes old and new, and the privilege rule.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/fault.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/catalog/auth/password.h"
#include "support/bounded_wait.h"

namespace korvel::storage::catalog::auth {
namespace {

namespace fs = std::filesystem;
using platform::Fault;
using platform::FaultInjector;
using platform::FileLayer;
using platform::FileOp;

// A file that cannot be opened reads as an empty string and no check fails here, so a missing file
// shows up only when the caller parses or compares the text.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The struct starts zeroed, so a failed stat is recorded as a test failure and the result is 0,
// which matches none of the modes the tests expect. The mask drops the file type bits, leaving
// 0600 or 0700 to compare.
unsigned mode_of(const fs::path& p) {
    struct ::stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Sets or clears the bootstrap variable for one test.
class ScopedEnv {
  public:
    // A null value unsets the variable, which is not the same as setting it to an empty string.
    // The old value is copied into a string first, because the pointer from getenv may go stale
    // once setenv or unsetenv runs.
    explicit ScopedEnv(const char* value) {
        if (const char* old = std::getenv("KORVEL_BOOTSTRAP_PASSWORD")) old_ = old;
        if (value) {
            ::setenv("KORVEL_BOOTSTRAP_PASSWORD", value, 1);
        } else {
            ::unsetenv("KORVEL_BOOTSTRAP_PASSWORD");
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv("KORVEL_BOOTSTRAP_PASSWORD", old_->c_str(), 1);
        } else {
            ::unsetenv("KORVEL_BOOTSTRAP_PASSWORD");
        }
    }

  private:
    // Empty means the variable was absent before, so the destructor unsets it rather than leaving
    // an empty value behind.
    std::optional<std::string> old_;
};

class AuthStoreFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run in parallel processes apart. The
        // directory is removed first in case an earlier run with the same id left one. Only data_
        // itself is created: meta has to come from the load, which is what lets a test check its
        // mode.
        data_ = fs::temp_directory_path() / ("korvel-auth-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(data_);
        fs::create_directories(data_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    fs::path auth_file() const { return data_ / "meta" / "auth.json"; }
    // Gives "loaded" on success, so a caller expecting an error prefix fails with that word in its
    // output. Exceptions other than DbError pass through and fail the test.
    std::string load_error(const FileLayer& files) {
        try {
            load_from_data_dir(files, data_);
            return "loaded";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    // A store with user u (password "pw") saved to the file, through `files`.
    std::shared_ptr<AuthManager> with_user(const FileLayer& files) {
        ScopedEnv env("Tr1al-pass");
        auto store = load_from_data_dir(files, data_);
        // create_user refuses a name that exists, so auth.json must not hold u yet. A test that
        // calls this helper again in the same directory has to remove the file first.
        store->create_user("u", "pw");
        return store;
    }

    fs::path data_;
};

TEST_F(AuthStoreFile, TheEnvironmentPasswordBootstrapsOnlyRootAndNoFileOfIt) {
    ScopedEnv env("Tr1al-pass");
    auto store = load_from_data_dir(FileLayer(), data_);
    // Parsed from the disk rather than asked of the store, which shows that the load itself saved
    // the bootstrap store.
    const AuthStore saved = AuthStore::deserialize(read_text(auth_file()));
    ASSERT_EQ(saved.users.size(), 1u);
    EXPECT_TRUE(saved.roles.empty());
    const UserInfo& root = saved.users.at("root");
    EXPECT_TRUE(root.roles.empty());
    EXPECT_TRUE(root.permissions.empty());
    EXPECT_FALSE(root.account_locked);
    EXPECT_TRUE(store->authenticate("root", "Tr1al-pass"));
    EXPECT_FALSE(store->authenticate("root", "Tr1al-pasS"));
    EXPECT_FALSE(fs::exists(data_ / "meta" / "bootstrap_password"));
    EXPECT_EQ(mode_of(auth_file()), 0600u);
    EXPECT_EQ(mode_of(data_ / "meta"), 0700u);
}

TEST_F(AuthStoreFile, WithoutTheEnvironmentAGeneratedPasswordIsWrittenOnceAndReused) {
    ScopedEnv env(nullptr);
    common::log::ScopedCapture capture;
    auto store = load_from_data_dir(FileLayer(), data_);
    const fs::path file = data_ / "meta" / "bootstrap_password";
    const std::string text = read_text(file);
    ASSERT_TRUE(std::regex_match(text, std::regex("^[A-Za-z0-9_-]{32}\n$"))) << text;
    EXPECT_EQ(mode_of(file), 0600u);
    // The file holds 33 bytes: 32 characters of password and a newline that is not part of it.
    const std::string password = text.substr(0, 32);
    EXPECT_TRUE(store->authenticate("root", password));

    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "generated bootstrap password for user 'root'");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "path");
    EXPECT_EQ(events[0].fields[0].value, file.string());
    // The event may name the file but must not carry the password, in any field or in the message,
    // once formatted as a line.
    EXPECT_EQ(common::log::format_line(events[0]).find(password), std::string::npos);

    // A store made afresh later (auth.json gone) takes the same password and leaves the file alone.
    fs::remove(auth_file());
    // Without this the event of the first load would still be there, and the last check could not
    // tell that the second load logged nothing.
    capture.sink().clear();
    store = load_from_data_dir(FileLayer(), data_);
    EXPECT_TRUE(store->authenticate("root", password));
    EXPECT_EQ(read_text(file), text);
    EXPECT_TRUE(capture.sink().events().empty());
}

TEST_F(AuthStoreFile, ADamagedFileStopsTheLoadAndIsKept) {
    ScopedEnv env("Tr1al-pass");
    load_from_data_dir(FileLayer(), data_);
    const std::string whole = read_text(auth_file());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load below opens the file.
    std::ofstream(auth_file(), std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    const std::string error = load_error(FileLayer());
    EXPECT_TRUE(error.starts_with("storage error: failed to parse auth.json: ")) << error;
    EXPECT_EQ(read_text(auth_file()), whole.substr(0, whole.size() / 2));
}

// Only a missing file is a fresh installation: an unreadable one must not be replaced by a new root.
TEST_F(AuthStoreFile, AnUnreadableFileIsAnErrorAndNothingIsWritten) {
    ScopedEnv env("Tr1al-pass");
    with_user(FileLayer());
    const std::string before = read_text(auth_file());
    // The file is sound in each round; only the call fails. Stat is among them because a failed
    // stat must not be taken for a missing file, which would lead to a new root store over the old
    // users.
    for (FileOp op : {FileOp::Stat, FileOp::Read, FileOp::Open}) {
        SCOPED_TRACE(static_cast<int>(op));
        auto faults = std::make_shared<FaultInjector>();
        faults->add(Fault(op, EIO, "auth.json"));
        const std::string error = load_error(FileLayer(faults));
        EXPECT_TRUE(error.starts_with("storage error: failed to read auth.json: ")) << error;
        EXPECT_EQ(read_text(auth_file()), before);
        EXPECT_FALSE(fs::exists(data_ / "meta" / "auth.json.tmp"));
    }
}

// Each save step that fails leaves the store as it was, in memory and on disk.
TEST_F(AuthStoreFile, AFailedSaveChangesNothing) {
    struct Case {
        Fault fault;
        const char* message;
    };
    const Case cases[] = {
        {Fault(FileOp::Open, EIO, "auth.json.tmp"), "storage error: failed to create auth.json.tmp: "},
        {Fault(FileOp::Write, ENOSPC, "auth.json.tmp"), "storage error: failed to write auth.json.tmp: "},
        {Fault(FileOp::Sync, EIO, "auth.json.tmp"), "storage error: failed to fsync auth.json.tmp: "},
        {Fault(FileOp::Rename, EIO, "auth.json"), "storage error: failed to rename auth.json: "},
        {Fault(FileOp::SyncDir, EIO, "meta"), "storage error: failed to sync auth dir: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto faults = std::make_shared<FaultInjector>();
        // The fault is added only after this call, since the bootstrap and create_user save
        // through the same layer and must succeed. The layer and the test share the injector, so
        // faults added later still take effect.
        auto store = with_user(FileLayer(faults));
        const std::string before = read_text(auth_file());
        faults->add(c.fault);
        const Permission select{PermissionType::Select, ObjectType::Database, "sales"};
        try {
            store->grant("u", {select});
            ADD_FAILURE() << "the grant succeeded";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.display().starts_with(c.message)) << e.display();
        }
        // A Select on database sales covers its tables, so this would be true if the refused grant
        // had stayed in memory.
        EXPECT_FALSE(store->check_privilege("u", PermissionType::Select, ObjectType::Table, "sales.orders"));
        EXPECT_TRUE(store->grants_of("u").empty());
        EXPECT_EQ(read_text(auth_file()), before);
        // Nothing of it comes back with the next save either.
        faults->clear();
        // This save writes out the store held in memory, so a grant left over from the failed
        // attempt would reach the file here even if the checks above had missed it.
        store->create_role("r");
        EXPECT_TRUE(AuthStore::deserialize(read_text(auth_file())).users.at("u").permissions.empty());
        // The next round calls with_user again, which needs a fresh bootstrap store without u.
        fs::remove(auth_file());
    }
}

TEST_F(AuthStoreFile, ALegacyHashIsAcceptedOnceThenReplaced) {
    ScopedEnv env("Tr1al-pass");
    load_from_data_dir(FileLayer(), data_);
    AuthStore seeded = AuthStore::deserialize(read_text(auth_file()));
    // Three old-style records: one with the right hash, one with the same hex digits in upper
    // case, and one whose hash is never assigned. Only the first may log in.
    for (const char* name : {"legacy", "upper", "empty"}) seeded.users[name] = UserInfo{.name = name};
    seeded.users["legacy"].password_hash = "8aad683b4688af14";
    seeded.users["upper"].password_hash = "8A1AB53617F47060";
    // Writes the edited store straight to the file, past any manager. The load that follows is
    // what brings the seeded users into memory.
    AuthManager::save(FileLayer(), seeded, auth_file());
    auto store = load_from_data_dir(FileLayer(), data_);

    EXPECT_EQ(legacy_hash_text("s3cret"), "8aad683b4688af14");
    EXPECT_FALSE(store->authenticate("legacy", "s3creT"));
    // A wrong password must not trigger the upgrade, so the file still holds the legacy text.
    EXPECT_EQ(AuthStore::deserialize(read_text(auth_file())).users.at("legacy").password_hash, "8aad683b4688af14");
    EXPECT_TRUE(store->authenticate("legacy", "s3cret"));
    const std::string upgraded = AuthStore::deserialize(read_text(auth_file())).users.at("legacy").password_hash;
    // In unpadded base64 a 16-byte salt takes 22 characters and a 32-byte hash takes 43, which is
    // where the two counts come from.
    EXPECT_TRUE(std::regex_match(
        upgraded, std::regex(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)")))
        << upgraded;
    EXPECT_TRUE(store->authenticate("legacy", "s3cret"));
    // The upper-case text itself is tried as a password too, so a stored value that is not
    // understood cannot be matched by typing it in.
    for (const char* password : {"s3cret", "", "8A1AB53617F47060"}) {
        SCOPED_TRACE(password);
        EXPECT_FALSE(store->authenticate("upper", password));
        EXPECT_FALSE(store->authenticate("empty", password));
    }
}

TEST(AuthPasswords, StoredPhcStringsVerifyWithTheParametersTheyRecord) {
    struct Case {
        const char* stored;
        const char* password;
        bool accepted;
    };
    // The argon2i row uses another variant, version, memory and pass count than the rest, so it
    // passes only if these are read from the string. Among the malformed rows, all but the bare
    // prefix change one thing in the string that verifies: p is gone, the variant is unknown, the
    // version is 18, or the last character is outside base64. A parser that overlooked the change
    // could accept them.
    const Case cases[] = {
        // No version: 19.
        {"$argon2id$m=8192,t=2,p=1$a29ydmVsc2FsdHNhbHQxNg$0LRD108XaADIXzgnnha3JNKRGigujksfgfvhOY9Sspk", "s3cret", true},
        {"$argon2id$m=8192,t=2,p=1$a29ydmVsc2FsdHNhbHQxNg$0LRD108XaADIXzgnnha3JNKRGigujksfgfvhOY9Sspk", "s3creT", false},
        // The same string with the version-16 output does not match.
        {"$argon2id$m=8192,t=2,p=1$a29ydmVsc2FsdHNhbHQxNg$MAHt3SZEU4W8y1s39/VrKHWs2IJNqffh37vzr9zdmIM", "s3cret", false},
        {"$argon2i$v=16$m=4096,t=3,p=1$a29ydmVsc2FsdHNhbHQxNg$gNFTT9VOLLvB+AaaZjXwpzCDKx6auT6R914sVQ2OnPI", "s3cret", true},
        // Not PHC strings: nothing matches, and they are no legacy text either.
        {"$argon2id$v=19$m=8192,t=2$a29ydmVsc2FsdHNhbHQxNg$0LRD108XaADIXzgnnha3JNKRGigujksfgfvhOY9Sspk", "s3cret", false},
        {"$argon2x$v=19$m=8192,t=2,p=1$a29ydmVsc2FsdHNhbHQxNg$0LRD108XaADIXzgnnha3JNKRGigujksfgfvhOY9Sspk", "s3cret", false},
        {"$argon2id$v=18$m=8192,t=2,p=1$a29ydmVsc2FsdHNhbHQxNg$0LRD108XaADIXzgnnha3JNKRGigujksfgfvhOY9Sspk", "s3cret", false},
        {"$argon2id$v=19$m=8192,t=2,p=1$a29ydmVsc2FsdHNhbHQxNg$0LRD108XaADIXzgnnha3JNKRGigujksfgfvhOY9Ssp!", "s3cret", false},
        {"$argon2", "s3cret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(verify_password(c.stored, c.password), c.accepted);
    }
    const std::string a = hash_password("pw");
    const std::string b = hash_password("pw");
    // Each hash gets its own salt, so equal passwords give different strings, and both must still
    // verify.
    EXPECT_NE(a, b);
    // The length adds up as 9 for "$argon2id", 5 for "$v=19", 16 for "$m=19456,t=2,p=1", 23 for
    // the salt with its dollar sign and 44 for the hash with its own.
    EXPECT_EQ(a.size(), 97u);
    EXPECT_TRUE(verify_password(a, "pw") && verify_password(b, "pw"));
    EXPECT_FALSE(verify_password(kDummyPasswordHash, ""));
}

// A login for a name the store lacks, or a locked one, costs a full verification like a wrong password:
// the dummy hash carries the parameters a set password gets, and each refusal spends as much of the calling
// thread's processor time as a wrong password does. Processor time, not wall time, so a loaded machine
// stretches neither side.
TEST_F(AuthStoreFile, UnknownAndLockedUsersTakeAsLongAsAWrongPassword) {
    // "$argon2id$v=19$m=...,t=...,p=..." without the salt and the hash.
    const auto parameters_of = [](std::string_view phc) {
        // The inner search finds the last dollar sign, the outer one starts just before it and
        // finds the one ahead of the salt. "$a$v$p$salt$hash" gives "$a$v$p". The text must hold
        // at least two dollar signs.
        return phc.substr(0, phc.rfind('$', phc.rfind('$') - 1));
    };
    const std::string set = hash_password("pw");
    EXPECT_EQ(parameters_of(kDummyPasswordHash), parameters_of(set));
    auto store = with_user(FileLayer());
    store->create_user("locked", "pw");
    store->lock_user("locked");
    // The clock counts only the calling thread, so the comparison relies on authenticate doing its
    // hashing on that thread.
    const auto thread_cpu = [] {
        ::timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    // The least of a few tries: a cold cache or a migration to a busy core can still inflate one.
    const auto time_of = [&](const char* user, const char* password) {
        std::chrono::nanoseconds best = std::chrono::nanoseconds::max();
        for (int i = 0; i < 3; ++i) {
            const auto start = thread_cpu();
            EXPECT_FALSE(store->authenticate(user, password));
            best = std::min(best, thread_cpu() - start);
        }
        return best;
    };
    const auto wrong = time_of("u", "nope");
    // A refusal must cost more than a third of a wrong password: if that takes 30 ms, anything up
    // to 10 ms fails. The margin absorbs noise, while a refusal that skipped the hashing would
    // fall far below it. Slower refusals pass.
    EXPECT_GT(time_of("nobody", "nope") * 3, wrong);
    // The password is the right one, so the lock alone causes the refusal, and it must still not
    // come back early.
    EXPECT_GT(time_of("locked", "pw") * 3, wrong);
    EXPECT_FALSE(store->is_account_locked("u"));
    EXPECT_TRUE(store->is_account_locked("locked"));
    store->unlock_user("locked");
    EXPECT_TRUE(store->authenticate("locked", "pw"));
}

TEST(AuthPrivileges, UsersRolesAndAdministratorNames) {
    AuthStore store;
    // The role ghost is listed but not defined yet. Such a name must grant nothing and must not
    // break the check for the roles that exist.
    store.users["u"] = UserInfo{.name = "u", .roles = {"analyst", "ghost"}};
    store.roles["analyst"] = RoleInfo{.name = "analyst", .permissions = {{PermissionType::Select, ObjectType::Database, "sales"}}};
    // No role of this name is in store.roles: the name alone, in any letter case, gives every
    // privilege.
    store.users["boss"] = UserInfo{.name = "boss", .roles = {"AdMiNiStRaToR"}};
    store.users["g"] = UserInfo{.name = "g", .permissions = {{PermissionType::All, ObjectType::Global, "anything"}}};
    struct Case {
        const char* user;
        PermissionType kind;
        ObjectType type;
        const char* name;
        bool allowed;
    };
    // A database grant reaches a table only up to the dot, so sales covers sales.orders but not
    // salesx.orders. Admin and ROOT pass without a user record, in any case, but the whole name
    // must match: "admins" and "root " with its trailing space are refused. The global grant of g
    // was made on "anything" and still answers for "*", so the object name does not count at that
    // level.
    const Case cases[] = {
        {"u", PermissionType::Select, ObjectType::Table, "sales.orders", true},
        {"u", PermissionType::Insert, ObjectType::Table, "sales.orders", false},
        {"u", PermissionType::Select, ObjectType::Table, "salesx.orders", false},
        {"u", PermissionType::Select, ObjectType::Database, "sales", true},
        {"u", PermissionType::All, ObjectType::Global, "*", false},
        {"Admin", PermissionType::All, ObjectType::Global, "*", true},
        {"ROOT", PermissionType::Drop, ObjectType::Database, "x", true},
        {"admins", PermissionType::Select, ObjectType::Table, "a.b", false},
        {"root ", PermissionType::Select, ObjectType::Table, "a.b", false},
        {"boss", PermissionType::Replication, ObjectType::Global, "*", true},
        {"g", PermissionType::All, ObjectType::Global, "*", true},
        {"nobody", PermissionType::Select, ObjectType::Table, "a.b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.name);
        EXPECT_EQ(AuthManager::has_privilege_locked(store, c.user, c.kind, c.type, c.name), c.allowed);
    }
    // A role made again later under a listed name gives its users what it holds now.
    store.roles["ghost"] = RoleInfo{.name = "ghost", .permissions = {{PermissionType::Insert, ObjectType::Table, "sales.*"}}};
    // The user record was not touched: role names are looked up at each check, and the pattern
    // sales.* covers the table.
    EXPECT_TRUE(AuthManager::has_privilege_locked(store, "u", PermissionType::Insert, ObjectType::Table, "sales.orders"));
}

TEST_F(AuthStoreFile, ChangesAndTheirRefusals) {
    auto store = with_user(FileLayer());
    const auto error_of = [](const std::function<void()>& f) {
        try {
            f();
            return std::string("ok");
        } catch (const DbError& e) {
            return e.display();
        }
    };
    EXPECT_EQ(error_of([&] { store->create_user("u", "other"); }), "SQL error: user 'u' already exists");
    EXPECT_TRUE(store->authenticate("u", "pw"));
    EXPECT_EQ(error_of([&] { store->set_password("nobody", "x"); }), "SQL error: user 'nobody' does not exist");
    EXPECT_EQ(error_of([&] { store->drop_user("nobody", false); }), "SQL error: user 'nobody' does not exist");
    // The name is checked even when there is nothing to grant.
    EXPECT_EQ(error_of([&] { store->grant("nobody", {}); }), "SQL error: user or role 'nobody' does not exist");
    // Users and roles are separate maps, so a role may share the name of a user.
    store->create_role("u");
    EXPECT_EQ(error_of([&] { store->create_role("u"); }), "SQL error: role 'u' already exists");
    // A user comes before a role of the same name; a revoke takes from both.
    store->grant("u", {{PermissionType::Select, ObjectType::Table, "a.t"}, {PermissionType::Select, ObjectType::Table, "a.t"}});
    // Grants to u go to the user, so the role's permissions cannot be set through grant. The
    // snapshot is edited, saved and reloaded instead; editing it alone leaves the manager
    // unchanged.
    AuthStore raw = store->snapshot();
    raw.roles["u"].permissions = {{PermissionType::Select, ObjectType::Table, "a.t"}, {PermissionType::Insert, ObjectType::Table, "a.t"}};
    AuthManager::save(FileLayer(), raw, auth_file());
    store->reload();
    // Only the user's permissions are listed, and the duplicate grant was kept rather than merged.
    EXPECT_EQ(store->grants_of("u"), (std::vector<std::string>{"GRANT SELECT ON a.t TO u", "GRANT SELECT ON a.t TO u"}));
    // One revoke removes both copies from the user and the Select from the role, while the role's
    // Insert on the same table stays.
    store->revoke("u", {PermissionType::Select}, {"a.t"});
    EXPECT_TRUE(store->grants_of("u").empty());
    EXPECT_EQ(store->snapshot().roles.at("u").permissions,
              (std::vector<Permission>{{PermissionType::Insert, ObjectType::Table, "a.t"}}));
    // IF EXISTS of nothing still saves.
    fs::remove(auth_file());
    EXPECT_FALSE(store->drop_user("nobody", true));
    EXPECT_TRUE(fs::exists(auth_file()));
    // A reload of a removed file starts over from the bootstrap store.
    fs::remove(auth_file());
    {
        ScopedEnv env("Tr1al-pass");
        store->reload();
    }
    EXPECT_EQ(store->user_names(), std::vector<std::string>{"root"});
    EXPECT_TRUE(store->role_names().empty());
    EXPECT_TRUE(fs::exists(auth_file()));
}

// A change holds no lock readers wait for while it saves: checks and logins go on meanwhile, and see the
// change only once it is in the file.
TEST_F(AuthStoreFile, ReadersDoNotWaitForASave) {
    auto faults = std::make_shared<FaultInjector>();
    auto store = with_user(FileLayer(faults));
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};
    faults->on_call([&](FileOp op, const fs::path& path) {
        // The exchange comes last, so calls on other files do not use up the one hold. Later saves
        // pass freely, and entered is set only once, since a second set_value would throw.
        if (op != FileOp::Open || path.filename() != "auth.json.tmp" || !armed.exchange(false)) return;
        entered.set_value();
        // The limit lets the writer finish even if the test never releases it. It is longer than
        // the 10 seconds given to the reader, so the save is still held while the reader is
        // judged.
        released.wait_for(std::chrono::seconds(30));
    });
    std::thread writer([&] { store->grant("u", {{PermissionType::Select, ObjectType::Database, "sales"}}); });
    std::future<void> writer_entered = entered.get_future();
    (void)korvel::test::ready_within(writer_entered, "the grant to open its temporary file");
    // The reads run on their own thread, so if they block behind the save, the test can still time
    // out and release the writer.
    auto reader = std::async(std::launch::async, [&] {
        const bool before = store->check_privilege("u", PermissionType::Select, ObjectType::Database, "sales");
        return std::make_pair(before, store->authenticate("u", "pw"));
    });
    const bool finished = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Release and join come before any ASSERT: an early return with the thread still joinable
    // would end the process in the destructor of std::thread.
    release.set_value();
    writer.join();
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    faults->on_call({});
    ASSERT_TRUE(finished);
    EXPECT_EQ(reader.get(), std::make_pair(false, true));
    EXPECT_TRUE(store->check_privilege("u", PermissionType::Select, ObjectType::Database, "sales"));
}

}  // namespace
}  // namespace korvel::storage::catalog::auth
