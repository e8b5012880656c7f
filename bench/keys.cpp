// Keying 1,000,000 rows of (INT64, VARCHAR 8): each row's key bytes and their SipHash-1-3, against a hand
// loop that writes the same bytes from two plain arrays and hashes them, measured in the same run.
// "speed_vs_hand" is the hand loop's time divided by the path's (the goal for the column path is >= 0.5);
// "old_tuple" keys every row as a tuple of `ScalarValue`s hashed value by value (the memtable key index
// before), "old_join" each column as `join_hashtable::key_at` did, through a `ScalarValue`, hashed by
// `ScalarKeyHash` (SipHash-1-3 per value under the process key).
// "rebuild_keying" times how a unique-index rebuild's scan turns the same rows into (encoded key, location)
// pairs, as the sorter takes them: "speed_vs_per_row" is the per-row path's time (a tuple of `ScalarValue`s
// per row, a `std::function` call per row, `index_codec::encode_key`) divided by the batch path's
// (`RowKeys` over chunks of 1024 rows handed to a `KeysSink`, the key bytes copied per row).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "common/siphash.h"
#include "sql/execution/eval/scalar_key.h"
#include "storage/index/codec.h"
#include "storage/index/rebuild_scan.h"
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

namespace constraints = korvel::storage::index::constraints;
namespace stream_build = korvel::storage::index::stream_build;
using korvel::storage::index::EncodedKey;
using korvel::storage::index::KeyTuple;
using korvel::storage::index::RowLocation;

constexpr std::string_view kSegmentPath = "db/t/00000000-0000-0000-0000-000000000001.seg";

// What the sorter is handed, reduced to a sum so the work stays.
void rebuild_take(EncodedKey&& key, RowLocation&& location) {
    g_sink += key.size() + static_cast<unsigned char>(key.back()) + location.segment_path.size() + location.row;
}

void rebuild_per_row() {
    const Data& d = data();
    const stream_build::NextStage sink = [](stream_build::KeyEntry&& e) {
        rebuild_take(korvel::storage::index::index_codec::encode_key(e.key),
                     RowLocation{std::move(e.source), e.position});
    };
    for (std::size_t r = 0; r < kRows; ++r) {
        KeyTuple values;
        values.reserve(d.columns.size());
        for (const ColumnArray& c : d.columns) {
            korvel::types::ScalarValue v = c.scalar(r);
            if (v.is_null()) break;
            values.push_back(std::move(v));
        }
        if (values.size() != d.columns.size()) continue;
        sink({std::move(values), std::string(kSegmentPath), r});
    }
}

class BenchKeysSink final : public constraints::KeysSink {
  public:
    void take(const constraints::ScannedKeys& keys) override {
        for (const std::uint32_t i : keys.taken) {
            rebuild_take(EncodedKey(keys.keys.key(i)), RowLocation{std::string(keys.source), keys.first_position + i});
        }
    }
};

void rebuild_batched() {
    const Data& d = data();
    static korvel::types::RowKeys keys;
    static std::vector<std::uint32_t> taken;
    const std::vector<const ColumnArray*> columns = {&d.columns[0], &d.columns[1]};
    BenchKeysSink sink;
    constraints::KeysSink& as_sink = sink;
    for (std::size_t from = 0; from < kRows; from += 1024) {
        const std::size_t to = std::min(kRows, from + 1024);
        keys.encode(columns, from, to, korvel::types::KeyFloats::Canonical);
        taken.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!keys.has_null(i)) taken.push_back(static_cast<std::uint32_t>(i));
        }
        as_sink.take(constraints::ScannedKeys{keys, taken, kSegmentPath, from, columns, from});
    }
}

void BM_RebuildKeying(benchmark::State& state) {
    data();
    for (auto _ : state) {
        const auto [op_ns, base_ns] = korvel::bench::compare(5, 1, rebuild_batched, rebuild_per_row);
        state.counters["batched_ms"] = op_ns / 1e6;
        state.counters["per_row_ms"] = base_ns / 1e6;
        state.counters["speed_vs_per_row"] = base_ns / op_ns;
    }
    benchmark::DoNotOptimize(g_sink);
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
BENCHMARK(BM_RebuildKeying)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
