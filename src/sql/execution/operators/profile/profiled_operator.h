#pragma once
// The wrapper of a profiled run: around each pull of the operator it wraps, it makes the operator's entry
// the thread's current operator, so reservations and spill files made inside land on it, and credits the
// entry with the call's time (children's included) and the batch it returns. Owns the wrapped operator;
// driven by the query's thread only.
//
//   auto op = std::make_unique<ProfiledOperator>(profile->register_operator(depth, "Sort", est), std::move(sort));

#include <memory>
#include <optional>

#include "common/query_profile.h"
#include "sql/execution/base/operator.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class ProfiledOperator final : public Operator {
  public:
    ProfiledOperator(common::OperatorProfileHandle handle, std::unique_ptr<Operator> input);

    // ---- rows
    // The wrapped operator's answer unchanged; its time is credited also when it throws.
    std::optional<types::RecordBatch> next_batch() override;

    // ---- filters handed down by a hash join
    // Forwarded; nothing is credited.
    bool push_in_list_filter(InListFilter filter) override;
    // ---- rows fed inside the reading tasks
    // Forwarded; the call's time and every batch fed are credited as pulls' would be.
    bool drain_row_groups(scan::RowGroupSink& sink) override;
    bool drains_in_place() const override { return input_->drains_in_place(); }

    const common::OperatorProfileHandle& handle() const { return handle_; }
    const Operator& input() const { return *input_; }

  private:
    common::OperatorProfileHandle handle_;
    std::unique_ptr<Operator> input_;
};

}  // namespace korvel::sql::execution::operators
