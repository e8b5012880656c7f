// The close-of-day pass on a fake clock: when a HOT table's archival fires, that it fires once per local
// date and not again after a restart, a failed close tried once that day, the unparseable close time, the
// minute-wise TTL purge; and both background threads as threads: their names, the standby, a faulted pass
// and the shutdown.

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine_test_util.h"
#include "sql/execution/engine/close_of_day.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// 2024-03-05 at hh:mm:ss UTC.
system_clock::time_point cod_utc(int day, int h, int m, int s) {
    using namespace std::chrono;
    return system_clock::time_point(sys_days(year(2024) / March / day)) + hours(h) + minutes(m) + seconds(s);
}

TEST(CloseOfDayClock, LocalDateAndTimeFollowTheZoneOffset) {
    struct Case {
        const char* name;
        system_clock::time_point wall;
        std::optional<std::int32_t> offset;
        std::optional<std::string> date;
        int hour;
        int minute;
    };
    const std::vector<Case> cases = {
        {"UTC", cod_utc(5, 17, 30, 0), 0, "2024-03-05", 17, 30},
        {"an hour east", cod_utc(5, 23, 30, 0), 3600, "2024-03-06", 0, 30},
        {"before the epoch", system_clock::time_point(30min), -3600, "1969-12-31", 23, 30},
        {"no zone", cod_utc(5, 17, 30, 0), std::nullopt, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundTiming t;
        t.utc_offset = [&](std::int64_t) { return c.offset; };
        const std::optional<LocalClock> got = local_clock_at(t, c.wall);
        ASSERT_EQ(got.has_value(), c.date.has_value());
        if (!got) continue;
        EXPECT_EQ(got->date, *c.date);
        EXPECT_EQ(got->hour, c.hour);
        EXPECT_EQ(got->minute, c.minute);
    }
}

class EngineCloseOfDay : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open({.files = platform::FileLayer(faults_)});
        ASSERT_EQ(error_of("CREATE TABLE h (id INT64, ts TIMESTAMP) HOT BY (ts) INDEX (id) CLOSE AT '17:30'"), "ok");
        cap_ = std::make_unique<common::log::ScopedCapture>();
    }
    void TearDown() override {
        cap_.reset();
        EngineTest::TearDown();
    }
    common::log::CaptureSink& sink() { return cap_->sink(); }

    // A fresh thread state, as after a restart; the sleep moves both fake clocks.
    CloseOfDayState& fresh_state() {
        state_ = std::make_unique<CloseOfDayState>();
        state_->engine = engine_;
        state_->timing.steady = [this] { return steady_; };
        state_->timing.wall = [this] { return wall_; };
        state_->timing.utc_offset = [this](std::int64_t) { return offset_; };
        state_->timing.sleep = [this](const std::atomic<bool>&, common::thread_supervisor::Duration d) {
            steady_ += d;
            wall_ += std::chrono::duration_cast<system_clock::duration>(d);
        };
        state_->last_ttl_purge = steady_;
        return *state_;
    }
    // One tick that ends at `at`.
    void tick_at(system_clock::time_point at) {
        if (!state_) fresh_state();
        wall_ = at - kCloseOfDayTick;
        close_of_day_thread(*state_);
    }
    // Closes started so far, each (db, table) as its firing event names it.
    std::vector<std::pair<std::string, std::string>> fired() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : sink().events()) {
            if (e.message == "close-of-day scheduler: firing table archival flush") {
                out.emplace_back(log_field(e, "db"), log_field(e, "table"));
            }
        }
        return out;
    }
    std::size_t archived() { return fired().size(); }
    std::size_t events_of(std::string_view message) {
        std::size_t n = 0;
        for (const auto& e : sink().events()) n += e.message == message ? 1 : 0;
        return n;
    }
    // Passes so far, told by an expired catalog entry of a TTL table that each pass removes.
    std::size_t purges() const { return purge_events_; }
    void arm_purge_probe() {
        std::unique_lock write(engine_->catalogs()->lock);
        engine_->catalogs()->map.at("main").table_mut("e")->partitions = {schema::PartitionInfo{.key = "20000101"}};
    }
    void count_purge(const common::log::CaptureSink& sink) {
        for (const auto& e : sink.events()) {
            if (e.message == "ttl purge: dropped expired partitions") ++purge_events_;
        }
    }
    void set_meta(const std::function<void(schema::TableMeta&)>& change) {
        std::unique_lock write(engine_->catalogs()->lock);
        change(*engine_->catalogs()->map.at("main").table_mut("h"));
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::unique_ptr<common::log::ScopedCapture> cap_;
    std::unique_ptr<CloseOfDayState> state_;
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(1000s);
    system_clock::time_point wall_;
    std::optional<std::int32_t> offset_ = 0;
    std::size_t purge_events_ = 0;
};

TEST_F(EngineCloseOfDay, FiresOnceAtTheCloseMinuteEachDay) {
    tick_at(cod_utc(5, 17, 29, 59));
    EXPECT_EQ(archived(), 0u);
    tick_at(cod_utc(5, 17, 30, 0));
    EXPECT_EQ(fired(), (std::vector<std::pair<std::string, std::string>>{{"main", "h"}}));
    EXPECT_EQ(table_meta("main", "h")->hot_last_close_date, std::optional<std::string>("2024-03-05"));
    tick_at(cod_utc(5, 17, 30, 30));
    tick_at(cod_utc(5, 23, 59, 59));
    EXPECT_EQ(archived(), 1u);
    // The next local date drops the entry: a tick before the close does not fire, one after does.
    tick_at(cod_utc(6, 0, 0, 30));
    EXPECT_EQ(archived(), 1u);
    tick_at(cod_utc(6, 18, 0, 0));
    EXPECT_EQ(archived(), 2u);
}

TEST_F(EngineCloseOfDay, TheCloseTimeIsLocalTime) {
    offset_ = 3600;  // 16:30 UTC is 17:30 here
    tick_at(cod_utc(5, 16, 29, 59));
    EXPECT_EQ(archived(), 0u);
    tick_at(cod_utc(5, 16, 30, 0));
    EXPECT_EQ(archived(), 1u);
    // Without a local time nothing is due.
    offset_ = std::nullopt;
    fresh_state();
    tick_at(cod_utc(6, 20, 0, 0));
    EXPECT_EQ(archived(), 1u);
}

TEST_F(EngineCloseOfDay, TheStoredCloseDateKeepsARestartedServerFromFiringAgain) {
    set_meta([](schema::TableMeta& m) {
        m.hot_close_time = "08:00";
        m.hot_last_close_date = "2024-03-05";
    });
    tick_at(cod_utc(5, 9, 0, 30));
    EXPECT_EQ(archived(), 0u);
    // A close missed yesterday is caught up on the first tick after a start.
    set_meta([](schema::TableMeta& m) { m.hot_last_close_date = "2024-03-04"; });
    fresh_state();
    tick_at(cod_utc(5, 9, 0, 30));
    EXPECT_EQ(archived(), 1u);
}

TEST_F(EngineCloseOfDay, ACloseAtTimeFiresFromItsMinuteOn) {
    struct Case {
        system_clock::time_point at;
        bool fires;
    };
    const std::vector<Case> cases = {
        {cod_utc(5, 16, 4, 59), false}, {cod_utc(5, 16, 5, 0), true}, {cod_utc(5, 17, 0, 0), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fires ? "due" : "early");
        set_meta([](schema::TableMeta& m) {
            m.hot_close_time = "16:05";
            m.hot_last_close_date.reset();
        });
        const std::size_t before = archived();
        fresh_state();
        tick_at(c.at);
        EXPECT_EQ(archived() - before, c.fires ? 1u : 0u);
    }
}

TEST_F(EngineCloseOfDay, AFailedArchivalIsLoggedAndNotRetriedThatDay) {
    // The close's catalog save fails, every time.
    faults_->add({platform::FileOp::Rename, EIO, "catalogs", 0, 1000});
    tick_at(cod_utc(5, 17, 45, 0));
    EXPECT_EQ(events_of("close-of-day scheduler: table flush failed"), 1u);
    tick_at(cod_utc(5, 17, 45, 30));
    tick_at(cod_utc(5, 23, 0, 0));
    EXPECT_EQ(archived(), 1u);
    faults_->clear();
    EXPECT_EQ(read_catalog("main").get_table("h")->hot_last_close_date, std::nullopt);
    // The next local date tries again.
    tick_at(cod_utc(6, 17, 45, 0));
    EXPECT_EQ(archived(), 2u);
    EXPECT_EQ(read_catalog("main").get_table("h")->hot_last_close_date, std::optional<std::string>("2024-03-06"));
}

TEST_F(EngineCloseOfDay, AnUnparseableCloseTimeIsLoggedEveryTickAndNeverFires) {
    for (const char* text : {"8:00pm", "25:00", "9h", "12:60", "a\nb"}) {
        SCOPED_TRACE(text);
        set_meta([&](schema::TableMeta& m) { m.hot_close_time = text; });
        const std::size_t before = events_of("close-of-day scheduler: unparseable HOT CLOSE AT, skipping table");
        fresh_state();
        tick_at(cod_utc(5, 23, 0, 0));
        tick_at(cod_utc(5, 23, 0, 30));
        EXPECT_EQ(events_of("close-of-day scheduler: unparseable HOT CLOSE AT, skipping table") - before, 2u);
    }
    EXPECT_EQ(archived(), 0u);
    // The catalog's text goes into the line escaped: it cannot start a line of its own.
    set_meta([](schema::TableMeta& m) { m.hot_close_time = "x\nforged"; });
    tick_at(cod_utc(5, 23, 1, 0));
    std::string line;
    for (const auto& e : sink().events()) {
        if (e.message == "close-of-day scheduler: unparseable HOT CLOSE AT, skipping table") line = common::log::format_line(e);
    }
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("close_time=x\\nforged"), std::string::npos) << line;
}

TEST_F(EngineCloseOfDay, TheTtlPurgeRunsAtSixtySecondsThenEveryOtherTick) {
    auto faults = std::make_shared<platform::FaultInjector>();
    open({.files = platform::FileLayer(faults)});
    ASSERT_EQ(error_of("CREATE TABLE e (ts TIMESTAMP, id INT64) PARTITION BY DAY(ts) TTL (ts, 60)"), "ok");
    fresh_state();
    wall_ = cod_utc(5, 12, 0, 0);
    std::vector<std::size_t> seen;
    for (int i = 0; i < 5; ++i) {
        arm_purge_probe();
        common::log::ScopedCapture cap;
        close_of_day_thread(*state_);
        count_purge(cap.sink());
        seen.push_back(purges());
    }
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 1, 2, 2}));
    // A pass that cannot list a table directory fails, and the thread goes on.
    faults->add({platform::FileOp::List, EIO, "main/e", 0, 0});
    common::log::ScopedCapture cap;
    close_of_day_thread(*state_);
    EXPECT_TRUE(cap.sink().contains("ttl purge: run failed"));
}

TEST_F(EngineCloseOfDay, BothThreadsRunNamedAndStopWithoutWaitingOutTheirSleep) {
    ASSERT_TRUE(spawn_close_of_day_thread(engine_));
    EXPECT_FALSE(spawn_close_of_day_thread(engine_));  // the slot is taken
    EXPECT_EQ(engine_->background_threads(), (std::vector<std::string>{"korvel-auto-compact", "korvel-close-of-day"}));
    // A new thread names itself once it runs.
    auto named = [] {
        const auto names = engine_thread_names();
        return names.contains("korvel-auto-com") && names.contains("korvel-close-of");
    };
    EXPECT_TRUE(korvel::test::wait_until(named, "both background threads to name themselves"));
    const auto started = std::chrono::steady_clock::now();
    engine_->shutdown();
    // The close-of-day thread sleeps 30 s between passes, so a stop that waited out the sleep would take that
    // long; a tighter bound only measures the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_TRUE(engine_->background_threads().empty());
    EXPECT_FALSE(spawn_close_of_day_thread(engine_));
}

TEST_F(EngineCloseOfDay, AStandbyRunsNeitherThread) {
    engine_->set_read_only();
    EXPECT_FALSE(spawn_close_of_day_thread(engine_));
    engine_->shutdown();
    engine_.reset();
    config::ServerConfig standby;
    standby.replication.role = "standby";
    config::EngineStorageSettings s = config::engine_storage_settings(standby);
    s.data_dir = data_.string();
    s.default_database = "main";
    engine_ = Engine::open(s, config::PubSubSettings{});
    EXPECT_TRUE(engine_->background_threads().empty());
}

TEST_F(EngineCloseOfDay, AFaultedPassIsLoggedAndTheNextRunsAfterTheBackOff) {
    std::atomic<int> sleeps{0};
    BackgroundTiming timing;
    timing.limits.initial_backoff = 20ms;
    timing.sleep = [&](const std::atomic<bool>& stop, common::thread_supervisor::Duration) {
        if (sleeps.fetch_add(1) == 0) throw std::runtime_error("tick broke");
        common::thread_supervisor::sleep_until_stopped(stop, 5ms);
    };
    common::log::ScopedCapture cap;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(spawn_close_of_day_thread(engine_, timing));
    while (sleeps.load() < 2 && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    engine_->shutdown();
    EXPECT_GE(sleeps.load(), 2);
    EXPECT_TRUE(cap.sink().contains("supervised background thread panicked; retrying round after backoff"));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
