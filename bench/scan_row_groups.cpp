// Predicate-first evaluation of a large IN list over segment row groups, measured in one run against the
// per-row linear comparison it replaced:
// - `row_filter::evaluate_on_columns` with `a IN (1000 INT64 keys)` (10% of the rows pass) over 8192-row
//   groups of INT64 a uniform in [0, 1000) and INT64 id ascending, zstd, in page cache;
// - baseline: the same row group's a and id decoded whole, each row compared with the keys in order
//   (`ColumnArray::compare_with_scalar`, stopping at the first equal one), the survivors gathered.
// Reports `speed` (baseline time over the measured path's; the goal is at least 10) and rows/s of the
// measured path, from the fastest of alternating batches on one thread.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "common/exec_pool.h"
#include "sql/execution/scan/row_filter.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"

namespace {

namespace fs = std::filesystem;
namespace scan = korvel::sql::execution::scan;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

constexpr std::size_t kGroupRows = 8192;
constexpr std::size_t kGroups = 4;

const seg::StorageContext& srg_ctx() {
    static seg::StorageContextPtr c = [] {
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        return seg::StorageContext::create(std::move(parts));
    }();
    return *c;
}

struct SrgFixture {
    fs::path dir;
    std::vector<ColumnDef> columns{ColumnDef::make("id", DataType::Int64), ColumnDef::make("a", DataType::Int64)};
    std::vector<ScalarValue> keys;

    SrgFixture() : dir(fs::temp_directory_path() / ("korvel-bench-row-groups-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        std::mt19937_64 rng(7);
        auto w = seg::SegmentWriter::create(srg_ctx(), path(), columns, kGroupRows, {}, 3);
        for (std::size_t g = 0; g < kGroups; ++g) {
            types::Int64Array id, a;
            id.nulls = types::Bitmap::new_cleared(kGroupRows);
            a.nulls = types::Bitmap::new_cleared(kGroupRows);
            for (std::size_t i = 0; i < kGroupRows; ++i) {
                id.values.push_back(static_cast<std::int64_t>(g * kGroupRows + i));
                a.values.push_back(static_cast<std::int64_t>(rng() % 1000));
            }
            w.append_batch(RecordBatch::try_new(types::Schema{columns}, {ColumnArray(std::move(id)), ColumnArray(std::move(a))}));
        }
        std::move(w).seal({}, 0);
        // 1000 keys, every tenth of [0, 10000): 100 of them occur.
        for (std::int64_t k = 9990; k >= 0; k -= 10) keys.push_back(ScalarValue::int64(k));
    }
    ~SrgFixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path path() const { return dir / "seg_00001.dat"; }
};

// The linear path: every row against the keys in order, then the survivors of both columns.
std::size_t srg_linear(const seg::SegmentReader& r, std::size_t g, const std::vector<ScalarValue>& keys) {
    const std::size_t positions[] = {0, 1};
    const RecordBatch b = r.read_columns_parallel(g, positions, false, false);
    const ColumnArray& a = b.columns()[1];
    std::vector<std::uint8_t> mask(b.num_rows(), 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        for (const ScalarValue& k : keys) {
            const auto c = a.compare_with_scalar(i, k);
            if (c && *c == 0) {
                mask[i] = 1;
                ++kept;
                break;
            }
        }
    }
    const ColumnArray id = b.columns()[0].filter(mask, kept);
    const ColumnArray av = a.filter(mask, kept);
    benchmark::DoNotOptimize(id.len() + av.len());
    return kept;
}

void BM_InListKeySetAgainstLinear(benchmark::State& state) {
    korvel::common::exec_pool::init(1);
    const SrgFixture f;
    const seg::SegmentReader r = seg::SegmentReader::open(srg_ctx(), f.path(), false);
    const std::uint64_t read_set[] = {0, 1};
    const std::uint64_t predicate_columns[] = {1};
    const std::vector<scan::ColumnInList> in = {{f.keys, 1}};
    std::size_t kept_hash = 0, kept_linear = 0;
    const auto hashed = [&] {
        kept_hash = 0;
        for (std::size_t g = 0; g < kGroups; ++g) {
            kept_hash += scan::row_filter::evaluate_on_columns(r, f.columns, g, predicate_columns, read_set, {}, {},
                                                               in, nullptr)
                             .num_rows();
        }
    };
    const auto linear = [&] {
        kept_linear = 0;
        for (std::size_t g = 0; g < kGroups; ++g) kept_linear += srg_linear(r, g, f.keys);
    };
    double op = 0, base = 0;
    for (auto _ : state) {
        std::tie(op, base) = korvel::bench::compare(3, 2, hashed, linear);
    }
    if (kept_hash != kept_linear) state.SkipWithError("the two paths kept different rows");
    state.counters["speed"] = base / op;
    state.counters["rows_per_s"] = static_cast<double>(kGroups * kGroupRows) / (op * 1e-9);
    state.counters["kept_share"] = static_cast<double>(kept_hash) / static_cast<double>(kGroups * kGroupRows);
    korvel::common::exec_pool::init(0);
}
BENCHMARK(BM_InListKeySetAgainstLinear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
