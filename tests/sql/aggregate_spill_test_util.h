/*
 * Gives each test its own spill directory, emptied before and removed after it, and the means to
 * compare runs with states made by hand. A test writes through place(), reads a run back with
 * read_run(), and uses spill_names() to see which files are left. The free functions make key
 * bytes and accumulators directly, so no aggregate has to run first. SetUp() has to come first, as
 * place() hands out the directory and context it prepares.
 */
#pragma once
// A private spill directory per test and the readers of what the aggregate's runs hold.

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_test_util.h"
#include "sql/execution/operators/aggregate/accumulator.h"
#include "storage/spill/spill.h"
#include "storage/storage_context_util.h"

namespace korvel::sql::execution::testing {

namespace agg = operators::aggregate;
using agg::Accumulator;

class AggregateSpillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run in parallel processes apart.
        root_ = std::filesystem::temp_directory_path() /
                ("korvel-agg-spill-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        ctx_ = storage::segment::make_test_context();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    storage::spill::SpillPlace place() const { return {ctx_, root_}; }
    std::set<std::string> spill_names() const {
        std::set<std::string> out;
        // The subdirectory may not exist yet, and iterating over a missing directory would throw;
        // no directory means no files.
        if (!std::filesystem::exists(root_ / "korvel-spill")) return out;
        for (const auto& e : std::filesystem::directory_iterator(root_ / "korvel-spill"))
            out.insert(e.path().filename().string());
        return out;
    }
    // Every row group of a run, in order.
    static std::vector<RecordBatch> read_run(const storage::spill::SpillFile& run) {
        const storage::segment::SegmentReader r = run.open_reader();
        std::vector<RecordBatch> out;
        for (std::size_t g = 0; g < r.row_group_count(); ++g) out.push_back(r.read_all_columns(g));
        return out;
    }

    std::filesystem::path root_;
    storage::segment::StorageContextPtr ctx_;
};

// The key bytes of one value.
inline std::vector<std::uint8_t> as_key(const ScalarValue& v) {
    ColumnArray c = ColumnArray::new_empty(v.data_type());
    c.push_scalar(v);
    std::vector<std::uint8_t> key;
    c.append_key_bytes(0, key);
    return key;
}

inline Accumulator count_of(std::uint64_t n) {
    return Accumulator{Accumulator::Count{n, agg::CountArg::star()}};
}
inline Accumulator sum_of(std::optional<std::int64_t> s) {
    return Accumulator{Accumulator::SumI{s}};
}
// `seen` holds key bytes, so values with equal keys count once: {1, 1, 2} gives a set of two.
inline Accumulator distinct_of(planner::AggFunc f, const std::vector<ScalarValue>& values, bool star = false) {
    Accumulator::Distinct d;
    d.func = f;
    d.is_count_star = star;
    for (const ScalarValue& v : values) d.seen.insert(as_key(v));
    return Accumulator{std::move(d)};
}

}  // namespace korvel::sql::execution::testing
