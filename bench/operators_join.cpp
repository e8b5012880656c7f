// The hash join on 10,000,000 probe rows against 100,000 build rows (an INT64 key and one INT64 payload
// column each; half the probe rows find their key), against baselines measured in the same run:
// - "in_memory_x_map_probe": the inner join, output batches included, over probing a
//   std::unordered_map<int64_t, uint32_t> built from the same build keys (counting the hits);
// - "in_memory_x_map_gather": the same join over that probe plus gathering the matched rows' columns into
//   output batches of 4096 rows ("map_gather_x_map_probe" is what the gathering adds to the bare probe);
// - "spilled_16_x_in_memory": the same join forced to spill into 16 partitions, over the in-memory join;
//   "spill_files_floor_x_in_memory" is the floor under it: both inputs written to a spill file once and
//   read back once, over the in-memory join.
// KORVEL_BENCH_SCALE (default 1) divides the probe row count for quick runs.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.h"
#include "operators_bench_util.h"
#include "common/query_memory.h"
#include "sql/execution/operators/join.h"
#include "storage/segment/context.h"
#include "types/record_batch.h"

namespace {

namespace fs = std::filesystem;
namespace ops = korvel::sql::execution::operators;
namespace seg = korvel::storage::segment;
using korvel::bench::operator_bench::MemoryChild;
using korvel::bench::seconds_of;
using korvel::bench::scaled;
using korvel::sql::planner::PlanExpr;
using korvel::types::ColumnArray;
using korvel::types::ColumnDef;
using korvel::types::DataType;
using korvel::types::Int64Array;
using korvel::types::RecordBatch;
using korvel::types::Schema;

constexpr std::size_t kJoinBatchRows = 8192;
constexpr std::size_t kBuildRows = 100'000;

void BM_HashJoin(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t probe_rows = scaled(10'000'000);
        std::mt19937_64 rng(7);
        std::vector<std::int64_t> build_keys(kBuildRows);
        for (std::size_t i = 0; i < kBuildRows; ++i) build_keys[i] = static_cast<std::int64_t>(i) * 2;
        std::shuffle(build_keys.begin(), build_keys.end(), rng);
        // Even keys below 2 x build rows match; the odd ones in the same range do not.
        std::vector<std::int64_t> probe_keys(probe_rows);
        for (std::int64_t& k : probe_keys) k = static_cast<std::int64_t>(rng() % (2 * kBuildRows));
        const Schema build_schema{{ColumnDef::make("bk", DataType::Int64), ColumnDef::make("bp", DataType::Int64)}};
        const Schema probe_schema{{ColumnDef::make("pk", DataType::Int64), ColumnDef::make("pp", DataType::Int64)}};
        Schema output = build_schema;
        output.columns.insert(output.columns.end(), probe_schema.columns.begin(), probe_schema.columns.end());
        const std::vector<RecordBatch> build = korvel::bench::operator_bench::key_payload_batches(build_schema, build_keys, kJoinBatchRows);
        const std::vector<RecordBatch> probe = korvel::bench::operator_bench::key_payload_batches(probe_schema, probe_keys, kJoinBatchRows);
        std::uint64_t build_bytes = 0;
        for (const RecordBatch& b : build) {
            for (const ColumnArray& c : b.columns()) build_bytes += c.memory_size();
        }

        const fs::path root = fs::temp_directory_path() / ("korvel-bench-join-" + std::to_string(::getpid()));
        seg::StorageContext::Parts parts = seg::StorageContext::standalone_parts();
        parts.settings = seg::StorageSettings::installed();
        parts.settings.limits.query_memory_limit_mb = 0;
        const seg::StorageContextPtr ctx = seg::StorageContext::create(std::move(parts));
        const korvel::storage::spill::SpillPlace place{ctx, root};

        std::size_t expected = 0;
        auto run_map = [&] {
            std::unordered_map<std::int64_t, std::uint32_t> map;
            for (std::size_t i = 0; i < build_keys.size(); ++i) map.emplace(build_keys[i], static_cast<std::uint32_t>(i));
            std::size_t hits = 0;
            std::uint64_t sum = 0;
            for (const RecordBatch& b : probe) {
                const auto& keys = b.columns()[0].as<Int64Array>().values;
                for (std::int64_t k : keys) {
                    const auto it = map.find(k);
                    if (it != map.end()) {
                        ++hits;
                        sum += it->second;
                    }
                }
            }
            benchmark::DoNotOptimize(sum);
            expected = hits;
        };
        // The map probe plus the output it owes: the matched rows' build and probe columns gathered into
        // batches of 4096 rows, as the join hands them on. The build side is one batch, as the join holds it.
        std::vector<ColumnArray> build_whole;
        for (std::size_t c = 0; c < build_schema.columns.size(); ++c) {
            ColumnArray col = ColumnArray::with_capacity(DataType::Int64, kBuildRows);
            for (const RecordBatch& b : build) col.extend(b.columns()[c]);
            build_whole.push_back(std::move(col));
        }
        const auto output_ptr = std::make_shared<const Schema>(output);
        auto run_map_gather = [&] {
            std::unordered_map<std::int64_t, std::uint32_t> map;
            for (std::size_t i = 0; i < build_keys.size(); ++i) map.emplace(build_keys[i], static_cast<std::uint32_t>(i));
            std::size_t rows = 0;
            std::vector<std::uint32_t> probe_rows, build_rows;
            for (const RecordBatch& b : probe) {
                const auto& keys = b.columns()[0].as<Int64Array>().values;
                probe_rows.clear();
                build_rows.clear();
                for (std::size_t r = 0; r < keys.size(); ++r) {
                    const auto it = map.find(keys[r]);
                    if (it != map.end()) {
                        probe_rows.push_back(static_cast<std::uint32_t>(r));
                        build_rows.push_back(it->second);
                    }
                }
                for (std::size_t at = 0; at < probe_rows.size(); at += 4096) {
                    const std::size_t n = std::min<std::size_t>(4096, probe_rows.size() - at);
                    const std::span<const std::uint32_t> pr(probe_rows.data() + at, n);
                    const std::span<const std::uint32_t> br(build_rows.data() + at, n);
                    std::vector<ColumnArray> cols;
                    cols.reserve(4);
                    for (const ColumnArray& c : build_whole) cols.push_back(c.take(br));
                    for (const ColumnArray& c : b.columns()) cols.push_back(c.take(pr));
                    const RecordBatch out = RecordBatch::try_new(output_ptr, std::move(cols));
                    rows += out.num_rows();
                    benchmark::DoNotOptimize(out.columns().data());
                }
            }
            if (rows != expected) throw std::runtime_error("the gathering baseline lost rows");
        };
        bool spilled = false;
        auto run_join = [&](std::uint64_t limit) {
            ops::JoinSettings settings;
            settings.memory_limit = limit;
            settings.spill_partitions = 16;
            settings.spill_batch_rows = 4096;
            auto op = std::make_unique<ops::JoinExec>(
                std::make_unique<MemoryChild>(std::vector<RecordBatch>(build)),
                std::make_unique<MemoryChild>(std::vector<RecordBatch>(probe)), korvel::sql::parser::JoinType::Inner,
                PlanExpr::binary(PlanExpr::column(0), korvel::sql::parser::BinaryOperator::Eq, PlanExpr::column(2)),
                build_schema, probe_schema, output, settings, place);
            std::size_t rows = 0;
            const double s = seconds_of([&] {
                while (std::optional<RecordBatch> b = op->next_batch()) {
                    rows += b->num_rows();
                    benchmark::DoNotOptimize(b->columns().data());
                }
                spilled = op->spilled();
                op.reset();
            });
            if (rows != expected) throw std::runtime_error("the join lost rows");
            return s;
        };
        // The floor of any spilled join: every input row written to a spill file once and read back once.
        auto run_files = [&] {
            std::size_t rows = 0;
            for (const std::vector<RecordBatch>* side : {&build, &probe}) {
                const korvel::storage::spill::SpillFile f =
                    korvel::storage::spill::write_run(place, (*side)[0].schema(), *side, 4096);
                const seg::SegmentReader r = f.open_reader();
                for (std::size_t g = 0; g < r.row_group_count(); ++g) rows += r.read_all_columns(g).num_rows();
            }
            if (rows != build_keys.size() + probe_keys.size()) throw std::runtime_error("the spill files lost rows");
        };
        double best_map = 1e300, best_gather = 1e300, best_mem = 1e300, best_spill = 1e300, best_floor = 1e300;
        bool spill_seen = false;
        for (auto _ : state) {
            for (int round = 0; round < 3; ++round) {
                best_map = std::min(best_map, seconds_of(run_map));
                best_gather = std::min(best_gather, seconds_of(run_map_gather));
                best_mem = std::min(best_mem, run_join(korvel::common::QueryMemoryPool::limit_for(0)));
                // Under the build side's charge (twice its bytes): the first batches over the limit spill.
                best_spill = std::min(best_spill, run_join(build_bytes / 2));
                best_floor = std::min(best_floor, seconds_of(run_files));
                spill_seen = spilled;
            }
        }
        fs::remove_all(root);
        if (!spill_seen) throw std::runtime_error("the forced join did not spill");
        state.counters["map_probe_Mrows_per_s"] = static_cast<double>(probe_rows) / best_map / 1e6;
        state.counters["join_Mrows_per_s"] = static_cast<double>(probe_rows) / best_mem / 1e6;
        state.counters["in_memory_x_map_probe"] = best_mem / best_map;
        state.counters["map_gather_x_map_probe"] = best_gather / best_map;
        state.counters["in_memory_x_map_gather"] = best_mem / best_gather;
        state.counters["spilled_16_x_in_memory"] = best_spill / best_mem;
        state.counters["spill_files_floor_x_in_memory"] = best_floor / best_mem;
    });
}
BENCHMARK(BM_HashJoin)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
