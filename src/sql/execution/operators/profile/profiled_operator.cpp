#include "sql/execution/operators/profile/profiled_operator.h"

#include <chrono>
#include <utility>

#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/scan/batch_helpers.h"

namespace korvel::sql::execution::operators {

ProfiledOperator::ProfiledOperator(common::OperatorProfileHandle handle, std::unique_ptr<Operator> input)
    : handle_(std::move(handle)), input_(std::move(input)) {
    if (!input_) throw common::InternalFault("a profiled operator without the operator it wraps");
}

std::optional<types::RecordBatch> ProfiledOperator::next_batch() {
    const common::profile::CurrentScope current(handle_);
    const auto start = std::chrono::steady_clock::now();
    std::optional<types::RecordBatch> out;
    {
        ScopeExit credit_time([&]() noexcept {
            handle_.record_elapsed(common::ProfileDuration::from(std::chrono::steady_clock::now() - start));
        });
        out = input_->next_batch();
    }
    // A batch without columns has no memory to speak of: the peak stays.
    if (out) handle_.record_batch(out->num_rows(), out->columns().empty() ? 0 : scan::batch_memory_size(*out));
    return out;
}

bool ProfiledOperator::push_in_list_filter(InListFilter filter) {
    return input_->push_in_list_filter(std::move(filter));
}

}  // namespace korvel::sql::execution::operators
