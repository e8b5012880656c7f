// The engine's columnar bulk insert of 1,000,000 rows (INT64, TIMESTAMP, FLOAT64, 20-byte VARCHAR), no keys,
// not HOT, outside bulk-import mode, measured in one run against `direct_bulk::bulk_append` of the same
// payload on the same engine's segment manager (each call into a fresh table, sides alternating, best of 5):
//   x_direct_append     the direct append's time over the bulk insert's; goal >= 0.9;
//   ceiling_x_direct_append   the same with the engine's own steps timed apart (a message of no rows: the
//                       privilege, the catalog copy, the parse and the catalog save) on top of the append.
// With an INT64 primary key on the first column:
//   pk_x_no_key         the insert without a key over the one with it;
//   key_check_share     the key check (the primary-key column decoded, keys collected and probed) within the
//                       insert with the key.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_bulk_rows.h"
#include "bench_timing.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "common/exec_pool.h"
#include "net/bulk_insert.h"
#include "protocol/bulk_batch.h"
#include "sql/execution/engine/bulk/bulk_keys.h"
#include "sql/execution/engine/engine.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/index/index_manager.h"
#include "storage/segment_writer/bulk_decode.h"
#include "storage/segment_writer/direct_bulk.h"

namespace {

using korvel::bench::seconds_of;

namespace fs = std::filesystem;
namespace cfg = korvel::common::config;
namespace eng = korvel::sql::execution::engine;
using korvel::bench::bulk_rows::Bytes;

constexpr std::uint32_t kRows = 1'000'000;

// The rows for a table of a three-letter name; `for_table` patches the name in.
Bytes bench_payload(std::uint32_t rows = kRows) {
    return korvel::bench::bulk_rows::payload("txx", rows);
}

void for_table(Bytes& payload, const std::string& name) {
    payload[3] = static_cast<std::uint8_t>(name[1]);
    payload[4] = static_cast<std::uint8_t>(name[2]);
}

// An empty directory of this process under the temp directory.
fs::path fresh_data_dir(const std::string& stem) {
    const fs::path data = fs::temp_directory_path() / (stem + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    return data;
}

// An engine over `data` whose default database is "main".
auto open_main(const fs::path& data) {
    cfg::EngineStorageSettings settings = cfg::engine_storage_settings(cfg::ServerConfig{});
    settings.data_dir = data.string();
    settings.default_database = "main";
    return eng::Engine::open(settings, cfg::PubSubSettings{});
}

eng::Session root_session() {
    eng::Session root;
    root.user = "root";
    root.database = "main";
    return root;
}

void BM_BulkInsertVsDirectAppend(benchmark::State& state) {
    const fs::path data = fresh_data_dir("korvel-bench-bulk-insert-");
    try {
        auto engine = open_main(data);
        eng::Session root = root_session();
        Bytes payload = bench_payload();
        int next = 0;
        // A fresh table of the given columns; its name.
        auto create = [&](const char* columns) {
            const std::string name{'t', static_cast<char>('a' + next / 26),
                                   static_cast<char>('a' + next % 26)};
            ++next;
            engine->execute(root, "CREATE TABLE " + name + " " + columns);
            for_table(payload, name);
            return name;
        };
        const char* plain = "(id INT64, ts TIMESTAMP, x FLOAT64, s VARCHAR)";
        const char* keyed = "(id INT64 PRIMARY KEY, ts TIMESTAMP, x FLOAT64, s VARCHAR)";
        for (auto _ : state) {
            double insert_s = 1e300, direct_s = 1e300, keyed_s = 1e300, check_s = 1e300;
            const auto insert = [&] {
                korvel::net::insert_bulk_payload(*engine, "main", payload, false, "root");
            };
            const auto direct = [&] {
                korvel::storage::catalog::schema::DatabaseCatalog catalog;
                {
                    std::shared_lock read(engine->catalogs()->lock);
                    catalog = engine->catalogs()->map.at("main");
                }
                return seconds_of([&] {
                    const auto parsed = korvel::protocol::bulk_batch::parse(payload);
                    korvel::storage::segment_manager::direct_bulk::bulk_append(*engine->segment_manager(),
                                                                               "main", parsed, catalog, true);
                });
            };
            // Sides alternate in order as well, so neither always follows the other's writes.
            for (int round = 0; round < 6; ++round) {
                for (int side = 0; side < 2; ++side) {
                    create(plain);
                    if ((side + round) % 2 == 0) {
                        insert_s = std::min(insert_s, seconds_of(insert));
                    } else {
                        direct_s = std::min(direct_s, direct());
                    }
                }
            }
            // The engine's own steps around the write: a message of no rows (privilege, catalog copy, parse,
            // catalog save).
            double steps_s = 1e300;
            Bytes empty = bench_payload(0);
            for (int round = 0; round < 6; ++round) {
                const std::string name = create(plain);
                for_table(empty, name);
                steps_s =
                    std::min(steps_s, seconds_of([&] {
                                 korvel::net::insert_bulk_payload(*engine, "main", empty, false, "root");
                             }));
            }
            for (int round = 0; round < 3; ++round) {
                const std::string k = create(keyed);
                std::shared_ptr<const korvel::storage::catalog::schema::TableMeta> meta;
                {
                    std::shared_lock read(engine->catalogs()->lock);
                    meta = engine->catalogs()->map.at("main").get_table_entry(k);
                }
                check_s = std::min(check_s, seconds_of([&] {
                                       const auto parsed = korvel::protocol::bulk_batch::parse(payload);
                                       eng::bulk::validate_bulk_keys(*engine, "main", k, parsed, *meta,
                                                                     meta->columns);
                                   }));
                keyed_s = std::min(keyed_s, seconds_of(insert));
                // The index compaction the refresh asked for runs in the background: not into the next round.
                engine->index_manager()->wait_for_compactions(std::chrono::minutes(2));
            }
            state.counters["rows_per_s"] = kRows / insert_s;
            state.counters["x_direct_append"] = direct_s / insert_s;
            state.counters["ceiling_x_direct_append"] = direct_s / (direct_s + steps_s);
            state.counters["pk_x_no_key"] = insert_s / keyed_s;
            state.counters["key_check_share"] = check_s / keyed_s;
            state.counters["cores"] = static_cast<double>(korvel::common::exec_pool::concurrency());
        }
        engine->shutdown();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    fs::remove_all(data);
}
BENCHMARK(BM_BulkInsertVsDirectAppend)->Unit(benchmark::kMillisecond)->Iterations(1);

// Batches of 500,000 rows in bulk-import mode into one table with an INT64 primary key, each batch's ids
// after the last one's, as a loader fills a keyed table: every batch's keys are checked against all the
// earlier ones. keyed_rows_per_s over the whole fill, and the last batch's own rate beside it.
void BM_KeyedBulkIntoGrowingTable(benchmark::State& state) {
    constexpr std::uint32_t kBatchRows = 500'000;
    const int batches = static_cast<int>(state.range(0));
    const fs::path data = fresh_data_dir("korvel-bench-keyed-bulk-");
    try {
        auto engine = open_main(data);
        eng::Session root = root_session();
        engine->execute(root, "CREATE TABLE tpk (id INT64 PRIMARY KEY, ts TIMESTAMP, x FLOAT64, s VARCHAR)");
        std::vector<Bytes> payloads;
        for (int b = 0; b < batches; ++b) {
            payloads.push_back(
                korvel::bench::bulk_rows::payload("tpk", kBatchRows, false, std::int64_t{b} * kBatchRows));
        }
        for (auto _ : state) {
            double last_s = 0;
            const double total_s = seconds_of([&] {
                for (const Bytes& p : payloads) {
                    last_s = seconds_of([&] { korvel::net::insert_bulk_payload(*engine, "main", p, true, "root"); });
                }
            });
            state.counters["keyed_rows_per_s"] = double(kBatchRows) * batches / total_s;
            state.counters["last_batch_rows_per_s"] = kBatchRows / last_s;
        }
        engine->index_manager()->wait_for_compactions(std::chrono::minutes(2));
        engine->shutdown();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    fs::remove_all(data);
}
BENCHMARK(BM_KeyedBulkIntoGrowingTable)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
