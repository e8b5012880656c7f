// The command-line client's result path against baselines measured in the same run (the fastest of alternating
// rounds of each side, `bench_timing.h`). KORVEL_BENCH_SCALE (default 1) divides the rows.
//
//   decode_int64, decode_float64, decode_varchar20
//       `protocol::result::decode_binary_result` of 1,000,000 rows of one column (every 10th row NULL;
//       VARCHAR values of 20 bytes) against a memcpy of the payload's bytes into a buffer written before:
//       speed_x_memcpy = memcpy time / decode time (goal: at least 0.5 for INT64 and FLOAT64, 0.25 for
//       VARCHAR).
//   render_int64x2
//       `client::render_result` of 1,000,000 rows of two INT64 columns through the client's 8192-byte writer
//       into /dev/null against `fmt::format_to` of the same integers with tabs and line feeds into a memory
//       buffer: speed_x_fmt = fmt time / render time (goal: at least 0.7).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_timing.h"
#include "net/client/render.h"
#include "protocol/result.h"
#include "protocol/result_decode.h"
#include "types/column_array.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace {

namespace client = korvel::net::client;
namespace types = korvel::types;

// Generates typed columns, then times decoding and rendering them beside a simpler operation on
// equivalent data. Each decode case goes through decode_case, which encodes one generated column
// into a payload and lets compare time the decoder against memcpy. The render case keeps its
// integers twice, as column arrays for the client and as plain vectors for fmt. Setup runs inside
// guarded, and a case returns before its loop when that reports failure. Results leave through
// set_speed as counters, where a larger speed means a faster client.
struct Rows {
    std::vector<types::ColumnDef> columns;
    std::vector<types::RecordBatch> batches;
};

types::ScalarValue value_of(types::DataType type, std::size_t i) {
    // Row 0 counts as a tenth row, so rows 0, 10, 20 and so on are NULL and even a one-row column
    // holds one.
    const bool null = i % 10 == 0;
    switch (type) {
        case types::DataType::Int64:
            return types::ScalarValue::int64(null ? std::nullopt
                                                  : std::optional(static_cast<std::int64_t>(i * 7919)));
        case types::DataType::Float64:
            return types::ScalarValue::float64(null ? std::nullopt : std::optional(static_cast<double>(i) * 0.37));
        // Types other than Int64 and Float64 land here and yield a VARCHAR scalar, so a new column
        // type needs its own case first. Row 27 gives 27 % 26 = 1, hence twenty letters 'b'.
        default: {
            std::string text(20, static_cast<char>('a' + i % 26));
            return null ? types::ScalarValue::varchar(std::nullopt) : types::ScalarValue::varchar(text);
        }
    }
}

Rows one_column(types::DataType type, std::size_t rows) {
    Rows r;
    r.columns = {types::ColumnDef::make("c", type)};
    types::ColumnArray a = types::ColumnArray::new_empty(type);
    // The whole column goes into a single array and so into one batch, whatever the row count.
    for (std::size_t i = 0; i < rows; ++i) a.push_scalar(value_of(type, i));
    std::vector<types::ColumnArray> arrays;
    arrays.push_back(std::move(a));
    r.batches.push_back(types::RecordBatch::try_new(types::Schema{r.columns}, std::move(arrays)));
    return r;
}

void set_speed(benchmark::State& state, const std::string& op, double op_ns, const std::string& base,
               double base_ns) {
    state.counters[op + "_ns"] = op_ns;
    state.counters[base + "_ns"] = base_ns;
    // The baseline is the numerator: a 4 ms decode against a 2 ms memcpy gives 0.5, and values
    // above 1 mean the operation beat its baseline.
    state.counters["speed_x_" + base] = base_ns / op_ns;
}

void decode_case(benchmark::State& state, types::DataType type) {
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> copy;
    // The payload and the copy buffer are declared outside the lambda because the timed loop needs
    // them, while the source rows are released when setup ends.
    if (!korvel::bench::guarded(state, [&] {
            const Rows rows = one_column(type, korvel::bench::scaled(1'000'000));
            payload = korvel::protocol::result::encode_batches(rows.columns, rows.batches);
            // Sizing the buffer here gives memcpy room for the full payload, and writing each byte
            // makes the system supply the pages during setup, not inside a timed copy.
            copy.assign(payload.size(), 1);
        })) {
        return;
    }
    for (auto _ : state) {
        // The two times come back in the order of the callables, operation first and baseline
        // second; swapping the lambdas would invert the reported speed.
        const auto [decode_ns, memcpy_ns] = korvel::bench::compare(
            5, 1, [&] { benchmark::DoNotOptimize(korvel::protocol::result::decode_binary_result(payload)); },
            [&] {
                std::memcpy(copy.data(), payload.data(), payload.size());
                benchmark::DoNotOptimize(copy.data());
                // Together with DoNotOptimize on the pointer, this makes the compiler treat the
                // copied bytes as observed, so it cannot drop the memcpy.
                benchmark::ClobberMemory();
            });
        set_speed(state, "decode", decode_ns, "memcpy", memcpy_ns);
    }
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

void BM_decode_int64(benchmark::State& state) { decode_case(state, types::DataType::Int64); }
void BM_decode_float64(benchmark::State& state) { decode_case(state, types::DataType::Float64); }
void BM_decode_varchar20(benchmark::State& state) { decode_case(state, types::DataType::VarChar); }
// One iteration is enough because compare repeats both sides itself, and set_speed overwrites its
// counters on each pass instead of accumulating them.
BENCHMARK(BM_decode_int64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_float64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_varchar20)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_render_int64x2(benchmark::State& state) {
    Rows rows;
    std::vector<std::int64_t> a;
    std::vector<std::int64_t> b;
    int sink = -1;
    if (!korvel::bench::guarded(state, [&] {
            const std::size_t n = korvel::bench::scaled(1'000'000);
            rows.columns = {types::ColumnDef::make("a", types::DataType::Int64),
                            types::ColumnDef::make("b", types::DataType::Int64)};
            types::ColumnArray ca = types::ColumnArray::new_empty(types::DataType::Int64);
            types::ColumnArray cb = types::ColumnArray::new_empty(types::DataType::Int64);
            for (std::size_t i = 0; i < n; ++i) {
                // Both forms are filled from the same values so that the two sides format equal
                // integers: row 3 holds 23757 and -3.
                a.push_back(static_cast<std::int64_t>(i * 7919));
                b.push_back(-static_cast<std::int64_t>(i));
                ca.push_scalar(types::ScalarValue::int64(a.back()));
                cb.push_scalar(types::ScalarValue::int64(b.back()));
            }
            std::vector<types::ColumnArray> arrays;
            arrays.push_back(std::move(ca));
            arrays.push_back(std::move(cb));
            rows.batches.push_back(types::RecordBatch::try_new(types::Schema{rows.columns}, std::move(arrays)));
            // Opening the descriptor as the last setup step means that an exception while building
            // the rows leaves nothing to close.
            sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (sink < 0) throw std::runtime_error("cannot open /dev/null");
        })) {
        return;
    }
    fmt::memory_buffer text;
    for (auto _ : state) {
        const auto [render_ns, fmt_ns] = korvel::bench::compare(
            5, 1,
            [&] {
                // The writer is created inside the callable, so its construction and destruction
                // count as render time in each round.
                client::BufferedWriter out(sink);
                benchmark::DoNotOptimize(client::render_result(out, rows.columns, rows.batches));
            },
            [&] {
                // Clearing resets the length but keeps the storage, so later rounds do not pay
                // again for growing the buffer.
                text.clear();
                fmt::format_to(std::back_inserter(text), "a\tb\n");
                for (std::size_t i = 0; i < a.size(); ++i) {
                    fmt::format_to(std::back_inserter(text), "{}\t{}\n", a[i], b[i]);
                }
                benchmark::DoNotOptimize(text.data());
            });
        set_speed(state, "render", render_ns, "fmt", fmt_ns);
    }
    ::close(sink);
}
BENCHMARK(BM_render_int64x2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
