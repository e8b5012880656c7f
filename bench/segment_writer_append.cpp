// The active segment writer on 10,000,000 rows (sorted INT64, TIMESTAMP, FLOAT64, VARCHAR of 50 values) in
// 8192-row batches at zstd 3 with a meta flush every 16 row groups, measured in one run (fastest of
// alternating rounds) against:
//   x_compress         zstd 3 of the same plain blocks alone, on every core;
//   x_segment_writer   the sealed-segment writer (`SegmentWriter::append_batch`) on the same batches;
//   meta_flush_x_fsync the meta-flush rate over the rate of one small append and fsync, medians of the
//                      pairs taken one after the other (a meta flush syncs twice, so 0.5 is the ceiling);
//   scaling_per_core   the writer's rate on every core over its rate on one, per core (first 2,000,000 rows).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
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
constexpr int kRounds = 3;

const seg::StorageContext& bench_ctx() {
    static seg::StorageContextPtr c = [] {
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        return seg::StorageContext::create(std::move(parts));
    }();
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// What the meta flushes of one run took, each beside a small append and fsync made right after it.
struct MetaTimes {
    std::vector<double> flush_s;
    std::vector<double> fsync_s;
};

// Appends `count` batches with a meta flush per 16, then seals; returns the seconds spent writing. With
// `probe`, each meta flush is followed by one small append and fsync of the probe, so both rates come from
// the same moments of a shared, noisy machine; the probe's time is not counted as writing.
double bench_active_writer(const std::vector<RecordBatch>& batches, std::size_t count, const fs::path& file,
                           MetaTimes& meta, korvel::platform::File* probe) {
    seg::NoSegmentManager notify;
    auto w = aw::ActiveSegmentWriter::create(bench_ctx(), file, bench_columns(), kBatch, 3);
    const std::vector<std::uint8_t> small(128, 1);
    double probe_s = 0;
    const double total_s = korvel::bench::batch_ns(1, [&] {
                               for (std::size_t b = 0; b < count; ++b) {
                                   w->append_batch(batches[b], false);
                                   if ((b + 1) % 16 != 0) continue;
                                   // Groups still held for encoding are written first, whatever the core
                                   // count, so the timed call is the meta flush alone.
                                   w->flush_pending_rows();
                                   const auto m0 = Clock::now();
                                   w->flush_meta(notify);
                                   meta.flush_s.push_back(since(m0));
                                   if (probe == nullptr) continue;
                                   const auto p0 = Clock::now();
                                   probe->write_all(small);
                                   probe->sync();
                                   meta.fsync_s.push_back(since(p0));
                                   probe_s += meta.fsync_s.back();
                               }
                               w->seal(notify);
                           }) / 1e9;
    return total_s - probe_s;
}

void BM_ActiveWriterVsCompression(benchmark::State& state) {
    const std::vector<RecordBatch> batches = bench_batches();
    const fs::path dir = fs::temp_directory_path() / ("korvel-bench-aw-" + std::to_string(::getpid())) / "d" / "t";
    fs::create_directories(dir);
    const std::size_t cores = korvel::common::exec_pool::concurrency();
    for (auto _ : state) {
        // Compression alone: every column block of every batch, spread over the pool, alternating with the
        // writer; the fastest round of each. The fsync baseline: a small append and its sync after each meta
        // flush.
        auto probe = bench_ctx().files().open(dir / "fsync.probe", korvel::platform::OpenMode::Append);
        MetaTimes meta;
        double writer_s = 1e300;
        const auto [writer_round_ns, compress_ns] = korvel::bench::compare(
            kRounds, 1,
            [&] {
                writer_s = std::min(writer_s, bench_active_writer(batches, batches.size(),
                                                                  dir / "seg_00001.dat", meta, &probe));
                fs::remove(dir / "seg_00001.dat");
            },
            [&] {
                korvel::common::exec_pool::run(batches.size() * 4, [&](std::size_t t) {
                    const ColumnArray& c = batches[t / 4].columns()[t % 4];
                    auto plain = korvel::storage::column_encoding::encode_plain(c, 0, c.len());
                    benchmark::DoNotOptimize(korvel::storage::codec::zstd_compress(plain, 3));
                });
            });
        (void)writer_round_ns;  // holds the probe syncs too; `writer_s` leaves them out
        const double compress_s = compress_ns / 1e9;

        double sealed_s = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            sealed_s = std::min(sealed_s, korvel::bench::batch_ns(1, [&] {
                                              auto sw = seg::SegmentWriter::create(
                                                  bench_ctx(), dir / "seg_00002.dat", bench_columns(), kBatch, {}, 3);
                                              for (const RecordBatch& b : batches) sw.append_batch(b);
                                              std::move(sw).seal({}, 0);
                                          }) / 1e9);
            fs::remove(dir / "seg_00002.dat");
        }

        // Scaling: the first rows on every pool thread against one, the faster of two rounds each.
        const std::size_t scaling_batches = kScalingRows / kBatch;
        MetaTimes scaling_meta;
        double all_s = 1e300, one_s = 1e300;
        for (int r = 0; r < 2; ++r) {
            all_s = std::min(all_s, bench_active_writer(batches, scaling_batches, dir / "seg_00003.dat",
                                                        scaling_meta, nullptr));
            fs::remove(dir / "seg_00003.dat");
            korvel::common::exec_pool::init(1);
            one_s = std::min(one_s, bench_active_writer(batches, scaling_batches, dir / "seg_00004.dat",
                                                        scaling_meta, nullptr));
            fs::remove(dir / "seg_00004.dat");
            korvel::common::exec_pool::init(0);
        }

        const double rows = static_cast<double>(kRows);
        state.counters["rows_per_s"] = rows / writer_s;
        state.counters["x_compress"] = compress_s / writer_s;
        state.counters["x_segment_writer"] = sealed_s / writer_s;
        state.counters["meta_flush_x_fsync"] = median(meta.fsync_s) / median(meta.flush_s);
        state.counters["meta_share"] =
            std::accumulate(meta.flush_s.begin(), meta.flush_s.end(), 0.0) / kRounds / writer_s;
        state.counters["scaling_per_core"] = (one_s / all_s) / static_cast<double>(cores);
        state.counters["cores"] = static_cast<double>(cores);
    }
    fs::remove_all(dir.parent_path().parent_path());
}
BENCHMARK(BM_ActiveWriterVsCompression)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
