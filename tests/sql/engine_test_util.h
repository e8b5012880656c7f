#pragma once
// An engine over a scratch data directory per test, the root session, and small readers of what the engine
// left in its catalog files.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "platform/fault.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/schema/catalog_files.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/scratch_name.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {

namespace fs = std::filesystem;
namespace config = common::config;
namespace schema = storage::catalog::schema;

// Every row of an answer, each value as its display text.
inline std::vector<std::vector<std::string>> display_rows(const QueryResult& r) {
    std::vector<std::vector<std::string>> out;
    for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            std::vector<std::string> row;
            for (const types::ColumnArray& c : b.columns()) row.push_back(types::value_order::display_text(c.scalar(i)));
            out.push_back(std::move(row));
        }
    }
    return out;
}

// The n-th time the step is reached, the process dies there.
inline void kill_at_nth(platform::FaultInjector& faults, std::string step, int n) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    faults.on_crash_point([step = std::move(step), n, seen](std::string_view reached) {
        if (reached == step && seen->fetch_add(1) + 1 == n) ::raise(SIGKILL);
    });
}

// SIGKILL for this process once `delay` has passed, from a thread of its own.
inline void kill_after(std::chrono::milliseconds delay) {
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        ::raise(SIGKILL);
    }).detach();
}

// The value of the event's field, "<none>" when it has no such field.
inline std::string log_field(const common::log::Event& e, std::string_view name) {
    for (const common::log::Field& f : e.fields) {
        if (f.name == name) return f.value;
    }
    return "<none>";
}

// The OS names of this process's threads.
inline std::multiset<std::string> engine_thread_names() {
    std::multiset<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        out.insert(name);
    }
    return out;
}

// The settings a test opens its data directory with.
inline config::EngineStorageSettings engine_test_settings(const fs::path& data) {
    config::EngineStorageSettings s = config::engine_storage_settings(config::ServerConfig{});
    s.data_dir = data.string();
    s.default_database = "main";
    return s;
}

// The child half behind `EngineTest::run_killed_statement` (engine_killed_child.cpp).
inline constexpr std::string_view kKilledStatementChild = "engine_killed_statement";

// How a child over the data directory opens its engine, past the test settings.
struct ChildOpen {
    // Every seal starts a segment of its own (the smallest seal and segment sizes).
    bool small_segments = false;
    bool async_fsync = false;
    // The row-count throttle's clock stands still here.
    std::optional<Clock::time_point> frozen_clock;
};

// What a child half made with KORVEL_ENGINE_CHILD is handed: the data directory, its engine over it, the
// file layer's injector, the arguments the parent passed, and the pipe it reports numbers on.
struct EngineChild {
    fs::path data;
    Engine& engine;
    platform::FaultInjector& faults;
    const korvel::test::ChildArgs& args;
    int report_fd;

    // One number to the parent; a child that cannot tell it ends with 5.
    void report(std::int64_t n) const {
        if (::write(report_fd, &n, sizeof n) != sizeof n) ::_exit(5);
    }
};

// A kill a child half arms, passed to it as four arguments: `kill_at_args` dies the `nth` time the step is
// reached, `kill_after_args` once `ms` milliseconds have passed, `flush_and_kill_args` flushes the table's
// buffers at the step's `nth` reach and then dies.
inline korvel::test::ChildArgs kill_at_args(std::string_view step, int nth) {
    return {"at", std::string(step), std::to_string(nth), ""};
}
inline korvel::test::ChildArgs kill_after_args(int ms) { return {"after", std::to_string(ms), "", ""}; }
inline korvel::test::ChildArgs flush_and_kill_args(std::string_view step, int nth, std::string table) {
    return {"flush_at", std::string(step), std::to_string(nth), std::move(table)};
}
inline constexpr std::size_t kKillPlanArgs = 4;

// Arms the kill the plan at `args[from]` describes; false when the plan is none of the
// three above.
inline bool arm_kill(Engine& e, platform::FaultInjector& faults, const korvel::test::ChildArgs& args,
                     std::size_t from = 0) {
    const std::string& kind = args.at(from);
    if (kind == "at") {
        kill_at_nth(faults, args.at(from + 1), std::stoi(args.at(from + 2)));
    } else if (kind == "after") {
        kill_after(std::chrono::milliseconds(std::stoi(args.at(from + 1))));
    } else if (kind == "flush_at") {
        auto seen = std::make_shared<std::atomic<int>>(0);
        faults.on_crash_point([&e, step = args.at(from + 1), nth = std::stoi(args.at(from + 2)),
                               table = args.at(from + 3), seen](std::string_view reached) {
            if (reached != step || seen->fetch_add(1) + 1 != nth) return;
            (void)e.flush_table_buffers("main", table);
            ::raise(SIGKILL);
        });
    } else {
        return false;
    }
    return true;
}

// The arguments ahead of the parent's own: data directory, pipe, the three `ChildOpen` fields.
inline constexpr std::size_t kEngineChildHeader = 5;

// Opens the engine the header describes and runs `body`. Ends with 3 when opening or the body throws and
// with 4 when the body returns; the engine is left as it stands, as a killed process leaves it.
inline int engine_child_main(const korvel::test::ChildArgs& all, void (*body)(EngineChild&)) {
    try {
        if (all.size() < kEngineChildHeader) return 3;
        config::EngineStorageSettings s = engine_test_settings(all[0]);
        if (all[2] == "1") {
            s.min_segment_seal_size_bytes = 1;
            s.max_segment_size_bytes = 1;
        }
        if (all[3] == "1") s.tail_async_fsync = true;
        std::function<Clock::time_point()> clock;
        if (!all[4].empty()) {
            const Clock::time_point at{Clock::duration(std::stoll(all[4]))};
            clock = [at] { return at; };
        }
        const korvel::test::ChildArgs args(all.begin() + kEngineChildHeader, all.end());
        auto faults = std::make_shared<platform::FaultInjector>();
        auto e = Engine::open(s, config::PubSubSettings{}, {.files = platform::FileLayer(faults), .clock = std::move(clock)});
        EngineChild child{all[0], *e, *faults, args, std::stoi(all[1])};
        body(child);
    } catch (...) {
        ::_exit(3);
    }
    ::_exit(4);
}

class EngineTest : public ::testing::Test {
  protected:
    // One directory per test, named by the test process. A death test's child reruns the test in a directory
    // of its own beside it, since the parent's engine may hold the first; it ends without a tear-down, so
    // the parent removes both.
    void SetUp() override {
        root_ = fs::temp_directory_path() / korvel::test::scratch_name("korvel-engine", korvel::test::owner_pid());
        if (korvel::test::in_death_test_child()) root_ += "-child";
        fs::remove_all(root_);
        data_ = root_ / "data";
        fs::create_directories(data_);
    }
    void TearDown() override {
        if (engine_) engine_->shutdown();
        engine_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(fs::path(root_.string() + "-child"), ec);
    }

    config::EngineStorageSettings settings() const { return engine_test_settings(data_); }
    // Opens (or reopens, after shutting the previous engine down) the data directory.
    Engine& open(EngineOptions options = {}) {
        if (engine_) engine_->shutdown();
        engine_.reset();
        if (!options.push_encoder) options.push_encoder = push_encoder_;
        engine_ = Engine::open(settings(), config::PubSubSettings{}, std::move(options));
        return *engine_;
    }
    std::string open_error(EngineOptions options = {}) {
        try {
            open(std::move(options));
            return "opened";
        } catch (const DbError& e) {
            return e.display();
        }
    }

    QueryResult run(const std::string& sql) { return engine_->execute(session_, sql); }
    QueryResult run(Session& s, const std::string& sql) { return engine_->execute(s, sql); }
    // The display text of the error the statement fails with, "ok" when it succeeds.
    std::string error_of(Session& s, const std::string& sql) {
        try {
            engine_->execute(s, sql);
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    std::string error_of(const std::string& sql) { return error_of(session_, sql); }

    fs::path catalog_file(const std::string& db) const { return data_ / "meta" / "catalogs" / (db + ".json"); }
    schema::DatabaseCatalog read_catalog(const std::string& db) const {
        std::ifstream in(catalog_file(db), std::ios::binary);
        return schema::DatabaseCatalog::deserialize(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    void write_catalog(const schema::DatabaseCatalog& c) const {
        fs::create_directories(data_ / "meta" / "catalogs");
        std::ofstream(catalog_file(c.name), std::ios::binary) << c.serialize();
    }
    // One statement as root in a fresh process of this binary over an engine of the data directory, which
    // dies the `nth` time it reaches `step`; expects the child to die by SIGKILL. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void run_killed_statement(std::string_view step, int nth, const std::string& sql) {
        const pid_t child = korvel::test::spawn_child(
            kKilledStatementChild, {data_.string(), std::string(step), std::to_string(nth), sql});
        ASSERT_GE(child, 0);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // Runs the child half `name` (made with KORVEL_ENGINE_CHILD) in a fresh process of this binary over an
    // engine of the data directory, opened as `how` says, and expects it to die by SIGKILL (at a crash point
    // it armed, or by its own hand). Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void run_killed_child(std::string_view name, const korvel::test::ChildArgs& args = {}, const ChildOpen& how = {}) {
        spawn_engine_child(name, args, how, -1);
    }

    // `run_killed_child` with a pipe the child reports numbers on (`EngineChild::report`); the numbers it
    // wrote before it died, in order.
    std::vector<std::int64_t> run_reporting_child(std::string_view name, const korvel::test::ChildArgs& args = {},
                                                  const ChildOpen& how = {}) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        spawn_engine_child(name, args, how, fds[1]);
        ::close(fds[1]);
        std::vector<std::int64_t> reported;
        std::int64_t n = 0;
        while (::read(fds[0], &n, sizeof n) == sizeof n) reported.push_back(n);
        ::close(fds[0]);
        return reported;
    }

    // The engine's in-memory record of the table.
    std::shared_ptr<const schema::TableMeta> table_meta(const std::string& db, const std::string& table) const {
        return engine_->table_meta(db, table);
    }

    void spawn_engine_child(std::string_view name, const korvel::test::ChildArgs& args, const ChildOpen& how,
                            int report_fd) {
        korvel::test::ChildArgs all{data_.string(), std::to_string(report_fd), how.small_segments ? "1" : "0",
                                    how.async_fsync ? "1" : "0",
                                    how.frozen_clock ? std::to_string(how.frozen_clock->time_since_epoch().count()) : ""};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t child = korvel::test::spawn_child(name, all);
        ASSERT_GE(child, 0);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << ": " << status;
    }

    fs::path root_;
    fs::path data_;
    std::shared_ptr<Engine> engine_;
    // Given to every open that names none; a fixture above sql sets the wire layer's.
    decltype(EngineOptions::push_encoder) push_encoder_;
    Session session_{.user = "root", .database = "main"};
};

}  // namespace korvel::sql::execution::engine::testing

// A child half over an engine of the data directory, started with `EngineTest::run_killed_child` or
// `run_reporting_child`; the body gets `EngineChild& child`.
#define KORVEL_ENGINE_CHILD(name)                                                                            \
    static void korvel_engine_child_##name(::korvel::sql::execution::engine::testing::EngineChild& child);   \
    KORVEL_TEST_CHILD(name) {                                                                                \
        return ::korvel::sql::execution::engine::testing::engine_child_main(args, &korvel_engine_child_##name); \
    }                                                                                                        \
    static void korvel_engine_child_##name([[maybe_unused]] ::korvel::sql::execution::engine::testing::EngineChild& child)
