#pragma once
// A real server over a given engine for tests: the runtime, the server state and `serve` on a thread of
// its own, bound to 127.0.0.1 on a port that was free a moment before. `stop` (or the destructor) ends it;
// connections still open are cut with the runtime. One owner; not copyable.
//
//   auto server = TestServer::start(engine);             // throws when it does not come up
//   WireClient c(server->port());                          // or server->address() for a standby

#include <chrono>
#include <condition_variable>
#include <functional>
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

namespace korvel::net::testing {

// A stop signal the test completes.
class TestStop final : public server::StopSignal {
  public:
    void arm(server::Runtime&, std::function<void()> on_stop) override {
        std::lock_guard lock(mu_);
        on_stop_ = std::move(on_stop);
        cv_.notify_all();
    }
    void fire() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return on_stop_ != nullptr; });
        if (on_stop_) std::exchange(on_stop_, nullptr)();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> on_stop_;
};

class TestServer {
  public:
    using Tweak = std::function<void(common::config::ServerConfig&)>;

    // Serving once this returns: a connection was taken.
    static std::unique_ptr<TestServer> start(std::shared_ptr<sql::execution::engine::Engine> engine,
                                             const Tweak& tweak = {}) {
        auto cfg = std::make_shared<common::config::ServerConfig>();
        cfg->server.host = "127.0.0.1";
        cfg->server.port = free_port();
        if (tweak) tweak(*cfg);
        std::unique_ptr<TestServer> s(new TestServer());
        s->port_ = cfg->server.port;
        s->runtime_ = server::Runtime::create(2);
        s->runtime_->start_blocking_pool(server::blocking_threads_for(*cfg));
        s->state_ = server::ServerState::create(cfg, std::move(engine));
        s->thread_ = std::thread([raw = s.get()] {
            try {
                server::serve(*raw->runtime_, raw->state_, raw->stop_);
            } catch (const DbError& e) {
                raw->serve_error_ = e.display();
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                WireClient probe(s->port_);
                return s;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("server did not start listening");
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
            thread_.join();
        }
        runtime_.reset();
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
