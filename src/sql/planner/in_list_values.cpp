#include "sql/planner/in_list_values.h"

#include <mutex>
#include <utility>

#include "base/error.h"

namespace korvel::sql::execution::scan {

struct InListValues::Shared {
    std::shared_ptr<const List> values;
    std::once_flag built;
    std::shared_ptr<const void> derived;
    const std::type_info* derived_type = nullptr;
};

InListValues::InListValues(List values) : InListValues(std::make_shared<const List>(std::move(values))) {}

InListValues::InListValues(std::shared_ptr<const List> values) : shared_(std::make_shared<Shared>()) {
    if (!values) throw InternalFault("an IN list made from no values");
    shared_->values = std::move(values);
}

const InListValues::List& InListValues::get() const { return *shared_->values; }

const void* InListValues::derived_of(const std::type_info& type,
                                     std::shared_ptr<const void> (*make)(const List& values)) const {
    Shared& s = *shared_;
    std::call_once(s.built, [&] {
        s.derived = make(*s.values);
        s.derived_type = &type;
    });
    if (*s.derived_type != type) throw InternalFault("an IN list asked for a second kind of derived structure");
    return s.derived.get();
}

}  // namespace korvel::sql::execution::scan
