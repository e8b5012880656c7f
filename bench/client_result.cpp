// The command-line client's result path, each case against a baseline measured in the same run (the fastest
// of alternating rounds of each side, `bench_timing.h`). KORVEL_BENCH_SCALE (default 1) divides the rows.
//
//   decode_result   `client::decode_binary_result` of 1,000,000 rows (INT64 with every 10th row NULL, and a
//                   VARCHAR of 8 to 15 bytes) against `result::encode_batches` of the same rows:
//                   decode_x_encode = decode time / encode time (the reader should cost about what the
//                   writer does; goal <= 3).
//   render_result   `client::render_result` of those rows into /dev/null through the 8192-byte writer against
//                   a memcpy of the same text into a written buffer: render_x_memcpy = render time / memcpy
//                   time (what formatting each cell and the line writes cost over moving the bytes; goal <= 50).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "net/client/render.h"
#include "net/client/result_decode.h"
#include "protocol/result.h"
#include "types/column_array.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace {

namespace client = korvel::net::client;
namespace types = korvel::types;

struct Rows {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
};

Rows make_rows(std::size_t rows) {
    Rows r;
    r.columns = {types::ColumnDef::make("id", types::DataType::Int64),
                 types::ColumnDef::make("name", types::DataType::VarChar)};
    constexpr std::size_t kBatch = 8192;
    for (std::size_t start = 0; start < rows; start += kBatch) {
        types::ColumnArray ids = types::ColumnArray::new_empty(types::DataType::Int64);
        types::ColumnArray names = types::ColumnArray::new_empty(types::DataType::VarChar);
        for (std::size_t i = start; i < std::min(rows, start + kBatch); ++i) {
            ids.push_scalar(i % 10 == 0 ? types::ScalarValue::int64(std::nullopt)
                                        : types::ScalarValue::int64(static_cast<std::int64_t>(i * 7919)));
            names.push_scalar(types::ScalarValue::varchar(std::string(8 + i % 8, static_cast<char>('a' + i % 26))));
        }
        std::vector<types::ColumnArray> arrays;
        arrays.push_back(std::move(ids));
        arrays.push_back(std::move(names));
        r.batches.push_back(types::RecordBatch::try_new(types::Schema{r.columns}, std::move(arrays)));
    }
    return r;
}

void BM_decode_result(benchmark::State& state) {
    Rows rows;
    std::vector<std::uint8_t> payload;
    if (!korvel::bench::guarded(state, [&] {
            rows = make_rows(korvel::bench::scaled(1'000'000));
            payload = korvel::protocol::result::encode_batches(rows.columns, rows.batches);
        })) {
        return;
    }
    for (auto _ : state) {
        const auto [decode_ns, encode_ns] = korvel::bench::compare(
            3, 1,
            [&] { benchmark::DoNotOptimize(client::decode_binary_result(payload)); },
            [&] { benchmark::DoNotOptimize(korvel::protocol::result::encode_batches(rows.columns, rows.batches)); });
        korvel::bench::set_ratio_counters(state, "", "decode", decode_ns, "encode", encode_ns);
    }
}
BENCHMARK(BM_decode_result)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_render_result(benchmark::State& state) {
    Rows rows;
    std::FILE* sink = nullptr;
    std::string text;
    std::vector<char> copy;
    if (!korvel::bench::guarded(state, [&] {
            rows = make_rows(korvel::bench::scaled(1'000'000));
            sink = std::fopen("/dev/null", "w");
            if (sink == nullptr) throw std::runtime_error("cannot open /dev/null");
            // The same text, once, for the baseline.
            char* buf = nullptr;
            std::size_t len = 0;
            std::FILE* mem = open_memstream(&buf, &len);
            {
                client::BufferedWriter w(mem);
                client::render_result(w, rows.columns, rows.batches);
            }
            std::fclose(mem);
            text.assign(buf, len);
            std::free(buf);
            copy.assign(text.size(), '\0');
        })) {
        return;
    }
    for (auto _ : state) {
        const auto [render_ns, memcpy_ns] = korvel::bench::compare(
            3, 1,
            [&] {
                client::BufferedWriter w(sink);
                benchmark::DoNotOptimize(client::render_result(w, rows.columns, rows.batches));
            },
            [&] {
                std::memcpy(copy.data(), text.data(), text.size());
                benchmark::DoNotOptimize(copy.data());
            });
        korvel::bench::set_ratio_counters(state, "", "render", render_ns, "memcpy", memcpy_ns);
    }
    std::fclose(sink);
}
BENCHMARK(BM_render_result)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
