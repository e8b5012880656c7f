/*
 * Exercises supervised background work from the inside out: the round loop with its back-off, the
 * text taken from a fault, the guard around single work items, the interruptible sleep, and the
 * handle that owns a thread. Logged events are the main evidence for faults and abandoned joins,
 * so those tests open a capture before any work runs. The thread tests share a stop flag and a
 * state block with the round's closure. Once the test has dropped its own reference to that block,
 * an expired weak pointer shows that the thread has let go of its closure.
 */
#include "common/thread_supervisor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/thread_name.h"
#include "support/bounded_wait.h"

namespace korvel::common::thread_supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These texts are compared whole with the logged message. Several tests expect no such event and
// would pass unnoticed if a text drifted, but each text is also required to appear in at least one
// other test.
constexpr const char* kRoundPanicked = "supervised background thread panicked; retrying round after backoff";
constexpr const char* kAbandoned =
    "supervised thread did not stop within the shutdown timeout; abandoning join";
constexpr const char* kItemPanicked = "background work item panicked; skipping it and continuing";

// Returns the first field of that name. The placeholder makes a missing field fail a text
// comparison, while `backoffs` would throw from `std::stol` on it.
std::string field(const log::Event& e, const std::string& name) {
    for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
    }
    return "<none>";
}

// Copies the matching events in the order the sink holds them, so callers can index them by
// occurrence.
std::vector<log::Event> events_with(log::CaptureSink& sink, const std::string& message) {
    std::vector<log::Event> out;
    for (auto& e : sink.events()) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

// Polls `cond` for up to the test wait limit.
template <class F>
bool eventually(F cond) {
    auto until = Clock::now() + korvel::test::kWaitLimit;
    while (Clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return cond();
}

// Rounds down to whole milliseconds, so a lower bound such as 120 is met only when the full time
// has passed.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs the round loop on the test thread with a recording sleep that stops the loop after `sleeps` back-offs.
std::vector<long> backoffs(const Round& round, std::size_t sleeps, log::CaptureSink& sink) {
    // The loop ends only through the fake sleep, so `sleeps` must be at least 1 and the round must
    // keep faulting often enough to reach it. No real time passes, which lets a test walk through
    // minutes of back-off.
    std::atomic<bool> stop{false};
    std::vector<long> slept;
    run_rounds("korvel-test", stop, round, Limits{},
               [&](const std::atomic<bool>&, std::chrono::milliseconds d) {
                   slept.push_back(static_cast<long>(d.count()));
                   if (slept.size() == sleeps) stop = true;
               });
    std::vector<long> logged;
    for (auto& e : events_with(sink, kRoundPanicked)) logged.push_back(std::stol(field(e, "backoff_ms")));
    // The delay announced in the log has to be the one actually handed to the sleep.
    EXPECT_EQ(logged, slept);
    return logged;
}

// The delay starts at 100 ms and doubles nine times to 51200. The next doubling would give 102400,
// which is cut to 60000 and stays there for the last three.
TEST(ThreadSupervisor, FaultingRoundsBackOffDoublingUpToOneMinute) {
    log::ScopedCapture capture;
    auto logged = backoffs([] { throw InternalFault("boom"); }, 13, capture.sink());
    const std::vector<long> expected = {100,   200,   400,   800,   1600,  3200, 6400,
                                        12800, 25600, 51200, 60000, 60000, 60000};
    EXPECT_EQ(logged, expected);
    auto events = events_with(capture.sink(), kRoundPanicked);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "korvel::common::thread_supervisor");
    EXPECT_EQ(field(events[0], "thread"), "korvel-test");
    EXPECT_EQ(field(events[0], "panic"), "boom");
}

TEST(ThreadSupervisor, NormalRoundResetsTheBackoff) {
    log::ScopedCapture capture;
    int calls = 0;
    // fault, fault, normal, fault, fault
    auto logged = backoffs(
        [&] {
            if (++calls != 3) throw std::logic_error("broken");
        },
        4, capture.sink());
    // Four back-offs take five calls. The third call succeeds without sleeping, so the fourth
    // waits 100 ms again where an unbroken run of faults would have reached 400.
    EXPECT_EQ(logged, (std::vector<long>{100, 200, 100, 200}));
}

// The round raises the flag itself and then throws, so the loop meets the fault with the stop
// already requested. It must return without logging a retry that will not happen.
TEST(ThreadSupervisor, FaultAfterStopEndsSilently) {
    log::ScopedCapture capture;
    std::atomic<bool> stop{false};
    run_rounds("korvel-test", stop, [&] {
        stop = true;
        throw InternalFault("late");
    });
    EXPECT_TRUE(events_with(capture.sink(), kRoundPanicked).empty());
}

TEST(ThreadSupervisor, EscapedDbErrorIsAFaultButAllocationFailurePropagates) {
    log::ScopedCapture capture;
    auto logged = backoffs([] { throw DbError::storage("disk gone"); }, 1, capture.sink());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(field(events_with(capture.sink(), kRoundPanicked)[0], "panic"), "storage error: disk gone");

    // The flag stays false, so the exception is the only way out of this loop. Retrying a failed
    // allocation as an ordinary fault would keep the test from ending.
    std::atomic<bool> stop{false};
    EXPECT_THROW(run_rounds("korvel-test", stop, [] { throw std::bad_alloc(); }), std::bad_alloc);
}

// Standard exceptions give their `what()`, and thrown strings give themselves, whether owned or a
// literal, which `make_exception_ptr` stores as a `const char*`. Any other payload, such as 42,
// gets the fixed text.
TEST(ThreadSupervisor, PanicMessageReadsTextPayloads) {
    struct Case {
        std::exception_ptr fault;
        const char* text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(InternalFault("internal error: entered unreachable code: x")),
         "internal error: entered unreachable code: x"},
        {std::make_exception_ptr(std::out_of_range("index 9")), "index 9"},
        {std::make_exception_ptr(std::string("owned text")), "owned text"},
        {std::make_exception_ptr("literal text"), "literal text"},
        {std::make_exception_ptr(42), "non-string panic payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(panic_message(c.fault), c.text);
    }
}

TEST(ThreadSupervisor, GuardedWorkReturnsItsResultOrNothing) {
    log::ScopedCapture capture;
    EXPECT_EQ(run_guarded("korvel-bw-worker", [] { return 7; }), std::optional<int>(7));
    EXPECT_TRUE(run_guarded("korvel-bw-flush", [] {}));
    EXPECT_TRUE(capture.sink().events().empty());

    // The return type is spelled out because a lambda that only throws would deduce void, and
    // comparing with `nullopt` needs the optional that work with a result gives.
    EXPECT_EQ(run_guarded("korvel-bw-flush", []() -> std::size_t { throw InternalFault("bad state"); }),
              std::nullopt);
    EXPECT_FALSE(run_guarded("korvel-bw-flush", [] { throw 1; }));
    auto events = events_with(capture.sink(), kItemPanicked);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(field(events[0], "thread"), "korvel-bw-flush");
    EXPECT_EQ(field(events[0], "panic"), "bad state");
    EXPECT_EQ(field(events[1], "panic"), "non-string panic payload");
}

// Here the guard differs from the round loop: `run_rounds` treats an escaped `DbError` as a fault
// to retry, while the guard hands it to the caller with kind and message intact and logs nothing.
TEST(ThreadSupervisor, GuardPassesDbErrorsAndAllocationFailuresThrough) {
    log::ScopedCapture capture;
    try {
        run_guarded("korvel-bw-flush", [] { throw DbError::resource_busy("table pinned"); });
        ADD_FAILURE() << "the DbError was swallowed";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), "table pinned");
    }
    EXPECT_THROW(run_guarded("korvel-bw-flush", [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_TRUE(capture.sink().events().empty());
}

TEST(ThreadSupervisor, SleepEndsAtTheDurationOrTheFlag) {
    std::atomic<bool> stop{true};
    auto start = Clock::now();
    sleep_until_stopped(stop, 60s);
    // At once rather than after the minute: a third of it leaves room for a loaded machine.
    EXPECT_LT(elapsed_ms(start), 20000);

    stop = false;
    start = Clock::now();
    sleep_until_stopped(stop, 120ms);
    EXPECT_GE(elapsed_ms(start), 120);
    EXPECT_LT(elapsed_ms(start), 1000);

    // The flag is raised about 30 ms into a one-minute sleep by a plain store with no
    // notification, so the sleep has to notice the change by itself.
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        stop = true;
    });
    start = Clock::now();
    sleep_until_stopped(stop, 60s);
    // Not an ASSERT: returning here would destroy a joinable `std::thread`, which terminates the
    // process, and `setter` also refers to the local flag.
    EXPECT_LT(elapsed_ms(start), 1000);
    setter.join();
}

// State a round shares with the test; the thread holds its own reference.
struct Shared {
    // The atomics are read while the thread runs. `thread_name` is a plain string, so the test may
    // read it only once the thread has been joined.
    std::atomic<int> rounds{0};
    std::atomic<bool> release{false};
    std::atomic<bool> in_round{false};
    std::string thread_name;
};

TEST(ThreadSupervisor, SpawnedThreadRunsNamedRoundsUntilStopped) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Shared>();
    // The round sleeps on the same flag that `stop()` raises. Without that, the stop would have to
    // wait out the 10 s sleep.
    auto t = SupervisedThread::spawn("korvel-flush", stop, [shared, stop] {
        if (shared->rounds.fetch_add(1) == 0) shared->thread_name = platform::current_thread_name();
        sleep_until_stopped(*stop, 10s);
    });
    ASSERT_TRUE(eventually([&] { return shared->rounds.load() >= 1; }));
    auto start = Clock::now();
    t.stop();
    EXPECT_LT(elapsed_ms(start), 1000);
    // The round raises the counter before it stores the name, so having seen `rounds` reach 1 is
    // not enough. The join inside `stop()` is what orders that write before this read.
    EXPECT_EQ(shared->thread_name, "korvel-flush");
    EXPECT_TRUE(stop->load());
    t.stop();  // a second stop has nothing left to join
    SupervisedThread moved = std::move(t);
    moved.stop();
    t.stop();  // nor has a moved-from handle
}

TEST(ThreadSupervisor, StopInterruptsALongBackoff) {
    log::ScopedCapture capture;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Limits limits;
    limits.initial_backoff = 60s;
    auto t = SupervisedThread::spawn(
        "korvel-auto-compact", stop, [] { throw InternalFault("always"); }, limits);
    // Waiting for the logged fault makes sure the thread has reached its 60 s back-off, so the
    // stop has something to interrupt. The missing abandon warning shows that the join succeeded.
    ASSERT_TRUE(eventually([&] { return !events_with(capture.sink(), kRoundPanicked).empty(); }));
    auto start = Clock::now();
    t.stop();
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_TRUE(events_with(capture.sink(), kAbandoned).empty());
}

TEST(ThreadSupervisor, StuckThreadIsAbandonedAfterTheTimeoutAndKeepsItsState) {
    log::ScopedCapture capture;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Shared>();
    Limits limits;
    limits.stop_timeout = 300ms;
    auto t = SupervisedThread::spawn(
        "korvel-close-of-day", stop,
        [shared] {
            // This round ignores the stop flag and waits for `release`, so `stop()` has to run
            // into its 300 ms timeout.
            shared->in_round = true;
            (void)korvel::test::wait_until([&] { return static_cast<bool>(shared->release); },
                                           "`shared.release` to be set");
            shared->rounds.fetch_add(1);
            shared->in_round = false;
        },
        limits);
    // The stop must not come before the round has begun, or the loop could see the flag first and
    // end normally, with nothing to abandon.
    ASSERT_TRUE(eventually([&] { return shared->in_round.load(); }));
    auto start = Clock::now();
    t.stop();
    EXPECT_GE(elapsed_ms(start), 300);
    EXPECT_LT(elapsed_ms(start), 2000);
    auto warnings = events_with(capture.sink(), kAbandoned);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(field(warnings[0], "thread"), "korvel-close-of-day");
    EXPECT_EQ(field(warnings[0], "timeout_ms"), "300");

    // The abandoned thread still runs on the state it co-owns, after the test dropped its handle.
    std::weak_ptr<Shared> weak = shared;
    // After the reset below, the block lives only through the thread's closure. `raw` is usable
    // because the round is still waiting for `release`; once that is set, the thread may free the
    // block at any moment, so nothing may touch `raw` afterwards.
    auto* raw = shared.get();
    shared.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(raw->in_round.load());
    raw->release = true;
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the thread ended and let go of its state";
}

TEST(ThreadSupervisor, StopJoinsAnEndedThreadAtOnce) {
    log::ScopedCapture capture;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Shared>();
    std::weak_ptr<Shared> weak = shared;
    auto t = SupervisedThread::spawn("korvel-flush", stop, [shared] { shared->rounds.fetch_add(1); });
    shared.reset();
    // Whoever else holds the flag ends the thread, as the segment manager does.
    stop->store(true);
    // The round's closure is now the only owner of the block, so its expiry shows that the thread
    // is past its last round before `stop()` is called.
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    auto start = Clock::now();
    t.stop();
    // At once rather than after the 10 s stop timeout, with a third of it to spare on a loaded machine.
    EXPECT_LT(elapsed_ms(start), 3000);
    EXPECT_TRUE(events_with(capture.sink(), kAbandoned).empty());
}

TEST(ThreadSupervisor, ReleasedHandleLeavesTheThreadRunningUntilItsFlag) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Shared>();
    std::weak_ptr<Shared> weak = shared;
    {
        auto t = SupervisedThread::spawn("korvel-flush", stop, [shared, stop] {
            shared->rounds.fetch_add(1);
            sleep_until_stopped(*stop, 5ms);
        });
        // Gives up the handle's hold on the thread, so leaving the scope neither raises the flag
        // nor joins. Compare `DroppedHandleStopsItsThread`, where the destructor raises it.
        t.detach();
    }
    shared.reset();
    ASSERT_FALSE(weak.expired());
    std::shared_ptr<Shared> still = weak.lock();
    ASSERT_TRUE(still);
    int before = still->rounds.load();
    // Needs at least three more rounds than were counted after the handle had gone, so a round
    // already under way at that point cannot satisfy it.
    EXPECT_TRUE(eventually([&] { return still->rounds.load() > before + 2; }));
    // The test's own reference has to go first, or the weak pointer could never expire.
    still.reset();
    stop->store(true);
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(ThreadSupervisor, DroppedHandleStopsItsThread) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Shared>();
    std::weak_ptr<Shared> weak = shared;
    {
        auto t = SupervisedThread::spawn("korvel-dropped", stop, [shared, stop] {
            shared->rounds.fetch_add(1);
            sleep_until_stopped(*stop, 5ms);
        });
        // Leaves the closure as sole owner before the handle is destroyed, so the final wait
        // watches the thread alone.
        shared.reset();
    }
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace korvel::common::thread_supervisor
