#pragma once
// Small batches, preloaded scans and scripted children for the tests of the operator interface.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "scan_test_util.h"
#include "sql/execution/operators/operator.h"
#include "sql/execution/operators/scan.h"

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

// A child that counts its pulls, hands out its batches and then fails with `error` when one is given.
class ScriptedChild final : public Operator {
  public:
    ScriptedChild(std::vector<RecordBatch> batches, std::optional<DbError> error, std::size_t* pulls)
        : batches_(std::move(batches)), error_(std::move(error)), pulls_(pulls) {}
    std::optional<RecordBatch> next_batch() override {
        ++*pulls_;
        if (next_ < batches_.size()) return batches_[next_++];
        if (error_) throw *error_;
        return std::nullopt;
    }

  private:
    std::vector<RecordBatch> batches_;
    std::optional<DbError> error_;
    std::size_t* pulls_;
    std::size_t next_ = 0;
};

}  // namespace korvel::sql::execution::operators::testing
