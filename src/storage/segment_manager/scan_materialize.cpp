/*
 * Gathers a scan's batches under a byte budget. The configured limit becomes bytes, the scan
 * pushes into a sink that keeps a running charge, and the batches are taken only once that charge
 * is known to fit.
 */
#include "storage/segment_manager/scan_materialize.h"

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment/context.h"

namespace korvel::storage::segment_manager {

namespace {

// Saturates, so a huge charge cannot wrap round and slip under the budget.
std::uint64_t scan_sink_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

bool ScanBatchSink::push(types::RecordBatch batch) {
    if (batch.num_rows() == 0) return true;
    std::uint64_t charge = 0;
    // The whole batch is charged, before any row-limit cut.
    for (const types::ColumnArray& c : batch.columns()) charge = scan_sink_add(charge, c.memory_size());
    bytes_charged_ = scan_sink_add(bytes_charged_, charge);
    if (bytes_charged_ > byte_budget_) {
        exceeded_ = true;
        return false;
    }
    if (!row_limit_) {
        rows_ += batch.num_rows();
        batches_.push_back(std::move(batch));
        return true;
    }
    // Cannot underflow, as rows_ stays within the limit: with limit 10 and 8 rows held, a batch of
    // 5 is cut to 2 and the push returns false.
    const std::uint64_t room = *row_limit_ - rows_;
    if (batch.num_rows() > room) {
        std::vector<types::ColumnArray> cut;
        cut.reserve(batch.columns().size());
        for (const types::ColumnArray& c : batch.columns()) cut.push_back(c.slice(0, room));
        batch = types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(cut), room);
    }
    rows_ += batch.num_rows();
    if (batch.num_rows() != 0) batches_.push_back(std::move(batch));
    return rows_ < *row_limit_;
}

namespace scan_executor {

std::uint64_t materialize_budget(std::uint64_t query_memory_limit_mb) {
    constexpr std::uint64_t kNoBudgetFromMiB = std::uint64_t{1} << 44;
    // 2^44 MiB shifted by 20 would be 2^64, which overflows.
    if (query_memory_limit_mb == 0 || query_memory_limit_mb >= kNoBudgetFromMiB) return UINT64_MAX;
    return query_memory_limit_mb << 20;
}

std::vector<types::RecordBatch> materialize_input(const segment::StorageContext& ctx, const ScanRun& run) {
    return materialize_input(run, materialize_budget(ctx.settings().limits.query_memory_limit_mb));
}

std::vector<types::RecordBatch> materialize_input(const ScanRun& run, std::uint64_t byte_budget) {
    ScanBatchSink sink(byte_budget);
    std::optional<types::RecordBatch> prepared;
    run(sink, prepared);
    // Checked before the prepared answer, so an overrun throws even when one was left.
    if (sink.exceeded()) {
        throw DbError::resource_busy(fmt::format(
            "scan input materialization exceeded the query memory budget ({} > {} bytes); raise "
            "query_memory_limit_mb",
            sink.bytes_charged(), sink.byte_budget()));
    }
    if (prepared) {
        std::vector<types::RecordBatch> out;
        out.push_back(std::move(*prepared));
        return out;
    }
    return std::move(sink).take_batches();
}

}  // namespace scan_executor
}  // namespace korvel::storage::segment_manager
