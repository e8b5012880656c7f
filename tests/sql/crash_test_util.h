#pragma once
// The fixture of the crash tests that write into one keyed table from a killed child: the table, the child's
// writer threads reporting what was acknowledged, and what the reopened table holds.

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "engine_test_util.h"

namespace korvel::sql::execution::engine::testing {

// The body of a child half started by `run_writers`: the kill plan is armed first; then `writers` threads
// run `write(engine, w, base, child)`, each reporting the numbers acknowledged to it through
// `child.report`; then the child dies.
using WriterBody = void (*)(Engine& e, int w, std::int64_t base, const EngineChild& child);
inline void run_writer_threads(EngineChild& child, int writers, WriterBody write) {
    if (!arm_kill(child.engine, child.faults, child.args)) ::_exit(6);
    const std::int64_t base = std::stoll(child.args.at(kKillPlanArgs));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) threads.emplace_back([&, w] { write(child.engine, w, base, child); });
    for (auto& t : threads) t.join();
    ::raise(SIGKILL);
}

class KeyedTableCrashTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
        engine_->shutdown();
        engine_.reset();
    }

    // A child over the data directory runs the child half `name` (see `run_writer_threads`) with the kill
    // plan `plan` and its writers' first number `base`. The numbers reported before it died.
    std::vector<std::int64_t> run_writers(std::string_view name, const korvel::test::ChildArgs& plan, std::int64_t base) {
        korvel::test::ChildArgs args = plan;
        args.push_back(std::to_string(base));
        return run_reporting_child(name, args);
    }

    // Reopens the directory: each stored id with its count, each expected to be 1.
    std::map<std::int64_t, int> stored_ids_once() {
        open();
        std::map<std::int64_t, int> stored;
        QueryResult r = run("SELECT id FROM t");
        for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches)
            for (std::size_t i = 0; i < b.num_rows(); ++i) ++stored[b.columns()[0].scalar(i).as_i64()];
        for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << "id " << id << " stored " << n << " times";
        return stored;
    }
};

}  // namespace korvel::sql::execution::engine::testing
