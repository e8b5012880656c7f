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
    void fail(int times, const std::string& peer = "10.0.0.1", const std::string& account = "root") {
        for (int i = 0; i < times; ++i) throttle.record_failure(peer, account);
    }
    bool allowed(const std::string& peer = "10.0.0.1", const std::string& account = "root") {
        return throttle.admit(peer, account).allowed;
    }

    Clock::time_point now{Clock::now()};
    LoginThrottle throttle{[this] { return now; }};
};

TEST_F(Throttle, FiveFailuresWithinAMinuteBackOffForASecondThatDoubles) {
    fail(4);
    EXPECT_TRUE(allowed());
    fail(1);
    const LoginThrottle::Admission first = throttle.admit("10.0.0.1", "root");
    EXPECT_FALSE(first.allowed);
    EXPECT_TRUE(first.first_refusal);
    // Reported once per back-off.
    EXPECT_FALSE(throttle.admit("10.0.0.1", "root").first_refusal);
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
        EXPECT_TRUE(throttle.admit("10.0.0.1", "root").first_refusal);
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
    throttle.record_success("10.0.0.1", "root");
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

// The back-off belongs to an address and an account together: a success clears its own pair alone.
TEST_F(Throttle, EachAccountOfAnAddressBacksOffAlone) {
    fail(5);
    EXPECT_FALSE(allowed());
    EXPECT_TRUE(allowed("10.0.0.1", "alice"));
    EXPECT_TRUE(allowed("10.0.0.2", "root"));
    throttle.record_success("10.0.0.1", "alice");
    throttle.record_success("10.0.0.2", "root");
    EXPECT_FALSE(allowed());
    // Account names are compared whole, however long, and not by their case.
    const std::string long_name(100000, 'x');
    fail(5, "10.0.0.1", long_name);
    EXPECT_FALSE(allowed("10.0.0.1", long_name));
    EXPECT_TRUE(allowed("10.0.0.1", long_name + "y"));
    EXPECT_TRUE(allowed("10.0.0.1", "Root"));
}

TEST(LoginThrottle, TracksABoundedNumberOfPairs) {
    Clock::time_point now = Clock::now();
    LoginThrottle throttle([&] { return now; }, {.max_entries = 3});
    for (const char* peer : {"a", "b", "c"}) {
        for (int i = 0; i < 5; ++i) throttle.record_failure(peer, "root");
        now += 1ms;
    }
    // Full of blocked pairs: the one that failed longest ago makes room.
    throttle.record_failure("d", "root");
    EXPECT_EQ(throttle.tracked(), 3u);
    EXPECT_TRUE(throttle.admit("a", "root").allowed);
    EXPECT_FALSE(throttle.admit("b", "root").allowed);
    // Idle pairs go before any blocked one.
    now += 62s;
    throttle.record_failure("e", "root");
    EXPECT_EQ(throttle.tracked(), 1u);
}

}  // namespace
}  // namespace korvel::net
