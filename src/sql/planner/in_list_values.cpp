#include "sql/planner/in_list_values.h"

#include <mutex>
#include <utility>

#include "base/error.h"
#include "sql/execution/scan/in_list_set.h"

namespace korvel::sql::execution::scan {

struct InListValues::Shared {
    std::shared_ptr<const List> values;
    std::once_flag built;
    std::unique_ptr<const InListKeySet> set;
};

InListValues::InListValues(List values) : InListValues(std::make_shared<const List>(std::move(values))) {}

InListValues::InListValues(std::shared_ptr<const List> values) : shared_(std::make_shared<Shared>()) {
    if (!values) throw InternalFault("an IN list made from no values");
    shared_->values = std::move(values);
}

const InListValues::List& InListValues::get() const { return *shared_->values; }

const InListKeySet& InListValues::key_set() const {
    Shared& s = *shared_;
    std::call_once(s.built, [&s] { s.set = std::make_unique<const InListKeySet>(*s.values); });
    return *s.set;
}

}  // namespace korvel::sql::execution::scan
