// The follower's reconnect loop against a port nobody listens on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/standby/standby.h"
#include "sql/engine_test_util.h"

namespace korvel::net::standby::testing {
namespace {

using sql::execution::engine::testing::log_field;

// A 127.0.0.1 port that was just free: bound to port 0, then closed.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class StandbyConnectionTest : public sql::execution::engine::testing::EngineTest {};

TEST_F(StandbyConnectionTest, ClosedPortBacksOffDoublingToThirtySeconds) {
    open();
    common::log::ScopedCapture capture;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::int64_t> slept;
    StandbyOptions options;
    options.sleep = [&](std::chrono::milliseconds d) {
        slept.push_back(d.count());
        if (slept.size() == 7) stop->store(true);
    };
    standby::run({.primary_addr = fmt::format("127.0.0.1:{}", closed_port()), .user = "r", .password = "secret-pw",
         .database = "main"},
        engine_, stop, options);
    const std::vector<std::int64_t> series{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    EXPECT_EQ(slept, series);
    std::vector<std::int64_t> logged;
    for (const common::log::Event& e : capture.sink().events()) {
        for (const common::log::Field& f : e.fields) EXPECT_EQ(f.value.find("secret-pw"), std::string::npos);
        if (e.message != "replication stream ended; reconnecting") continue;
        EXPECT_EQ(log_field(e, "error"), "storage error: connect primary: Connection refused (os error 111)");
        logged.push_back(std::stoll(log_field(e, "backoff_ms")));
    }
    // The stop seen after the seventh wait ends the loop before an eighth attempt.
    EXPECT_EQ(logged, series);
    EXPECT_TRUE(capture.sink().contains("replication link to the primary is not encrypted"));
}

TEST_F(StandbyConnectionTest, StopSetBeforeStartMakesNoAttempt) {
    open();
    common::log::ScopedCapture capture;
    auto stop = std::make_shared<std::atomic<bool>>(true);
    standby::run({.primary_addr = fmt::format("127.0.0.1:{}", closed_port())}, engine_, stop, {});
    EXPECT_FALSE(capture.sink().contains("replication stream ended; reconnecting"));
}

}  // namespace
}  // namespace korvel::net::standby::testing
