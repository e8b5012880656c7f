#pragma once
// The owning child pointer of the syntax trees: single owner, deep copy, may be empty (an absent optional
// child). T may be incomplete where a Box<T> member is declared.

#include <memory>
#include <utility>

namespace korvel::sql::parser {

template <class T>
class Box {
public:
    Box() = default;
    Box(std::nullptr_t) {}
    explicit Box(T value) : p_(new T(std::move(value))) {}
    explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}

    Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
    Box(Box&& o) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_.reset(o.p_ ? new T(*o.p_) : nullptr);
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;
    ~Box() = default;

    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    T* get() const { return p_.get(); }
    void reset() { p_.reset(); }
    std::unique_ptr<T> release_owner() { return std::move(p_); }

    // Both empty, or both set with equal pointees.
    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

template <class T, class... Args>
Box<T> make_box(Args&&... args) {
    return Box<T>(std::make_unique<T>(std::forward<Args>(args)...));
}

}  // namespace korvel::sql::parser
