#pragma once
// `SlotPool`: a fair counting semaphore. Waiters are served strictly in arrival order, and a permit is owned:
// it returns its unit when dropped. The pool knows nothing of event loops: a waiter gives a wake-up callback
// that runs (on the releasing thread, outside the pool's lock) once its permit is granted or the pool closes,
// and the waiter then collects the permit with `take`. Shared by reference counting; any thread.
//
//   auto w = pool->enqueue([&] { notify(); });
//   ... on every wake-up: if (auto p = pool->take(w)) { use *p; }
//   pool->cancel(w);   // giving up: a permit granted meanwhile goes on to the next waiter

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel::net::server {

class SlotPool : public std::enable_shared_from_this<SlotPool> {
    struct Token {};

  public:
    // One unit of the pool, given back when it is dropped or reset. Move-only.
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                reset();
                pool_ = std::move(other.pool_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }

        bool held() const { return pool_ != nullptr; }
        void reset();

      private:
        friend class SlotPool;
        explicit Permit(std::shared_ptr<SlotPool> pool) : pool_(std::move(pool)) {}
        std::shared_ptr<SlotPool> pool_;
    };

    // One acquisition in the queue; it keeps its place until it is taken or cancelled.
    struct Waiter {
        std::function<void()> wake;
        bool granted = false;  // the unit is reserved for this waiter; under the pool's lock
        bool done = false;     // taken or cancelled
    };

    static std::shared_ptr<SlotPool> create(std::size_t permits);
    explicit SlotPool(Token, std::size_t permits) : capacity_(permits), available_(permits) {}
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // A permit when one is free and nobody is queued before us; never waits.
    std::optional<Permit> try_acquire();
    // Joins the queue (granted at once when a permit is free and the queue is empty).
    std::shared_ptr<Waiter> enqueue(std::function<void()> wake);
    // The waiter's permit once granted; none while it waits or after it was taken.
    std::optional<Permit> take(const std::shared_ptr<Waiter>& waiter);
    // Leaves the queue; a unit granted but not taken is handed on.
    void cancel(const std::shared_ptr<Waiter>& waiter);

    // From now on no permit is granted; every waiter is woken to see it.
    void close();
    bool closed() const;
    std::size_t available() const;
    // The permits it was made with: `available` is back at it once every permit is given back.
    std::size_t capacity() const { return capacity_; }
    std::size_t waiting() const;

  private:
    // Gives one unit back: to the first waiter, or to the free count. Wakes outside the lock.
    void release_unit();

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::size_t available_;                     // guarded by `mu_`
    std::deque<std::shared_ptr<Waiter>> queue_;  // guarded by `mu_`; the waiters not yet granted
    bool closed_ = false;                       // guarded by `mu_`
};

}  // namespace korvel::net::server
