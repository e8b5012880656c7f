#pragma once
// Small batches, preloaded scans and scripted children for the tests of the operator interface.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "scan_test_util.h"
#include "common/exec_pool.h"
#include "sql/execution/base/operator.h"
#include "sql/execution/operators/scan.h"
#include "sql/execution/scan/row_group_sink.h"

namespace korvel::sql::execution::operators::testing {

using namespace scan::testing;

// (x INT64) with `rows` rows 0, 1, ...
inline RecordBatch op_ints(std::size_t rows) {
    std::vector<std::optional<std::int64_t>> v;
    for (std::size_t r = 0; r < rows; ++r) v.push_back(static_cast<std::int64_t>(r));
    return sc_batch({sc_def("x", DataType::Int64)}, {sc_int64s(v)});
}

inline std::vector<ScanExec::QueuedBatch> op_queue(std::vector<RecordBatch> batches) {
    std::vector<ScanExec::QueuedBatch> out;
    for (RecordBatch& b : batches) out.push_back(std::make_shared<RecordBatch>(std::move(b)));
    return out;
}

inline std::unique_ptr<ScanExec> op_preloaded(std::vector<RecordBatch> batches) {
    return std::make_unique<ScanExec>(ScanExec::preloaded(op_queue(std::move(batches))));
}

// `out` holds, under `defs`, the rows of `in` and one column per entry of `from`: the column of `in` at
// that position, or (for -1) an all-NULL column of the definition's type.
inline void op_expect_columns(const RecordBatch& out, const RecordBatch& in,
                              const std::vector<ColumnDef>& defs, const std::vector<int>& from) {
    EXPECT_EQ(out.schema().columns, defs);
    EXPECT_EQ(out.num_rows(), in.num_rows());
    ASSERT_EQ(out.columns().size(), from.size());
    for (std::size_t k = 0; k < from.size(); ++k) {
        SCOPED_TRACE(k);
        const ColumnArray& got = out.columns()[k];
        ASSERT_EQ(got.len(), in.num_rows());
        EXPECT_EQ(got.data_type(), defs[k].data_type);
        if (from[k] < 0) {
            EXPECT_EQ(got.non_null_count(), 0u);
            continue;
        }
        for (std::size_t r = 0; r < got.len(); ++r) EXPECT_EQ(got.scalar(r), in.columns()[from[k]].scalar(r));
    }
}

// The scan's task road in miniature: the first `fed` batches go, each to a state of its own, to the sink on
// the data-parallel pool; the rest come through `next_batch` afterwards, as a table's in-memory rows do.
// `drained` tells whether the sink was fed. A `placed` child hands each batch on with its place, the last
// fed batch to the first task, so that a consumer that ignored the places would see them reversed.
class FeedingChild final : public Operator {
  public:
    // `tasks` 0: a task of its own for each fed batch; else that many tasks, task i fed batches i,
    // i + tasks, ... one after the other.
    FeedingChild(std::vector<RecordBatch> batches, std::size_t fed, bool* drained, bool placed = false,
                 std::size_t tasks = 0)
        : batches_(std::move(batches)), fed_(std::min(fed, batches_.size())), drained_(drained), placed_(placed),
          tasks_(tasks) {}
    bool drains_in_place() const override { return placed_; }
    // Every batch when nothing was drained.
    std::optional<RecordBatch> next_batch() override {
        if (next_ < batches_.size()) return std::move(batches_[next_++]);
        return std::nullopt;
    }
    bool drain_row_groups(scan::RowGroupSink& sink) override {
        std::mutex mu;
        std::vector<std::unique_ptr<scan::RowGroupSinkState>> states;
        std::vector<std::exception_ptr> errors(fed_);
        if (tasks_ > 0) {
            errors.resize(tasks_);
            common::exec_pool::run(tasks_, [&](std::size_t t) {
                scan::RowGroupSinkState* state = nullptr;
                {
                    std::lock_guard lock(mu);
                    states.push_back(sink.make_state());
                    state = states.back().get();
                }
                try {
                    for (std::size_t i = t; i < fed_; i += tasks_) state->consume(std::move(batches_[i]));
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        }
        if (tasks_ == 0) common::exec_pool::run(fed_, [&](std::size_t i) {
            scan::RowGroupSinkState* state = nullptr;
            {
                std::lock_guard lock(mu);
                states.push_back(sink.make_state());
                state = states.back().get();
            }
            try {
                if (placed_) {
                    const std::size_t place = fed_ - 1 - i;
                    state->consume_at(place, std::move(batches_[place]));
                } else {
                    state->consume(std::move(batches_[i]));
                }
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
        sink.finish(std::move(states));
        next_ = fed_;
        *drained_ = true;
        for (const std::exception_ptr& e : errors) {
            if (e) std::rethrow_exception(e);
        }
        return true;
    }

  private:
    std::vector<RecordBatch> batches_;
    std::size_t fed_ = 0;
    std::size_t next_ = 0;
    bool* drained_ = nullptr;
    bool placed_ = false;
    std::size_t tasks_ = 0;
};

// A consumer fed inside the reading tasks: keeps every batch any task handed it (never an empty one).
class CollectingSink final : public scan::RowGroupSink {
  public:
    std::unique_ptr<scan::RowGroupSinkState> make_state() override { return std::make_unique<Kept>(); }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override {
        for (auto& s : states) {
            for (RecordBatch& b : static_cast<Kept&>(*s).got) batches.push_back(std::move(b));
        }
    }
    std::vector<RecordBatch> batches;

  private:
    struct Kept final : scan::RowGroupSinkState {
        void consume(RecordBatch b) override {
            EXPECT_GT(b.num_rows(), 0u);
            got.push_back(std::move(b));
        }
        std::vector<RecordBatch> got;
    };
};

// A child that hands out its batches, then fails with `error` when one is given, else ends. It counts its
// pulls (also into `*pulls`, which outlives a tree that owns the child) and records the IN filters offered,
// answering `takes_filters`.
class ScriptedChild final : public Operator {
  public:
    ScriptedChild(std::vector<RecordBatch> batches, std::optional<DbError> error, std::size_t* pulls)
        : batches_(std::move(batches)), error_(std::move(error)), pulls_out_(pulls) {}
    explicit ScriptedChild(std::vector<RecordBatch> batches, bool takes_filters = false)
        : batches_(std::move(batches)), takes_filters_(takes_filters) {}

    std::optional<RecordBatch> next_batch() override {
        ++pulls_;
        if (pulls_out_) ++*pulls_out_;
        if (next_ < batches_.size()) return std::move(batches_[next_++]);
        if (error_) throw *error_;
        return std::nullopt;
    }
    bool push_in_list_filter(InListFilter filter) override {
        offered_.push_back(std::move(filter));
        return takes_filters_;
    }

    std::size_t pulls() const { return pulls_; }
    const std::vector<InListFilter>& offered() const { return offered_; }

  private:
    std::vector<RecordBatch> batches_;
    std::optional<DbError> error_;
    bool takes_filters_ = false;
    std::size_t* pulls_out_ = nullptr;
    std::size_t pulls_ = 0;
    std::size_t next_ = 0;
    std::vector<InListFilter> offered_;
};

}  // namespace korvel::sql::execution::operators::testing
