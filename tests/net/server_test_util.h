#pragma once
// An in-process server over the handler tests' engine (`TestServer`), stopped by the test (also when the
// test fails).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "net/handler_test_util.h"
#include "net/test_server_util.h"
#include "net/wire_client_util.h"
#include "support/bounded_wait.h"

namespace korvel::net::testing {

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
        try {
            server_ = TestServer::start(engine_, tweak);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        port_ = server_->port();
    }
    void stop_server() {
        if (server_) server_->stop();
        server_.reset();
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
    std::unique_ptr<TestServer> server_;
};

// Waits until the capture holds an event with `message`; false after `limit`.
inline bool wait_for_event(common::log::CaptureSink& sink, std::string_view message,
                           std::chrono::milliseconds limit = korvel::test::kWaitLimit) {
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
