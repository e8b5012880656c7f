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

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("korvel-engine-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(root_);
        data_ = root_ / "data";
        fs::create_directories(data_);
    }
    void TearDown() override {
        if (engine_) engine_->shutdown();
        engine_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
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
    // Runs `body` in a forked child over an engine of the data directory, its file layer driven by the
    // injector it is handed, and expects the child to die by SIGKILL (at a crash point the body armed, or
    // by its own hand). Callers wrap it in ASSERT_NO_FATAL_FAILURE.
    // `opened_with` replaces the default settings, `clock` the row-count throttle's clock.
    void run_killed_child(const std::function<void(Engine&, platform::FaultInjector&)>& body,
                          const std::optional<config::EngineStorageSettings>& opened_with = std::nullopt,
                          std::function<Clock::time_point()> clock = {}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                auto faults = std::make_shared<platform::FaultInjector>();
                auto e = Engine::open(opened_with ? *opened_with : settings(), config::PubSubSettings{},
                                      {.files = platform::FileLayer(faults), .clock = std::move(clock)});
                body(*e, *faults);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // One statement as root in a fresh process of this binary over an engine of the data directory, which
    // dies the `nth` time it reaches `step`; expects the child to die by SIGKILL. Unlike `run_killed_child`
    // no lock of this process's other threads is copied into the child. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void run_killed_statement(std::string_view step, int nth, const std::string& sql) {
        const pid_t child = korvel::test::spawn_child(
            kKilledStatementChild, {data_.string(), std::string(step), std::to_string(nth), sql});
        ASSERT_GE(child, 0);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // `run_killed_child` with a pipe: `body` gets the write end and reports numbers on it; the numbers the
    // child wrote before it died, in order.
    std::vector<std::int64_t> run_reporting_child(
        const std::function<void(Engine&, platform::FaultInjector&, int write_end)>& body) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const int read_end = fds[0];
        const int write_end = fds[1];
        run_killed_child([&](Engine& e, platform::FaultInjector& faults) {
            ::close(read_end);
            body(e, faults, write_end);
        });
        ::close(write_end);
        std::vector<std::int64_t> reported;
        std::int64_t n = 0;
        while (::read(read_end, &n, sizeof n) == sizeof n) reported.push_back(n);
        ::close(read_end);
        return reported;
    }

    // The engine's in-memory record of the table.
    std::shared_ptr<const schema::TableMeta> table_meta(const std::string& db, const std::string& table) const {
        return engine_->table_meta(db, table);
    }

    fs::path root_;
    fs::path data_;
    std::shared_ptr<Engine> engine_;
    // Given to every open that names none; a fixture above sql sets the wire layer's.
    decltype(EngineOptions::push_encoder) push_encoder_;
    Session session_{.user = "root", .database = "main"};
};

}  // namespace korvel::sql::execution::engine::testing
