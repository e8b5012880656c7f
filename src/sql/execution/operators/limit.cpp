/*
 * Passes through at most `limit_` rows of its input after dropping the first `offset_`, by slicing
 * batches and counting in `emitted_` and `skip_remaining_`. Once the limit is met or the input
 * ends, the input is not pulled again.
 */
#include "sql/execution/operators/limit.h"

#include <algorithm>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"

namespace korvel::sql::execution::operators {

LimitExec::LimitExec(std::unique_ptr<Operator> input, std::uint64_t limit, std::uint64_t offset)
    : input_(std::move(input)), limit_(limit), offset_(offset), skip_remaining_(offset) {
    if (!input_) throw common::InternalFault("a limit without its input");
}

std::optional<types::RecordBatch> LimitExec::next_batch() {
    if (emitted_ >= limit_ || done_) return std::nullopt;
    const std::uint64_t remaining = limit_ - emitted_;
    while (true) {
        std::optional<types::RecordBatch> batch = input_->next_batch();
        if (!batch) {
            done_ = true;
            return std::nullopt;
        }
        const std::uint64_t rows = batch->num_rows();
        if (skip_remaining_ == 0) {
            if (rows > remaining) {
                emitted_ = limit_;
                done_ = true;
                return batch->slice(0, static_cast<std::size_t>(remaining));
            }
            emitted_ += rows;
            return batch;
        }
        if (skip_remaining_ >= rows) {
            skip_remaining_ -= rows;
            // A long offset can use up many batches before one is returned, so cancellation is
            // checked here.
            common::query_cancel::check_current();
            continue;
        }
        // With 5 rows to skip, 3 wanted and a batch of 10, the slice runs from 5 up to 8. The sum
        // saturates because a huge limit would otherwise wrap.
        const std::uint64_t end = std::min(rows, base::saturating_add(skip_remaining_, remaining));
        types::RecordBatch cut =
            batch->slice(static_cast<std::size_t>(skip_remaining_), static_cast<std::size_t>(end));
        skip_remaining_ = 0;
        emitted_ += cut.num_rows();
        if (emitted_ >= limit_) done_ = true;
        return cut;
    }
}

}  // namespace korvel::sql::execution::operators
