#pragma once
// A consumer the scan runs inside its row-group tasks, so the work above the scan (grouping, a join's
// probe) happens on every thread that reads instead of on the query's thread alone. Each task takes a
// state of its own (`RowGroupSink::make_state`, at most about one per thread at once, reused by later
// tasks) and feeds it the rows of the row groups it reads; once every row group is read the scan hands
// all the states back, and the consumer merges them. Rows that are not in segment files (the in-memory
// rows) are not fed: the scan returns them through `next_batch` afterwards, as before.
//
//   struct Counting : RowGroupSinkState { std::uint64_t rows = 0; void consume(RecordBatch b) override; };
//   struct CountSink : RowGroupSink { make_state() { return make_unique<Counting>(); }  finish(states) {...} };
//   CountSink sink;
//   input->drain_row_groups(sink);                   // `Operator::drain_row_groups`: false = nothing fed
//   while (auto b = input->next_batch()) ...         // the rows not fed
// A consumer that needs the rows in the order `next_batch` would give them takes each batch's place
// (`RowGroupSinkState::consume_at`) and asks first whether the whole chain hands places on
// (`Operator::drains_in_place`).

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/record_batch.h"

namespace korvel::sql::execution::scan {

// One task's share of a sink: fed on the thread of the task that holds it, by one task at a time.
class RowGroupSinkState {
  public:
    RowGroupSinkState() = default;
    RowGroupSinkState(const RowGroupSinkState&) = delete;
    RowGroupSinkState& operator=(const RowGroupSinkState&) = delete;
    virtual ~RowGroupSinkState() = default;

    // The rows of one row group as the scan would have returned them (never empty). An error thrown here
    // ends the scan and is the one the scan throws when it is the first in row-group order.
    virtual void consume(types::RecordBatch batch) = 0;
    // The same batch with its place: the scan's row groups numbered in segment and row-group order (with
    // gaps where a group kept no rows), so a consumer that must keep the scan's order can restore it. A
    // state that wraps another hands the place on; by default it is dropped.
    virtual void consume_at(std::uint64_t place, types::RecordBatch batch) {
        (void)place;
        consume(std::move(batch));
    }
};

class RowGroupSink {
  public:
    RowGroupSink() = default;
    RowGroupSink(const RowGroupSink&) = delete;
    RowGroupSink& operator=(const RowGroupSink&) = delete;
    virtual ~RowGroupSink() = default;

    // A fresh state; called from any task's thread, under the scan's lock.
    virtual std::unique_ptr<RowGroupSinkState> make_state() = 0;
    // Every state made, handed back once the scan read its last row group (also after an error, before it
    // is thrown); called on the thread that asked for the drain.
    virtual void finish(std::vector<std::unique_ptr<RowGroupSinkState>> states) = 0;
};

// For a sink that wraps another: hands the wrapped states (each `State`'s `inner`) on to `inner`'s finish.
template <class State>
void finish_inner(RowGroupSink& inner, std::vector<std::unique_ptr<RowGroupSinkState>> states) {
    std::vector<std::unique_ptr<RowGroupSinkState>> wrapped;
    wrapped.reserve(states.size());
    for (auto& s : states) wrapped.push_back(std::move(static_cast<State&>(*s).inner));
    inner.finish(std::move(wrapped));
}

// A sink that hands every batch on to the sink it wraps, changed on the way, with its place kept. Each
// task's state gets its own change from `make_map()`: a callable taking and giving a `RecordBatch`.
template <class MakeMap>
class MappedSink final : public RowGroupSink {
    using Map = std::invoke_result_t<MakeMap&>;

    class State final : public RowGroupSinkState {
      public:
        State(Map map, std::unique_ptr<RowGroupSinkState> wrapped) : map_(std::move(map)), inner(std::move(wrapped)) {}
        void consume(types::RecordBatch batch) override { inner->consume(map_(std::move(batch))); }
        void consume_at(std::uint64_t place, types::RecordBatch batch) override {
            inner->consume_at(place, map_(std::move(batch)));
        }

      private:
        Map map_;

      public:
        std::unique_ptr<RowGroupSinkState> inner;
    };

  public:
    MappedSink(RowGroupSink& inner, MakeMap make_map) : inner_(inner), make_map_(std::move(make_map)) {}
    std::unique_ptr<RowGroupSinkState> make_state() override {
        return std::make_unique<State>(make_map_(), inner_.make_state());
    }
    void finish(std::vector<std::unique_ptr<RowGroupSinkState>> states) override {
        finish_inner<State>(inner_, std::move(states));
    }

  private:
    RowGroupSink& inner_;
    MakeMap make_map_;
};

}  // namespace korvel::sql::execution::scan
