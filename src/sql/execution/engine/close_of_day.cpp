#include "sql/execution/engine/close_of_day.h"

#include <shared_mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/ddl/table.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/ttl_purge/ttl_purge.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;

namespace {

constexpr std::string_view kCloseOfDayTarget = "korvel::sql::execution::engine";

struct HotTable {
    std::string database;
    std::string table;
    std::string close_time;
    std::optional<std::string> last_close_date;
};

std::vector<HotTable> close_of_day_hot_tables(const Catalogs& catalogs) {
    std::vector<HotTable> out;
    std::shared_lock read(catalogs.lock);
    for (const auto& [db, catalog] : catalogs.map) {
        for (const auto& [name, meta] : catalog.tables) {
            if (!meta->hot_time_column || !meta->hot_close_time) continue;
            out.push_back({db, name, *meta->hot_close_time, meta->hot_last_close_date});
        }
    }
    return out;
}

void close_of_day_ttl_purge(CloseOfDayState& s) {
    {
        std::lock_guard lock(s.ttl_mu);
        const auto now = s.timing.steady_now();
        if (std::chrono::duration_cast<std::chrono::seconds>(now - s.last_ttl_purge) < kTtlPurgeInterval) return;
        s.last_ttl_purge = now;
    }
    try {
        ttl_purge::purge_table(*s.engine, s.timing);
    } catch (const DbError& e) {
        log::warn(kCloseOfDayTarget, "ttl purge: run failed", {{"error", e.display()}});
    }
}

}  // namespace

std::optional<LocalClock> local_clock_at(const BackgroundTiming& timing, std::chrono::system_clock::time_point wall) {
    using namespace std::chrono;
    const std::int64_t unix_seconds = floor<seconds>(wall.time_since_epoch()).count();
    const std::optional<std::int32_t> offset = timing.local_offset(unix_seconds);
    if (!offset) return std::nullopt;
    const std::int64_t local = unix_seconds + *offset;
    const sys_days day{days(local >= 0 ? local / 86400 : -((-local + 86399) / 86400))};
    const std::int64_t in_day = local - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (!ymd.ok() || y < 0 || y > 9999) return std::nullopt;
    LocalClock c;
    c.date = fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<int>(in_day / 3600);
    c.minute = static_cast<int>(in_day % 3600 / 60);
    c.second = static_cast<int>(in_day % 60);
    return c;
}

void close_of_day_thread(CloseOfDayState& s) {
    s.timing.sleep_for(*s.stop, kCloseOfDayTick);
    if (s.stop->load(std::memory_order_acquire)) return;
    const std::optional<LocalClock> now = local_clock_at(s.timing, s.timing.wall_now());
    if (now) {
        std::lock_guard lock(s.fired_mu);
        std::erase_if(s.fired_today, [&](const auto& e) { return std::get<2>(e) != now->date; });
    }
    const std::vector<HotTable> tables = close_of_day_hot_tables(*s.engine->catalogs());
    close_of_day_ttl_purge(s);
    // Without a local date no table can be told due: none fires rather than one firing at a wrong hour.
    if (!now) {
        if (!tables.empty()) log::warn(kCloseOfDayTarget, "close-of-day scheduler: local time unavailable, skipping tick");
        return;
    }
    for (const HotTable& t : tables) {
        const std::optional<std::pair<int, int>> close = execution::ddl::parse_hh_mm(t.close_time);
        if (!close) {
            log::warn(kCloseOfDayTarget, "close-of-day scheduler: unparseable HOT CLOSE AT, skipping table",
                      {{"db", t.database}, {"table", t.table}, {"close_time", t.close_time}});
            continue;
        }
        {
            std::lock_guard lock(s.fired_mu);
            if (s.fired_today.contains({t.database, t.table, now->date})) continue;
        }
        if (t.last_close_date == now->date) continue;
        const bool due = now->hour > close->first || (now->hour == close->first && now->minute >= close->second);
        if (!due) continue;
        log::info(kCloseOfDayTarget, "close-of-day scheduler: firing table archival flush",
                  {{"db", t.database}, {"table", t.table}, {"close_time", t.close_time}});
        try {
            s.engine->close_of_day_archive(t.database, t.table);
        } catch (const DbError& e) {
            log::warn(kCloseOfDayTarget, "close-of-day scheduler: table flush failed",
                      {{"db", t.database}, {"table", t.table}, {"error", e.display()}});
        }
        std::lock_guard lock(s.fired_mu);
        s.fired_today.emplace(t.database, t.table, now->date);
    }
}

bool spawn_close_of_day_thread(const std::shared_ptr<Engine>& engine, BackgroundTiming timing) {
    if (engine->read_only()) return false;
    auto state = std::make_shared<CloseOfDayState>();
    state->engine = engine;
    state->timing = std::move(timing);
    state->last_ttl_purge = state->timing.steady_now();
    const common::thread_supervisor::Limits limits = state->timing.limits;
    const common::thread_supervisor::StopFlag stop = state->stop;
    return engine->install_close_of_day_thread(common::thread_supervisor::SupervisedThread::spawn(
        "korvel-close-of-day", stop, [state] { close_of_day_thread(*state); }, limits));
}

void Engine::close_of_day_archive(std::string_view database, std::string_view table) {
    handler_calls().record("Engine::close_of_day_archive", {std::string(database), std::string(table)});
}

}  // namespace korvel::sql::execution::engine
