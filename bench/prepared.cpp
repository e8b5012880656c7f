// Prepared execution and INSERT ... SELECT against their baselines measured in the same run, each case on
// its own engine over a scratch data directory, as root:
// - `cached_select_vs_execute`: SELECT a, b FROM t WHERE a > 3 over a 10-row table through
//   `Engine::execute_prepared` of a parameterless entry (the first execution fills its plan cache, so every
//   timed one hits it) against the same text through `Engine::execute`, in batches of 2,000 calls, the two
//   sides back to back in each round. `ratio_vs_execute`: the prepared execution's time over the text's,
//   the median of the rounds' ratios; goal at most 0.6.
// - `batch_binding_vs_statement_copy`: `Engine::execute_prepared_batch` of 10,000 parameter rows through
//   INSERT INTO t VALUES (?, ?, ?) (INT64, VARCHAR, FLOAT64). The batch ends in one dispatch of the combined
//   INSERT, which writes the rows; that dispatch is timed apart as `Engine::dispatch` of the same combined
//   statement built beforehand, into a fresh table of its own as the batch gets one. What the batch adds up
//   to its dispatch (batch - dispatch) is set against 10,000 deep copies of the template statement:
//   `ratio_vs_copies` = (batch - dispatch) / copies; goal at most 2.
// - `insert_select_conversion_vs_scalar_loop`: INSERT INTO u SELECT k, s FROM src of 1,000,000 (INT64,
//   VARCHAR) rows through `engine::insert_select`. The conversion is what is left of it once the executor
//   calls (as many `write::insert_values` calls over literal chunks of 4096 rows built beforehand from the
//   same rows, into a fresh table) and the source query (`exec_select` of the SELECT alone, its result
//   freed in the clock, as the conversion frees each batch it has read) are taken off. Baseline: reading the
//   same batches with `ColumnArray::scalar` in a plain loop. `ratio_vs_scalar_loop`: the conversion's rows/s
//   over the loop's; goal at least 0.3. A result of 1,000,000 such rows is larger than the 32 MB a query
//   result may hold under the default message size (half of it), so this program raises that size to
//   256 MB before any case runs.
// Both INSERT cases take differences of times. The second's parts last milliseconds, so each round measures
// them back to back and the figure is the median of the rounds' ratios (`ratio_lowest`, `ratio_highest`
// show their spread, as in the first case); the third's last a few hundred milliseconds, and each part's
// fastest round is taken. The writes of both run in a transaction rolled back after each round: staged
// rows skip the durable wait, whose spread would otherwise swamp the differences. Every answer's row count
// is checked once. KORVEL_BENCH_SCALE (default 1) divides the row counts of the second and third case.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_bulk_rows.h"
#include "bench_engine.h"
#include "bench_timing.h"
#include "common/config/engine_settings.h"
#include "net/bulk_insert.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/engine/core/insert_select.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "sql/execution/prepared/prepared_statements.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "types/column_array.h"
#include "types/data_type.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace {

using korvel::bench::scaled;
using korvel::bench::seconds_of;

namespace fs = std::filesystem;
namespace engine = korvel::sql::execution::engine;
namespace parser = korvel::sql::parser;
namespace prepared = korvel::sql::execution::prepared;
namespace select_exec = korvel::sql::execution::query::select_exec;
namespace types = korvel::types;
using engine::QueryResult;
using korvel::bench::bulk_rows::Bytes;

constexpr int kSelectRounds = 9;
constexpr int kSelectCalls = 2'000;
constexpr std::size_t kBatchRows = 10'000;
constexpr int kBatchRounds = 15;
constexpr std::size_t kSourceRows = 1'000'000;
constexpr std::size_t kChunkRows = 4096;  // INSERT ... SELECT's chunk
constexpr int kInsertSelectRounds = 15;

// An engine over a scratch directory removed at the end, and its root session.
struct Scratch {
    fs::path root;
    std::shared_ptr<engine::Engine> engine;
    engine::Session session = korvel::bench::root_session();

    explicit Scratch(const char* name) {
        root = fs::temp_directory_path() / fmt::format("korvel-bench-prepared-{}-{}", name, ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "data");
        engine = korvel::bench::open_bench_engine(root / "data");
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (engine) engine->shutdown();
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    QueryResult run(const std::string& sql) { return engine->execute(session, sql); }
};

// Both timings of a round, run in an order that turns with the round, so that neither side always follows
// the other's work.
template <class A, class B>
std::pair<double, double> in_turn(int round, const A& a, const B& b) {
    if (round % 2 == 0) {
        const double first = a();
        return {first, b()};
    }
    const double second = b();
    return {a(), second};
}

// The middle value (the mean of the two middle ones for an even count).
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::size_t row_count(const QueryResult& r) {
    const auto* rows = std::get_if<QueryResult::Rows>(&r.value);
    if (rows == nullptr) throw std::runtime_error("the statement returned no rows");
    std::size_t n = 0;
    for (const types::RecordBatch& b : rows->batches) n += b.num_rows();
    return n;
}

void expect_affected(const QueryResult& r, std::uint64_t want, const char* who) {
    if (r.affected_count() != want)
        throw std::runtime_error(fmt::format("{} affected {} rows, want {}", who, r.affected_count(), want));
}

// ---- 1. the cached plan of a parameterless SELECT

void cached_select_vs_execute(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Scratch db("select");
        db.run("CREATE TABLE t (a INT64, b VARCHAR)");
        db.run(
            "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four'), (5, 'five'), "
            "(6, 'six'), (7, 'seven'), (8, 'eight'), (9, 'nine'), (10, 'ten')");
        const std::string sql = "SELECT a, b FROM t WHERE a > 3";
        const std::uint32_t id = db.session.prepared.prepare(sql).id;
        std::optional<prepared::PreparedStatement> entry = db.session.prepared.take(id);
        if (!entry) throw std::runtime_error("the prepared statement is not in the session's store");
        if (row_count(db.engine->execute_prepared(db.session, *entry)) != 7 || row_count(db.run(sql)) != 7)
            throw std::runtime_error("the query did not return its 7 rows");
        if (!entry->cached_plan) throw std::runtime_error("the first execution left no cached plan");
        if (row_count(db.engine->execute_prepared(db.session, *entry)) != 7)
            throw std::runtime_error("the cached plan did not return the 7 rows");

        const auto prepared_batch = [&] {
            return korvel::bench::batch_ns(kSelectCalls, [&] {
                QueryResult r = db.engine->execute_prepared(db.session, *entry);
                benchmark::DoNotOptimize(r);
            });
        };
        const auto execute_batch = [&] {
            return korvel::bench::batch_ns(kSelectCalls, [&] {
                QueryResult r = db.run(sql);
                benchmark::DoNotOptimize(r);
            });
        };
        std::vector<double> ratios, prepared_ns, execute_ns;
        for (int r = 0; r < kSelectRounds; ++r) {
            const auto [p, e] = in_turn(r, prepared_batch, execute_batch);
            ratios.push_back(p / e);
            prepared_ns.push_back(p);
            execute_ns.push_back(e);
        }
        db.session.prepared.put(std::move(*entry));
        for (auto _ : state) state.SetIterationTime(median(prepared_ns) / 1e9);
        state.counters["ratio_vs_execute"] = median(ratios);
        state.counters["ratio_lowest"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_highest"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["prepared_us"] = median(prepared_ns) / 1e3;
        state.counters["execute_us"] = median(execute_ns) / 1e3;
    });
}

// ---- 2. binding a batch of parameter rows

void batch_binding_vs_statement_copy(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Scratch db("batch");
        const std::size_t n = scaled(kBatchRows);
        std::vector<std::vector<types::ScalarValue>> params;
        params.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            params.push_back({types::ScalarValue::int64(static_cast<std::int64_t>(i)),
                              types::ScalarValue::varchar(fmt::format("name-{:010}", i)),
                              types::ScalarValue::float64(static_cast<double>(i) * 0.5)});
        }
        // The combined INSERT the batch builds, for the dispatch timed apart; its table is set per round.
        parser::Statement::Insert combined;
        combined.values.reserve(n);
        for (const std::vector<types::ScalarValue>& row : params) {
            std::vector<parser::Expr>& out = combined.values.emplace_back();
            for (const types::ScalarValue& v : row) out.emplace_back(parser::Expr::Literal{v});
        }

        // Per round, after a warm-up one: the sides measured back to back under the same conditions.
        std::vector<double> ratios, batch_ms, dispatch_ms, copies_ms;
        for (int r = 0; r <= kBatchRounds; ++r) {
            const std::string batch_table = fmt::format("tb{}", r), dispatch_table = fmt::format("td{}", r);
            for (const std::string& name : {batch_table, dispatch_table})
                db.run("CREATE TABLE " + name + " (id INT64, name VARCHAR, x FLOAT64)");
            const std::uint32_t id =
                db.session.prepared.prepare("INSERT INTO " + batch_table + " VALUES (?, ?, ?)").id;
            std::optional<prepared::PreparedStatement> entry = db.session.prepared.take(id);
            if (!entry) throw std::runtime_error("the prepared statement is not in the session's store");
            combined.table = parser::ObjectName{std::nullopt, dispatch_table};
            const parser::Statement statement{combined};

            db.run("BEGIN");
            QueryResult batch_result, dispatch_result;
            const auto batch = [&] {
                return seconds_of(
                    [&] { batch_result = db.engine->execute_prepared_batch(db.session, *entry, params); });
            };
            const auto dispatch = [&] {
                return seconds_of([&] { dispatch_result = db.engine->dispatch(db.session, statement); });
            };
            const auto [b, d] = in_turn(r, batch, dispatch);
            const double c = seconds_of([&] {
                for (std::size_t i = 0; i < n; ++i) {
                    parser::Statement copy = entry->statement;
                    benchmark::DoNotOptimize(copy);
                }
            });
            expect_affected(batch_result, n, "the batch");
            expect_affected(dispatch_result, n, "the dispatch");
            db.run("ROLLBACK");
            db.session.prepared.put(std::move(*entry));
            if (r == 0) continue;
            ratios.push_back((b - d) / c);
            batch_ms.push_back(b * 1e3);
            dispatch_ms.push_back(d * 1e3);
            copies_ms.push_back(c * 1e3);
        }
        for (auto _ : state) state.SetIterationTime(median(batch_ms) / 1e3);
        state.counters["ratio_vs_copies"] = median(ratios);
        state.counters["ratio_lowest"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_highest"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["batch_ms"] = median(batch_ms);
        state.counters["dispatch_ms"] = median(dispatch_ms);
        state.counters["copies_ms"] = median(copies_ms);
    });
}

// ---- 3. INSERT ... SELECT's conversion of result rows into literal rows

// The columnar payload of `rows` rows (k INT64, s VARCHAR of 20 bytes) for table `src`.
Bytes source_payload(std::uint32_t rows) {
    namespace b = korvel::bench::bulk_rows;
    const std::string table = "src";
    Bytes out = {static_cast<std::uint8_t>(table.size()), 0};
    out.insert(out.end(), table.begin(), table.end());
    out.reserve(std::size_t{rows} * 32 + 256);
    b::put_u32(out, rows);
    b::put_u32(out, 2);
    b::put_column_head(out, "k", types::DataType::Int64, rows);
    for (std::uint32_t r = 0; r < rows; ++r) b::put_le<std::int64_t>(out, r);
    b::put_column_head(out, "s", types::DataType::VarChar, rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::string s = fmt::format("row-{:016}", r);
        b::put_u32(out, static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

const std::vector<types::RecordBatch>& batches_of(const QueryResult& r) {
    const auto* rows = std::get_if<QueryResult::Rows>(&r.value);
    if (rows == nullptr) throw std::runtime_error("the source query returned no rows");
    return rows->batches;
}

void insert_select_conversion_vs_scalar_loop(benchmark::State& state) {
    korvel::bench::guarded(state, [&] {
        Scratch db("insert-select");
        const std::size_t n = scaled(kSourceRows);
        db.run("CREATE TABLE src (k INT64, s VARCHAR)");
        if (korvel::net::insert_bulk_payload(
                *db.engine, "main", source_payload(static_cast<std::uint32_t>(n)), false, "root") != n)
            throw std::runtime_error("the source table was not loaded");
        const parser::Statement query = std::move(parser::parse_sql("SELECT k, s FROM src").at(0));

        // The source's batches for the loop, and the same rows as literal chunks for the executor calls.
        const QueryResult source = select_exec::exec_select(*db.engine, "main", query);
        std::vector<std::vector<std::vector<parser::Expr>>> chunks(1);
        std::size_t source_rows = 0;
        for (const types::RecordBatch& batch : batches_of(source)) {
            for (std::size_t r = 0; r < batch.num_rows(); ++r) {
                if (chunks.back().size() == kChunkRows) chunks.emplace_back();
                std::vector<parser::Expr>& row = chunks.back().emplace_back();
                for (const types::ColumnArray& column : batch.columns())
                    row.emplace_back(parser::Expr::Literal{column.scalar(r)});
            }
            source_rows += batch.num_rows();
        }
        if (source_rows != n)
            throw std::runtime_error(fmt::format("the source has {} rows, want {}", source_rows, n));

        // Each part's fastest round: its parts are long enough for the least time to be the cost itself.
        double insert_select_s = 1e300, executor_s = 1e300, query_s = 1e300, loop_s = 1e300;
        for (int r = 0; r < kInsertSelectRounds; ++r) {
            const std::string converted = fmt::format("u{}", r), direct = fmt::format("v{}", r);
            for (const std::string& name : {converted, direct})
                db.run("CREATE TABLE " + name + " (k INT64, s VARCHAR)");
            db.run("BEGIN");
            const std::uint64_t txn = db.session.txn();
            const auto through_insert_select = [&] {
                QueryResult inserted;
                const double secs = seconds_of([&] {
                    inserted = korvel::sql::execution::engine::insert_select(*db.engine, 
                        db.session, parser::ObjectName{std::nullopt, converted}, {}, query);
                });
                expect_affected(inserted, n, "INSERT ... SELECT");
                return secs;
            };
            const auto through_executor = [&] {
                std::uint64_t written = 0;
                const double secs = seconds_of([&] {
                    for (const std::vector<std::vector<parser::Expr>>& chunk : chunks)
                        written += korvel::sql::execution::dml_insert::write::insert_values(
                            *db.engine, "main", direct, {}, chunk, db.session.tz_offset_hours, txn,
                            db.session.bulk_import_mode != 0);
                });
                if (written != n)
                    throw std::runtime_error(fmt::format("the executor calls wrote {} rows", written));
                return secs;
            };
            const auto [is, ex] = in_turn(r, through_insert_select, through_executor);
            insert_select_s = std::min(insert_select_s, is);
            executor_s = std::min(executor_s, ex);
            const double q = seconds_of([&] {
                QueryResult out = select_exec::exec_select(*db.engine, "main", query, {.txn_id = txn});
                benchmark::DoNotOptimize(out);
            });
            query_s = std::min(query_s, q);
            const double loop = seconds_of([&] {
                for (const types::RecordBatch& batch : batches_of(source)) {
                    for (std::size_t i = 0; i < batch.num_rows(); ++i) {
                        for (const types::ColumnArray& column : batch.columns()) {
                            types::ScalarValue v = column.scalar(i);
                            benchmark::DoNotOptimize(v);
                        }
                    }
                }
            });
            loop_s = std::min(loop_s, loop);
            db.run("ROLLBACK");
            // The next round's writes start without this round's rows resident.
            for (const std::string& name : {converted, direct}) db.engine->flush_table_buffers("main", name);
        }
        const double conversion_s = insert_select_s - executor_s - query_s;
        const double rows = static_cast<double>(n);
        for (auto _ : state) state.SetIterationTime(insert_select_s);
        // Rows/s over rows/s of the same rows: the loop's time over the conversion's.
        state.counters["ratio_vs_scalar_loop"] = loop_s / conversion_s;
        state.counters["conversion_Mrows_per_s"] = rows / conversion_s / 1e6;
        state.counters["scalar_loop_Mrows_per_s"] = rows / loop_s / 1e6;
        state.counters["conversion_share"] = conversion_s / insert_select_s;
        state.counters["insert_select_ms"] = insert_select_s * 1e3;
        state.counters["executor_ms"] = executor_s * 1e3;
        state.counters["query_ms"] = query_s * 1e3;
    });
}

}  // namespace

BENCHMARK(cached_select_vs_execute)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(batch_binding_vs_statement_copy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(insert_select_conversion_vs_scalar_loop)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

int main(int argc, char** argv) {
    korvel::common::config::ExecutionLimits limits;
    limits.max_message_size = std::uint64_t{256} << 20;
    korvel::common::config::install_buffer_settings(limits);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
