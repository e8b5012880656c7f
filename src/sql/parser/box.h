#pragma once
// The owning child pointer of the syntax trees: single owner, deep copy, may be empty (an absent optional
// child). T may be incomplete where a Box<T> member is declared.

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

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

// ---- node variants with boxed alternatives

// The node variants of the trees keep their rare large alternatives boxed, so that a node costs what its
// common kinds hold. These read such a variant as if every alternative were held in place; a moved-from
// boxed alternative reads as absent.

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// Whether `Variant` holds the alternative T as a `Box<T>`.
template <class T, class Variant>
inline constexpr bool kBoxedIn = false;
template <class T, class... A>
inline constexpr bool kBoxedIn<T, std::variant<A...>> = (std::is_same_v<Box<T>, A> || ...);

// The alternative of `Variant` that holds a T.
template <class T, class Variant>
using HeldIn = std::conditional_t<kBoxedIn<T, Variant>, Box<T>, T>;

// What a variant of `Variant` is built from for the alternative `value`: itself, or a box holding it.
template <class Variant, class T>
decltype(auto) hold_in(T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (kBoxedIn<D, Variant>) {
        return make_box<D>(std::forward<T>(value));
    } else {
        return std::forward<T>(value);
    }
}

template <class T, class Variant>
T* unboxed_get_if(Variant& v) {
    auto* held = std::get_if<HeldIn<T, Variant>>(&v);
    if constexpr (kBoxedIn<T, Variant>) {
        return held ? held->get() : nullptr;
    } else {
        return held;
    }
}

template <class T, class Variant>
const T* unboxed_get_if(const Variant& v) {
    const auto* held = std::get_if<HeldIn<T, Variant>>(&v);
    if constexpr (kBoxedIn<T, Variant>) {
        return held ? held->get() : nullptr;
    } else {
        return held;
    }
}

// The alternative itself, through its box where it has one.
template <class A>
auto& unboxed(A& alternative) {
    if constexpr (IsBox<std::remove_const_t<A>>::value) {
        if constexpr (std::is_const_v<A>) {
            return std::as_const(*alternative);
        } else {
            return *alternative;
        }
    } else {
        return alternative;
    }
}

// `std::visit` over one variant that hands `f` the alternatives, never their boxes.
template <class F, class Variant>
decltype(auto) visit_unboxed(F&& f, Variant& v) {
    return std::visit([&f](auto& alternative) -> decltype(auto) { return f(unboxed(alternative)); }, v);
}

}  // namespace korvel::sql::parser
