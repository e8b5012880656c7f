#pragma once
// The pull interface of the physical operators and the IN-list filter a hash join offers its probe side.
// An operator owns its children (`std::unique_ptr<Operator>`), so destroying the root destroys the tree
// and all it holds. One thread drives a tree: an operator is not synchronised.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::scan {
class RowGroupSink;
}

namespace korvel::sql::execution::operators {

// The probe key's column position among the receiver's output columns and the distinct build-side key
// values (1 to 1024 when a join sends it). A receiver that takes it may drop rows whose key is none of
// them; the join drops those rows anyway, so taking it changes the work, never the result.
struct InListFilter {
    std::uint64_t column = 0;
    std::vector<types::ScalarValue> values;
};

class Operator {
  public:
    Operator() = default;
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;
    Operator(Operator&&) = default;
    Operator& operator=(Operator&&) = default;
    virtual ~Operator() = default;

    // ---- rows
    // The next batch, handed over; none at the end of the stream. Errors are thrown as `DbError`. Not
    // called again after the end or an error.
    virtual std::optional<types::RecordBatch> next_batch() = 0;

    // ---- filters handed down by a hash join
    // Whether the operator took the filter; by default it is dropped. Never fails.
    virtual bool push_in_list_filter(InListFilter filter) {
        (void)filter;
        return false;
    }

    // ---- rows fed inside the reading tasks
    // Whether the operator fed the rows it reads from segment files to `sink` inside its row-group tasks
    // (`scan::RowGroupSink`, which has its states back before this returns); the rows it did not feed still
    // come through `next_batch`. False (nothing fed, nothing asked of the sink) by default and when the
    // operator cannot. Only before the first `next_batch`.
    virtual bool drain_row_groups(scan::RowGroupSink& sink) {
        (void)sink;
        return false;
    }
    // Whether every batch `drain_row_groups` feeds reaches the sink with its place
    // (`RowGroupSinkState::consume_at`), so that the sink can put them back in the order `next_batch` gives.
    virtual bool drains_in_place() const { return false; }
};

using OperatorPtr = std::unique_ptr<Operator>;

}  // namespace korvel::sql::execution::operators
