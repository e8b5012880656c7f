// UPDATE outside a transaction over sealed segments, each figure against a baseline measured in the same
// run. `KORVEL_BENCH_SCALE` divides the row counts.
//
// - `update_prefix`: `UPDATE t SET v = 7 WHERE id < 1000000` over 10,000,000 rows (id INT64 ascending, v
//   INT64) in 100 sealed segments, against `DELETE FROM t WHERE id < 1000000` followed by inserting the
//   1,000,000 new rows (`dml_insert::write::insert_batch`, the INSERT path without the SQL text), each on a fresh
//   copy of the directory with its readers warmed. Counters `update_x_delete_insert` (goal at most 1.3), the
//   baseline's parts `delete_ns` and `insert_ns`, and
//   `excluded_chunks_read`: the column chunks the UPDATE read from the 90 segments whose statistics
//   exclude the predicate (must be 0).
// - `update_key_checks`: `UPDATE u SET s = 'fresh'` over 100,000 sealed rows of a table with UNIQUE KEY uk
//   (id, s), so every row gets a new key of its own. The statement's key work is the UPDATE's time less the
//   same UPDATE's on the table without the key (which includes the new keys' index appends: a ceiling). The
//   baseline: the same 100,000 new keys inserted into a `KeySet` plus one
//   `IndexManager::lookup_row_locations` per key. Counter `key_checks_x_baseline` (goal at most 3).

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_sealed_table.h"
#include "bench_timing.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/services/query_result.h"
#include "storage/index/index_manager.h"
#include "storage/index/unique_key.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"

namespace {

namespace fs = std::filesystem;
namespace engine_ns = korvel::sql::execution::engine;
namespace types = korvel::types;
namespace index = korvel::storage::index;
using korvel::bench::fresh_sealed_copy;
using korvel::bench::open_bench_engine;
using korvel::bench::timed_dml;

constexpr int kRounds = 2;
constexpr std::uint64_t kGroupRows = 8192;

types::ColumnArray int64_column(std::int64_t from, std::size_t n, std::int64_t step) {
    types::Int64Array a;
    a.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) a.values[i] = step == 0 ? from : from + static_cast<std::int64_t>(i);
    a.nulls = types::Bitmap::new_cleared(n);
    return types::ColumnArray(std::move(a));
}

types::ColumnArray text_column(std::int64_t from, std::size_t n) {
    types::VarCharArray s;
    for (std::size_t i = 0; i < n; ++i) s.data.push_str(fmt::format("key-{:012}", from + static_cast<std::int64_t>(i)));
    s.nulls = types::Bitmap::new_cleared(n);
    return types::ColumnArray(std::move(s));
}

// main.<table> created by `ddl`, then `segments` sealed segments of `rows / segments` ascending ids written
// straight to the directory; `make(from, n, columns)` gives the rows.
template <class Make>
fs::path build_table(const fs::path& data, const std::string& table, const std::string& ddl, std::size_t rows,
                     std::size_t segments, const Make& make) {
    fs::create_directories(data);
    std::vector<types::ColumnDef> columns;
    {
        auto engine = open_bench_engine(data);
        auto session = korvel::bench::root_session();
        engine->execute(session, ddl);
        columns = engine->table_meta("main", table)->columns;
        engine->shutdown();
    }
    auto ctx = korvel::storage::segment::StorageContext::create(korvel::storage::segment::StorageContext::standalone_parts());
    const std::size_t per = std::max<std::size_t>(1, rows / segments);
    for (std::size_t first = 0, n = 1; first < rows; first += per, ++n) {
        const fs::path path = data / "main" / table / fmt::format("seg_{:05}.dat", n);
        auto w = korvel::storage::segment::SegmentWriter::create(*ctx, path, columns, kGroupRows, {}, 1);
        const std::size_t end = std::min(rows, first + per);
        for (std::size_t g = first; g < end; g += kGroupRows) {
            const std::size_t count = std::min<std::size_t>(kGroupRows, end - g);
            w.append_batch(types::RecordBatch::try_new(types::Schema{columns}, make(static_cast<std::int64_t>(g), count)));
        }
        std::move(w).seal({}, 0);
    }
    {
        // The segments arrived behind the engine's back: a new flush epoch makes the key index catch up.
        auto engine = open_bench_engine(data);
        engine->segment_manager()->advance_flush_epoch("main", table);
        engine->shutdown();
    }
    return data;
}

std::vector<fs::path> segment_paths(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".dat") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The engine over a fresh copy with every segment's reader cached; `readers` gets them in file order.
std::shared_ptr<engine_ns::Engine> warm_copy(
    const fs::path& source, const fs::path& scratch, const std::string& table,
    std::vector<std::shared_ptr<const korvel::storage::segment::SegmentReader>>& readers) {
    fresh_sealed_copy(source, scratch);
    auto engine = open_bench_engine(scratch);
    readers.clear();
    for (const fs::path& p : segment_paths(scratch / "main" / table)) {
        readers.push_back(engine->segment_manager()->cached_segment_reader(p));
    }
    (void)korvel::bench::sealed_count(*engine, "SELECT count(*) FROM " + table + " WHERE id < 0");
    return engine;
}

void update_prefix(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(korvel::bench::scaled(10'000'000), 100'000);
        const std::size_t segments = 100;
        const std::size_t changed = rows / 10;
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-update-locked-{}", ::getpid());
        fs::remove_all(root);
        const fs::path source = build_table(root / "t", "t", "CREATE TABLE t (id INT64, v INT64)", rows, segments,
                                            [](std::int64_t from, std::size_t n) {
                                                std::vector<types::ColumnArray> cols;
                                                cols.push_back(int64_column(from, n, 1));
                                                cols.push_back(int64_column(0, n, 0));
                                                return cols;
                                            });
        const std::string where = fmt::format("id < {}", changed);
        double update_s = 1e300;
        double delete_insert_s = 1e300;
        double delete_only_s = 1e300;
        double insert_only_s = 1e300;
        std::uint64_t excluded_chunks = 0;
        std::vector<std::shared_ptr<const korvel::storage::segment::SegmentReader>> readers;
        for (int round = 0; round < kRounds; ++round) {
            {
                auto engine = warm_copy(source, root / "copy", "t", readers);
                update_s = std::min(update_s, timed_dml(*engine, "UPDATE t SET v = 7 WHERE " + where, changed, "updated"));
                // Segments past the first tenth hold no id below the bound.
                for (std::size_t i = segments / 10; i < readers.size(); ++i) excluded_chunks += readers[i]->chunks_read();
                readers.clear();
                engine->shutdown();
            }
            {
                auto engine = warm_copy(source, root / "copy", "t", readers);
                const auto meta = engine->table_meta("main", "t");
                std::vector<types::ColumnArray> cols;
                cols.push_back(int64_column(0, changed, 1));
                cols.push_back(int64_column(7, changed, 0));
                types::RecordBatch fresh = types::RecordBatch::try_new(types::Schema{meta->columns}, std::move(cols));
                const double delete_s = timed_dml(*engine, "DELETE FROM t WHERE " + where, changed, "removed");
                std::uint64_t inserted = 0;
                const double insert_s = korvel::bench::seconds_of([&] {
                    inserted = korvel::sql::execution::dml_insert::write::insert_batch(*engine, "main", "t", *meta, meta->columns,
                                                                               std::move(fresh), 0, {});
                });
                if (inserted != changed) throw std::runtime_error("the insert wrote another row count");
                delete_insert_s = std::min(delete_insert_s, delete_s + insert_s);
                delete_only_s = std::min(delete_only_s, delete_s);
                insert_only_s = std::min(insert_only_s, insert_s);
                readers.clear();
                engine->shutdown();
            }
        }
        fs::remove_all(root);
        for (auto _ : state) state.SetIterationTime(update_s);
        korvel::bench::set_ratio_counters(state, "", "update", update_s * 1e9, "delete_insert", delete_insert_s * 1e9);
        state.counters["delete_ns"] = delete_only_s * 1e9;
        state.counters["insert_ns"] = insert_only_s * 1e9;
        state.counters["excluded_chunks_read"] = static_cast<double>(excluded_chunks);
        state.counters["rows"] = static_cast<double>(rows);
        if (excluded_chunks != 0) state.SkipWithError("segments excluded by their statistics were read");
    });
}
BENCHMARK(update_prefix)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void update_key_checks(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(korvel::bench::scaled(100'000), 10'000);
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-update-keys-{}", ::getpid());
        fs::remove_all(root);
        const auto make = [](std::int64_t from, std::size_t n) {
            std::vector<types::ColumnArray> cols;
            cols.push_back(int64_column(from, n, 1));
            cols.push_back(text_column(from, n));
            return cols;
        };
        const fs::path keyed =
            build_table(root / "keyed", "u", "CREATE TABLE u (id INT64, s VARCHAR, UNIQUE KEY uk (id, s))", rows, 4, make);
        const fs::path plain = build_table(root / "plain", "u", "CREATE TABLE u (id INT64, s VARCHAR)", rows, 4, make);
        const std::string sql = "UPDATE u SET s = 'fresh'";
        double keyed_s = 1e300;
        double plain_s = 1e300;
        double baseline_s = 1e300;
        std::vector<std::shared_ptr<const korvel::storage::segment::SegmentReader>> readers;
        for (int round = 0; round < kRounds; ++round) {
            {
                auto engine = warm_copy(plain, root / "copy", "u", readers);
                plain_s = std::min(plain_s, timed_dml(*engine, sql, rows, "updated"));
                readers.clear();
                engine->shutdown();
            }
            {
                auto engine = warm_copy(keyed, root / "copy", "u", readers);
                index::IndexManager& indexes = *engine->index_manager();
                // The index's state is built before either is timed.
                if (!indexes.lookup_row_locations("main", "u", "uk", index::KeyTuple{types::ScalarValue::int64(0),
                                                                                      types::ScalarValue::varchar("x")})) {
                    throw std::runtime_error("the unique index has no usable state");
                }
                std::vector<index::KeyTuple> keys;
                keys.reserve(rows);
                for (std::size_t i = 0; i < rows; ++i) {
                    keys.push_back({types::ScalarValue::int64(static_cast<std::int64_t>(i)), types::ScalarValue::varchar("fresh")});
                }
                baseline_s = std::min(baseline_s, korvel::bench::seconds_of([&] {
                    index::KeySet set;
                    set.reserve(keys.size());
                    std::size_t found = 0;
                    for (const index::KeyTuple& k : keys) {
                        set.insert(k);
                        const auto at = indexes.lookup_row_locations("main", "u", "uk", k);
                        if (!at) throw std::runtime_error("the unique index lost its state");
                        found += at->size();
                    }
                    benchmark::DoNotOptimize(found);
                }));
                keyed_s = std::min(keyed_s, timed_dml(*engine, sql, rows, "updated"));
                readers.clear();
                engine->shutdown();
            }
        }
        fs::remove_all(root);
        const double key_s = std::max(0.0, keyed_s - plain_s);
        for (auto _ : state) state.SetIterationTime(keyed_s);
        korvel::bench::set_ratio_counters(state, "", "key_checks", key_s * 1e9, "baseline", baseline_s * 1e9);
        state.counters["update_keyed_ns"] = keyed_s * 1e9;
        state.counters["update_plain_ns"] = plain_s * 1e9;
        state.counters["rows"] = static_cast<double>(rows);
    });
}
BENCHMARK(update_key_checks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
