// UPDATE costs, each against a baseline measured in the same run.
//
// Memtable rewrite:
// - `memtable_match_1pct`: `dml_update::match_memtable_batch` setting one column of every 100th row of a
//   1,000,000-row batch (id INT64, v INT64) matched by `id % 100 = 0`, against the same gather views built by
//   hand (the mask by a plain loop over the ids, `assign_scalar_where` for the assigned column, the others
//   shared). Counters: `match_ns`, `by_hand_ns` (fastest of alternating rounds) and `match_x_by_hand` (goal
//   at most 2).
//
// Sealed segments (`KORVEL_BENCH_SCALE` divides the row count):
// - `sealed_update`: 10,000,000 rows (id INT64 ascending, k INT64 uniform in [0, 10^6), v FLOAT64, s a
//   16-byte VARCHAR) in sealed segments of 1,000,000 rows. Each UPDATE runs on a fresh copy of the
//   directory, opened and its readers warmed outside the timed part. The baseline, on the same engine: every
//   row group of every segment read with all four columns by `SegmentReader::read_rows`, plus one measured
//   footer rewrite (`SegmentManager::apply_segment_deletes` with a statement journal and its syncs) for each
//   segment the spread statement touches. Counters: `spread_x_baseline` for `UPDATE t SET v = 0 WHERE k <
//   10000` (1%, spread; goal at most 3) and `range_x_baseline` for the contiguous 1% by id (goal at most 0.3).

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_sealed_table.h"
#include "bench_timing.h"
#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/services/query_result.h"
#include "sql/parser/parser.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/gathered_view.h"

namespace {

namespace fs = std::filesystem;
namespace engine_ns = korvel::sql::execution::engine;
namespace dml_update = korvel::sql::execution::dml_update;
namespace types = korvel::types;
using korvel::bench::build_sealed_table;
using korvel::bench::sealed_count;

// ---- memtable rewrite

constexpr int kMatchRounds = 9;

void memtable_match_1pct(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::int64_t rows = static_cast<std::int64_t>(std::max<std::size_t>(korvel::bench::scaled(1'000'000), 1000));
        const std::vector<types::ColumnDef> columns = {types::ColumnDef::make("id", types::DataType::Int64),
                                                       types::ColumnDef::make("v", types::DataType::Int64)};
        types::Int64Array ids;
        types::Int64Array values;
        for (std::int64_t k = 0; k < rows; ++k) {
            ids.values.push_back(k);
            values.values.push_back(k * 7);
        }
        ids.nulls = types::Bitmap::new_cleared(ids.values.size());
        values.nulls = types::Bitmap::new_cleared(values.values.size());
        std::vector<types::ColumnArray> cols;
        cols.emplace_back(std::move(ids));
        cols.emplace_back(std::move(values));
        const auto batch =
            std::make_shared<const types::RecordBatch>(types::RecordBatch::try_new(types::Schema{columns}, std::move(cols)));
        const korvel::sql::parser::Expr predicate =
            std::move(*korvel::sql::parser::parse_sql("SELECT 1 FROM x WHERE id % 100 = 0").at(0)
                           .as_if<korvel::sql::parser::Statement::Select>()->where_clause);
        // Bound once, as the statement binds it.
        const korvel::sql::execution::eval::BoundPredicate bound(predicate, columns);
        const dml_update::AssignmentMap set{{1, types::ScalarValue::int64(-1)}};

        double match_best = 1e300, hand_best = 1e300;
        for (int round = 0; round < kMatchRounds; ++round) {
            hand_best = std::min(hand_best, korvel::bench::seconds_of([&] {
                const std::vector<std::int64_t>& id = batch->columns()[0].as<types::Int64Array>().values;
                std::vector<std::uint8_t> mask(id.size());
                for (std::size_t i = 0; i < id.size(); ++i) mask[i] = id[i] % 100 == 0 ? 1 : 0;
                std::vector<types::ColumnArray> out = {batch->columns()[0],
                                                       types::assign_scalar_where(batch->columns()[1], mask, set.at(1))};
                benchmark::DoNotOptimize(types::RecordBatch::try_new(batch->schema_ptr(), std::move(out)).num_rows());
            }));
            match_best = std::min(match_best, korvel::bench::seconds_of([&] {
                auto m = dml_update::match_memtable_batch(set, &bound, columns, batch);
                if (!m || m->positions.size() != static_cast<std::size_t>((rows + 99) / 100)) {
                    throw std::runtime_error("the match found another row count");
                }
            }));
        }
        for (auto _ : state) state.SetIterationTime(match_best);
        korvel::bench::set_ratio_counters(state, "", "match", match_best * 1e9, "by_hand", hand_best * 1e9);
    });
}
BENCHMARK(memtable_match_1pct)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---- sealed-segment UPDATE

constexpr int kSealedRounds = 2;

struct SealedTiming {
    double update_s = 1e300;
    double read_s = 1e300;    // every group, all four columns
    double footer_s = 1e300;  // one footer rewrite with its journal and syncs
    std::size_t segments = 0;
};

SealedTiming time_sealed_update(const fs::path& source, const fs::path& scratch, const std::string& sql,
                                std::uint64_t expect) {
    SealedTiming best;
    for (int round = 0; round < kSealedRounds; ++round) {
        korvel::bench::fresh_sealed_copy(source, scratch);
        auto engine = korvel::bench::open_bench_engine(scratch);
        const std::vector<types::ColumnDef> columns = engine->table_meta("main", "t")->columns;
        std::vector<fs::path> segments;
        for (const auto& e : fs::directory_iterator(scratch / "main" / "t")) {
            if (e.path().extension() == ".dat") segments.push_back(e.path());
        }
        std::sort(segments.begin(), segments.end());
        best.segments = segments.size();
        std::vector<std::shared_ptr<const korvel::storage::segment::SegmentReader>> readers;
        for (const fs::path& p : segments) readers.push_back(engine->segment_manager()->cached_segment_reader(p));
        const std::vector<std::uint64_t> all = {0, 1, 2, 3};
        best.read_s = std::min(best.read_s, korvel::bench::seconds_of([&] {
            for (const auto& r : readers) {
                for (std::size_t g = 0; g < r->row_group_count(); ++g) {
                    benchmark::DoNotOptimize(r->read_rows(g, columns, all).num_rows());
                }
            }
        }));
        // One footer rewrite on the last segment, which the statements below find as they found it: the
        // bitmap written is all clear, and a journal naming no memtable is satisfied at once.
        {
            const auto& last = readers.back();
            const std::vector<std::uint8_t> clear((last->total_rows() + 7) / 8, 0);
            best.footer_s = std::min(best.footer_s, korvel::bench::seconds_of([&] {
                engine->segment_manager()->apply_segment_deletes(
                    segments.back(), clear, 0, std::vector<korvel::storage::segment::StatementJournalEntry>{});
            }));
            korvel::storage::segment::reader::remove_delete_journal(*engine->context(), segments.back());
        }
        readers.clear();
        for (const fs::path& p : segments) (void)engine->segment_manager()->cached_segment_reader(p);
        (void)sealed_count(*engine, "SELECT count(*) FROM t WHERE k < 0");
        best.update_s = std::min(best.update_s, korvel::bench::timed_dml(*engine, sql, expect, "updated"));
        engine->shutdown();
    }
    fs::remove_all(scratch);
    return best;
}

void sealed_update(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(korvel::bench::scaled(10'000'000), 200'000);
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-dml-update-{}", ::getpid());
        fs::remove_all(root);
        const fs::path plain = build_sealed_table(root, false, rows);
        std::uint64_t spread_rows = 0;
        std::uint64_t range_rows = 0;
        const std::string range_where = fmt::format("id >= {} AND id < {}", rows / 2, rows / 2 + rows / 100);
        {
            auto engine = korvel::bench::open_bench_engine(plain);
            spread_rows = sealed_count(*engine, "SELECT count(*) FROM t WHERE k < 10000");
            range_rows = sealed_count(*engine, "SELECT count(*) FROM t WHERE " + range_where);
            engine->shutdown();
        }
        const SealedTiming spread = time_sealed_update(plain, root / "copy", "UPDATE t SET v = 0 WHERE k < 10000", spread_rows);
        const SealedTiming range = time_sealed_update(plain, root / "copy", "UPDATE t SET v = 0 WHERE " + range_where, range_rows);
        const double baseline_s = std::min(spread.read_s, range.read_s) +
                                  static_cast<double>(spread.segments) * std::min(spread.footer_s, range.footer_s);
        for (auto _ : state) state.SetIterationTime(spread.update_s);
        korvel::bench::set_ratio_counters(state, "", "spread", spread.update_s * 1e9, "baseline", baseline_s * 1e9);
        state.counters["range_ns"] = range.update_s * 1e9;
        state.counters["range_x_baseline"] = range.update_s / baseline_s;
        state.counters["read_all_ns"] = std::min(spread.read_s, range.read_s) * 1e9;
        state.counters["footer_rewrite_ns"] = std::min(spread.footer_s, range.footer_s) * 1e9;
        state.counters["rows"] = static_cast<double>(rows);
        fs::remove_all(root);
    });
}
BENCHMARK(sealed_update)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
