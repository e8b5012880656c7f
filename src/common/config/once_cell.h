#pragma once
// A thread-safe cell that is set at most once: a state word tells empty, being set or set; racing setters
// serialise on it and exactly one value wins. Once set, reads take no lock. The value's move must not throw:
// a setter that failed half-way would leave its readers waiting for ever.

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvel::common::config {

template <class T>
    requires std::is_nothrow_move_constructible_v<T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;
    ~OnceCell() {
        if (state_.load(std::memory_order_acquire) == kSet) value()->~T();
    }

    // Stores `v` when the cell is empty; true when it did, false when another value was (or is being) set.
    bool set(T v) {
        std::uint8_t expected = kEmpty;
        if (!state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) return false;
        new (storage_) T(std::move(v));
        state_.store(kSet, std::memory_order_release);
        return true;
    }

    // The stored value, or null while the cell is empty. A reader that meets a setter at work waits for it.
    const T* get() const {
        std::uint8_t s = state_.load(std::memory_order_acquire);
        while (s == kBusy) {
            std::this_thread::yield();
            s = state_.load(std::memory_order_acquire);
        }
        return s == kSet ? value() : nullptr;
    }

    // The stored value; when the cell is empty, `init()` is stored first.
    template <class F>
    const T& get_or_init(F&& init) {
        if (const T* v = get()) return *v;
        set(std::forward<F>(init)());
        return *get();
    }

  private:
    static constexpr std::uint8_t kEmpty = 0;
    static constexpr std::uint8_t kBusy = 1;
    static constexpr std::uint8_t kSet = 2;

    const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

    std::atomic<std::uint8_t> state_{kEmpty};
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace korvel::common::config
