// SELECT through `Engine::execute` against plain loops over the same values, measured in the same process:
// - "group_by": SELECT k, SUM(v) FROM t WHERE x > 500 GROUP BY k over 10,000,000 rows in sealed segments,
//   t (k INT64, x INT64, v INT64), x in [0, 1000), v in [0, 10^6), k of 1,000 distinct values (`few_keys`)
//   or 1,000,000 (`many_keys`), against `if (x[i] > 500) sum[k[i]] += v[i]` over in-memory vectors (a flat
//   array for the few keys, std::unordered_map for the many). `one_thread`: the engine with its pool, scan
//   and aggregate parallelism and CPU permits at 1 against the loop on one thread; `all_cores`: the engine
//   at its defaults against the loop on every processor over disjoint ranges, each with its own sums,
//   merged. Counters: rows/s of both, `engine_x_loop` (time ratio, goal at most 2), the engine's rows/s per
//   processor it kept busy (`engine_Mrows_per_core`, to set beside 156-280 M rows/s per thread elsewhere)
//   and `engine_cpu_per_wall`, the cores it really used. The ceiling of any reader of these segments:
//   decoding the three columns' row groups, encoded as the active segment encodes them, on as many threads
//   (`decode_Mrows_per_s`, `decode_x_loop`: the engine's ratio can be no better); `adaptive_decode_x_loop`
//   is the same for the sealed-segment writer's adaptive encodings.
// - "select_1": SELECT 1 on one thread against a call of a function the compiler may not inline
//   (`x_noinline_call`, goal at most 12,000).
// Settings that say how many threads the engine uses are set once per process, so each case runs in a
// child process of this program (a fresh exec, not a bare fork: the pool would run on one thread in a
// forked child); the parent loads the tables once into a scratch data directory under the temporary
// directory and removes it at the end. Each side has one warm-up run, then the rounds alternate the two
// sides and the fastest of each gives the ratio. Each answer is checked once against a reference sum.
// KORVEL_BENCH_SCALE (default 1) divides the row count for quick runs.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "common/config/engine_settings.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "common/exec_pool.h"
#include "sql/execution/engine/engine.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/row_group.h"
#include "storage/segment_writer/active_files.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace config = korvel::common::config;
namespace engine = korvel::sql::execution::engine;
namespace types = korvel::types;
using Sums = std::unordered_map<std::int64_t, std::int64_t>;

constexpr std::size_t kRows = 10'000'000;
constexpr std::int64_t kThreshold = 500;
constexpr std::size_t kLoadBatchRows = 1 << 20;
constexpr int kRounds = 7;
constexpr int kSelectOneCalls = 2'000;
constexpr int kCallCalls = 2'000'000;
constexpr const char* kChildFlag = "--select-exec-child";

struct TableSpec {
    const char* name;
    std::size_t keys;
    std::uint64_t seed;
};
constexpr TableSpec kFewKeys{"t_few", 1'000, 0x5eed0001};
constexpr TableSpec kManyKeys{"t_many", 1'000'000, 0x5eed0002};

std::size_t rows() {
    const char* s = std::getenv("KORVEL_BENCH_SCALE");
    return kRows / static_cast<std::size_t>(s ? std::max(1, std::atoi(s)) : 1);
}

double now_s(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Columns {
    std::vector<std::int64_t> k, x, v;
};

Columns make_columns(const TableSpec& t) {
    const std::size_t n = rows();
    Columns c;
    c.k.resize(n);
    c.x.resize(n);
    c.v.resize(n);
    std::mt19937_64 rng(t.seed);
    for (std::size_t i = 0; i < n; ++i) {
        c.k[i] = static_cast<std::int64_t>(rng() % t.keys);
        c.x[i] = static_cast<std::int64_t>(rng() % 1000);
        c.v[i] = static_cast<std::int64_t>(rng() % 1'000'000);
    }
    return c;
}

// ---- the loops

std::vector<std::int64_t> flat_loop(const Columns& c, std::size_t keys, std::size_t begin, std::size_t end) {
    std::vector<std::int64_t> sum(keys);
    for (std::size_t i = begin; i < end; ++i)
        if (c.x[i] > kThreshold) sum[static_cast<std::size_t>(c.k[i])] += c.v[i];
    return sum;
}

Sums map_loop(const Columns& c, std::size_t begin, std::size_t end) {
    Sums sum;
    for (std::size_t i = begin; i < end; ++i)
        if (c.x[i] > kThreshold) sum[c.k[i]] += c.v[i];
    return sum;
}

// `part(begin, end)` on `threads` threads over disjoint ranges; the parts in range order.
template <class Part>
auto on_threads(std::size_t threads, std::size_t n, Part part) {
    std::vector<decltype(part(std::size_t{}, std::size_t{}))> parts(threads);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { parts[t] = part(n * t / threads, n * (t + 1) / threads); });
    for (std::thread& w : workers) w.join();
    return parts;
}

std::vector<std::int64_t> flat_threads(const Columns& c, std::size_t keys, std::size_t threads) {
    auto parts = on_threads(threads, c.k.size(), [&](std::size_t b, std::size_t e) { return flat_loop(c, keys, b, e); });
    for (std::size_t t = 1; t < parts.size(); ++t)
        for (std::size_t i = 0; i < keys; ++i) parts[0][i] += parts[t][i];
    return std::move(parts[0]);
}

Sums map_threads(const Columns& c, std::size_t threads) {
    auto parts = on_threads(threads, c.k.size(), [&](std::size_t b, std::size_t e) { return map_loop(c, b, e); });
    for (std::size_t t = 1; t < parts.size(); ++t)
        for (const auto& [k, s] : parts[t]) parts[0][k] += s;
    return std::move(parts[0]);
}

// ---- the decode ceiling: the three columns cut into row groups and encoded as a segment writer encodes
// them, then decoded whole on the reader's decoder; no reader of such segments can beat it. Rows appended to
// a table go through the active segment's encoder (plain blocks in zstd frames), which its seal keeps;
// the adaptive encoder is the sealed-segment writer's, for comparison.

struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::uint64_t rows = 0;
    std::size_t column = 0;
};

enum class Encoder { ActiveSegment, Adaptive };

std::vector<Chunk> encode_chunks(const Columns& c, std::uint64_t group_rows, Encoder encoder) {
    namespace storage = korvel::storage;
    const std::int32_t level = config::bulk_zstd_level();
    std::vector<Chunk> out;
    std::size_t column = 0;
    for (const std::vector<std::int64_t>* values : {&c.k, &c.x, &c.v}) {
        types::Int64Array a;
        a.values = *values;
        a.nulls = types::Bitmap::new_cleared(values->size());
        const types::ColumnArray col(std::move(a));
        for (std::uint64_t at = 0; at < values->size(); at += group_rows) {
            const std::uint64_t n = std::min<std::uint64_t>(group_rows, values->size() - at);
            std::vector<std::uint8_t> bytes =
                encoder == Encoder::Adaptive
                    ? storage::codec::writer::encode_column_chunk(col, at, n, level, true).bytes
                    : storage::segment_manager::active_writer::encode_column_chunk(
                          col, at, n, static_cast<std::uint32_t>(level), types::DataType::Int64)
                          .stored;
            out.push_back({std::move(bytes), n, column});
        }
        ++column;
    }
    return out;
}

// Seconds to decode every chunk on `threads` threads over disjoint ranges of them.
double decode_seconds(const std::vector<Chunk>& chunks, const std::vector<types::ColumnDef>& columns,
                      std::size_t threads) {
    const double t0 = now_s(CLOCK_MONOTONIC);
    const auto rows = on_threads(threads, chunks.size(), [&](std::size_t b, std::size_t e) {
        std::size_t n = 0;
        for (std::size_t i = b; i < e; ++i) {
            const types::ColumnArray col = korvel::storage::codec::column_codec::decode_chunk(
                chunks[i].bytes, chunks[i].rows, columns[chunks[i].column], false, false);
            n += col.len();
        }
        return n;
    });
    const double secs = now_s(CLOCK_MONOTONIC) - t0;
    std::size_t total = 0;
    for (const std::size_t n : rows) total += n;
    std::size_t want = 0;
    for (const Chunk& ch : chunks) want += ch.rows;
    if (total != want) throw std::runtime_error("the decode ceiling lost rows");
    return secs;
}

// ---- checks, outside the clock

// Keys with a qualifying row and their sums.
Sums reference(const Columns& c) { return map_loop(c, 0, c.k.size()); }

Sums of_flat(const std::vector<std::int64_t>& sum, const Sums& ref) {
    Sums out;
    for (const auto& [k, s] : ref) out[k] = sum.at(static_cast<std::size_t>(k));
    return out;
}

Sums of_result(const engine::QueryResult& r) {
    const auto* rows = std::get_if<engine::QueryResult::Rows>(&r.value);
    if (!rows || rows->schema.size() != 2) throw std::runtime_error("the engine did not return (k, sum) rows");
    Sums out;
    for (const types::RecordBatch& b : rows->batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            const auto k = b.columns()[0].int_at(i);
            const auto s = b.columns()[1].int_at(i);
            if (!k || !s) throw std::runtime_error("the engine returned a NULL or non-integer cell");
            if (!out.emplace(*k, *s).second) throw std::runtime_error("the engine returned a key twice");
        }
    }
    return out;
}

void expect_same(const Sums& got, const Sums& want, const char* who) {
    if (got != want)
        throw std::runtime_error(std::string(who) + " differs from the reference: " + std::to_string(got.size()) +
                                 " groups against " + std::to_string(want.size()));
}

// ---- the child process: one engine, one case

void single_threaded_engine() {
    config::ExecutionLimits limits;
    limits.max_parallel_row_groups = 1;
    limits.max_parallel_segments = 1;
    limits.global_cpu_permits = 1;
    limits.global_io_permits = 1;
    config::install_buffer_settings(limits);
    korvel::common::exec_pool::init(1);
}

void load_table(engine::Engine& e, engine::Session& s, const TableSpec& t) {
    e.execute(s, std::string("CREATE TABLE ") + t.name + " (k INT64, x INT64, v INT64)");
    std::shared_ptr<const korvel::storage::catalog::schema::TableMeta> meta;
    {
        std::shared_lock read(e.catalogs()->lock);
        meta = e.catalogs()->map.at("main").get_table_entry(t.name);
    }
    if (!meta) throw std::runtime_error("the table was not created");
    const auto schema = std::make_shared<const types::Schema>(types::Schema{meta->columns});
    const Columns c = make_columns(t);
    const std::size_t n = c.k.size();
    for (std::size_t at = 0; at < n; at += kLoadBatchRows) {
        const std::size_t m = std::min(kLoadBatchRows, n - at);
        std::vector<types::ColumnArray> cols;
        for (const std::vector<std::int64_t>* col : {&c.k, &c.x, &c.v}) {
            types::Int64Array a;
            a.values.assign(col->begin() + static_cast<std::ptrdiff_t>(at),
                            col->begin() + static_cast<std::ptrdiff_t>(at + m));
            a.nulls = types::Bitmap::new_cleared(m);
            cols.emplace_back(std::move(a));
        }
        korvel::storage::segment_manager::append_batch(*e.segment_manager(), "main", t.name, "",
                                                       types::RecordBatch::try_new(schema, std::move(cols)), true,
                                                       false);
    }
    if (e.segment_manager()->seal_for_close_of_day("main", t.name) != n)
        throw std::runtime_error("sealing did not cover every row");
    e.record_inserted_rows("main", t.name, static_cast<std::int64_t>(n), true, false);
}

using Results = std::map<std::string, double>;

Results child_load(const fs::path& data) {
    auto e = korvel::bench::open_bench_engine(data);
    engine::Session s = korvel::bench::root_session();
    const auto t0 = std::chrono::steady_clock::now();
    load_table(*e, s, kFewKeys);
    load_table(*e, s, kManyKeys);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    e->shutdown();
    std::uintmax_t bytes = 0;
    for (const auto& f : fs::recursive_directory_iterator(data))
        if (f.is_regular_file()) bytes += f.file_size();
    return {{"load_s", secs}, {"data_dir_MB", static_cast<double>(bytes) / 1e6}};
}

Results child_group_by(const fs::path& data, const TableSpec& t, bool one_thread) {
    if (one_thread) single_threaded_engine();
    const std::size_t threads = one_thread ? 1 : config::processor_count();
    auto e = korvel::bench::open_bench_engine(data);
    engine::Session s = korvel::bench::root_session();
    const std::string sql = std::string("SELECT k, SUM(v) FROM ") + t.name + " WHERE x > 500 GROUP BY k";
    const Columns c = make_columns(t);
    const bool flat = t.keys <= 1'000;
    const std::uint64_t group_rows = e->segment_manager()->sizing().row_group_rows;
    const std::vector<Chunk> stored = encode_chunks(c, group_rows, Encoder::ActiveSegment);
    const std::vector<Chunk> adaptive = encode_chunks(c, group_rows, Encoder::Adaptive);
    std::vector<types::ColumnDef> columns;
    {
        std::shared_lock read(e->catalogs()->lock);
        columns = e->catalogs()->map.at("main").get_table_entry(t.name)->columns;
    }

    const Sums ref = reference(c);
    double loop_best = 1e300, engine_best = 1e300, engine_cpu = 0, stored_best = 1e300, adaptive_best = 1e300;
    for (int r = 0; r <= kRounds; ++r) {
        const double stored_s = decode_seconds(stored, columns, threads);
        const double adaptive_s = decode_seconds(adaptive, columns, threads);
        if (r > 0) {
            stored_best = std::min(stored_best, stored_s);
            adaptive_best = std::min(adaptive_best, adaptive_s);
        }
        {
            const double t0 = now_s(CLOCK_MONOTONIC);
            if (flat) {
                auto sum = threads == 1 ? flat_loop(c, t.keys, 0, c.k.size()) : flat_threads(c, t.keys, threads);
                const double secs = now_s(CLOCK_MONOTONIC) - t0;
                benchmark::DoNotOptimize(sum.data());
                if (r == 0) expect_same(of_flat(sum, ref), ref, "the loop");
                if (r > 0) loop_best = std::min(loop_best, secs);
            } else {
                Sums sum = threads == 1 ? map_loop(c, 0, c.k.size()) : map_threads(c, threads);
                const double secs = now_s(CLOCK_MONOTONIC) - t0;
                if (r == 0) expect_same(sum, ref, "the loop");
                if (r > 0) loop_best = std::min(loop_best, secs);
            }
        }
        {
            const double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID), t0 = now_s(CLOCK_MONOTONIC);
            engine::QueryResult out = e->execute(s, sql);
            const double secs = now_s(CLOCK_MONOTONIC) - t0, cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
            if (r == 0) expect_same(of_result(out), ref, "the engine");
            if (r > 0 && secs < engine_best) {
                engine_best = secs;
                engine_cpu = cpu;
            }
        }
    }
    e->shutdown();
    const double n = static_cast<double>(c.k.size());
    return {{"threads", static_cast<double>(threads)},
            {"groups", static_cast<double>(ref.size())},
            {"engine_Mrows_per_s", n / engine_best / 1e6},
            {"loop_Mrows_per_s", n / loop_best / 1e6},
            {"engine_x_loop", engine_best / loop_best},
            {"engine_cpu_per_wall", engine_cpu / engine_best},
            {"engine_Mrows_per_core", n / std::max(engine_cpu, engine_best / static_cast<double>(threads)) / 1e6},
            {"engine_s", engine_best},
            {"decode_Mrows_per_s", n / stored_best / 1e6},
            {"decode_x_loop", stored_best / loop_best},
            {"adaptive_decode_x_loop", adaptive_best / loop_best},
            {"loop_ms", loop_best * 1e3}};
}

[[gnu::noinline]] std::int64_t one() {
    benchmark::ClobberMemory();
    return 1;
}

Results child_select_one(const fs::path& data) {
    single_threaded_engine();
    auto e = korvel::bench::open_bench_engine(data);
    engine::Session s = korvel::bench::root_session();
    const engine::QueryResult first = e->execute(s, "SELECT 1");
    const auto* rows = std::get_if<engine::QueryResult::Rows>(&first.value);
    if (!rows || rows->batches.size() != 1 || rows->batches[0].num_rows() != 1 ||
        rows->batches[0].columns()[0].int_at(0) != 1)
        throw std::runtime_error("SELECT 1 did not return one row holding 1");
    double select_best = 1e300, call_best = 1e300;
    for (int r = 0; r <= kRounds; ++r) {
        const double call = korvel::bench::batch_ns(kCallCalls, [] { benchmark::DoNotOptimize(one()); });
        const double select = korvel::bench::batch_ns(kSelectOneCalls, [&] {
            engine::QueryResult out = e->execute(s, "SELECT 1");
            benchmark::DoNotOptimize(out);
        });
        if (r == 0) continue;
        call_best = std::min(call_best, call);
        select_best = std::min(select_best, select);
    }
    e->shutdown();
    return {{"engine_s", select_best / 1e9}, {"call_ns", call_best}, {"x_noinline_call", select_best / call_best}};
}

int child_main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s %s MODE ROOT OUT\n", argv[0], kChildFlag);
        return 2;
    }
    const std::string mode = argv[2];
    const fs::path data = fs::path(argv[3]) / "data";
    try {
        Results r;
        if (mode == "load") r = child_load(data);
        else if (mode == "few_one") r = child_group_by(data, kFewKeys, true);
        else if (mode == "few_all") r = child_group_by(data, kFewKeys, false);
        else if (mode == "many_one") r = child_group_by(data, kManyKeys, true);
        else if (mode == "many_all") r = child_group_by(data, kManyKeys, false);
        else if (mode == "select_1") r = child_select_one(data);
        else throw std::runtime_error("unknown mode " + mode);
        std::ofstream out(argv[4]);
        for (const auto& [name, value] : r) out << name << ' ' << value << '\n';
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "%s: failed with an error that is not a std::exception\n", mode.c_str());
        return 1;
    }
}

// ---- the parent: one scratch directory, the tables loaded once, a child per case

fs::path g_root;
std::string g_self;
bool g_loaded = false;

Results run_child(const std::string& mode) {
    const fs::path out = g_root / ("result-" + mode);
    fs::remove(out);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const std::string root = g_root.string(), path = out.string();
        ::execl(g_self.c_str(), g_self.c_str(), kChildFlag, mode.c_str(), root.c_str(), path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the " + mode + " child failed (status " + std::to_string(status) + ")");
    Results r;
    std::ifstream in(out);
    std::string name;
    double value = 0;
    while (in >> name >> value) r[name] = value;
    return r;
}

void ensure_loaded() {
    if (g_loaded) return;
    const Results r = run_child("load");
    g_loaded = true;
    std::fprintf(stderr, "loaded 2 x %zu rows in %.1f s, %.0f MB on disk\n", rows(), r.at("load_s"),
                 r.at("data_dir_MB"));
}

void report(benchmark::State& state, const std::string& mode) {
    korvel::bench::guarded(state, [&] {
        ensure_loaded();
        const Results r = run_child(mode);
        for (auto _ : state) state.SetIterationTime(r.at("engine_s"));
        for (const auto& [name, value] : r)
            if (name != "engine_s") state.counters[name] = value;
    });
}

void group_by_few_keys_one_thread(benchmark::State& s) { report(s, "few_one"); }
void group_by_few_keys_all_cores(benchmark::State& s) { report(s, "few_all"); }
void group_by_many_keys_one_thread(benchmark::State& s) { report(s, "many_one"); }
void group_by_many_keys_all_cores(benchmark::State& s) { report(s, "many_all"); }
void select_1_one_thread(benchmark::State& s) { report(s, "select_1"); }

}  // namespace

BENCHMARK(group_by_few_keys_one_thread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(group_by_few_keys_all_cores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(group_by_many_keys_one_thread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(group_by_many_keys_all_cores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(select_1_one_thread)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) return child_main(argc, argv);
    g_self = fs::read_symlink("/proc/self/exe").string();
    g_root = fs::temp_directory_path() / ("korvel-bench-select-" + std::to_string(::getpid()));
    fs::remove_all(g_root);
    fs::create_directories(g_root / "data");
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::fprintf(stderr, "load average at start: %.2f (%lu processors)\n", load[0],
                                                static_cast<unsigned long>(config::processor_count()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return 0;
}
