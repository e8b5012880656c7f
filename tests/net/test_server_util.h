#pragma once
// A real server over a given engine for tests: the runtime, the server state and `serve` on a thread of
// its own, bound to 127.0.0.1 on a port that was free a moment before (another when something took it
// meanwhile). `stop` (or the destructor) ends it; connections still open are cut with the runtime. One
// owner; not copyable.
//
//   auto server = TestServer::start(engine);             // throws when it does not come up
//   WireClient c(server->port());                          // or server->address() for a standby

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "common/config/server_config.h"
#include "net/server/server.h"
#include "net/server/server_state.h"
#include "net/wire_client_util.h"
#include "sql/execution/engine/engine.h"
#include "support/bounded_wait.h"

namespace korvel::net::testing {

// A stop signal the test completes. `serve` arms it once its listener is bound, so being armed tells
// the test that the port is its own.
class TestStop final : public server::StopSignal {
  public:
    void arm(server::Runtime&, std::function<void()> on_stop) override {
        std::lock_guard lock(mu_);
        on_stop_ = std::move(on_stop);
        armed_ = true;
        cv_.notify_all();
    }
    void fire() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return on_stop_ != nullptr || ended_; });
        if (on_stop_) std::exchange(on_stop_, nullptr)();
    }
    // `serve` returned or threw (without arming when it could not bind).
    void ended() {
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    // True once `serve` has ended; false when it has not within `limit`.
    bool wait_ended(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }
    // True once armed; false when `serve` ended first or nothing happened within `limit`.
    bool wait_armed(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return armed_ || ended_; });
        return armed_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> on_stop_;
    bool armed_ = false;
    bool ended_ = false;
};

class TestServer {
  public:
    using Tweak = std::function<void(common::config::ServerConfig&)>;

    // Listening on its own port once this returns. A port another process bound between the look-up and
    // the bind is given up for a fresh one, so a test never talks to someone else's server.
    static std::unique_ptr<TestServer> start(std::shared_ptr<sql::execution::engine::Engine> engine,
                                             const Tweak& tweak = {}) {
        std::string last_error = "server did not start listening";
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto cfg = std::make_shared<common::config::ServerConfig>();
            cfg->server.host = "127.0.0.1";
            cfg->server.port = free_port();
            if (tweak) tweak(*cfg);
            std::unique_ptr<TestServer> s(new TestServer());
            s->port_ = cfg->server.port;
            s->runtime_ = server::Runtime::create(2);
            s->runtime_->start_blocking_pool(server::blocking_threads_for(*cfg));
            s->state_ = server::ServerState::create(cfg, engine);
            s->thread_ = std::thread([raw = s.get()] {
                try {
                    server::serve(*raw->runtime_, raw->state_, raw->stop_);
                } catch (const DbError& e) {
                    raw->serve_error_ = e.display();
                }
                raw->stop_.ended();
            });
            if (s->stop_.wait_armed(std::chrono::seconds(10))) return s;
            s->stop();
            if (!s->serve_error_.empty()) last_error = s->serve_error_;
        }
        throw std::runtime_error(last_error);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() { stop(); }

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::shared_ptr<server::ServerState>& state() const { return state_; }
    // Stops accepting, ends the runtime (and every connection with it). Idempotent.
    void stop() {
        if (thread_.joinable()) {
            stop_.fire();
            if (!stop_.wait_ended(korvel::test::kWaitLimit))
                korvel::test::abandon("the server to stop serving", korvel::test::kWaitLimit);
            thread_.join();
        }
        if (runtime_) {
            // The runtime's end waits for its blocking jobs.
            std::packaged_task<void()> end([runtime = std::move(runtime_)]() mutable { runtime.reset(); });
            std::future<void> ended = end.get_future();
            std::thread(std::move(end)).detach();
            if (ended.wait_for(korvel::test::kWaitLimit) != std::future_status::ready) {
                korvel::test::abandon("the server's runtime to end", korvel::test::kWaitLimit);
            }
        }
        state_.reset();
    }

  private:
    TestServer() = default;

    std::uint16_t port_ = 0;
    std::unique_ptr<server::Runtime> runtime_;
    std::shared_ptr<server::ServerState> state_;
    TestStop stop_;
    std::thread thread_;
    std::string serve_error_;
};

}  // namespace korvel::net::testing
