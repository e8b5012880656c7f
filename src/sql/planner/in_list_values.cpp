#include "sql/planner/in_list_values.h"

#include <mutex>
#include <utility>

#include "base/error.h"

namespace korvel::sql::planner {

struct InListValues::Shared {
    struct Derived {
        std::type_index kind;
        std::optional<types::DataType> row;
        std::shared_ptr<const void> value;
    };
    std::shared_ptr<const List> values;
    std::mutex derived_mutex;
    std::vector<Derived> derived;  // a few at most: one per reader and row type
};

InListValues::InListValues(List values) : InListValues(std::make_shared<const List>(std::move(values))) {}

InListValues::InListValues(std::shared_ptr<const List> values) : shared_(std::make_shared<Shared>()) {
    if (!values) throw InternalFault("an IN list made from no values");
    shared_->values = std::move(values);
}

const InListValues::List& InListValues::get() const { return *shared_->values; }

std::shared_ptr<const void> InListValues::derived_erased(
    std::type_index kind, std::optional<types::DataType> row,
    const std::function<std::shared_ptr<const void>()>& make) const {
    Shared& s = *shared_;
    // Held while `make` runs: a worker that needs the same thing waits for it rather than making another.
    const std::lock_guard lock(s.derived_mutex);
    for (const Shared::Derived& d : s.derived) {
        if (d.kind == kind && d.row == row) return d.value;
    }
    std::shared_ptr<const void> value = make();
    if (!value) throw InternalFault("an IN list's derived value made as nothing");
    s.derived.push_back({kind, row, value});
    return value;
}

}  // namespace korvel::sql::planner
