#pragma once
// A write-once cell: the first reader computes the value while concurrent readers of the same cell wait;
// afterwards reads take no lock. A computation that throws leaves the cell empty (a waiting reader then
// tries itself). Copying copies a filled value. The cell is a pointer and a state word; waiting is done in
// once_cell.cpp, so this header pulls in no locking headers.

#include <utility>

namespace korvel::types {

namespace once_cell_detail {
// Blocks while *state == value; wakes every waiter of *state.
void wait_while(int* state, int value);
void wake_all(int* state);
}  // namespace once_cell_detail

template <class T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell& other) {
        if (const T* v = other.get()) publish(new T(*v));
    }
    OnceCell(OnceCell&& other) noexcept {
        if (T* v = other.take()) publish(v);
    }
    OnceCell& operator=(const OnceCell& other) {
        if (this != &other) {
            OnceCell tmp(other);
            *this = std::move(tmp);
        }
        return *this;
    }
    OnceCell& operator=(OnceCell&& other) noexcept {
        if (this != &other) {
            reset();
            if (T* v = other.take()) publish(v);
        }
        return *this;
    }
    ~OnceCell() { delete take(); }

    // The value, or null when not filled yet.
    const T* get() const { return __atomic_load_n(&ptr_, __ATOMIC_ACQUIRE); }

    template <class F>
    const T& get_or_init(F&& make) const {
        for (;;) {
            if (const T* v = get()) return *v;
            int expected = kEmpty;
            if (__atomic_compare_exchange_n(&state_, &expected, kBuilding, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                T* raw = nullptr;
                try {
                    raw = new T(make());
                } catch (...) {
                    __atomic_store_n(&state_, kEmpty, __ATOMIC_RELEASE);
                    once_cell_detail::wake_all(&state_);
                    throw;
                }
                publish(raw);
                once_cell_detail::wake_all(&state_);
                return *raw;
            }
            if (expected == kBuilding) once_cell_detail::wait_while(&state_, kBuilding);
        }
    }

    // Drops the value; needs exclusive access.
    void reset() { delete take(); }

  private:
    static constexpr int kEmpty = 0;
    static constexpr int kBuilding = 1;
    static constexpr int kReady = 2;

    void publish(T* v) const {
        __atomic_store_n(&ptr_, v, __ATOMIC_RELEASE);
        __atomic_store_n(&state_, kReady, __ATOMIC_RELEASE);
    }
    T* take() {
        __atomic_store_n(&state_, kEmpty, __ATOMIC_RELAXED);
        return __atomic_exchange_n(&ptr_, static_cast<T*>(nullptr), __ATOMIC_ACQ_REL);
    }

    mutable T* ptr_ = nullptr;
    mutable int state_ = kEmpty;
};

}  // namespace korvel::types
