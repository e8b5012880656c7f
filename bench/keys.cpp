// Keying 1,000,000 rows of (INT64, VARCHAR 8): each row's key bytes and their SipHash-1-3, against a hand
// loop that writes the same bytes from two plain arrays and hashes them, measured in the same run.
// "speed_vs_hand" is the hand loop's time divided by the path's (the goal for the column path is >= 0.5);
// "old_tuple" keys every row as a tuple of `ScalarValue`s hashed value by value (the memtable key index
// before), "old_join" each column as `join_hashtable::key_at` did, through a `ScalarValue`, hashed by
// `ScalarKeyHash` (FNV-1a: another hash than the rest, so only a rough before).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/siphash.h"
#include "sql/execution/eval/scalar_key.h"
#include "storage/memtable/key_index.h"
#include "types/column_array.h"
#include "types/row_keys.h"
#include "types/scalar_value.h"

namespace {

using korvel::types::ColumnArray;
using korvel::types::DataType;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kBatch = 8192;  // rows keyed per call, as a scan hands them over
constexpr std::uint64_t kK0 = 0x0123456789abcdefull;
constexpr std::uint64_t kK1 = 0xfedcba9876543210ull;

struct Data {
    std::vector<std::int64_t> ids;
    std::vector<char> text;  // 8 bytes per row
    std::vector<ColumnArray> columns;
};

const Data& data() {
    static const Data d = [] {
        Data out;
        korvel::types::Int64Array ids;
        korvel::types::VarCharArray text;
        text.data.reserve(kRows, kRows * 8);
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t r = 0; r < kRows; ++r) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            ids.values.push_back(static_cast<std::int64_t>(x));
            char t[8];
            for (int k = 0; k < 8; ++k) t[k] = static_cast<char>('a' + (x >> (5 * k)) % 26);
            text.data.push_str(std::string_view(t, 8));
            out.text.insert(out.text.end(), t, t + 8);
        }
        out.ids = ids.values;
        ids.nulls = korvel::types::Bitmap::new_cleared(kRows);
        text.nulls = korvel::types::Bitmap::new_cleared(kRows);
        out.columns.push_back(ColumnArray(std::move(ids)));
        out.columns.push_back(ColumnArray(std::move(text)));
        return out;
    }();
    return d;
}

std::uint64_t g_sink = 0;

// The same 28 bytes per row the key encoder writes, from the plain arrays.
void hand_loop() {
    const Data& d = data();
    std::uint64_t acc = 0;
    char key[28];
    const std::uint32_t count = 2;
    const std::uint32_t len = 8;
    std::memcpy(key, &count, 4);
    key[4] = static_cast<char>(korvel::types::data_type_tag(DataType::Int64));
    key[5] = 1;
    key[14] = static_cast<char>(korvel::types::data_type_tag(DataType::VarChar));
    key[15] = 1;
    std::memcpy(key + 16, &len, 4);
    for (std::size_t r = 0; r < kRows; ++r) {
        std::memcpy(key + 6, &d.ids[r], 8);
        std::memcpy(key + 20, d.text.data() + 8 * r, 8);
        acc += korvel::common::siphash::siphash13(key, sizeof key, kK0, kK1);
    }
    g_sink += acc;
}

void column_keys() {
    const Data& d = data();
    static korvel::types::RowKeys keys;
    std::uint64_t acc = 0;
    for (std::size_t from = 0; from < kRows; from += kBatch) {
        const std::size_t to = std::min(kRows, from + kBatch);
        keys.encode(d.columns, from, to, korvel::types::KeyFloats::Exact);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string_view key = keys.key(k);
            acc += korvel::common::siphash::siphash13(key.data(), key.size(), kK0, kK1);
        }
    }
    g_sink += acc;
}

void old_tuple() {
    const Data& d = data();
    const korvel::storage::memtable::KeyTupleHash hash(kK0, kK1);
    std::uint64_t acc = 0;
    korvel::storage::memtable::KeyTuple key;
    for (std::size_t r = 0; r < kRows; ++r) {
        key.clear();
        key.push_back(d.columns[0].scalar(r));
        key.push_back(d.columns[1].scalar(r));
        acc += hash(key);
    }
    g_sink += acc;
}

void old_join() {
    const Data& d = data();
    const korvel::sql::execution::eval::ScalarKeyHash hash;
    std::uint64_t acc = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
        const auto a = korvel::sql::execution::eval::key_from_scalar(d.columns[0].scalar(r));
        const auto b = korvel::sql::execution::eval::key_from_scalar(d.columns[1].scalar(r));
        acc += hash(a) * 31 + hash(b);
    }
    g_sink += acc;
}

void run(benchmark::State& state, void (*op)()) {
    data();
    for (auto _ : state) {
        const auto [op_ns, hand_ns] = korvel::bench::compare(5, 1, op, hand_loop);
        state.counters["op_ms"] = op_ns / 1e6;
        state.counters["hand_ms"] = hand_ns / 1e6;
        state.counters["speed_vs_hand"] = hand_ns / op_ns;
    }
    benchmark::DoNotOptimize(g_sink);
}

void BM_KeysColumnPath(benchmark::State& state) { run(state, column_keys); }
void BM_KeysOldTuple(benchmark::State& state) { run(state, old_tuple); }
void BM_KeysOldJoin(benchmark::State& state) { run(state, old_join); }

BENCHMARK(BM_KeysColumnPath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeysOldTuple)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeysOldJoin)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
