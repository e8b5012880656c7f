#include "net/login_throttle.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class Throttle : public ::testing::Test {
  protected:
    void fail(int times, const std::string& peer = "10.0.0.1") {
        for (int i = 0; i < times; ++i) throttle.record_failure(peer);
    }
    bool allowed(const std::string& peer = "10.0.0.1") { return throttle.admit(peer).allowed; }

    Clock::time_point now{Clock::now()};
    LoginThrottle throttle{[this] { return now; }};
};

TEST_F(Throttle, FiveFailuresWithinAMinuteBackOffForASecondThatDoubles) {
    fail(4);
    EXPECT_TRUE(allowed());
    fail(1);
    const LoginThrottle::Admission first = throttle.admit("10.0.0.1");
    EXPECT_FALSE(first.allowed);
    EXPECT_TRUE(first.first_refusal);
    // Reported once per back-off.
    EXPECT_FALSE(throttle.admit("10.0.0.1").first_refusal);
    EXPECT_TRUE(allowed("10.0.0.2"));
    // 1 s, then 2 s, 4 s, ... up to 60 s, each started by one more failure.
    Clock::duration backoff = 1s;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        now += backoff - 1ms;
        EXPECT_FALSE(allowed());
        now += 1ms;
        EXPECT_TRUE(allowed());
        fail(1);
        backoff = std::min<Clock::duration>(backoff * 2, 60s);
        EXPECT_TRUE(throttle.admit("10.0.0.1").first_refusal);
    }
    EXPECT_EQ(backoff, 60s);
    // A window of quiet after the back-off ends starts the count over.
    now += 60s + 61s;
    fail(4);
    EXPECT_TRUE(allowed());
}

TEST_F(Throttle, ASuccessOrFailuresSpreadWiderThanTheWindowStartOver) {
    fail(5);
    now += 1s;
    throttle.record_success("10.0.0.1");
    EXPECT_EQ(throttle.tracked(), 0u);
    fail(4);
    EXPECT_TRUE(allowed());

    // One failure every 16 s: never five within 60 s.
    for (int i = 0; i < 10; ++i) {
        now += 16s;
        fail(1, "10.0.0.3");
        EXPECT_TRUE(allowed("10.0.0.3"));
    }
}

TEST(LoginThrottle, TracksABoundedNumberOfAddresses) {
    Clock::time_point now = Clock::now();
    LoginThrottle throttle([&] { return now; }, {.max_addresses = 3});
    for (const char* peer : {"a", "b", "c"}) {
        for (int i = 0; i < 5; ++i) throttle.record_failure(peer);
        now += 1ms;
    }
    // Full of blocked addresses: the one that failed longest ago makes room.
    throttle.record_failure("d");
    EXPECT_EQ(throttle.tracked(), 3u);
    EXPECT_TRUE(throttle.admit("a").allowed);
    EXPECT_FALSE(throttle.admit("b").allowed);
    // Idle addresses go before any blocked one.
    now += 62s;
    throttle.record_failure("e");
    EXPECT_EQ(throttle.tracked(), 1u);
}

}  // namespace
}  // namespace korvel::net
