// Correlated subqueries against hand-written loops over the same rows, measured in the same run, as root
// on one engine over a scratch data directory. o (cust, amount) and t (cust, amount) hold 1,000,000 rows
// each over 10,000 customers, written by INSERT statements and sealed by FLUSH.
// - `scalar_aggregate_vs_hash_loop`: SELECT count(*) FROM o WHERE o.amount > (SELECT avg(t.amount) FROM t
//   WHERE t.cust = o.cust) against a loop that groups t's rows by cust in a `std::unordered_map` (sum and
//   count) and probes it for every row of o. `x_hand_loop`: the query's time over the loop's; goal at most 3.
// - `exists_vs_hash_set`: SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust)
//   against a loop that puts t's customers into a `std::unordered_set` and probes it for every row of o;
//   goal at most 3.
// - `cache_hit_vs_map_lookup`: the row-by-row runtime (a NOT IN, which stays per row, over a subquery of
//   about one row per customer) over 1,000,000 outer rows with 100 distinct customers, against the same query over 100 rows, one per customer: the
//   difference over the extra rows is what a row costs that hits the cache (its key built and found, plus
//   the scan and filter around it). Baseline: one `std::unordered_map<std::string, ...>` lookup of a key of
//   the same form, in a map of 100 entries. `x_map_lookup`: a hit's cost over the lookup's; goal at most 20.
// Each of the first two also runs the same question written by hand as an uncorrelated join
// (`by_hand_x_loop`, `x_by_hand`): the engine's own ceiling for the rewritten plan.
// The loops read the rows from vectors kept when the tables were written, so they pay no storage; each
// answer is checked once against the loop's. KORVEL_BENCH_SCALE (default 1) divides the row counts.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "sql/execution/engine/engine.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
using korvel::bench::scaled;

constexpr std::size_t kRows = 1'000'000;
constexpr std::int64_t kCustomers = 10'000;
constexpr std::size_t kInsertRows = 5'000;
constexpr int kRounds = 5;

struct Rows {
    std::vector<std::int64_t> cust;
    std::vector<std::int64_t> amount;
};

struct Fixture {
    fs::path root;
    std::shared_ptr<engine::Engine> engine;
    engine::Session session = korvel::bench::root_session();
    Rows o, t;

    ~Fixture() {
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    engine::QueryResult run(const std::string& sql) { return engine->execute(session, sql); }
};

void write_table(Fixture& f, const std::string& name, const Rows& rows) {
    f.run(fmt::format("CREATE TABLE {} (cust INT64, amount INT64)", name));
    std::string sql;
    for (std::size_t at = 0; at < rows.cust.size(); at += kInsertRows) {
        sql = fmt::format("INSERT INTO {} VALUES ", name);
        const std::size_t end = std::min(rows.cust.size(), at + kInsertRows);
        for (std::size_t i = at; i < end; ++i)
            fmt::format_to(std::back_inserter(sql), "{}({}, {})", i == at ? "" : ", ", rows.cust[i], rows.amount[i]);
        f.run(sql);
    }
}

Rows random_rows(std::size_t n, std::int64_t customers, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Rows r;
    r.cust.resize(n);
    r.amount.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.cust[i] = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(customers));
        r.amount[i] = static_cast<std::int64_t>(rng() % 1000);
    }
    return r;
}

std::unique_ptr<Fixture> load() {
    auto f = std::make_unique<Fixture>();
    f->root = fs::temp_directory_path() / ("korvel-bench-correlated-" + std::to_string(::getpid()));
    fs::remove_all(f->root);
    fs::create_directories(f->root / "data");
    f->engine = korvel::bench::open_bench_engine(f->root / "data");
    f->o = random_rows(scaled(kRows), kCustomers, 0xc0441);
    // t misses every tenth customer, so EXISTS has rows to drop.
    f->t = random_rows(scaled(kRows), kCustomers, 0xc0442);
    for (std::int64_t& c : f->t.cust)
        if (c % 10 == 0) c += 1;
    write_table(*f, "o", f->o);
    write_table(*f, "t", f->t);
    f->run("FLUSH");
    return f;
}

std::int64_t count_of(const engine::QueryResult& r) {
    const auto* rows = std::get_if<engine::QueryResult::Rows>(&r.value);
    if (rows == nullptr || rows->batches.empty() || rows->batches[0].num_rows() != 1)
        throw std::runtime_error("the query did not return one count");
    return rows->batches[0].columns()[0].scalar(0).as_i64();
}

// The fastest of the rounds of the query and of the loop, each answer checked once.
// `by_hand` is the same question written without a correlated subquery: what the engine's joins and
// aggregates cost over the same rows, the ceiling of the rewrite.
void compare_with_loop(benchmark::State& state, Fixture& f, const std::string& query, const std::string& by_hand,
                       const std::function<std::int64_t()>& loop) {
    double q_best = 1e300, l_best = 1e300, h_best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        std::int64_t expected = 0, got = 0, hand = 0;
        l_best = std::min(l_best, korvel::bench::seconds_of([&] { expected = loop(); }));
        q_best = std::min(q_best, korvel::bench::seconds_of([&] { got = count_of(f.run(query)); }));
        h_best = std::min(h_best, korvel::bench::seconds_of([&] { hand = count_of(f.run(by_hand)); }));
        if (r == 0 && (got != expected || hand != expected))
            throw std::runtime_error(fmt::format("count {} (by hand {}) where the loop has {}", got, hand, expected));
    }
    for (auto _ : state) state.SetIterationTime(q_best);
    state.counters["query_ms"] = q_best * 1e3;
    state.counters["x_hand_loop"] = q_best / l_best;
    state.counters["by_hand_x_loop"] = h_best / l_best;
    state.counters["x_by_hand"] = q_best / h_best;
}

Fixture* shared_fixture() {
    static std::unique_ptr<Fixture> f = load();
    return f.get();
}

void scalar_aggregate_vs_hash_loop(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Fixture& f = *shared_fixture();
        compare_with_loop(state, f,
                          "SELECT count(*) FROM o WHERE o.amount > (SELECT avg(t.amount) FROM t WHERE t.cust = o.cust)",
                          "SELECT count(*) FROM o JOIN (SELECT cust, avg(amount) AS a FROM t GROUP BY cust) g "
                          "ON g.cust = o.cust WHERE o.amount > g.a",
                          [&] {
                              std::unordered_map<std::int64_t, std::pair<double, std::int64_t>> groups;
                              for (std::size_t i = 0; i < f.t.cust.size(); ++i) {
                                  auto& g = groups[f.t.cust[i]];
                                  g.first += static_cast<double>(f.t.amount[i]);
                                  ++g.second;
                              }
                              std::int64_t n = 0;
                              for (std::size_t i = 0; i < f.o.cust.size(); ++i) {
                                  auto it = groups.find(f.o.cust[i]);
                                  if (it != groups.end() &&
                                      static_cast<double>(f.o.amount[i]) > it->second.first / it->second.second)
                                      ++n;
                              }
                              return n;
                          });
    });
}

void exists_vs_hash_set(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Fixture& f = *shared_fixture();
        compare_with_loop(state, f, "SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.cust = o.cust)",
                          "SELECT count(*) FROM o JOIN (SELECT DISTINCT cust FROM t) g ON g.cust = o.cust",
                          [&] {
                              std::unordered_set<std::int64_t> seen(f.t.cust.begin(), f.t.cust.end());
                              std::int64_t n = 0;
                              for (std::int64_t c : f.o.cust) n += seen.count(c) != 0 ? 1 : 0;
                              return n;
                          });
    });
}

void cache_hit_vs_map_lookup(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Fixture& f = *shared_fixture();
        const std::size_t n = scaled(kRows);
        constexpr std::int64_t kDistinct = 100;
        Rows many = random_rows(n, kDistinct, 0xc0443);
        Rows few;
        for (std::int64_t c = 0; c < kDistinct; ++c) {
            few.cust.push_back(c);
            few.amount.push_back(c);
        }
        write_table(f, "om", many);
        write_table(f, "of", few);
        f.run("FLUSH");
        // The subquery yields about one row per customer, so a hit's cost is the key and the lookup rather
        // than a long list to test against.
        const std::string q =
            "SELECT count(*) FROM {} WHERE {}.amount NOT IN (SELECT t.amount FROM t WHERE t.cust = {}.cust AND t.amount < 10)";
        double many_best = 1e300, few_best = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            many_best = std::min(many_best, korvel::bench::seconds_of([&] { count_of(f.run(fmt::format(fmt::runtime(q), "om", "om", "om"))); }));
            few_best = std::min(few_best, korvel::bench::seconds_of([&] { count_of(f.run(fmt::format(fmt::runtime(q), "of", "of", "of"))); }));
        }
        const double hit_ns = (many_best - few_best) / static_cast<double>(n - kDistinct) * 1e9;
        // Keys of the runtime's form: a length-prefixed typed text per parameter.
        std::unordered_map<std::string, int> map;
        std::vector<std::string> keys;
        for (std::int64_t c = 0; c < kDistinct; ++c) {
            std::string k = fmt::format("Int64({})", c);
            k = fmt::format("{}:{}", k.size(), k);
            map.emplace(k, static_cast<int>(c));
            keys.push_back(std::move(k));
        }
        std::int64_t sink = 0;
        double lookup_best = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            lookup_best = std::min(lookup_best, korvel::bench::batch_ns(static_cast<int>(n), [&] {
                sink += map.find(keys[static_cast<std::size_t>(sink) % keys.size()])->second + 1;
            }));
        }
        benchmark::DoNotOptimize(sink);
        for (auto _ : state) state.SetIterationTime(many_best);
        state.counters["hit_ns"] = hit_ns;
        state.counters["lookup_ns"] = lookup_best;
        state.counters["x_map_lookup"] = hit_ns / lookup_best;
        state.counters["subqueries_ms"] = few_best * 1e3;
    });
}

}  // namespace

BENCHMARK(scalar_aggregate_vs_hash_loop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(exists_vs_hash_set)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(cache_hit_vs_map_lookup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
