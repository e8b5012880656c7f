#pragma once
// `PendingLogins`: the connections that have not logged in yet. They have a cap of their own, below the
// connection limit, and a deadline: a peer cannot hold the server's connections by opening sockets and
// sending nothing (or half a frame), so logged-in clients and new logins keep being served. Reaching the cap
// evicts the connection that has waited longest, whose own deadline is nearest. Shared by the accept loop
// and the connection tasks; any thread.
//
//   PendingLogins::Ticket t = pending->enter([=] { post(strand, close_connection); });
//   ... t.leave() once LOGIN succeeded; the ticket's destruction leaves as well.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvel::net::server {

class PendingLogins : public std::enable_shared_from_this<PendingLogins> {
    struct Token {};

  public:
    using Clock = std::chrono::steady_clock;

    // Unregisters its connection when reset or destroyed. Move-only.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                leave();
                owner_ = std::move(other.owner_);
                id_ = other.id_;
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { leave(); }
        void leave();
        bool held() const { return owner_ != nullptr; }

      private:
        friend class PendingLogins;
        Ticket(std::shared_ptr<PendingLogins> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::shared_ptr<PendingLogins> owner_;
        std::uint64_t id_ = 0;
    };

    // At most `cap` (at least 1) pending at once; each closed `deadline` after it entered.
    static std::shared_ptr<PendingLogins> create(std::size_t cap, Clock::duration deadline);
    // max(1, max_connections - max(1, max_connections / 4)): below the limit whenever the limit leaves room.
    static std::size_t cap_for(std::uint64_t max_connections);
    static constexpr Clock::duration kDefaultDeadline = std::chrono::seconds(5);

    PendingLogins(Token, std::size_t cap, Clock::duration deadline);
    PendingLogins(const PendingLogins&) = delete;
    PendingLogins& operator=(const PendingLogins&) = delete;

    // Registers a connection; `evict` runs (on this thread, outside the lock) if it is later pushed out to
    // make room. At the cap the oldest is evicted first.
    Ticket enter(std::function<void()> evict);
    // Evicts the oldest pending connection; false when there is none.
    bool evict_oldest();

    std::size_t count() const;
    std::size_t cap() const { return cap_; }
    Clock::duration deadline() const { return Clock::duration(deadline_.load()); }
    void set_deadline(Clock::duration deadline) { deadline_.store(deadline.count()); }

  private:
    struct Entry {
        std::uint64_t id;
        std::function<void()> evict;
    };
    void leave(std::uint64_t id);
    // The oldest entry's callback, taken out under the lock; empty when none.
    std::function<void()> take_oldest_locked();

    const std::size_t cap_;
    std::atomic<Clock::rep> deadline_;
    mutable std::mutex mu_;
    std::list<Entry> order_;  // oldest first; guarded by `mu_`, like the two below
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id_;
    std::uint64_t next_id_ = 1;
};

}  // namespace korvel::net::server
