#pragma once
// The collector a materialised scan runs into and the materialisation itself, under the query memory
// budget. The scan is a callable here: the table scan executor, built later, takes its place as the
// callable's body.
//
//   auto batches = scan_executor::materialize_input(ctx, [&](ScanBatchSink& sink, auto& prepared) {
//       for (auto& b : produce()) if (!sink.push(std::move(b))) break;
//   });

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "types/record_batch.h"

namespace korvel::storage::segment {
class StorageContext;
}  // namespace korvel::storage::segment

namespace korvel::storage::segment_manager {

// Batches in push order, charged by their columns' memory sizes. Not copyable; one scan's thread at a time.
class ScanBatchSink {
  public:
    ScanBatchSink(std::uint64_t byte_budget, std::optional<std::uint64_t> row_limit = std::nullopt)
        : byte_budget_(byte_budget), row_limit_(row_limit) {}
    ScanBatchSink(const ScanBatchSink&) = delete;
    ScanBatchSink& operator=(const ScanBatchSink&) = delete;

    // False: stop the scan (budget passed, the batch dropped; or the row limit reached). Empty batches are
    // dropped uncharged.
    bool push(types::RecordBatch batch);

    bool exceeded() const { return exceeded_; }
    std::uint64_t bytes_charged() const { return bytes_charged_; }
    std::uint64_t byte_budget() const { return byte_budget_; }
    std::uint64_t rows() const { return rows_; }
    std::vector<types::RecordBatch> take_batches() && { return std::move(batches_); }

  private:
    std::uint64_t byte_budget_;
    std::optional<std::uint64_t> row_limit_;
    std::vector<types::RecordBatch> batches_;
    std::uint64_t rows_ = 0;
    std::uint64_t bytes_charged_ = 0;
    bool exceeded_ = false;
};

namespace scan_executor {

// Runs the scan into the sink; a metadata answer may instead be left in `prepared`.
using ScanRun = std::function<void(ScanBatchSink& sink, std::optional<types::RecordBatch>& prepared)>;

// The byte budget of `query_memory_limit_mb`: MiB from 1 to below 2^44, else none (the largest u64).
std::uint64_t materialize_budget(std::uint64_t query_memory_limit_mb);
// All batches of the scan, or the prepared answer alone. The scan's error passes through; past the budget
// `ResourceBusy` "scan input materialization exceeded the query memory budget ({} > {} bytes); raise
// query_memory_limit_mb". The budget comes from the storage context's limits.
std::vector<types::RecordBatch> materialize_input(const segment::StorageContext& ctx, const ScanRun& run);
std::vector<types::RecordBatch> materialize_input(const ScanRun& run, std::uint64_t byte_budget);

}  // namespace scan_executor
}  // namespace korvel::storage::segment_manager
