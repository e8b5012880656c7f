#pragma once
// Hand-offs into an I/O context from threads that do not run it (blocking jobs, engine writers). While the
// context destroys its queued handlers on shutdown, a post from such a thread would race with that: once
// the gate is closed, a late handler is kept instead, and destroyed when nothing runs any more. Included by
// .cpp files only.
//
//   post_gate(executor).post(executor, [state] { state->timer.cancel(); });
//   gate.close(); io.shutdown(); pool.join(); gate.discard();

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::net {

// One per execution context (an Asio service); any thread.
class PostGate : public asio::execution_context::service {
  public:
    using key_type = PostGate;
    inline static asio::execution_context::id id;

    explicit PostGate(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~PostGate() override { discard(); }

    // Posts `handler` to `executor` while the gate is open; keeps it unrun once it is closed.
    template <class Executor, class Handler>
    void post(const Executor& executor, Handler&& handler) {
        {
            std::shared_lock open(gate_);
            if (!closed_) {
                asio::post(executor, std::forward<Handler>(handler));
                return;
            }
        }
        std::lock_guard lock(kept_mu_);
        kept_.push_back(std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
    }

    // Waits for the posts in progress; later ones are kept.
    void close() {
        std::unique_lock shut(gate_);
        closed_ = true;
    }
    // Destroys the kept handlers; for when no thread may post any more or what they hold is safe to end.
    void discard() {
        std::vector<std::unique_ptr<Kept>> kept;
        {
            std::lock_guard lock(kept_mu_);
            kept.swap(kept_);
        }
    }

  private:
    struct Kept {
        virtual ~Kept() = default;
    };
    template <class H>
    struct Held final : Kept {
        explicit Held(H&& h) : handler(std::move(h)) {}
        explicit Held(const H& h) : handler(h) {}
        H handler;
    };

    // The context's own shutdown closes the gate too, for contexts no runtime looks after.
    void shutdown() override { close(); }

    std::shared_mutex gate_;
    bool closed_ = false;
    std::mutex kept_mu_;
    std::vector<std::unique_ptr<Kept>> kept_;
};

// The gate of the executor's context.
template <class Executor>
PostGate& post_gate(const Executor& executor) {
    return asio::use_service<PostGate>(asio::query(executor, asio::execution::context));
}

}  // namespace korvel::net
