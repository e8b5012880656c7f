#pragma once
// The engine fixture DELETE and UPDATE tests share: segments that never merge, the readers their checks
// use (sorted result columns, a table's segment files and their bytes), and a flush held in flight.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "storage/segment_manager/manager_core.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {

class DmlEngineTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open_small();
    }

    // Every seal starts a segment of its own: none is small enough to be taken up again by the next append.
    config::EngineStorageSettings small_segments() const {
        config::EngineStorageSettings s = settings();
        s.min_segment_seal_size_bytes = 1;
        s.max_segment_size_bytes = 1;
        return s;
    }
    Engine& open_small(EngineOptions options = {}) {
        if (engine_) engine_->shutdown();
        engine_.reset();
        engine_ = Engine::open(small_segments(), config::PubSubSettings{}, std::move(options));
        return *engine_;
    }
    // The table's memtables into a segment of their own, sealed.
    void seal(const std::string& table) {
        engine_->flush_table_buffers("main", table);
        engine_->segment_manager()->seal_for_close_of_day("main", table);
    }
    // The first column of every row, sorted.
    std::vector<std::int64_t> ints(const std::string& sql) {
        std::vector<std::int64_t> out;
        const QueryResult r = run(sql);
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).as_i64());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> texts(const std::string& sql) {
        std::vector<std::string> out;
        const QueryResult r = run(sql);
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[0].scalar(i).as_string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::int64_t count(const std::string& table, const std::string& where = "") {
        return ints("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)).at(0);
    }
    fs::path table_dir(const std::string& table) const { return data_ / "main" / table; }
    std::vector<fs::path> segment_files(const std::string& table) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(table_dir(table))) {
            if (e.path().extension() == ".dat") out.push_back(e.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every file below the table directory with its bytes.
    std::map<std::string, std::string> files_of(const std::string& table) const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(table_dir(table))) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
};

// Holds the first flush that reaches the step after its claim, on the flush's own thread, until released:
// its memtables' rows are then in no live memtable and in no segment yet.
class FlushHold {
  public:
    explicit FlushHold(platform::FaultInjector& faults) : faults_(faults) {
        faults_.on_crash_point([s = state_](std::string_view step) {
            if (step != "batch_writer.group.after_intents") return;
            std::unique_lock lock(s->mu);
            if (s->held) return;
            s->held = true;
            s->cv.notify_all();
            (void)korvel::test::wait_on(
                s->cv, lock, [&] { return s->released; }, "the test to release the held flush");
        });
    }
    FlushHold(const FlushHold&) = delete;
    FlushHold& operator=(const FlushHold&) = delete;
    ~FlushHold() {
        release();
        faults_.on_crash_point({});
    }

    bool wait_held() {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held; });
    }
    void release() {
        std::lock_guard lock(state_->mu);
        state_->released = true;
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::FaultInjector& faults_;
};

// Runs `statement` while a flush of the table's memtables is held between its claim and its segment, and
// lets the flush go once the statement had ample time to answer without it. The statement's answer.
template <class Statement>
auto during_held_flush(Engine& engine, platform::FaultInjector& faults, const std::string& table,
                       Statement&& statement) {
    FlushHold hold(faults);
    std::string flush_error;
    std::thread flush([&] {
        try {
            engine.flush_table_buffers("main", table);
        } catch (const std::exception& e) {
            flush_error = e.what();
        }
    });
    const bool held = hold.wait_held();
    auto answer = std::async(std::launch::async, std::forward<Statement>(statement));
    if (held) answer.wait_for(std::chrono::milliseconds(300));
    hold.release();
    flush.join();
    EXPECT_TRUE(held) << "no flush reached its claimed step";
    EXPECT_EQ(flush_error, "");
    return answer.get();
}

// Runs the test `child_test` of this executable in a child process with the statement budget at `budget_bytes`
// and `child_flag` set, which the child test needs to run: the budget is read once per process.
inline void expect_budget_child_passes(const std::string& child_test, const std::string& budget_bytes,
                                       const std::string& child_flag) {
    std::string filter = "--gtest_filter=" + child_test;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env_text = {"KORVEL_TXN_MUTATION_BUDGET_BYTES=" + budget_bytes, child_flag + "=1"};
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the budget child failed; run it with " << child_flag << "=1";
}

}  // namespace korvel::sql::execution::engine::testing
