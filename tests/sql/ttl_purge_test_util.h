#pragma once
// An engine with MONTH-partitioned TTL tables, a fake wall clock for the purge, and readers of what a pass
// left: the partition files, the catalog entries, the rows a SELECT still finds.

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "sql/batch_text_test_util.h"
#include "sql/execution/ttl_purge/ttl_purge.h"

namespace korvel::sql::execution::engine::testing {

using std::chrono::system_clock;

// The UTC instant of a day and time, to the microsecond.
inline system_clock::time_point ttl_utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0,
                                        std::int64_t us = 0) {
    using namespace std::chrono;
    return system_clock::time_point(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
           microseconds(us);
}

// MONTH(ts) with a TTL of an hour: February 2024 lasts until this instant.
inline const system_clock::time_point kFebruaryExpires = ttl_utc(2024, 3, 1, 0, 59, 59, 999'999);

class TtlPurgeTest : public EngineTest {
  protected:
    // Opens with `seal_bytes` as the minimum seal size (0: the default, so small segments stay active),
    // through `faults` when given.
    void open_engine(std::uint64_t seal_bytes = 0, std::shared_ptr<platform::FaultInjector> faults = nullptr) {
        close_engine();
        config::EngineStorageSettings s = settings();
        if (seal_bytes != 0) s.min_segment_seal_size_bytes = seal_bytes;
        EngineOptions options;
        if (faults) options.files = platform::FileLayer(std::move(faults));
        engine_ = Engine::open(s, config::PubSubSettings{}, std::move(options));
    }
    void close_engine() {
        if (engine_) engine_->shutdown();
        engine_.reset();
    }

    // One pass at `now`; retry waits are recorded, not slept.
    std::uint64_t purge_at(system_clock::time_point now) {
        BackgroundTiming timing;
        timing.wall = [now] { return now; };
        timing.sleep = [this](const std::atomic<bool>&, common::thread_supervisor::Duration d) {
            waits_ms_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        return ttl_purge::purge_table(*engine_, timing);
    }

    void create_month_table(const std::string& table) {
        ASSERT_EQ(error_of("CREATE TABLE " + table + " (ts TIMESTAMP, id INT64) PARTITION BY MONTH(ts) TTL (ts, 3600)"),
                  "ok");
    }
    // `count` rows on the 10th of `month` ("2024-02"), ids from `first`.
    void insert_month(const std::string& table, const std::string& month, int first, int count) {
        std::string sql = "INSERT INTO " + table + " VALUES ";
        for (int i = 0; i < count; ++i) {
            if (i != 0) sql += ", ";
            sql += "('" + month + "-10 12:00:00', " + std::to_string(first + i) + ")";
        }
        ASSERT_EQ(error_of(sql), "ok");
    }
    void flush(const std::string& table) { ASSERT_EQ(error_of("FLUSH TABLE " + table), "ok"); }

    // The file names of the table directory that begin with "p".
    std::set<std::string> files_of(const std::string& table) const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(data_ / "main" / table)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("p")) out.insert(name);
        }
        return out;
    }
    std::set<std::string> files_of(const std::string& table, const std::string& key) const {
        std::set<std::string> out;
        for (const std::string& name : files_of(table)) {
            if (name.starts_with("p" + key + "_")) out.insert(name);
        }
        return out;
    }

    void set_partitions(const std::string& table, const std::vector<std::string>& keys) {
        std::unique_lock write(engine_->catalogs()->lock);
        schema::TableMeta* meta = engine_->catalogs()->map.at("main").table_mut(table);
        meta->partitions.clear();
        for (const std::string& key : keys) meta->partitions.push_back(schema::PartitionInfo{.key = key});
    }
    std::vector<std::string> partitions_of(const std::string& table) const {
        std::vector<std::string> out;
        for (const schema::PartitionInfo& p : table_meta("main", table)->partitions) out.push_back(p.key);
        return out;
    }

    // "key|rows" per partition as SHOW PARTITIONS counts them, keys ascending. (A SELECT hides the rows a
    // TTL expired by the real clock, so the tests count through the storage summaries instead.)
    std::vector<std::string> partition_rows(const std::string& table) {
        const QueryResult r = run("SHOW PARTITIONS FROM " + table);
        std::vector<std::string> out;
        for (const std::string& row : execution::testing::batch_texts(std::get<QueryResult::Rows>(r.value).batches)) {
            const std::size_t key = row.find('|') + 1;
            out.push_back(row.substr(key, row.rfind('|') - key));
        }
        return out;
    }

    std::vector<std::int64_t> waits_ms_;
};

// The events of one message.
inline std::vector<common::log::Event> events_of(const common::log::CaptureSink& sink, std::string_view message) {
    std::vector<common::log::Event> out;
    for (const common::log::Event& e : sink.events()) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

}  // namespace korvel::sql::execution::engine::testing
