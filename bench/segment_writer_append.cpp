// The active segment writer on (sorted INT64, TIMESTAMP, FLOAT64, VARCHAR of 50 values) in 8192-row
// batches at zstd 3 with a meta flush every 16 row groups, against zstd 3 of the same plain blocks alone
// on every core, measured in the same run. "x_compress" is the writer's row rate over the compression-only
// rate; "meta_flush_x_fsync" the meta-flush rate over the rate of one fsync of a small file.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/exec_pool.h"
#include "platform/fs.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/plain.h"
#include "storage/segment/context.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace seg = korvel::storage::segment;
namespace aw = korvel::storage::segment_manager::active_writer;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::RecordBatch;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRows = 2'000'000;
constexpr std::size_t kBatch = 8192;

const seg::StorageContext& bench_ctx() {
    static seg::StorageContextPtr c = seg::StorageContext::create(
        {korvel::platform::FileLayer(), std::make_shared<seg::NoDurableTail>(),
         std::make_shared<seg::ReplicationSink>(), seg::StorageSettings::installed(), seg::ExecPool()});
    return *c;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<ColumnDef> bench_columns() {
    return {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp),
            ColumnDef::make("x", DataType::Float64), ColumnDef::make("s", DataType::VarChar)};
}

std::vector<RecordBatch> bench_batches() {
    std::vector<RecordBatch> out;
    for (std::size_t from = 0; from < kRows; from += kBatch) {
        const std::size_t n = std::min(kBatch, kRows - from);
        korvel::types::Int64Array id;
        korvel::types::TimestampArray ts;
        korvel::types::Float64Array x;
        korvel::types::VarCharArray s;
        for (std::size_t i = 0; i < n; ++i) {
            const auto r = static_cast<std::int64_t>(from + i);
            id.values.push_back(r);
            ts.values.push_back(1'700'000'000'000'000 + r * 1000);
            x.values.push_back(static_cast<double>(r % 1000) * 0.5);
            s.data.push_str("value-" + std::to_string(r % 50));
        }
        id.nulls = korvel::types::Bitmap::new_cleared(n);
        ts.nulls = korvel::types::Bitmap::new_cleared(n);
        x.nulls = korvel::types::Bitmap::new_cleared(n);
        s.nulls = korvel::types::Bitmap::new_cleared(n);
        std::vector<ColumnArray> cols;
        cols.emplace_back(std::move(id));
        cols.emplace_back(std::move(ts));
        cols.emplace_back(std::move(x));
        cols.emplace_back(std::move(s));
        out.push_back(RecordBatch::try_new(korvel::types::Schema{bench_columns()}, std::move(cols)));
    }
    return out;
}

void BM_ActiveWriterVsCompression(benchmark::State& state) {
    const std::vector<RecordBatch> batches = bench_batches();
    const fs::path dir = fs::temp_directory_path() / ("korvel-bench-aw-" + std::to_string(::getpid())) / "d" / "t";
    fs::create_directories(dir);
    seg::NoSegmentManager notify;
    double writer_s = 0, compress_s = 0, meta_s = 0, fsync_s = 0;
    std::uint64_t metas = 0, fsyncs = 0;
    int round = 0;
    for (auto _ : state) {
        // Compression alone: every column block of every batch, spread over the pool.
        auto t0 = Clock::now();
        korvel::common::exec_pool::run(batches.size() * 4, [&](std::size_t t) {
            const ColumnArray& c = batches[t / 4].columns()[t % 4];
            auto plain = korvel::storage::column_encoding::encode_plain(c, 0, c.len());
            benchmark::DoNotOptimize(korvel::storage::codec::zstd_compress(plain, 3));
        });
        compress_s += since(t0);

        auto w = aw::ActiveSegmentWriter::create(bench_ctx(), dir / ("seg_" + std::to_string(++round) + ".dat"),
                                                 bench_columns(), kBatch, 3);
        t0 = Clock::now();
        for (std::size_t b = 0; b < batches.size(); ++b) {
            w->append_batch(batches[b], false);
            if ((b + 1) % 16 == 0) {
                const auto m0 = Clock::now();
                w->flush_meta(notify);
                meta_s += since(m0);
                ++metas;
            }
        }
        w->seal(notify);
        writer_s += since(t0);

        // The fsync baseline: a small append and its sync, as often as the meta flushes ran.
        auto f = bench_ctx().files().open(dir / "fsync.probe", korvel::platform::OpenMode::Append);
        const std::vector<std::uint8_t> small(128, 1);
        t0 = Clock::now();
        for (std::uint64_t i = 0; i < 16; ++i) {
            f.write_all(small);
            f.sync();
        }
        fsync_s += since(t0);
        fsyncs += 16;
    }
    fs::remove_all(dir.parent_path().parent_path());
    const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
    state.counters["rows_per_s"] = rows / writer_s;
    state.counters["x_compress"] = (rows / writer_s) / (rows / compress_s);
    state.counters["meta_flush_x_fsync"] =
        (static_cast<double>(metas) / meta_s) / (static_cast<double>(fsyncs) / fsync_s);
    state.counters["meta_share"] = meta_s / writer_s;
    state.counters["cores"] = static_cast<double>(korvel::common::exec_pool::concurrency());
}
BENCHMARK(BM_ActiveWriterVsCompression)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
