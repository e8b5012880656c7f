#pragma once
// The pull interface of the physical operators and the IN-list filter a hash join offers its probe side.
// A narrow form for the table scan; the row operators widen it when they arrive. An operator belongs to
// the query's thread and is not synchronised.

#include <cstdint>
#include <optional>
#include <vector>

#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators {

// The probe key's column position and the distinct build-side key values.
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
    // The next batch; none at the end of the stream. Errors are thrown as `DbError`.
    virtual std::optional<types::RecordBatch> next_batch() = 0;

    // ---- filters handed down by a hash join
    // Whether the operator took the filter; by default it is dropped.
    virtual bool push_in_list_filter(InListFilter filter) {
        (void)filter;
        return false;
    }
};

}  // namespace korvel::sql::execution::operators
