/*
 * Runs requests through a RequestHandler in memory, with no socket. A test builds a payload,
 * passes it to call, frames, answer or sql, each built on the one before, and compares the reply
 * as text. The handlers of one fixture share its engine, its throttle and the clock now_, so what
 * one of them does there can show in another.
 */
#pragma once
// Handlers over an engine of a scratch data directory whose "root" has a known password, with a login
// back-off on a clock the test moves, and the payloads and reply readers the handler tests share.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bounded_channel.h"
#include "common/config/server_config.h"
#include "common/query_cancel.h"
#include "net/handler.h"
#include "protocol/codec.h"
#include "protocol/message_type.h"
#include "protocol/push_message.h"
#include "sql/engine_test_util.h"
#include "sql/execution/engine/engine.h"

namespace korvel::net::testing {

namespace message_type = protocol::codec::message_type;
using Bytes = std::vector<std::uint8_t>;

// SetUp exports this value and logged_in sends it, so the two have to stay the same.
inline constexpr const char* kRootPassword = "root-secret";

// The capabilities go in raw after the three strings, without a count, so a test can pass fewer or
// more than five bytes to shape the tail.
inline Bytes login_payload(const std::string& user, const std::string& password, const std::string& database,
                           Bytes capabilities = {0, 0, 0, 0, 0}) {
    Bytes b;
    protocol::codec::put_string(b, user);
    protocol::codec::put_string(b, password);
    protocol::codec::put_string(b, database);
    b.insert(b.end(), capabilities.begin(), capabilities.end());
    return b;
}

inline Bytes query_payload(const std::string& database, const std::string& sql) {
    Bytes b;
    protocol::codec::put_string(b, database);
    protocol::codec::put_string(b, sql);
    return b;
}

// Bare SQL bytes with no database in front, unlike query_payload. The braces pick the vector's
// iterator-range constructor, since string iterators do not convert to bytes.
inline Bytes text_payload(const std::string& sql) { return {sql.begin(), sql.end()}; }

inline std::string text_of(const Frame& f) { return std::string(f.payload.as_string_view()); }

// Reads eight bytes, lowest first: 0, 1, 0, 0, 0, 0, 0, 0 gives 256. The payload must hold at
// least at + 8 bytes. The cast comes before the shift because a byte promotes to int, too narrow
// for shifts up to 56.
inline std::uint64_t u64_at(const Frame& f, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(f.payload[at + i]) << (8 * i);
    return v;
}

// "ERROR: text", "OK: 5", "LOGIN_FAILED: text", or the type number and payload size.
inline std::string describe(const Frame& f) {
    switch (f.msg_type) {
        case message_type::ERROR: return "ERROR: " + text_of(f);
        case message_type::LOGIN_FAILED: return "LOGIN_FAILED: " + text_of(f);
        case message_type::PONG: return "PONG";
        // The size check keeps u64_at inside the payload; a shorter OK is described without a
        // number.
        case message_type::OK: return f.payload.size() >= 8 ? "OK: " + std::to_string(u64_at(f, 0)) : "OK";
        default: return "type " + std::to_string(f.msg_type) + ", " + std::to_string(f.payload.size()) + " bytes";
    }
}

// The engine fixture of the SQL tests, with the bootstrap password set before the engine first opens.
class HandlerTest : public sql::execution::engine::testing::EngineTest {
  protected:
    // The last argument of setenv replaces a password inherited from the environment, which would
    // otherwise make logged_in fail.
    void SetUp() override {
        ::setenv("KORVEL_BOOTSTRAP_PASSWORD", kRootPassword, 1);
        // A server's engine encodes push frames as the real server's does.
        push_encoder_ = protocol::push_message::push_encoder();
        EngineTest::SetUp();
    }

    // Builds a new object per call, so a test has to change max_message_size_ before it makes the
    // handler.
    std::shared_ptr<const common::config::ServerConfig> config() const {
        auto c = std::make_shared<common::config::ServerConfig>();
        c->server.max_message_size = max_message_size_;
        return c;
    }
    std::unique_ptr<RequestHandler> handler(const std::string& peer = "10.0.0.1") {
        return std::make_unique<RequestHandler>(config(), engine_, peer, throttle_);
    }
    // A handler logged in as root; streaming as asked.
    std::unique_ptr<RequestHandler> logged_in(const std::string& database = "main", bool streaming = false) {
        auto h = handler();
        // The fifth capability byte is 1 to ask for streaming, 0 otherwise.
        const std::vector<Frame> r =
            frames(*h, message_type::LOGIN,
                   login_payload("root", kRootPassword, database, {0, 0, 0, 0, std::uint8_t(streaming ? 1 : 0)}));
        EXPECT_EQ(r.size(), 1u);
        // at() throws on an empty list, so a missing reply fails the test instead of reading past
        // the end.
        EXPECT_EQ(r.at(0).msg_type, message_type::LOGIN_OK) << describe(r.at(0));
        return h;
    }

    HandleResult call(RequestHandler& h, std::uint8_t type, const Bytes& payload = {},
                      std::optional<FrameSender> stream = std::nullopt) {
        return h.handle(Frame(type, Bytes(payload)), common::query_cancel::CancelToken::create(0), std::move(stream));
    }
    std::vector<Frame> frames(RequestHandler& h, std::uint8_t type, const Bytes& payload = {},
                              std::optional<FrameSender> stream = std::nullopt) {
        // A result of another kind fails the expectation and becomes an empty list, so the caller
        // carries on without a variant exception.
        HandleResult r = call(h, type, payload, std::move(stream));
        EXPECT_TRUE(std::holds_alternative<std::vector<Frame>>(r));
        return std::holds_alternative<std::vector<Frame>>(r) ? std::get<std::vector<Frame>>(std::move(r))
                                                             : std::vector<Frame>{};
    }
    // The one reply, described.
    std::string answer(RequestHandler& h, std::uint8_t type, const Bytes& payload = {}) {
        const std::vector<Frame> r = frames(h, type, payload);
        if (r.size() != 1) return std::to_string(r.size()) + " replies";
        return describe(r[0]);
    }
    std::string sql(RequestHandler& h, const std::string& text) {
        return answer(h, message_type::QUERY, text_payload(text));
    }

    std::uint64_t max_message_size_ = 67108864;
    LoginThrottle::Clock::time_point now_ = LoginThrottle::Clock::now();
    // The clock reads now_ through the fixture, so moving now_ takes effect at once, and nothing
    // may use the throttle after the fixture is gone.
    std::shared_ptr<LoginThrottle> throttle_ = std::make_shared<LoginThrottle>([this] { return now_; });
};

}  // namespace korvel::net::testing
