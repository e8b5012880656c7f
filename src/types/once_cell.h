#pragma once
// A write-once cell: the first reader computes the value while concurrent readers wait; afterwards
// reads take no lock. A computation that throws leaves the cell empty. Copying copies a filled value.

#include <atomic>
#include <memory>
#include <mutex>

namespace korvel::types {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell& other) {
        if (const T* v = other.get()) store(std::make_unique<T>(*v));
    }
    OnceCell(OnceCell&& other) noexcept : owned_(std::move(other.owned_)) {
        ptr_.store(owned_.get(), std::memory_order_release);
        other.ptr_.store(nullptr, std::memory_order_release);
    }
    OnceCell& operator=(const OnceCell& other) {
        if (this != &other) {
            OnceCell tmp(other);
            *this = std::move(tmp);
        }
        return *this;
    }
    OnceCell& operator=(OnceCell&& other) noexcept {
        owned_ = std::move(other.owned_);
        ptr_.store(owned_.get(), std::memory_order_release);
        other.ptr_.store(nullptr, std::memory_order_release);
        return *this;
    }

    // The value, or null when not filled yet.
    const T* get() const { return ptr_.load(std::memory_order_acquire); }

    template <class F>
    const T& get_or_init(F&& make) const {
        if (const T* v = get()) return *v;
        std::lock_guard lock(mutex_);
        if (const T* v = get()) return *v;
        auto value = std::make_unique<T>(make());
        const T* raw = value.get();
        owned_ = std::move(value);
        ptr_.store(raw, std::memory_order_release);
        return *raw;
    }

    // Drops the value; needs exclusive access.
    void reset() {
        owned_.reset();
        ptr_.store(nullptr, std::memory_order_release);
    }

private:
    void store(std::unique_ptr<T> v) {
        owned_ = std::move(v);
        ptr_.store(owned_.get(), std::memory_order_release);
    }

    mutable std::mutex mutex_;
    mutable std::unique_ptr<T> owned_;
    mutable std::atomic<const T*> ptr_{nullptr};
};

}  // namespace korvel::types
