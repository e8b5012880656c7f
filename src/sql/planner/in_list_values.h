#pragma once
// The values of an IN list, shared by every copy of it: the plan expression, its copies in each rewrite,
// and the scan's per-segment and per-worker conditions all point at one list. A list taken from a
// subquery can hold millions of values, so neither the values nor their key set is ever copied.
//
//   InListValues v(std::move(values));            // or shared from a subquery's answer
//   const auto& set = v.derived<KeySet>();         // built once, by the first caller
//
// Immutable once made; read from any thread.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "types/scalar_value.h"

namespace korvel::sql::planner {

class InListValues {
  public:
    using List = std::vector<types::ScalarValue>;

    InListValues() : InListValues(List{}) {}
    InListValues(List values);  // NOLINT(google-explicit-constructor)
    InListValues(std::initializer_list<types::ScalarValue> values) : InListValues(List(values)) {}
    // Shares `values` without copying them.
    explicit InListValues(std::shared_ptr<const List> values);

    const List& get() const;
    operator std::span<const types::ScalarValue>() const { return get(); }  // NOLINT
    std::size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
    const types::ScalarValue& operator[](std::size_t i) const { return get()[i]; }
    // A structure made from the values by the first caller and kept with them for every copy, such as
    // the scan's key set (`scan::key_set`). `T` is made from `const List&`. A build that throws leaves none.
    template <class T>
    const T& derived() const {
        return *std::static_pointer_cast<const T>(derived_erased(
            std::type_index(typeid(T)), std::nullopt,
            [this]() -> std::shared_ptr<const void> { return std::make_shared<const T>(get()); }));
    }
    // What a reader derives from the values for rows of type `row` (its `T`), made by `make` once, by the
    // first caller, and shared by every later call and copy of the list while the list lives: an IN
    // filter over many batches builds its matcher once per statement. A `make` that throws leaves none.
    template <class T, class Make>
    std::shared_ptr<const T> derived(types::DataType row, Make&& make) const {
        return std::static_pointer_cast<const T>(derived_erased(
            std::type_index(typeid(T)), row, [&]() -> std::shared_ptr<const void> { return make(); }));
    }
    // Whether both are the one list, without comparing values.
    bool shares(const InListValues& other) const { return shared_ == other.shared_; }

    friend bool operator==(const InListValues& a, const InListValues& b) {
        return a.shared_ == b.shared_ || a.get() == b.get();
    }

  private:
    struct Shared;

    // One per kind and row type (none: made from the values alone).
    std::shared_ptr<const void> derived_erased(std::type_index kind, std::optional<types::DataType> row,
                                               const std::function<std::shared_ptr<const void>()>& make) const;

    std::shared_ptr<Shared> shared_;
};

}  // namespace korvel::sql::planner
