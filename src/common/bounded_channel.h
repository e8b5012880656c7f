#pragma once
// A bounded multi-producer queue. Several consumers may share one receiver (each item goes to one of them). Senders block while it is full (for at most their
// limit when they give one); the receiver sees the queue closed once every sender is gone and the queue is
// drained, and senders see it closed once the receiver is gone. Items a dropped receiver leaves behind are
// destroyed with the last handle.
//
//   auto [tx, rx] = bounded_channel::make<Request>(8192);
//   if (tx.send_for(std::move(r), 2s) != SendResult::Sent) ...
//   if (tx.try_send_or_keep(r) == SendResult::Timeout) ...  // `r` is still here to retry
//   while (std::optional<Request> r = rx.recv()) ...
// `Sender` is copyable (each copy counts as a sender); `Receiver` is move-only. Any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvel::common::bounded_channel {

enum class SendResult { Sent, Timeout, Closed };
enum class RecvStatus { Item, Timeout, Closed };

namespace detail {

template <class T>
struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Called under `mu` after an item arrives and when the last sender goes, for a receiver that awaits
    // instead of blocking; it must not touch the channel.
    std::function<void()> waker;

    void wake() {
        if (waker) waker();
    }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity);

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Blocks while the queue is full; Closed when the receiver is gone (the item is dropped).
    SendResult send(T item) { return send_until(std::move(item), std::nullopt); }
    SendResult send_for(T item, std::chrono::steady_clock::duration limit) {
        return send_until(std::move(item), std::chrono::steady_clock::now() + limit);
    }
    // Never waits: Timeout when the queue is full, Closed when the receiver is gone (the item is dropped).
    SendResult try_send(T item) { return try_send_or_keep(item); }
    // As try_send, but `item` is moved from only when Sent: a refused item stays with the caller, who may
    // offer it again without having made a copy.
    SendResult try_send_or_keep(T& item) {
        if (!state_) return SendResult::Closed;
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return SendResult::Closed;
        if (state_->items.size() >= state_->capacity) return SendResult::Timeout;
        state_->items.push_back(std::move(item));
        state_->not_empty.notify_one();
        state_->wake();
        return SendResult::Sent;
    }
    // Drops this handle: once every sender is gone the receiver sees the end.
    void close() { detach(); }
    // False once the receiver is gone: a sender that rarely sends can notice without sending.
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mu);
        return state_->receiver_alive;
    }

    // Sends `items` in order (moved from), waiting for room as `send` does; each time room opens it lets in
    // as many as fit, with one wake-up per chunk instead of one per item. Closed when the receiver is gone
    // before the last one is queued (what is left is dropped).
    SendResult send_all(std::span<T> items) {
        if (!state_) return SendResult::Closed;
        std::unique_lock lock(state_->mu);
        auto ready = [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; };
        if (!state_->receiver_alive) return SendResult::Closed;
        std::size_t at = 0;
        while (at < items.size()) {
            state_->not_full.wait(lock, ready);
            if (!state_->receiver_alive) return SendResult::Closed;
            const std::size_t fit = std::min(state_->capacity - state_->items.size(), items.size() - at);
            for (std::size_t i = 0; i < fit; ++i) state_->items.push_back(std::move(items[at++]));
            // Several receivers may share the queue: a chunk may feed more than one.
            if (fit > 1) {
                state_->not_empty.notify_all();
            } else if (fit == 1) {
                state_->not_empty.notify_one();
            }
            if (fit > 0) state_->wake();
        }
        return SendResult::Sent;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            if (--state_->senders == 0) {
                state_->not_empty.notify_all();
                state_->wake();
            }
        }
        state_.reset();
    }
    SendResult send_until(T item, std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!state_) return SendResult::Closed;
        std::unique_lock lock(state_->mu);
        auto ready = [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; };
        if (deadline) {
            if (!state_->not_full.wait_until(lock, *deadline, ready)) return SendResult::Timeout;
        } else {
            state_->not_full.wait(lock, ready);
        }
        if (!state_->receiver_alive) return SendResult::Closed;
        state_->items.push_back(std::move(item));
        state_->not_empty.notify_one();
        state_->wake();
        return SendResult::Sent;
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::optional<T> out;
        recv_until(out, std::nullopt);
        return out;
    }
    // As recv, waiting at most `limit`; `out` is set only for Item.
    RecvStatus recv_for(std::optional<T>& out, std::chrono::steady_clock::duration limit) {
        return recv_until(out, std::chrono::steady_clock::now() + limit);
    }
    RecvStatus recv_until(std::optional<T>& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock lock(state_->mu);
        auto ready = [&] { return !state_->items.empty() || state_->senders == 0; };
        if (deadline) {
            if (!state_->not_empty.wait_until(lock, *deadline, ready)) return RecvStatus::Timeout;
        } else {
            state_->not_empty.wait(lock, ready);
        }
        if (state_->items.empty()) return RecvStatus::Closed;
        out.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->not_full.notify_one();
        return RecvStatus::Item;
    }
    // Never waits: Item, or Timeout when the queue is empty, or Closed.
    RecvStatus try_recv(std::optional<T>& out) {
        if (!state_) return RecvStatus::Closed;
        std::lock_guard lock(state_->mu);
        if (state_->items.empty()) return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
        out.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->not_full.notify_one();
        return RecvStatus::Item;
    }
    // As recv_for, but every queued item (at most `max`, at least one) is appended to `out` under one lock,
    // and the room they leave is announced to the senders once.
    RecvStatus recv_all_for(std::vector<T>& out, std::size_t max, std::chrono::steady_clock::duration limit) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock lock(state_->mu);
        auto ready = [&] { return !state_->items.empty() || state_->senders == 0; };
        if (!state_->not_empty.wait_for(lock, limit, ready)) return RecvStatus::Timeout;
        if (state_->items.empty()) return RecvStatus::Closed;
        const std::size_t take = std::min(state_->items.size(), max == 0 ? std::size_t{1} : max);
        for (std::size_t i = 0; i < take; ++i) {
            out.push_back(std::move(state_->items.front()));
            state_->items.pop_front();
        }
        if (take > 1) {
            state_->not_full.notify_all();
        } else {
            state_->not_full.notify_one();
        }
        return RecvStatus::Item;
    }
    // `waker` runs (under the channel's lock, on the sending thread) whenever an item arrives or the last
    // sender goes: an event loop's receiver polls with `try_recv` after each call.
    void set_waker(std::function<void()> waker) {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        state_->waker = std::move(waker);
    }
    // As close, but the queued items come back to the caller, so none is left unanswered.
    std::deque<T> close_and_take() {
        std::deque<T> left;
        if (!state_) return left;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            state_->waker = nullptr;
            left.swap(state_->items);
            state_->not_full.notify_all();
        }
        state_.reset();
        return left;
    }
    // Senders from now on get Closed; queued items stay until the last handle goes.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive = false;
            state_->waker = nullptr;
            state_->not_full.notify_all();
        }
        state_.reset();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::State<T>> state_;
};

// A capacity of 0 counts as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvel::common::bounded_channel
