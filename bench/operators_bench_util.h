// What the operator benchmarks share: an in-memory child, batches of a scan's size, and the timing of an
// operator tree against a baseline measured in the same run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "sql/execution/base/operator.h"
#include "types/record_batch.h"

namespace korvel::bench {

namespace operator_bench {

using korvel::bench::scaled;
using korvel::bench::seconds_of;

inline constexpr std::size_t kRows = 10'000'000;
inline constexpr std::size_t kBatchRows = 8192;

// Hands out the batches it holds, moved, then the end.
class MemoryChild final : public sql::execution::operators::Operator {
  public:
    explicit MemoryChild(std::vector<types::RecordBatch> batches)
        : batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())) {}
    std::optional<types::RecordBatch> next_batch() override {
        if (batches_.empty()) return std::nullopt;
        types::RecordBatch b = std::move(batches_.front());
        batches_.pop_front();
        return b;
    }

  private:
    std::deque<types::RecordBatch> batches_;
};

// Batches of `kBatchRows` rows (`kRows` in all) from columns made by `make(rows, first row)`, sharing one
// schema as the batches of a scan do.
template <class Make>
std::vector<types::RecordBatch> make_batches(const types::Schema& columns, Make make) {
    const auto schema = std::make_shared<const types::Schema>(columns);
    std::vector<types::RecordBatch> out;
    for (std::size_t start = 0; start < kRows; start += kBatchRows) {
        const std::size_t n = std::min(kBatchRows, kRows - start);
        out.push_back(types::RecordBatch::try_new(schema, make(n, start)));
    }
    return out;
}

// Batches of `batch_rows` rows of two INT64 columns under `schema`: `keys` and the row number.
inline std::vector<types::RecordBatch> key_payload_batches(const types::Schema& schema,
                                                           const std::vector<std::int64_t>& keys,
                                                           std::size_t batch_rows) {
    const auto shared = std::make_shared<const types::Schema>(schema);
    std::vector<types::RecordBatch> out;
    for (std::size_t at = 0; at < keys.size(); at += batch_rows) {
        const std::size_t n = std::min(batch_rows, keys.size() - at);
        types::Int64Array k, p;
        k.values.assign(keys.begin() + static_cast<std::ptrdiff_t>(at),
                        keys.begin() + static_cast<std::ptrdiff_t>(at + n));
        p.values.resize(n);
        for (std::size_t i = 0; i < n; ++i) p.values[i] = static_cast<std::int64_t>(at + i);
        k.nulls = types::Bitmap::new_cleared(n);
        p.nulls = types::Bitmap::new_cleared(n);
        std::vector<types::ColumnArray> cols;
        cols.emplace_back(std::move(k));
        cols.emplace_back(std::move(p));
        out.push_back(types::RecordBatch::try_new(shared, std::move(cols)));
    }
    return out;
}

// An operator tree over a given child.
using MakeRoot = std::function<std::unique_ptr<sql::execution::operators::Operator>(
    std::unique_ptr<sql::execution::operators::Operator>)>;

// Drains the tree `make` builds over fresh copies of `batches` (copied before the clock starts), keeping
// the fastest time in `best`; the rows it returned.
inline std::size_t drain(const std::vector<types::RecordBatch>& batches, const MakeRoot& make, double& best) {
    auto root = make(std::make_unique<MemoryChild>(std::vector<types::RecordBatch>(batches)));
    std::size_t rows = 0;
    const double t = seconds_of([&] {
        while (std::optional<types::RecordBatch> b = root->next_batch()) {
            rows += b->num_rows();
            benchmark::DoNotOptimize(b->columns().data());
        }
    });
    best = std::min(best, t);
    return rows;
}

// A baseline: its rows, its fastest time so far kept in the argument.
using Baseline = std::function<std::size_t(double&)>;

// A baseline timed as a whole, after `prepare` (untimed) when given.
inline Baseline timed(std::function<std::size_t()> f, std::function<void()> prepare = nullptr) {
    return [f = std::move(f), prepare = std::move(prepare)](double& best) {
        if (prepare) prepare();
        std::size_t rows = 0;
        best = std::min(best, seconds_of([&] { rows = f(); }));
        return rows;
    };
}

// `rounds` alternations of the baseline and the operator tree `make` builds; the fastest of each gives
// `ratio`, and `rows_per_s` is the operator's over `kRows` input rows.
inline void run_against(benchmark::State& state, const std::vector<types::RecordBatch>& batches,
                        const MakeRoot& make, const Baseline& baseline, int rounds) {
    double op = 1e30, base = 1e30;
    std::size_t kept = 0, expected = 0;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            expected = baseline(base);
            kept = drain(batches, make, op);
        }
    }
    if (kept != expected) state.SkipWithError("row counts differ");
    state.counters["ratio"] = op / base;
    state.counters["rows_per_s"] = static_cast<double>(kRows) / op;
    state.counters["kept"] = static_cast<double>(kept);
}

}  // namespace operator_bench

}  // namespace korvel::bench
