// DELETE inside a transaction and its COMMIT, each against a baseline measured in the same run.
//
// - `txn_delete_sealed`: main.t (id, k, v, s) of 1,000,000 rows in 100 sealed segments (`KORVEL_BENCH_SCALE`
//   divides the rows), no subscriber. On fresh copies of the directory (readers warmed by one SELECT, outside
//   the timed part): BEGIN, `DELETE FROM t WHERE k >= 0` (every row) and COMMIT, against
//   `SELECT count(*) FROM t WHERE k >= 0` on the same engine and the same DELETE outside a transaction on a
//   copy of its own. Counters: `txn_delete_x_select` (goal at most 1.5), `commit_x_plain_delete` (goal at
//   most 1.3), each the fastest of its rounds. `match_x_select` is the floor under the first: the DELETE's
//   matching alone (every segment's predicate columns read and the WHERE evaluated, side by side as the
//   statement does, nothing recorded) against the same SELECT.
// - `txn_point_deletes_one_segment`: 1,000 single-row DELETEs of rows of one segment in one transaction,
//   then COMMIT. Counter: `footer_rewrites`, the segment footers COMMIT wrote (goal 1), counted at the
//   footer rewrite's crash point; `commit_ns` for the record.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_sealed_table.h"
#include "bench_timing.h"
#include "common/exec_pool.h"
#include "platform/fault.h"
#include "sql/execution/base/dml_plan.h"
#include "sql/execution/services/query_result.h"
#include "sql/execution/txn_dml/segment_deletes.h"
#include "sql/parser/grammar.h"
#include "sql/parser/parser.h"
#include "storage/segment/context.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/table_write/row_locator.h"

namespace {

namespace fs = std::filesystem;
namespace engine_ns = korvel::sql::execution::engine;
using korvel::bench::sealed_count;

constexpr std::size_t kSegments = 100;
constexpr int kRounds = 3;
constexpr const char* kEveryRow = "WHERE k % 7 < 7";

// main.t as `kSegments` sealed segments of equal size below `root`.
fs::path build_segmented_table(const fs::path& root, std::size_t rows) {
    const fs::path data = root / "source";
    fs::create_directories(data);
    std::vector<korvel::types::ColumnDef> columns;
    {
        auto engine = korvel::bench::open_bench_engine(data);
        auto session = korvel::bench::root_session();
        engine->execute(session, "CREATE TABLE t (id INT64, k INT64, v FLOAT64, s VARCHAR)");
        columns = engine->table_meta("main", "t")->columns;
        engine->shutdown();
    }
    auto ctx = korvel::storage::segment::StorageContext::create(korvel::storage::segment::StorageContext::standalone_parts());
    std::mt19937_64 rng(42);
    const std::size_t per = std::max<std::size_t>(rows / kSegments, 1);
    for (std::size_t n = 0; n < kSegments; ++n) {
        const fs::path path = data / "main" / "t" / fmt::format("seg_{:05}.dat", n + 1);
        auto w = korvel::storage::segment::SegmentWriter::create(*ctx, path, columns, korvel::bench::kSealedGroupRows, {}, 1);
        for (std::size_t g = 0; g < per; g += korvel::bench::kSealedGroupRows) {
            w.append_batch(korvel::bench::sealed_rows(n * per + g, std::min<std::size_t>(korvel::bench::kSealedGroupRows, per - g),
                                                      rng, columns));
        }
        std::move(w).seal({}, 0);
    }
    {
        auto engine = korvel::bench::open_bench_engine(data);
        engine->segment_manager()->advance_flush_epoch("main", "t");
        engine->shutdown();
    }
    return data;
}

// An engine over a fresh copy of `source`, its segment readers held as a running server holds them.
std::shared_ptr<engine_ns::Engine> open_copy(const fs::path& source, const fs::path& scratch,
                                             korvel::platform::FileLayer files = {}) {
    korvel::bench::fresh_sealed_copy(source, scratch);
    auto engine = engine_ns::Engine::open(korvel::bench::engine_settings_for(scratch), korvel::common::config::PubSubSettings{},
                                          {.files = std::move(files)});
    for (const auto& e : fs::directory_iterator(scratch / "main" / "t")) {
        if (e.path().extension() == ".dat") (void)engine->segment_manager()->cached_segment_reader(e.path());
    }
    (void)sealed_count(*engine, std::string("SELECT count(*) FROM t ") + kEveryRow);
    return engine;
}

// The DELETE's matching over every segment of main.t, as the statement runs it; the rows matched.
std::uint64_t match_only(engine_ns::Engine& engine, const korvel::sql::execution::txn_dml::DmlPlan& plan,
                         const std::vector<fs::path>& segments) {
    namespace txn_dml = korvel::sql::execution::txn_dml;
    const std::vector<std::uint64_t> matched = korvel::common::exec_pool::map(segments.size(), [&](std::size_t i) {
        const korvel::storage::table_write::SegmentRows rows(*engine.segment_manager(), segments[i]);
        std::vector<korvel::types::RecordBatch> events;
        txn_dml::DeleteCaptureContext capture{.delete_events = events, .database = "main", .table = "t"};
        return static_cast<std::uint64_t>(
            txn_dml::match_segment_deletes(rows, plan.schema, {}, plan.bound_predicate.get(), {},
                                           txn_dml::delete_reads_segment_rows(true, false), capture)
                .row_ids.size());
    });
    std::uint64_t total = 0;
    for (std::uint64_t n : matched) total += n;
    return total;
}

void txn_delete_sealed(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(korvel::bench::scaled(1'000'000), 100'000);
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-txn-dml-{}", ::getpid());
        fs::remove_all(root);
        const fs::path source = build_segmented_table(root, rows);
        const std::string del = std::string("DELETE FROM t ") + kEveryRow;
        const std::string select = std::string("SELECT count(*) FROM t ") + kEveryRow;

        korvel::sql::parser::Parser parser(std::string_view(kEveryRow).substr(std::string_view("WHERE ").size()));
        const korvel::sql::parser::Expr where = korvel::sql::parser::expr::parse_expr(parser);
        double select_best = 1e300, txn_delete_best = 1e300, commit_best = 1e300, plain_best = 1e300;
        double match_best = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            {
                auto engine = open_copy(source, root / "copy");
                select_best = std::min(select_best, korvel::bench::seconds_of([&] {
                    if (sealed_count(*engine, select) != rows) throw std::runtime_error("the table lost rows");
                }));
                {
                    const auto plan = korvel::sql::execution::txn_dml::plan_dml(*engine, "main", "t", &where);
                    std::vector<fs::path> segments;
                    for (const auto& e : fs::directory_iterator(root / "copy" / "main" / "t")) {
                        if (e.path().extension() == ".dat") segments.push_back(e.path());
                    }
                    match_best = std::min(match_best, korvel::bench::seconds_of([&] {
                        if (match_only(*engine, plan, segments) != rows) throw std::runtime_error("matching lost rows");
                    }));
                }
                auto session = korvel::bench::root_session();
                engine->execute(session, "BEGIN");
                std::uint64_t deleted = 0;
                txn_delete_best = std::min(txn_delete_best, korvel::bench::seconds_of([&] {
                    deleted = engine->execute(session, del).affected_count();
                }));
                if (deleted != rows) throw std::runtime_error(fmt::format("the DELETE staged {} rows", deleted));
                commit_best = std::min(commit_best, korvel::bench::seconds_of([&] { engine->execute(session, "COMMIT"); }));
                if (sealed_count(*engine, "SELECT count(*) FROM t") != 0) throw std::runtime_error("COMMIT left rows");
                engine->shutdown();
            }
            {
                auto engine = open_copy(source, root / "copy");
                plain_best = std::min(plain_best, korvel::bench::timed_dml(*engine, del, rows, "removed"));
                engine->shutdown();
            }
        }
        for (auto _ : state) state.SetIterationTime(txn_delete_best + commit_best);
        korvel::bench::set_ratio_counters(state, "", "txn_delete", txn_delete_best * 1e9, "select", select_best * 1e9);
        korvel::bench::set_ratio_counters(state, "", "commit", commit_best * 1e9, "plain_delete", plain_best * 1e9);
        korvel::bench::set_ratio_counters(state, "", "match", match_best * 1e9, "select", select_best * 1e9);
        state.counters["rows"] = static_cast<double>(rows);
        fs::remove_all(root);
    });
}
BENCHMARK(txn_delete_sealed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void txn_point_deletes_one_segment(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        const std::size_t rows = std::max<std::size_t>(korvel::bench::scaled(1'000'000), 100'000);
        const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-txn-dml-points-{}", ::getpid());
        fs::remove_all(root);
        const fs::path source = build_segmented_table(root, rows);
        auto faults = std::make_shared<korvel::platform::FaultInjector>();
        auto rewrites = std::make_shared<std::atomic<int>>(0);
        auto engine = open_copy(source, root / "copy", korvel::platform::FileLayer(faults));
        auto session = korvel::bench::root_session();
        engine->execute(session, "BEGIN");
        // Rows of the first segment only, spread over it.
        const std::size_t per = rows / kSegments;
        for (std::size_t i = 0; i < 1000; ++i) {
            const std::string sql = fmt::format("DELETE FROM t WHERE id = {}", i * (per / 1000));
            if (engine->execute(session, sql).affected_count() != 1) throw std::runtime_error(sql + " missed its row");
        }
        faults->on_crash_point([rewrites](std::string_view step) {
            if (step == "rewrite.after_footer") rewrites->fetch_add(1);
        });
        const double commit = korvel::bench::seconds_of([&] { engine->execute(session, "COMMIT"); });
        faults->on_crash_point({});
        if (sealed_count(*engine, "SELECT count(*) FROM t") != rows - 1000) throw std::runtime_error("COMMIT missed rows");
        for (auto _ : state) state.SetIterationTime(commit);
        state.counters["footer_rewrites"] = rewrites->load();
        state.counters["commit_ns"] = commit * 1e9;
        engine->shutdown();
        fs::remove_all(root);
    });
}
BENCHMARK(txn_point_deletes_one_segment)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
