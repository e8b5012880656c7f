/*
 * Measures one operator from outside: calls are forwarded while its profile handle is the thread's
 * current one, and time, rows and bytes go to that handle. A pull is credited at once, since its
 * batch comes back here. In a drain the batches go straight to the caller's sink, so that sink is
 * wrapped: each state notes what it is fed, and the notes reach the handle when the states are
 * finished.
 */
#include "sql/execution/operators/profile/profiled_operator.h"

#include <chrono>
#include <utility>

#include "base/error.h"
#include "base/scope_exit.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/row_group_sink.h"

namespace korvel::sql::execution::operators {

namespace {

// The batches fed to one state, kept to be credited on the query's thread: the handle is not shared.
class CountedState final : public scan::RowGroupSinkState {
  public:
    explicit CountedState(std::unique_ptr<scan::RowGroupSinkState> inner) : inner_(std::move(inner)) {}
    void consume(types::RecordBatch batch) override {
        count(batch);
        inner_->consume(std::move(batch));
    }
    void consume_at(std::uint64_t place, types::RecordBatch batch) override {
        // Counted before the move, after which the batch can no longer be measured.
        count(batch);
        inner_->consume_at(place, std::move(batch));
    }
    void count(const types::RecordBatch& batch) {
        fed_.emplace_back(batch.num_rows(), batch.columns().empty() ? 0 : scan::batch_memory_size(batch));
    }
    std::unique_ptr<scan::RowGroupSinkState> inner_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fed_;
};

class CountedSink final : public scan::RowGroupSink {
  public:
    CountedSink(scan::RowGroupSink& inner, common::OperatorProfileHandle& handle) : inner_(inner), handle_(handle) {}
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<CountedState>(inner_.make_state());
    }
    // Credits the notes of all states, then unwraps them, so that the inner sink gets back the
    // states its own make_state built, in the order given here.
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override {
        std::vector<std::unique_ptr<scan::RowGroupSinkState>> inner;
        inner.reserve(states.size());
        for (auto& s : states) {
            // The cast relies on the states coming from make_state above, which builds nothing but
            // CountedState.
            auto& counted = static_cast<CountedState&>(*s);
            for (const auto& [rows, bytes] : counted.fed_) handle_.record_batch(rows, bytes);
            inner.push_back(std::move(counted.inner_));
        }
        inner_.finish(std::move(inner));
    }

  private:
    scan::RowGroupSink& inner_;
    common::OperatorProfileHandle& handle_;
};

}  // namespace

bool ProfiledOperator::drain_row_groups(scan::RowGroupSink& sink) {
    const common::profile::CurrentScope current(handle_);
    const auto start = std::chrono::steady_clock::now();
    // Runs on every way out, so a refused or throwing drain is charged its time too; rows are
    // credited only once finish is reached.
    ScopeExit credit_time([&]() noexcept {
        handle_.record_elapsed(common::ProfileDuration::from(std::chrono::steady_clock::now() - start));
    });
    CountedSink counted(sink, handle_);
    return input_->drain_row_groups(counted);
}

ProfiledOperator::ProfiledOperator(common::OperatorProfileHandle handle, std::unique_ptr<Operator> input)
    : handle_(std::move(handle)), input_(std::move(input)) {
    // The other methods use input_ without a check, so a missing one has to be refused here.
    if (!input_) throw common::InternalFault("a profiled operator without the operator it wraps");
}

std::optional<types::RecordBatch> ProfiledOperator::next_batch() {
    const common::profile::CurrentScope current(handle_);
    const auto start = std::chrono::steady_clock::now();
    std::optional<types::RecordBatch> out;
    {
        // The inner block stops the clock before the batch is measured below, so sizing it is not
        // charged to the operator.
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
