// DELETE costs, each against a baseline measured in the same run.
//
// Memtable removal:
// - `memtable_delete_1pct`: taking every 100th row out of a 1,000,000-row memtable (two INT64 columns) with
//   a live tail: the survivors' batch built as DELETE builds it, the memtable's data swapped for it and the
//   removal made durable by a delete sidecar (`replace::delete_conflicts`, with its tail drain), against
//   `RecordBatch::take_shared` of the same survivors plus one delete sidecar of the same positions written
//   with its file and directory syncs. The memtable is put back, untimed, between rounds. Counters:
//   `delete_ns`, `take_shared_plus_sidecar_ns` (the fastest of alternating rounds) and
//   `delete_x_take_shared_plus_sidecar` (goal at most 3).
//
// Sealed segments (`KORVEL_BENCH_SCALE` divides the row count):
// - `sealed_delete`: 10,000,000 rows (id INT64 ascending, k INT64 uniform in [0, 10^6), v FLOAT64, s a 16-byte
//   VARCHAR) in sealed segments of 1,000,000 rows, no subscriber. The table is written once; each DELETE
//   runs on a fresh copy of its directory (copied and opened outside the timed part, its segment readers
//   warmed by one SELECT), against `SELECT count(*) FROM t WHERE k < 10000` on the same engine. Counters:
//   `spread_x_select` for `DELETE FROM t WHERE k < 10000` (1%, spread; goal at most 3),
//   `range_x_select` for `DELETE FROM t WHERE id >= 5000000 AND id < 5100000` (1%, contiguous; goal at most
//   0.3), and, on a copy whose id is the PRIMARY KEY, `point_x_select` for `DELETE FROM t WHERE id = 42`
//   (goal at most 0.01); `select_rows_per_s_per_thread` the SELECT's rows over its time and the pool's
//   threads. Each figure is the fastest of its rounds.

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
#include "common/exec_pool.h"
#include "sql/execution/dml_delete/conflict_delete.h"
#include "sql/execution/dml_delete/memtable_removal.h"
#include "sql/execution/services/query_result.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "storage/segment/context.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace {

namespace fs = std::filesystem;
using korvel::bench::build_sealed_table;
using korvel::bench::sealed_count;
namespace engine_ns = korvel::sql::execution::engine;
namespace mt = korvel::storage::memtable;
namespace tail = korvel::storage::durable_tail;
namespace types = korvel::types;
using korvel::sql::execution::dml_delete::MemtableDeletion;

// ---- memtable removal

constexpr int kRemovalRounds = 7;

std::vector<types::ColumnDef> removal_columns() {
    return {types::ColumnDef::make("id", types::DataType::Int64), types::ColumnDef::make("v", types::DataType::Int64)};
}

types::RecordBatch removal_rows(std::int64_t n) {
    types::Int64Array ids;
    types::Int64Array values;
    for (std::int64_t k = 0; k < n; ++k) {
        ids.values.push_back(k);
        values.values.push_back(k * 7);
    }
    ids.nulls = types::Bitmap::new_cleared(ids.values.size());
    values.nulls = types::Bitmap::new_cleared(values.values.size());
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(ids));
    cols.emplace_back(std::move(values));
    return types::RecordBatch::try_new(types::Schema{removal_columns()}, std::move(cols));
}

void memtable_delete_1pct(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::int64_t rows = static_cast<std::int64_t>(std::max<std::size_t>(korvel::bench::scaled(1'000'000), 1000));
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-dml-delete-{}", ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "data");
        auto settings = korvel::bench::engine_settings_for(root / "data");
        // One memtable holds every row, and no flush takes it while the rounds run.
        settings.row_group_target_rows = 4'000'000;
        auto engine = engine_ns::Engine::open(settings, korvel::common::config::PubSubSettings{});
        auto session = korvel::bench::root_session();
        engine->execute(session, "CREATE TABLE d (id INT64, v INT64)");
        const korvel::storage::segment::StorageContext& ctx = *engine->context();
        const fs::path table_dir = korvel::storage::segment_manager::join_table_dir(engine->data_dir(), "main", "d");

        const types::RecordBatch all = removal_rows(rows);
        mt::MemtablePtr m = engine->memtables()->get_or_create("main", "d", "", removal_columns(), 0);
        m->append(ctx, types::RecordBatch(all));
        tail::api::write_tail_file(ctx, table_dir, m->id(), "", all);
        // The baseline's sidecars go beside a tail of their own, which the measured memtable never reads.
        const korvel::storage::segment::MemtableId scratch_id = mt::Memtable::create("main", "d", "", removal_columns())->id();
        const types::RecordBatch scratch_rows = removal_rows(1);

        std::vector<std::uint32_t> gone;
        auto keep = std::make_shared<std::vector<std::uint32_t>>();
        for (std::uint32_t r = 0; r < static_cast<std::uint32_t>(rows); ++r) (r % 100 == 0 ? gone : *keep).push_back(r);
        const std::shared_ptr<const std::vector<std::uint32_t>> kept = keep;

        double delete_best = 1e300, base_best = 1e300;
        for (int round = 0; round < kRemovalRounds; ++round) {
            tail::api::write_tail_file(ctx, table_dir, scratch_id, "", scratch_rows);
            auto before = m->share_batch(ctx);
            const double take = korvel::bench::seconds_of([&] {
                types::RecordBatch survivors = before->take_shared(kept);
                benchmark::DoNotOptimize(survivors.num_rows());
            });
            const double sidecar = korvel::bench::seconds_of([&] {
                if (!tail::sidecar::write_delete_sidecar(ctx, table_dir, scratch_id, gone, {})) {
                    throw std::runtime_error("the scratch tail took no sidecar");
                }
            });
            base_best = std::min(base_best, take + sidecar);

            korvel::sql::execution::replace::RowDeleteRecord record;
            before.reset();
            const double removal = korvel::bench::seconds_of([&] {
                auto batch = m->share_batch(ctx);
                auto surviving = std::make_shared<types::RecordBatch>(batch->take_shared(kept));
                const std::vector<MemtableDeletion> plan = {MemtableDeletion{gone, m, std::move(batch), std::move(surviving)}};
                engine->batch_writer()->with_table_locks("main", "d", [&](const auto& locks) {
                    record = korvel::sql::execution::replace::delete_conflicts(*engine, locks, "main", "d", plan, {});
                });
            });
            delete_best = std::min(delete_best, removal);
            if (m->row_count() != static_cast<std::uint64_t>(rows) - gone.size()) {
                throw std::runtime_error("the removal left another row count");
            }
            engine->batch_writer()->with_table_locks("main", "d", [&](const auto& locks) {
                if (auto e = korvel::sql::execution::dml_delete::rollback_replace_delete(*engine, locks, record)) throw *e;
            });
        }
        for (auto _ : state) state.SetIterationTime(delete_best);
        korvel::bench::set_ratio_counters(state, "", "delete", delete_best * 1e9, "take_shared_plus_sidecar",
                                          base_best * 1e9);
        engine->shutdown();
        fs::remove_all(root);
    });
}
BENCHMARK(memtable_delete_1pct)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---- sealed-segment DELETE

constexpr int kSealedRounds = 3;

constexpr const char* kSealedSelect = "SELECT count(*) FROM t WHERE k < 10000";

struct SealedTiming {
    double delete_s = 1e300;
    double select_s = 1e300;
};

// The DELETE on fresh copies of `source`, each with the SELECT timed on the same engine first.
SealedTiming time_sealed_delete(const fs::path& source, const fs::path& scratch, const std::string& sql,
                                std::uint64_t expect) {
    SealedTiming best;
    for (int round = 0; round < kSealedRounds; ++round) {
        // Written long ago in a running server: the copy's pages must not wait for the DELETE's first sync.
        korvel::bench::fresh_sealed_copy(source, scratch);
        auto engine = korvel::bench::open_bench_engine(scratch);
        (void)sealed_count(*engine, kSealedSelect);
        (void)engine->index_manager()->current_state("main", "t", korvel::storage::index::index_manager::kPrimaryLocationIndex);
        // A running server holds its readers: the files below the minimum seal size are otherwise read whole.
        for (const auto& e : fs::directory_iterator(scratch / "main" / "t")) {
            if (e.path().extension() == ".dat") (void)engine->segment_manager()->cached_segment_reader(e.path());
        }
        best.select_s = std::min(best.select_s, korvel::bench::seconds_of([&] {
            benchmark::DoNotOptimize(sealed_count(*engine, kSealedSelect));
        }));
        best.delete_s = std::min(best.delete_s, korvel::bench::timed_dml(*engine, sql, expect, "removed"));
        engine->shutdown();
    }
    fs::remove_all(scratch);
    return best;
}

void sealed_delete(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(korvel::bench::scaled(10'000'000), 200'000);
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-dml-delete-sealed-{}", ::getpid());
        fs::remove_all(root);
        const fs::path plain = build_sealed_table(root, false, rows);
        const fs::path keyed = build_sealed_table(root, true, rows);

        std::uint64_t spread_rows = 0;
        std::uint64_t range_rows = 0;
        {
            auto engine = korvel::bench::open_bench_engine(plain);
            spread_rows = sealed_count(*engine, kSealedSelect);
            range_rows = sealed_count(*engine, fmt::format("SELECT count(*) FROM t WHERE id >= {} AND id < {}", rows / 2,
                                                           rows / 2 + rows / 100));
            engine->shutdown();
        }
        const SealedTiming spread =
            time_sealed_delete(plain, root / "copy", "DELETE FROM t WHERE k < 10000", spread_rows);
        const SealedTiming range = time_sealed_delete(
            plain, root / "copy",
            fmt::format("DELETE FROM t WHERE id >= {} AND id < {}", rows / 2, rows / 2 + rows / 100), range_rows);
        const SealedTiming point = time_sealed_delete(keyed, root / "copy", "DELETE FROM t WHERE id = 42", 1);

        for (auto _ : state) state.SetIterationTime(spread.delete_s);
        const double select_s = std::min({spread.select_s, range.select_s, point.select_s});
        korvel::bench::set_ratio_counters(state, "", "spread", spread.delete_s * 1e9, "select", spread.select_s * 1e9);
        state.counters["range_x_select"] = range.delete_s / range.select_s;
        state.counters["range_ns"] = range.delete_s * 1e9;
        state.counters["point_x_select"] = point.delete_s / point.select_s;
        state.counters["point_ns"] = point.delete_s * 1e9;
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["select_rows_per_s_per_thread"] =
            static_cast<double>(rows) / select_s / static_cast<double>(korvel::common::exec_pool::concurrency());
        fs::remove_all(root);
    });
}
BENCHMARK(sealed_delete)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
