#pragma once
// The sealed table the DELETE and UPDATE benchmarks share: main.t (id, k, v, s) written as whole segments
// straight to a data directory, and a count read back through the engine.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench_engine.h"
#include "bench_timing.h"
#include "sql/execution/services/query_result.h"
#include "storage/segment/context.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::bench {

inline constexpr std::size_t kSealedSegmentRows = 1'000'000;
inline constexpr std::uint64_t kSealedGroupRows = 8192;

// Rows id in [from, from + n), k and v random, s 16 random hex digits.
inline types::RecordBatch sealed_rows(std::size_t from, std::size_t n, std::mt19937_64& rng,
                                      const std::vector<types::ColumnDef>& columns) {
    types::Int64Array id;
    types::Int64Array k;
    types::Float64Array v;
    types::VarCharArray s;
    char text[17];
    for (std::size_t i = 0; i < n; ++i) {
        id.values.push_back(static_cast<std::int64_t>(from + i));
        k.values.push_back(static_cast<std::int64_t>(rng() % 1'000'000));
        v.values.push_back(static_cast<double>(rng() % 100000) * 0.25);
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
        s.data.push_str(std::string_view(text, 16));
    }
    id.nulls = types::Bitmap::new_cleared(n);
    k.nulls = types::Bitmap::new_cleared(n);
    v.nulls = types::Bitmap::new_cleared(n);
    s.nulls = types::Bitmap::new_cleared(n);
    std::vector<types::ColumnArray> cols;
    cols.emplace_back(std::move(id));
    cols.emplace_back(std::move(k));
    cols.emplace_back(std::move(v));
    cols.emplace_back(std::move(s));
    return types::RecordBatch::try_new(types::Schema{columns}, std::move(cols));
}

// A data directory below `root` holding main.t as sealed segments of `kSealedSegmentRows`, written once;
// `primary` makes id the primary key.
inline std::filesystem::path build_sealed_table(const std::filesystem::path& root, bool primary, std::size_t rows) {
    const std::filesystem::path data = root / (primary ? "pk" : "plain");
    std::filesystem::create_directories(data);
    std::vector<types::ColumnDef> columns;
    {
        auto engine = open_bench_engine(data);
        auto session = root_session();
        engine->execute(session, primary ? "CREATE TABLE t (id INT64 PRIMARY KEY, k INT64, v FLOAT64, s VARCHAR)"
                                         : "CREATE TABLE t (id INT64, k INT64, v FLOAT64, s VARCHAR)");
        columns = engine->table_meta("main", "t")->columns;
        engine->shutdown();
    }
    auto ctx = storage::segment::StorageContext::create(storage::segment::StorageContext::standalone_parts());
    std::mt19937_64 rng(42);
    for (std::size_t first = 0, n = 1; first < rows; first += kSealedSegmentRows, ++n) {
        const std::filesystem::path path = data / "main" / "t" / fmt::format("seg_{:05}.dat", n);
        auto w = storage::segment::SegmentWriter::create(*ctx, path, columns, kSealedGroupRows, {}, 1);
        const std::size_t end = std::min(rows, first + kSealedSegmentRows);
        for (std::size_t g = first; g < end; g += kSealedGroupRows) {
            w.append_batch(sealed_rows(g, std::min<std::size_t>(kSealedGroupRows, end - g), rng, columns));
        }
        std::move(w).seal({}, 0);
    }
    {
        // The segments arrived behind the engine's back: a new flush epoch makes the key index catch up.
        auto engine = open_bench_engine(data);
        engine->segment_manager()->advance_flush_epoch("main", "t");
        engine->shutdown();
    }
    return data;
}

// The first cell of the answer to `sql` (a count), 0 for an empty answer.
inline std::uint64_t sealed_count(sql::execution::engine::Engine& engine, const std::string& sql) {
    auto session = root_session();
    const sql::execution::engine::QueryResult r = engine.execute(session, sql);
    const auto& batches = std::get<sql::execution::engine::QueryResult::Rows>(r.value).batches;
    return batches.empty() || batches[0].num_rows() == 0 ? 0
                                                        : static_cast<std::uint64_t>(batches[0].columns()[0].scalar(0).as_i64());
}

// A fresh copy of `source` at `scratch`, its pages written out: a copy still dirty in the page cache would
// make the statement's first sync wait for it.
inline void fresh_sealed_copy(const std::filesystem::path& source, const std::filesystem::path& scratch) {
    std::filesystem::remove_all(scratch);
    std::filesystem::copy(source, scratch, std::filesystem::copy_options::recursive);
    ::sync();
}

// `sql` run once as root, its seconds; fails unless it `verb` (updated, removed) `expect` rows.
inline double timed_dml(sql::execution::engine::Engine& engine, const std::string& sql, std::uint64_t expect,
                        std::string_view verb) {
    auto session = root_session();
    std::uint64_t changed = 0;
    const double seconds = seconds_of([&] { changed = engine.execute(session, sql).affected_count(); });
    if (changed != expect) throw std::runtime_error(fmt::format("{} {} {} rows, not {}", sql, verb, changed, expect));
    return seconds;
}

}  // namespace korvel::bench
