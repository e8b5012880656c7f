/*
 * Checks how a running query is told to stop. A token holds a cancel reason, an optional deadline
 * and a state, and its check throws an SQL error once the query has to end. Each thread has a slot
 * for its current token, so code deep inside a query can check without being handed one. Another
 * thread cancels the token, and the query's thread notices at its next check. The slot outlives a
 * single test, so tests that fill it by hand empty it again at the end.
 */
#include "common/query_cancel.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::common::query_cancel {
namespace {

using namespace std::chrono_literals;

// The text of the error a check throws, or "" when it passes.
std::string check_text(const CancelToken& token) {
    try {
        token.check();
    } catch (const DbError& e) {
        // Checked here so that every refusal seen through this helper is also tested for its kind,
        // not only its text.
        EXPECT_EQ(e.kind(), ErrorKind::Sql);
        return e.message();
    }
    return "";
}

std::string check_current_text() {
    try {
        check_current();
    } catch (const DbError& e) {
        return e.message();
    }
    return "";
}

constexpr const char* kDisconnected = "query cancelled because the client disconnected";
constexpr const char* kTimeout = "query exceeded the statement timeout";

TEST(QueryCancel, FreshTokensPassAndTakeIncreasingIds) {
    // A timeout of 0 means no deadline at all, not one that has already passed.
    auto a = CancelToken::create(0);
    auto b = CancelToken::create(30);
    EXPECT_EQ(check_text(*a), "");
    EXPECT_EQ(check_text(*b), "");
    EXPECT_GT(b->query_id(), a->query_id());
    EXPECT_GE(a->query_id(), 1u);
    EXPECT_EQ(a->state(), CancelToken::kNew);
    EXPECT_FALSE(a->deadline());
    EXPECT_TRUE(b->deadline());
}

TEST(QueryCancel, FirstReasonWinsAndDisconnectYieldsToALaterKill) {
    auto t = CancelToken::create(0);
    t->cancel("query 1 was killed by user 'a'");
    t->cancel("query 1 was killed by user 'b'");
    EXPECT_EQ(check_text(*t), "query 1 was killed by user 'a'");
    EXPECT_EQ(check_text(*t), "query 1 was killed by user 'a'") << "the reason is copied, not taken";

    auto d = CancelToken::create(0);
    d->cancel_disconnected();
    EXPECT_EQ(check_text(*d), kDisconnected);
    // A disconnect is the weaker reason: a later kill replaces it, whereas between two kills the
    // first one stays.
    d->cancel("query 2 was killed by user 'root'");
    EXPECT_EQ(check_text(*d), "query 2 was killed by user 'root'");
}

TEST(QueryCancel, DeadlineCountsFromTheArrivalOfTheRequest) {
    auto now = Clock::now();
    // The request arrived two seconds ago with one second allowed, so the deadline passed a second
    // before the token was made.
    auto late = CancelToken::create(1, now - 2s);
    EXPECT_EQ(check_text(*late), kTimeout);
    try {
        late->check();
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: query exceeded the statement timeout");
    }
    auto early = CancelToken::create(1, now);
    EXPECT_EQ(check_text(*early), "");
    EXPECT_EQ(*early->deadline(), now + 1s);

    // A cancellation takes precedence over the timeout.
    late->cancel_disconnected();
    EXPECT_EQ(check_text(*late), kDisconnected);
}

TEST(QueryCancel, UnrepresentableDeadlineMeansNoDeadline) {
    // The last value is 9223372036 + 1 seconds, the smallest whole number of seconds whose
    // nanoseconds no longer fit a signed 64-bit count. A wrapped result would lie in the past and
    // stop the query at once.
    for (std::uint64_t secs : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                               std::uint64_t{std::numeric_limits<std::int64_t>::max() / 1000000000} + 1}) {
        SCOPED_TRACE(secs);
        auto t = CancelToken::create(secs);
        EXPECT_FALSE(t->deadline());
        EXPECT_EQ(check_text(*t), "");
    }
    // Far but representable: kept.
    auto far = CancelToken::create(100ull * 365 * 24 * 3600);
    // One hundred years are 3153600000 seconds, about a third of what the nanosecond count can
    // hold.
    ASSERT_TRUE(far->deadline());
    EXPECT_GT(*far->deadline(), Clock::now());
}

TEST(QueryCancel, NotCancellableTokensAlwaysPass) {
    // The token is past its deadline and also cancelled, so the passing check below shows that the
    // not-cancellable state overrides both.
    auto t = CancelToken::create(1, Clock::now() - 5s);
    t->cancel("killed");
    t->make_not_cancellable();
    EXPECT_EQ(check_text(*t), "");
    // Marking it as running afterwards must not make it cancellable again.
    t->mark_running();
    EXPECT_EQ(t->state(), CancelToken::kNotCancellable);

    auto r = CancelToken::create(0);
    r->mark_running();
    EXPECT_EQ(r->state(), CancelToken::kRunning);
}

TEST(QueryCancel, EmptySlotPassesAndHasNoFlag) {
    // Clears the slot first, since it belongs to the thread and not to the test.
    set_current(nullptr);
    EXPECT_EQ(check_current_text(), "");
    EXPECT_EQ(current_cancel_flag(), nullptr);
    disable_current();
    EXPECT_EQ(check_current_text(), "");
}

TEST(QueryCancel, SlotChecksTheRegisteredToken) {
    auto t = CancelToken::create(0);
    EXPECT_EQ(swap_current(t), nullptr);
    auto flag = current_cancel_flag();
    // Pointer equality: the slot hands out the token's own flag, so a holder sees a cancellation
    // that comes later.
    ASSERT_EQ(flag, t->cancelled_flag());
    EXPECT_EQ(check_current_text(), "");

    // Cancelled from another thread, the way KILL QUERY arrives.
    std::thread([t] { t->cancel("query was killed"); }).join();
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(check_current_text(), "query was killed");

    // Past the apply point every check passes.
    disable_current();
    EXPECT_EQ(check_current_text(), "");
    // Disabling changes the token's state but leaves it in the slot, so the swap still returns it.
    EXPECT_EQ(swap_current(nullptr), t);
}

TEST(QueryCancel, SlotIsPerThread) {
    auto t = CancelToken::create(0);
    t->cancel_disconnected();
    ScopedCurrent scope(t);
    EXPECT_EQ(check_current_text(), kDisconnected);
    std::string other;
    // A new thread starts with an empty slot, so its check passes although the token is already
    // cancelled.
    std::thread([&] { other = check_current_text(); }).join();
    EXPECT_EQ(other, "");
}

TEST(QueryCancel, ScopeRestoresThePreviousTokenAlsoOnException) {
    auto outer = CancelToken::create(0);
    auto inner = CancelToken::create(0);
    set_current(outer);
    try {
        ScopedCurrent scope(inner);
        EXPECT_EQ(current_cancel_flag(), inner->cancelled_flag());
        // Unwinding destroys the scope before the handler runs, so the outer token is back by the
        // time it is checked.
        throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_cancel_flag(), outer->cancelled_flag());
    { ScopedCurrent scope(inner); }
    EXPECT_EQ(swap_current(nullptr), outer);
}

}  // namespace
}  // namespace korvel::common::query_cancel
