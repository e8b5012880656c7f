#pragma once
// An in-process server over the handler tests' engine: the runtime, the state and `serve` on a thread of
// its own, bound to 127.0.0.1 on a free port, stopped by the test (also when the test fails).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "net/handler_test_util.h"
#include "net/server/server.h"
#include "net/server/server_state.h"
#include "net/wire_client_util.h"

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

class ServerTest : public HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        open();
    }
    void TearDown() override {
        stop_server();
        HandlerTest::TearDown();
    }

    // Starts serving with the test's settings on top of a 127.0.0.1 configuration.
    void start(const std::function<void(common::config::ServerConfig&)>& tweak = {}) {
        auto cfg = std::make_shared<common::config::ServerConfig>();
        cfg->server.host = "127.0.0.1";
        port_ = free_port();
        cfg->server.port = port_;
        if (tweak) tweak(*cfg);
        runtime_ = server::Runtime::create(2);
        runtime_->start_blocking_pool(server::blocking_threads_for(*cfg));
        state_ = server::ServerState::create(cfg, engine_);
        stop_ = std::make_unique<TestStop>();
        thread_ = std::thread([this] {
            try {
                server::serve(*runtime_, state_, *stop_);
            } catch (const DbError& e) {
                serve_error_ = e.display();
            }
        });
        // Listening once a connection is taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                WireClient probe(port_);
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        FAIL() << "server did not start listening";
    }
    void stop_server() {
        if (thread_.joinable()) {
            stop_->fire();
            thread_.join();
        }
        runtime_.reset();
        state_.reset();
    }

    std::unique_ptr<WireClient> client(WireClient::Mode mode = WireClient::Mode::Plain, bool small_window = false) {
        return std::make_unique<WireClient>(port_, mode, small_window);
    }
    // A client logged in as root; streaming as asked.
    std::unique_ptr<WireClient> logged_in_client(bool streaming = false, WireClient::Mode mode = WireClient::Mode::Plain,
                                                 bool small_window = false) {
        auto c = client(mode, small_window);
        c->send(message_type::LOGIN,
                login_payload("root", kRootPassword, "main", {0, 0, 0, 0, std::uint8_t(streaming ? 1 : 0)}));
        std::optional<Frame> r = c->read();
        EXPECT_TRUE(r && r->msg_type == message_type::LOGIN_OK) << (r ? describe(*r) : "no reply");
        return c;
    }
    std::string reply_of(WireClient& c, const std::string& sql) {
        c.send(message_type::QUERY, text_payload(sql));
        std::optional<Frame> r = c.read();
        return r ? describe(*r) : "no reply";
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<server::Runtime> runtime_;
    std::shared_ptr<server::ServerState> state_;
    std::unique_ptr<TestStop> stop_;
    std::thread thread_;
    std::string serve_error_;
};

// Waits until the capture holds an event with `message`; false after `limit`.
inline bool wait_for_event(common::log::CaptureSink& sink, std::string_view message,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (sink.contains(message)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The value of `field` in the latest event with `message` (start-up probes log first), or "(none)".
inline std::string field_of(const common::log::CaptureSink& sink, std::string_view message, std::string_view field) {
    const std::vector<common::log::Event> events = sink.events();
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->message != message) continue;
        for (const common::log::Field& f : e->fields) {
            if (f.name == field) return f.value;
        }
    }
    return "(none)";
}

}  // namespace korvel::net::testing
