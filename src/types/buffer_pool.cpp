#include "types/buffer_pool.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace korvel::types::buffer_pool {

namespace {

constexpr bool kept_size(std::size_t bytes) { return bytes >= kMinBytes && bytes < kMaxBytes; }

// One lock for every shelf: a take or give is a few pointer moves, a handful per row group.
std::mutex pool_mu;
std::uint64_t pool_kept = 0;
std::atomic<std::uint64_t> pool_budget{kDefaultBudget};

// Capacities a shelf keeps buffers of: the last ones takes asked for. A column's buffer may have any size
// (a filtered or gathered column has as many rows as passed), and keeping sizes no decoder asks for would
// only hold memory the heap could have handed out again, so fresh buffers would fault in new pages.
inline constexpr std::size_t kWantedSizes = 8;

// The kept buffers of one element type by their exact capacity: a buffer is handed out only for its own
// size, so a column holds (and a query counts) what a fresh vector of that size would.
template <class E>
struct Shelf {
    std::unordered_map<std::size_t, std::vector<std::vector<E>>> by_capacity;
    struct Wanted {
        std::size_t capacity = 0;
        std::uint64_t asked = 0;  // the tick of the last take of it
    };
    std::vector<Wanted> wanted;
    std::uint64_t tick = 0;

    bool is_wanted(std::size_t capacity) const {
        for (const Wanted& w : wanted) {
            if (w.capacity == capacity) return true;
        }
        return false;
    }
    // Marks `capacity` as asked for; the size asked for longest ago gives way, with its kept buffers.
    void ask(std::size_t capacity) {
        ++tick;
        for (Wanted& w : wanted) {
            if (w.capacity == capacity) {
                w.asked = tick;
                return;
            }
        }
        if (wanted.size() < kWantedSizes) {
            wanted.push_back({capacity, tick});
            return;
        }
        Wanted* oldest = &wanted.front();
        for (Wanted& w : wanted) {
            if (w.asked < oldest->asked) oldest = &w;
        }
        if (const auto it = by_capacity.find(oldest->capacity); it != by_capacity.end()) {
            pool_kept -= it->first * sizeof(E) * it->second.size();
            by_capacity.erase(it);
        }
        *oldest = {capacity, tick};
    }
};

template <class E>
Shelf<E>& shelf() {
    // Never destroyed: columns may die during the process's exit.
    static Shelf<E>* s = new Shelf<E>();
    return *s;
}

// Every element type a plain fixed-width column holds.
template <class F>
void each_shelf(F&& f) {
    f(shelf<std::uint8_t>());
    f(shelf<std::int8_t>());
    f(shelf<std::int16_t>());
    f(shelf<std::int32_t>());
    f(shelf<std::int64_t>());
    f(shelf<std::uint16_t>());
    f(shelf<std::uint32_t>());
    f(shelf<std::uint64_t>());
    f(shelf<float>());
    f(shelf<double>());
}

void release_locked() {
    each_shelf([](auto& s) {
        s.by_capacity = {};
        s.wanted = {};
    });
    pool_kept = 0;
}

// Frees kept buffers of `s` until `bytes` more fit `budget`, passing over those of capacity `spare` (none
// when 0). True when they fit.
template <class E>
bool free_from(Shelf<E>& s, std::size_t spare, std::uint64_t bytes, std::uint64_t budget) {
    for (auto it = s.by_capacity.begin(); pool_kept + bytes > budget && it != s.by_capacity.end();) {
        if (it->first == spare) {
            ++it;
            continue;
        }
        while (!it->second.empty() && pool_kept + bytes > budget) {
            pool_kept -= it->first * sizeof(E);
            it->second.pop_back();
        }
        it = it->second.empty() ? s.by_capacity.erase(it) : std::next(it);
    }
    return pool_kept + bytes <= budget;
}

// Frees kept buffers of other sizes and other element types than the one given until it fits the budget:
// sizes that stopped coming back give way to the ones in use. False when it does not fit even so.
template <class E>
bool make_room(std::size_t capacity, std::uint64_t bytes, std::uint64_t budget) {
    if (pool_kept + bytes <= budget) return true;
    if (free_from(shelf<E>(), capacity, bytes, budget)) return true;
    bool fits = false;
    each_shelf([&]<class F>(Shelf<F>& other) {
        if constexpr (!std::is_same_v<F, E>) {
            if (!fits) fits = free_from(other, 0, bytes, budget);
        }
    });
    return fits;
}

// A kept buffer of exactly `n` elements, or an empty vector; `n` counts as asked for.
template <class E>
std::vector<E> take_kept(std::size_t n) {
    std::vector<E> v;
    if (n <= kMaxBytes / sizeof(E) && kept_size(n * sizeof(E))) {
        const std::lock_guard lock(pool_mu);
        Shelf<E>& s = shelf<E>();
        s.ask(n);
        auto& by_capacity = s.by_capacity;
        if (const auto it = by_capacity.find(n); it != by_capacity.end() && !it->second.empty()) {
            v = std::move(it->second.back());
            it->second.pop_back();
            pool_kept -= n * sizeof(E);
        }
    }
    return v;
}

}  // namespace

template <class E>
std::vector<E> take(std::size_t n) {
    std::vector<E> v = take_kept<E>(n);
    // A kept buffer keeps its old values up to its old size; growing fills only the part beyond it.
    v.resize(n);
    return v;
}

template <class E>
std::vector<E> copy_of(std::span<const E> values) {
    std::vector<E> v = take_kept<E>(values.size());
    if (v.capacity() == 0) return std::vector<E>(values.begin(), values.end());
    // Kept buffers hold trivially copyable elements: assigning over the old values is a plain copy.
    v.assign(values.begin(), values.end());
    return v;
}

template <class E>
void give(std::vector<E>&& v) noexcept {
    std::vector<E> held = std::move(v);
    v.clear();
    const std::size_t capacity = held.capacity();
    const std::size_t bytes = capacity * sizeof(E);
    const std::uint64_t budget = pool_budget.load(std::memory_order_relaxed);
    if (!kept_size(bytes) || bytes > budget) return;
    const std::lock_guard lock(pool_mu);
    Shelf<E>& s = shelf<E>();
    if (!s.is_wanted(capacity) || !make_room<E>(capacity, bytes, budget)) return;
    try {
        s.by_capacity[capacity].push_back(std::move(held));
        pool_kept += bytes;
    } catch (...) {
        // A full heap keeps nothing; `held` frees the buffer.
    }
}

void release() noexcept {
    const std::lock_guard lock(pool_mu);
    release_locked();
}

std::uint64_t kept_bytes() noexcept {
    const std::lock_guard lock(pool_mu);
    return pool_kept;
}

void set_budget(std::uint64_t bytes) noexcept {
    const std::lock_guard lock(pool_mu);
    pool_budget.store(bytes, std::memory_order_relaxed);
    if (pool_kept > bytes) release_locked();
}

std::uint64_t budget() noexcept { return pool_budget.load(std::memory_order_relaxed); }

#define KORVEL_BUFFER_POOL_TYPE(E)                  \
    template std::vector<E> take<E>(std::size_t n); \
    template std::vector<E> copy_of<E>(std::span<const E> values); \
    template void give<E>(std::vector<E> && v) noexcept;
KORVEL_BUFFER_POOL_TYPE(std::uint8_t)
KORVEL_BUFFER_POOL_TYPE(std::int8_t)
KORVEL_BUFFER_POOL_TYPE(std::int16_t)
KORVEL_BUFFER_POOL_TYPE(std::int32_t)
KORVEL_BUFFER_POOL_TYPE(std::int64_t)
KORVEL_BUFFER_POOL_TYPE(std::uint16_t)
KORVEL_BUFFER_POOL_TYPE(std::uint32_t)
KORVEL_BUFFER_POOL_TYPE(std::uint64_t)
KORVEL_BUFFER_POOL_TYPE(float)
KORVEL_BUFFER_POOL_TYPE(double)
#undef KORVEL_BUFFER_POOL_TYPE

}  // namespace korvel::types::buffer_pool
