// The active segment writer on 10,000,000 rows (sorted INT64, TIMESTAMP, FLOAT64, VARCHAR of 50 values) in
// 8192-row batches at zstd 3 with a meta flush every 16 row groups, measured in one run against:
//   x_compress         zstd 3 of the same plain blocks alone, on every core;
//   x_segment_writer   the sealed-segment writer (`SegmentWriter::append_batch`) on the same batches;
//   meta_flush_x_fsync the meta-flush rate over the rate of one small append and fsync (a meta flush
//                      syncs twice, so 0.5 is the ceiling);
//   scaling_per_core   the writer's rate on every core over its rate on one, per core (first 2,000,000 rows).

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
#include "bench_rows.h"
#include "bench_timing.h"
#include "storage/segment/context.h"
#include "storage/segment/writer.h"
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

constexpr std::size_t kRows = 10'000'000;
constexpr std::size_t kScalingRows = 2'000'000;
constexpr std::size_t kBatch = 8192;

const seg::StorageContext& bench_ctx() {
    static seg::StorageContextPtr c = seg::StorageContext::create(
        {korvel::platform::FileLayer(), std::make_shared<seg::NoDurableTail>(),
         std::make_shared<seg::ReplicationSink>(), seg::StorageSettings::installed(), seg::ExecPool()});
    return *c;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<ColumnDef> bench_columns() { return korvel::bench_rows::wide_columns(); }

std::vector<RecordBatch> bench_batches() {
    std::vector<RecordBatch> out;
    for (std::size_t from = 0; from < kRows; from += kBatch) {
        const std::size_t n = std::min(kBatch, kRows - from);
        out.push_back(korvel::bench_rows::wide_batch(from, n));
    }
    return out;
}

// Appends `count` batches with a meta flush per 16, then seals; the meta flushes' time and number are added.
double bench_active_writer(const std::vector<RecordBatch>& batches, std::size_t count, const fs::path& file,
                           double& meta_s, std::uint64_t& metas) {
    seg::NoSegmentManager notify;
    auto w = aw::ActiveSegmentWriter::create(bench_ctx(), file, bench_columns(), kBatch, 3);
    return korvel::bench::batch_ns(1, [&] {
               for (std::size_t b = 0; b < count; ++b) {
                   w->append_batch(batches[b], false);
                   if ((b + 1) % 16 == 0) {
                       // Groups still held for encoding are written first, whatever the core count, so the
                       // timed call is the meta flush alone.
                       w->flush_pending_rows();
                       const auto m0 = Clock::now();
                       w->flush_meta(notify);
                       meta_s += since(m0);
                       ++metas;
                   }
               }
               w->seal(notify);
           }) / 1e9;
}

void BM_ActiveWriterVsCompression(benchmark::State& state) {
    const std::vector<RecordBatch> batches = bench_batches();
    const fs::path dir = fs::temp_directory_path() / ("korvel-bench-aw-" + std::to_string(::getpid())) / "d" / "t";
    fs::create_directories(dir);
    const std::size_t cores = korvel::common::exec_pool::concurrency();
    for (auto _ : state) {
        // Compression alone: every column block of every batch, spread over the pool.
        const double compress_s = korvel::bench::batch_ns(1, [&] {
                                      korvel::common::exec_pool::run(batches.size() * 4, [&](std::size_t t) {
                                          const ColumnArray& c = batches[t / 4].columns()[t % 4];
                                          auto plain = korvel::storage::column_encoding::encode_plain(c, 0, c.len());
                                          benchmark::DoNotOptimize(korvel::storage::codec::zstd_compress(plain, 3));
                                      });
                                  }) / 1e9;

        double meta_s = 0;
        std::uint64_t metas = 0;
        const double writer_s = bench_active_writer(batches, batches.size(), dir / "seg_00001.dat", meta_s, metas);
        fs::remove(dir / "seg_00001.dat");

        const double sealed_s = korvel::bench::batch_ns(1, [&] {
                                    auto sw = seg::SegmentWriter::create(bench_ctx(), dir / "seg_00002.dat",
                                                                         bench_columns(), kBatch, {}, 3);
                                    for (const RecordBatch& b : batches) sw.append_batch(b);
                                    std::move(sw).seal({}, 0);
                                }) / 1e9;
        fs::remove(dir / "seg_00002.dat");

        // The fsync baseline: a small append and its sync.
        auto f = bench_ctx().files().open(dir / "fsync.probe", korvel::platform::OpenMode::Append);
        const std::vector<std::uint8_t> small(128, 1);
        const double fsync_s = korvel::bench::batch_ns(32, [&] {
                                   f.write_all(small);
                                   f.sync();
                               }) / 1e9;

        // Scaling: the first rows on every pool thread against one.
        const std::size_t scaling_batches = kScalingRows / kBatch;
        double scaling_meta_s = 0;
        std::uint64_t scaling_metas = 0;
        const double all_s =
            bench_active_writer(batches, scaling_batches, dir / "seg_00003.dat", scaling_meta_s, scaling_metas);
        korvel::common::exec_pool::init(1);
        const double one_s =
            bench_active_writer(batches, scaling_batches, dir / "seg_00004.dat", scaling_meta_s, scaling_metas);
        korvel::common::exec_pool::init(0);

        const double rows = static_cast<double>(kRows);
        state.counters["rows_per_s"] = rows / writer_s;
        state.counters["x_compress"] = compress_s / writer_s;
        state.counters["x_segment_writer"] = sealed_s / writer_s;
        state.counters["meta_flush_x_fsync"] = fsync_s / (meta_s / static_cast<double>(metas));
        state.counters["meta_share"] = meta_s / writer_s;
        state.counters["scaling_per_core"] = (one_s / all_s) / static_cast<double>(cores);
        state.counters["cores"] = static_cast<double>(cores);
    }
    fs::remove_all(dir.parent_path().parent_path());
}
BENCHMARK(BM_ActiveWriterVsCompression)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
