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

class KeyedTableCrashTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (id INT64 PRIMARY KEY, v VARCHAR)");
        engine_->shutdown();
        engine_.reset();
    }

    // A child over the data directory: `arm` runs first, with the injector; then `writers` threads run
    // `write(engine, w, report)`, `report` sending one acknowledged number to the parent; then the child
    // dies. The numbers reported before it died.
    std::vector<std::int64_t> run_writers(
        const std::function<void(platform::FaultInjector&)>& arm, int writers,
        const std::function<void(Engine&, int, const std::function<void(std::int64_t)>&)>& write) {
        return run_reporting_child([&](Engine& e, platform::FaultInjector& faults, int write_end) {
            arm(faults);
            const std::function<void(std::int64_t)> report = [write_end](std::int64_t n) {
                if (::write(write_end, &n, sizeof n) != sizeof n) ::_exit(5);
            };
            std::vector<std::thread> threads;
            for (int w = 0; w < writers; ++w) threads.emplace_back([&, w] { write(e, w, report); });
            for (auto& t : threads) t.join();
            ::raise(SIGKILL);
        });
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
