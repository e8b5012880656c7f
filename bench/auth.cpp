// The user store's costs against baselines measured in the same run:
// - "x_hand_loop": `AuthManager::check_privilege` (a user with 16 permissions and 2 roles, the answer found
//   at the last permission of the second role) against a hand loop of the same look-ups and scans
//   ("x_hand_loop_locked": that loop inside a read lock of the store's kind, the floor the lock sets);
// - "x_rate_alone": the rate of checks on 8 threads while one thread runs CREATE USER and logins back to
//   back, against their rate alone ("x_rate_cpu_ceiling": the same beside a thread that only hashes, the
//   share the machine's cores leave);
// - "x_hash_raw": a login against one `argon2id_hash_raw` of the same parameters;
// - "x_hash_and_replace": CREATE USER against one hash plus one `replace_atomic` of the store's file.

#include <unistd.h>

#include <argon2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "platform/fs.h"
#include "platform/rw_lock.h"
#include "storage/catalog/auth/auth_manager.h"

namespace {

namespace fs = std::filesystem;
namespace auth = korvel::storage::catalog::auth;
using auth::ObjectType;
using auth::Permission;
using auth::PermissionType;
using Clock = std::chrono::steady_clock;

fs::path scratch(const char* name) {
    fs::path dir = fs::temp_directory_path() / ("korvel-bench-auth-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

auth::AuthStore store_with_grants() {
    auth::AuthStore store;
    auth::UserInfo user{.name = "analyst_user_01", .roles = {"reporting_role", "sales_reader_role"}};
    for (int i = 0; i < 16; ++i) {
        user.permissions.push_back({PermissionType::Select, ObjectType::Table, "warehouse.table_" + std::to_string(i)});
    }
    store.users.emplace(user.name, user);
    for (const char* role : {"reporting_role", "sales_reader_role"}) {
        auth::RoleInfo r{.name = role};
        for (int i = 0; i < 3; ++i) r.permissions.push_back({PermissionType::Insert, ObjectType::Database, "other" + std::to_string(i)});
        store.roles.emplace(role, r);
    }
    store.roles.at("sales_reader_role").permissions.push_back({PermissionType::Select, ObjectType::Database, "sales"});
    return store;
}

// The same look-ups and scans, written out.
bool hand_check(const auth::AuthStore& store, std::string_view user, PermissionType kind, ObjectType type,
                std::string_view name) {
    auto u = store.users.find(std::string(user));
    if (u == store.users.end()) return false;
    const auto counts = [&](const Permission& p) {
        return (p.permission_type == PermissionType::All || p.permission_type == kind) && p.covers(type, name);
    };
    for (const Permission& p : u->second.permissions) {
        if (counts(p)) return true;
    }
    for (const std::string& role : u->second.roles) {
        auto r = store.roles.find(role);
        if (r == store.roles.end()) continue;
        for (const Permission& p : r->second.permissions) {
            if (counts(p)) return true;
        }
    }
    return false;
}

void BM_CheckPrivilege(benchmark::State& state) {
    const fs::path dir = scratch("check");
    auth::AuthStore store = store_with_grants();
    auth::AuthManager manager(korvel::platform::FileLayer(), dir / "auth.json", store);
    bool sink = false;
    const auto check = [&] {
        sink ^= manager.check_privilege("analyst_user_01", PermissionType::Select, ObjectType::Table, "sales.orders");
    };
    const auto hand = [&] {
        sink ^= hand_check(store, "analyst_user_01", PermissionType::Select, ObjectType::Table, "sales.orders");
    };
    // The floor the store's lock sets: the hand loop inside an uncontended read lock of the same kind.
    korvel::platform::RwLock lock;
    const auto locked_hand = [&] {
        std::shared_lock read(lock);
        sink ^= hand_check(store, "analyst_user_01", PermissionType::Select, ObjectType::Table, "sales.orders");
    };
    for (auto _ : state) check();
    const auto [op, base] = korvel::bench::compare(9, 200000, check, hand);
    const auto [floor, base2] = korvel::bench::compare(9, 200000, locked_hand, hand);
    benchmark::DoNotOptimize(sink);
    state.counters["ns_per_check"] = op;
    state.counters["x_hand_loop"] = op / base;
    state.counters["x_hand_loop_locked"] = floor / base2;
    fs::remove_all(dir);
}

void hash_raw(const std::string& password) {
    std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t out[32];
    argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt, sizeof salt, out, sizeof out);
    benchmark::DoNotOptimize(out);
}

double checks_per_second(auth::AuthManager& manager, std::chrono::milliseconds span) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::uint64_t n = 0;
            bool sink = false;
            while (!stop.load(std::memory_order_relaxed)) {
                sink ^= manager.check_privilege("analyst_user_01", PermissionType::Select, ObjectType::Table,
                                                "sales.orders");
                ++n;
            }
            benchmark::DoNotOptimize(sink);
            total += n;
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(total.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ChecksDuringAccountChanges(benchmark::State& state) {
    const fs::path dir = scratch("concurrent");
    auth::AuthManager manager(korvel::platform::FileLayer(), dir / "auth.json", store_with_grants());
    manager.create_user("login_user", "pw");
    for (auto _ : state) benchmark::DoNotOptimize(manager.check_privilege("analyst_user_01", PermissionType::Select,
                                                                          ObjectType::Table, "sales.orders"));
    const auto span = std::chrono::milliseconds(2000);
    const double alone_before = checks_per_second(manager, span);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            manager.create_user("user_" + std::to_string(i), "pw");
            benchmark::DoNotOptimize(manager.authenticate("login_user", "pw"));
        }
    });
    const double during = checks_per_second(manager, span);
    stop = true;
    writer.join();
    const double alone_after = checks_per_second(manager, span);
    // The ceiling the machine allows: the same checks beside a thread that only hashes, touching no store.
    stop = false;
    std::thread hasher([&] {
        while (!stop.load()) hash_raw("pw");
    });
    const double beside_hashing = checks_per_second(manager, span);
    stop = true;
    hasher.join();
    const double alone = std::max(alone_before, alone_after);
    state.counters["x_rate_alone"] = during / alone;
    state.counters["x_rate_cpu_ceiling"] = beside_hashing / alone;
    fs::remove_all(dir);
}

void BM_Login(benchmark::State& state) {
    const fs::path dir = scratch("login");
    auth::AuthManager manager(korvel::platform::FileLayer(), dir / "auth.json", store_with_grants());
    manager.create_user("login_user", "pw");
    for (auto _ : state) benchmark::DoNotOptimize(manager.authenticate("login_user", "pw"));
    const auto [op, base] = korvel::bench::compare(5, 4, [&] { benchmark::DoNotOptimize(manager.authenticate("login_user", "pw")); },
                                                   [] { hash_raw("pw"); });
    state.counters["ms_per_login"] = op / 1e6;
    state.counters["x_hash_raw"] = op / base;
    fs::remove_all(dir);
}

void BM_CreateUser(benchmark::State& state) {
    const fs::path dir = scratch("create");
    korvel::platform::FileLayer files;
    auth::AuthManager manager(files, dir / "auth.json", store_with_grants());
    int next = 0;
    const auto create = [&] { manager.create_user("new_user_" + std::to_string(next++), "pw"); };
    for (auto _ : state) create();
    const fs::path other = dir / "baseline.json";
    const std::string text = manager.snapshot().serialize();
    const auto baseline = [&] {
        hash_raw("pw");
        files.replace_atomic(other, text);
    };
    const auto [op, base] = korvel::bench::compare(5, 4, create, baseline);
    state.counters["ms_per_create"] = op / 1e6;
    state.counters["x_hash_and_replace"] = op / base;
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_CheckPrivilege)->Iterations(1000);
BENCHMARK(BM_ChecksDuringAccountChanges)->Iterations(1);
BENCHMARK(BM_Login)->Iterations(2);
BENCHMARK(BM_CreateUser)->Iterations(2);
BENCHMARK_MAIN();
