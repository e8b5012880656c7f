#pragma once
// The engine fixture DELETE and UPDATE tests share: segments that never merge, and the readers their
// checks use (sorted result columns, a table's segment files and their bytes).

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "storage/segment_manager/manager_core.h"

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
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the budget child failed; run it with " << child_flag << "=1";
}

}  // namespace korvel::sql::execution::engine::testing
