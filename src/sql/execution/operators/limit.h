#pragma once
// LIMIT n OFFSET m: skips the first m rows of the child's output, hands on the next n and then stops
// pulling, so the child's remaining work is never done. Batches it passes whole are not copied; only the
// batch where the offset or the limit ends is cut. Owned by its operator tree; driven by the query's
// thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "sql/execution/base/operator.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class LimitExec final : public Operator {
  public:
    LimitExec(std::unique_ptr<Operator> input, std::uint64_t limit, std::uint64_t offset);

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;

    std::uint64_t limit() const { return limit_; }
    std::uint64_t offset() const { return offset_; }
    const Operator& input() const { return *input_; }

  private:
    std::unique_ptr<Operator> input_;
    std::uint64_t limit_;
    std::uint64_t offset_;
    std::uint64_t emitted_ = 0;
    std::uint64_t skip_remaining_;
    bool done_ = false;
};

}  // namespace korvel::sql::execution::operators
