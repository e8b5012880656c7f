#pragma once
// Runs a callable when the scope ends, on every exit: a return, a `DbError`, an `InternalFault`, a
// `std::bad_alloc`. State restored after a failure is restored here, never in a `catch (const DbError&)`
// block, which the other exceptions pass by.
//
//   bool done = false;
//   ScopeExit restore([&] { if (!done) undo(); });
//   work();
//   done = true;
//
// The callable runs inside a destructor and must not throw. Not copyable or movable; one thread.

#include <type_traits>
#include <utility>

namespace korvel {

template <class F>
class [[nodiscard]] ScopeExit {
  public:
    explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }

    // The callable will not run.
    void dismiss() noexcept { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

}  // namespace korvel
