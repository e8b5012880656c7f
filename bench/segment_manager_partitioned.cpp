// The partitioned append's split and the content gate, against what they are built from, in one run:
//   - splitting 1,000,000 INT64 rows (the per-part append does nothing) against a loop that only computes
//     each row's key: one partition ("x_key_loop" of the split's time; goal at least 0.9 of the loop's
//     speed), 100 sorted runs (at least 0.8), and 16 interleaved keys against the key loop plus a memcpy of
//     the batch (at most 2x);
//   - an uncontended read gate against a lock_shared of the same lock kind plus a directory pin.

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"

#include "platform/rw_lock.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/context.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/partition/partition_function.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace sm = korvel::storage::segment_manager;
namespace seg = korvel::storage::segment;
namespace types = korvel::types;
namespace partition_function = korvel::storage::partition_function;
using korvel::bench::compare;
using korvel::storage::catalog::schema::PartitionType;
using korvel::storage::catalog::schema::TableMeta;

// Rows per batch, then the rounds and calls per round given to compare for the split. kRounds *
// kPerBatch also sets how many input batches are prepared, 4 * 2 = 8 per shape, so raising either
// one raises memory use by whole million-row batches.
constexpr std::size_t kRows = 1000000;
constexpr int kRounds = 4;
constexpr int kPerBatch = 2;

std::shared_ptr<sm::SegmentManager> bench_manager(const fs::path& data) {
    seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
    return sm::SegmentManager::create(seg::StorageContext::create(std::move(parts)), data);
}

// Rows whose key is `key_of(row)`, in an INT64 partition column beside a payload column.
template <class F>
types::RecordBatch bench_batch(F key_of) {
    types::Int64Array keys, payload;
    keys.values.resize(kRows);
    payload.values.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        keys.values[i] = key_of(i);
        payload.values[i] = static_cast<std::int64_t>(i);
    }
    keys.nulls = types::Bitmap::new_cleared(kRows);
    payload.nulls = types::Bitmap::new_cleared(kRows);
    const std::vector<types::ColumnDef> cols = {types::ColumnDef::make("k", types::DataType::Int64),
                                                types::ColumnDef::make("v", types::DataType::Int64)};
    return types::RecordBatch::try_new(types::Schema{cols},
                                       {types::ColumnArray(std::move(keys)), types::ColumnArray(std::move(payload))});
}

void BM_PartitionSplit(benchmark::State& state) {
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-smpart-" + std::to_string(::getpid()));
    auto manager = bench_manager(data);
    TableMeta meta;
    // Value partitioning on column 0 has to match the router set up in key_loop; otherwise the two
    // sides would derive different keys and the ratio would mean nothing.
    meta.partition_type = PartitionType::Value;
    meta.partition_key_idx = 0;
    std::uint64_t sink = 0;
    // Parts are kept, not freed: releasing their memory is the consumer's cost, not the split's.
    std::vector<types::RecordBatch> kept;
    // Stands in for the real per-part append and reports the part's row count as written. The
    // count is read before the move, since a moved-from batch can't be relied on for it.
    const sm::PartitionAppend no_op = [&](std::string_view, std::string_view, std::string_view key,
                                          types::RecordBatch part, bool, bool) -> std::uint64_t {
        sink += key.size();
        const std::uint64_t rows = part.num_rows();
        kept.push_back(std::move(part));
        return rows;
    };
    struct Shape {
        const char* name;
        std::int64_t (*key_of)(std::size_t);
    };
    // The lambdas capture nothing, which lets them convert to the function pointer in Shape. With
    // kRows / 100 = 10000, row 25000 gets key 2 and the keys run from 0 to 99 in sorted order.
    // With i % 16, neighbouring rows never share a key and each key gets 62500 rows.
    const Shape shapes[] = {
        {"one", [](std::size_t) -> std::int64_t { return 42; }},
        {"runs100", [](std::size_t i) -> std::int64_t { return static_cast<std::int64_t>(i / (kRows / 100)); }},
        {"interleaved16", [](std::size_t i) -> std::int64_t { return static_cast<std::int64_t>(i % 16); }},
    };
    for (auto _ : state) {
        for (const Shape& s : shapes) {
            const types::RecordBatch batch = bench_batch(s.key_of);
            // The split consumes its batch: copies made before the clock starts.
            std::vector<types::RecordBatch> inputs;
            for (int i = 0; i < kRounds * kPerBatch; ++i) inputs.push_back(batch);
            // Each call uses up one prepared batch from the back. The vector holds exactly kRounds
            // * kPerBatch of them, and back() on an empty vector is undefined, so compare must not
            // call this more often than that.
            auto split = [&] {
                sink += manager->append_batch_partitioned("db", "t", meta, std::move(inputs.back()), false, false,
                                                          no_op);
                inputs.pop_back();
            };
            auto key_loop = [&] {
                // A new router for each pass, so no router state carries over from one pass to the
                // next.
                partition_function::PartitionRouter router(
                    partition_function::PartitionFunction{partition_function::PartitionFunction::Kind::Value, 0},
                    batch.columns()[0]);
                for (std::size_t r = 0; r < kRows; ++r) sink += router.key_for_row(r).size();
            };
            // Allocated and zeroed ahead of the timed part, so the baseline pays for the copying
            // alone.
            std::vector<std::int64_t> copy_a(kRows), copy_b(kRows);
            auto key_loop_and_copy = [&] {
                key_loop();
                // Both columns are INT64, hence 8 bytes a row and 8 MB per column. Reading an
                // element of each copy into sink afterwards keeps the copies from being optimised
                // away.
                std::memcpy(copy_a.data(), batch.columns()[0].as<types::Int64Array>().values.data(), kRows * 8);
                std::memcpy(copy_b.data(), batch.columns()[1].as<types::Int64Array>().values.data(), kRows * 8);
                sink += static_cast<std::uint64_t>(copy_a[kRows / 2] + copy_b[kRows / 3]);
            };
            const bool interleaved = std::string(s.name) == "interleaved16";
            // The two lambdas have different types, so both branches are wrapped in std::function
            // to give the conditional one type. The indirect call happens once per million rows
            // and doesn't show in the result.
            const auto [split_ns, base_ns] = compare(kRounds, kPerBatch, split, interleaved ? std::function<void()>(key_loop_and_copy)
                                                                              : std::function<void()>(key_loop));
            // Frees this shape's parts after its timing is done and before the next shape
            // allocates its own.
            kept.clear();
            // The ratio flips with the shape. Interleaved reports time over baseline, where lower
            // is better; the others report speed relative to the loop, where higher is better. A
            // split of 10 ms against a loop of 9 ms gives 0.9.
            state.counters[std::string(s.name) + (interleaved ? "_x_keys_and_memcpy" : "_speed_of_key_loop")] =
                interleaved ? split_ns / base_ns : base_ns / split_ns;
        }
    }
    benchmark::DoNotOptimize(sink);
    fs::remove_all(data);
}

void BM_ReadGate(benchmark::State& state) {
    const fs::path data = fs::temp_directory_path() / ("korvel-bench-smgate-" + std::to_string(::getpid()));
    // The baseline pins this directory by path, so it is made before either side runs. No segments
    // are written to it.
    fs::create_directories(data / "db" / "t");
    auto manager = bench_manager(data);
    korvel::platform::RwLock lock;
    std::uint64_t sink = 0;
    auto gate = [&] { sink += manager->with_table_read_gate("db", "t", [] { return 1; }); };
    auto baseline = [&] {
        // Declared before the pin, so the pin is released first and the lock last.
        std::shared_lock read(lock);
        seg::snapshot::SegmentPin pin = seg::snapshot::pin_directory(manager->ctx(), data / "db" / "t");
        sink += pin.segments().size() + 1;
    };
    double gate_ns = 0, base_ns = 0;
    for (auto _ : state) std::tie(gate_ns, base_ns) = compare(20, 20000, gate, baseline);
    benchmark::DoNotOptimize(sink);
    state.counters["gate_ns"] = gate_ns;
    state.counters["lock_and_pin_ns"] = base_ns;
    state.counters["x_lock_and_pin"] = gate_ns / base_ns;
    fs::remove_all(data);
}

// One iteration is enough because compare does the repeating itself.
BENCHMARK(BM_PartitionSplit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadGate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
