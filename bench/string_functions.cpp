// String functions over 1,000,000 texts of 8 to 24 bytes, ASCII and Greek/German, against baselines
// measured in the same run. Counters: MB_per_s (input bytes), vs_memcpy (throughput / memcpy of the same
// bytes as one block), for the routines vs_append_loop (throughput / appending each text to one buffer)
// and, for the per-row calls, time_vs_copy_loop (time / a loop that copies each text
// into a new std::string; the goal is at most 2).
// - routine_*: the text routine alone over the texts as a column holds them (one byte buffer and end
//   offsets), every text appended to one output buffer (goal for ASCII upper and lower: vs_memcpy >= 0.25);
// - routine_block_*: the routine over the whole ASCII column buffer in one call;
// - per_row_*: `FunctionRegistry::lookup` and the `ScalarFn` call for every row, as the row evaluator does.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sql/functions/case_map.h"
#include "sql/functions/registry.h"
#include "types/scalar_value.h"

namespace {

using korvel::sql::execution::functions::FunctionRegistry;
using korvel::types::ScalarValue;
namespace case_map = korvel::sql::execution::functions::case_map;

constexpr std::size_t kRows = 1'000'000;

struct Texts {
    std::vector<std::string> texts;
    std::vector<ScalarValue> values;
    std::string block;  // all texts back to back, the memcpy source and, with `ends`, the column layout
    std::vector<std::uint32_t> ends;  // end offset of each text in `block`
    double memcpy_seconds = 0;
    double copy_loop_seconds = 0;
    double append_loop_seconds = 0;  // each text appended to one buffer: the routine's own copying
};

template <class F>
double best_seconds(F&& f, int reps = 7) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

Texts make(bool ascii) {
    std::mt19937_64 rng(ascii ? 7 : 11);
    static const char* const kAscii = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
    static const std::vector<std::string> kMixed = {"ä", "ö", "ü", "ß", "Ä", "Ö", "Ü", "α", "β", "γ", "δ", "λ", "ο",
                                                    "ς", "Σ", "Ω", "Δ", "Ο", "a", "e", "n", "r", "S", "T", " "};
    Texts t;
    t.texts.reserve(kRows);
    std::uniform_int_distribution<int> len(8, 24);
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::size_t want = static_cast<std::size_t>(len(rng));
        std::string s;
        while (s.size() < want) {
            if (ascii) {
                s.push_back(kAscii[rng() % 63]);
            } else {
                const std::string& c = kMixed[rng() % kMixed.size()];
                if (s.size() + c.size() > want) {
                    s.push_back('x');
                } else {
                    s += c;
                }
            }
        }
        t.block += s;
        t.ends.push_back(static_cast<std::uint32_t>(t.block.size()));
        t.texts.push_back(std::move(s));
    }
    t.values.reserve(kRows);
    for (const std::string& s : t.texts) t.values.push_back(ScalarValue::varchar(s));
    return t;
}

Texts& texts(bool ascii) {
    static Texts a = make(true);
    static Texts m = make(false);
    return ascii ? a : m;
}

// The baselines, measured next to each benchmark's own timing so that both see the same machine load.
void measure_baselines(Texts& t) {
    std::string dst(t.block.size(), '\0');
    t.memcpy_seconds = best_seconds([&] {
        std::memcpy(dst.data(), t.block.data(), t.block.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    });
    std::string out;
    out.reserve(t.block.size());
    t.append_loop_seconds = best_seconds([&] {
        out.clear();
        std::uint32_t begin = 0;
        for (const std::uint32_t end : t.ends) {
            out.append(t.block.data() + begin, end - begin);
            begin = end;
        }
        benchmark::DoNotOptimize(out.data());
    });
    t.copy_loop_seconds = best_seconds([&] {
        for (const std::string& s : t.texts) {
            std::string copy(s);
            benchmark::DoNotOptimize(copy);
        }
    });
}

void report(benchmark::State& state, Texts& t, double seconds, bool per_row) {
    measure_baselines(t);
    const double bytes = static_cast<double>(t.block.size());
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
    state.counters["vs_memcpy"] = t.memcpy_seconds / seconds;
    if (per_row) {
        state.counters["time_vs_copy_loop"] = seconds / t.copy_loop_seconds;
    } else {
        state.counters["vs_append_loop"] = t.append_loop_seconds / seconds;
    }
}

template <bool Upper>
void routine(benchmark::State& state) {
    Texts& t = texts(state.range(0) == 0);
    std::string out;
    out.reserve(t.block.size() * 2);
    auto run = [&] {
        out.clear();
        std::uint32_t begin = 0;
        for (const std::uint32_t end : t.ends) {
            const std::string_view s(t.block.data() + begin, end - begin);
            begin = end;
            if (Upper) {
                case_map::append_upper(out, s);
            } else {
                case_map::append_lower(out, s);
            }
        }
        benchmark::DoNotOptimize(out.data());
    };
    for (auto _ : state) run();
    report(state, t, best_seconds(run), false);
}

// The routine's own speed without a call per text: the whole column buffer mapped in one call, as a
// column kernel may do for ASCII data (ASCII mapping keeps every length, so the offsets carry over).
template <bool Upper>
void routine_block(benchmark::State& state) {
    Texts& t = texts(state.range(0) == 0);
    std::string out;
    out.reserve(t.block.size() * 2);
    auto run = [&] {
        out.clear();
        if (Upper) {
            case_map::append_upper(out, t.block);
        } else {
            case_map::append_lower(out, t.block);
        }
        benchmark::DoNotOptimize(out.data());
    };
    for (auto _ : state) run();
    report(state, t, best_seconds(run), false);
}

// Argument lists built once, as a row evaluator holds its evaluated arguments: the row's text, then the
// start and length of substring.
const std::vector<ScalarValue>& argument_rows(bool ascii) {
    static std::vector<ScalarValue> rows[2];
    std::vector<ScalarValue>& r = rows[ascii ? 0 : 1];
    if (r.empty()) {
        const Texts& t = texts(ascii);
        r.reserve(3 * kRows);
        for (const ScalarValue& v : t.values) {
            r.push_back(v);
            r.push_back(ScalarValue::int64(2));
            r.push_back(ScalarValue::int64(5));
        }
    }
    return r;
}

void per_row(benchmark::State& state, const char* name) {
    const bool ascii = state.range(0) == 0;
    Texts& t = texts(ascii);
    const std::vector<ScalarValue>& rows = std::strcmp(name, "substring") == 0 ? argument_rows(ascii) : t.values;
    const FunctionRegistry& registry = FunctionRegistry::shared();
    // One-argument calls read the plain list of values; substring the rows of three.
    const bool triple = std::strcmp(name, "substring") == 0;
    auto run = [&] {
        if (triple) {
            for (std::size_t i = 0; i < rows.size(); i += 3) {
                ScalarValue r = (*registry.lookup(name))(std::span<const ScalarValue>(&rows[i], 3));
                benchmark::DoNotOptimize(r);
            }
        } else {
            for (const ScalarValue& v : t.values) {
                ScalarValue r = (*registry.lookup(name))(std::span<const ScalarValue>(&v, 1));
                benchmark::DoNotOptimize(r);
            }
        }
    };
    for (auto _ : state) run();
    report(state, t, best_seconds(run, 3), true);
}

void routine_upper(benchmark::State& s) { routine<true>(s); }
void routine_lower(benchmark::State& s) { routine<false>(s); }
void routine_block_upper(benchmark::State& s) { routine_block<true>(s); }
void routine_block_lower(benchmark::State& s) { routine_block<false>(s); }
void per_row_upper(benchmark::State& s) { per_row(s, "upper"); }
void per_row_lower(benchmark::State& s) { per_row(s, "lower"); }
void per_row_substring(benchmark::State& s) { per_row(s, "substring"); }
void per_row_length(benchmark::State& s) { per_row(s, "length"); }

// Argument 0: ASCII; 1: Greek and German (the Unicode library's path).
BENCHMARK(routine_upper)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(routine_lower)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(routine_block_upper)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(routine_block_lower)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(per_row_upper)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(per_row_lower)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(per_row_substring)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(per_row_length)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
