#pragma once
// `Overloaded`: one visitor from a lambda per alternative, for the walks over `Statement` kinds.

namespace korvel::sql::execution::engine::core {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace korvel::sql::execution::engine::core
