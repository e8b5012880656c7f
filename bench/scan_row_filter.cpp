// The scans' row filters against hand-written loops over the same plain arrays, measured in one run:
// - `row_filter::filter_batch` of a = 5 AND b < 0.5 AND c IN (5 texts) over 1,000,000 rows against a fused
//   loop that tests each row once and gathers the survivors;
// - an IN list of 1000 INT64 values against a `std::unordered_set<int64_t>` probe loop that gathers the
//   survivors;
// - the TTL filter of a TIMESTAMP column with half the rows expired against a hand loop, and with none
//   expired (where the batch must come back uncopied).
// Each benchmark reports `speed`, the baseline's time over the measured path's (1.0 = as fast; the goal is at
// least 0.5), from the fastest of alternating batches; the first also reports rows/s on one thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_timing.h"
#include "sql/execution/scan/row_filter.h"
#include "sql/execution/scan/strategy.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace {

namespace scan = korvel::sql::execution::scan;
namespace types = korvel::types;
using korvel::storage::catalog::schema::TableMeta;
using korvel::storage::catalog::schema::TtlInfo;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// The hand-written loops run to kRows instead of asking a batch for its length, so each batch
// built below must hold exactly this many rows. Surviving positions are stored as 32-bit integers,
// which bounds how far this number can be raised.
constexpr std::size_t kRows = 1'000'000;

// A set bit means NULL, 64 rows to a word: row 70 is bit 6 of word 1 (70 >> 6 = 1, 70 & 63 = 6). A
// row past the last stored word counts as not NULL, so a bitmap with fewer words than the column
// needs is never read out of bounds.
bool null_at(const types::Bitmap& b, std::size_t i) {
    const auto& w = b.words();
    return (i >> 6) < w.size() && ((w[i >> 6] >> (i & 63)) & 1u) != 0;
}

// The surviving rows of a fixed-width column, by hand.
template <class A>
A gather_fixed(const A& src, const std::vector<std::uint32_t>& rows) {
    A out;
    out.values.resize(rows.size());
    out.nulls = types::Bitmap::new_cleared(rows.size());
    // `rows` holds positions in `src`, and output row j takes position rows[j], so the order of
    // `rows` is the order of the result. The value under a NULL is copied as well; only the bit
    // set here marks it as NULL.
    for (std::size_t j = 0; j < rows.size(); ++j) {
        out.values[j] = src.values[rows[j]];
        if (null_at(src.nulls, rows[j])) out.nulls.set(j);
    }
    return out;
}

// Two passes: the first adds up the surviving lengths so that the byte buffer is sized once, the
// second copies each text and records where it ends. Survivors of lengths 3, 0 and 2 give the
// offsets 0, 3, 3, 5.
types::VarCharArray gather_text(const types::VarCharArray& src, const std::vector<std::uint32_t>& rows) {
    types::VarCharArray out;
    out.nulls = types::Bitmap::new_cleared(rows.size());
    // One offset more than there are rows, since row j spans offsets[j] to offsets[j + 1]. The
    // copy loop writes entries 1 and up; entry 0 keeps what resize put there.
    out.data.offsets.resize(rows.size() + 1);
    const std::uint32_t* off = src.data.offsets.data();
    std::size_t bytes = 0;
    for (std::uint32_t r : rows) bytes += off[r + 1] - off[r];
    out.data.bytes.resize(bytes);
    std::size_t at = 0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::uint32_t r = rows[j];
        const std::uint32_t len = off[r + 1] - off[r];
        std::memcpy(out.data.bytes.data() + at, src.data.bytes.data() + off[r], len);
        at += len;
        // The narrowing loses nothing while each source row is picked at most once: the survivors'
        // bytes then cannot exceed the source's, whose own offsets are already 32-bit.
        out.data.offsets[j + 1] = static_cast<std::uint32_t>(at);
        if (null_at(src.nulls, r)) out.nulls.set(j);
    }
    return out;
}

// ---- a = 5 AND b < 0.5 AND c IN (5 texts)

const std::vector<std::string>& text_pool() {
    // Built on the first call from a fixed seed, then shared: the batch's column c, the filter's
    // IN list and the hand loop all draw on this pool, so they agree on the texts within a run and
    // between runs.
    static const std::vector<std::string> pool = [] {
        std::mt19937_64 rng(11);
        std::vector<std::string> p;
        for (int i = 0; i < 10; ++i) {
            std::string s(1 + rng() % 8, 'a');
            for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
            p.push_back(s);
        }
        return p;
    }();
    return pool;
}

// a INT64 in 0..9, b FLOAT64 in [0, 1), c VARCHAR of 1 to 8 bytes from a pool of 10; 10% NULLs each.
const RecordBatch& three_column_batch() {
    static const RecordBatch batch = [] {
        std::mt19937_64 rng(42);
        types::Int64Array a;
        types::Float64Array b;
        types::VarCharArray c;
        a.values.resize(kRows);
        b.values.resize(kRows);
        a.nulls = types::Bitmap::new_cleared(kRows);
        b.nulls = types::Bitmap::new_cleared(kRows);
        c.nulls = types::Bitmap::new_cleared(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
            a.values[i] = static_cast<std::int64_t>(rng() % 10);
            // Steps of 0.001 from 0 to 0.999, so the bound itself occurs (500 / 1000 = 0.5) and a
            // filter that took `<` for `<=` would keep a different number of rows.
            b.values[i] = static_cast<double>(rng() % 1000) / 1000.0;
            if (rng() % 10 == 0) a.nulls.set(i);
            if (rng() % 10 == 0) b.nulls.set(i);
            const bool c_null = rng() % 10 == 0;
            // A NULL row still pushes an empty text, because the offsets need an entry for every
            // row; skipping it would shift all later texts by one row. The pool is drawn from only
            // for non-NULL rows, so the random sequence depends on the NULLs before it.
            c.data.push_str(c_null ? std::string_view() : std::string_view(text_pool()[rng() % 10]));
            if (c_null) c.nulls.set(i);
        }
        types::Schema schema{{ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Float64),
                              ColumnDef::make("c", DataType::VarChar)}};
        return RecordBatch::try_new(
            schema, {ColumnArray(std::move(a)), ColumnArray(std::move(b)), ColumnArray(std::move(c))});
    }();
    return batch;
}

// Each row leaves at its first failed test. About 9% pass a = 5 (one value in ten, less the
// NULLs), and 45% of those pass each of the other two tests if the pool's texts all differ: 0.09 *
// 0.45 * 0.45 is about 1.8%, or some 18,000 rows. `rows` belongs to the caller, so its capacity is
// reused from one round to the next.
RecordBatch fused_three(const RecordBatch& batch, std::vector<std::uint32_t>& rows) {
    const auto& a = batch.columns()[0].as<types::Int64Array>();
    const auto& b = batch.columns()[1].as<types::Float64Array>();
    const auto& c = batch.columns()[2].as<types::VarCharArray>();
    const std::uint32_t* off = c.data.offsets.data();
    const char* bytes = reinterpret_cast<const char*>(c.data.bytes.data());
    const std::vector<std::string>& pool = text_pool();
    const std::string_view wanted[5] = {pool[0], pool[1], pool[2], pool[3], pool[4]};
    rows.clear();
    for (std::size_t i = 0; i < kRows; ++i) {
        if (a.values[i] != 5 || null_at(a.nulls, i)) continue;
        if (!(b.values[i] < 0.5) || null_at(b.nulls, i)) continue;
        if (null_at(c.nulls, i)) continue;
        const std::string_view s(bytes + off[i], off[i + 1] - off[i]);
        bool hit = false;
        // All five texts are compared even after a match, and the results are ORed, so a text that
        // appeared twice in the list would still yield its row once.
        for (const std::string_view& w : wanted) hit |= s == w;
        if (hit) rows.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<ColumnArray> out;
    out.emplace_back(gather_fixed(a, rows));
    out.emplace_back(gather_fixed(b, rows));
    out.emplace_back(gather_text(c, rows));
    return RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(out), rows.size());
}

void filter_batch_vs_fused_loop(benchmark::State& state) {
    const RecordBatch& batch = three_column_batch();
    scan::BoundRowFilter f;
    // The column position sits in a different place in each kind of condition: first in an
    // equality, second in a range, last in an IN list. Here a is 0, b is 1 and c is 2, as in the
    // schema of three_column_batch.
    f.equalities = {{0, ScalarValue::int64(5)}};
    f.ranges = {{ScalarValue::float64(0.5), 1, scan::ComparisonOp::Lt}};
    std::vector<ScalarValue> texts;
    // These must stay the same first five pool texts that fused_three looks for, or the two row
    // counts part.
    for (int i = 0; i < 5; ++i) texts.push_back(ScalarValue::varchar(text_pool()[i]));
    scan::ColumnInList in{std::move(texts), 2};
    f.in_lists = {in};
    std::vector<std::uint32_t> rows;
    std::size_t kept = 0;
    std::size_t expected = 0;
    auto op = [&] { kept = scan::row_filter::filter_batch(batch, f).num_rows(); };
    auto base = [&] { expected = fused_three(batch, rows).num_rows(); };
    // This loop feeds the library's own time column. The reported `speed` comes from the separate
    // alternating rounds that follow, 5 rounds of 3 calls per side.
    for (auto _ : state) op();
    const auto [op_ns, base_ns] = korvel::bench::compare(5, 3, op, base);
    // Only the row counts of the last call on each side are compared, not the surviving values.
    if (kept != expected) state.SkipWithError("row counts differ");
    state.counters["speed"] = base_ns / op_ns;
    // op_ns is taken as the time of one call: 10 ms is 1e7 ns, or 0.01 s, and gives 1e8 rows/s.
    state.counters["rows_per_s"] = static_cast<double>(kRows) / (op_ns * 1e-9);
    state.counters["kept"] = static_cast<double>(kept);
}

// ---- IN of 1000 INT64 values

const RecordBatch& int_batch() {
    static const RecordBatch batch = [] {
        std::mt19937_64 rng(5);
        types::Int64Array a;
        a.values.resize(kRows);
        a.nulls = types::Bitmap::new_cleared(kRows);
        // Values lie in 0..9999 and none is NULL, so a list of 1000 distinct values from the same
        // range keeps about a tenth of the rows, near 100,000.
        for (std::size_t i = 0; i < kRows; ++i) a.values[i] = static_cast<std::int64_t>(rng() % 10000);
        types::Schema schema{{ColumnDef::make("a", DataType::Int64)}};
        return RecordBatch::try_new(schema, {ColumnArray(std::move(a))});
    }();
    return batch;
}

void in_list_vs_unordered_set(benchmark::State& state) {
    const RecordBatch& batch = int_batch();
    std::mt19937_64 rng(9);
    std::unordered_set<std::int64_t> set;
    std::vector<ScalarValue> values;
    // Repeated draws are thrown away: a value enters the list only when the set did not hold it
    // yet, so both sides look for the same 1000 distinct values.
    while (set.size() < 1000) {
        const auto v = static_cast<std::int64_t>(rng() % 10000);
        if (set.insert(v).second) values.push_back(ScalarValue::int64(v));
    }
    scan::ColumnInList in{std::move(values), 0};
    scan::BoundRowFilter f;
    f.in_lists = {in};
    const auto& a = batch.columns()[0].as<types::Int64Array>();
    std::vector<std::uint32_t> rows;
    std::size_t kept = 0;
    std::size_t expected = 0;
    auto op = [&] { kept = scan::row_filter::filter_batch(batch, f).num_rows(); };
    auto base = [&] {
        rows.clear();
        for (std::size_t i = 0; i < kRows; ++i) {
            if (!null_at(a.nulls, i) && set.contains(a.values[i]))
                rows.push_back(static_cast<std::uint32_t>(i));
        }
        std::vector<ColumnArray> out;
        out.emplace_back(gather_fixed(a, rows));
        expected = RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(out), rows.size()).num_rows();
    };
    for (auto _ : state) op();
    const auto [op_ns, base_ns] = korvel::bench::compare(5, 3, op, base);
    if (kept != expected) state.SkipWithError("row counts differ");
    state.counters["speed"] = base_ns / op_ns;
    state.counters["kept"] = static_cast<double>(kept);
}

// ---- TTL over a TIMESTAMP column

constexpr std::int64_t kNow = 1'700'000'000'000'000;
// One hour in microseconds, the unit of the timestamps below; ttl_meta divides it by 1,000,000 and
// passes 3600.
constexpr std::int64_t kTtlUs = 3'600'000'000;

// id INT64 and ts TIMESTAMP; `expired` of every 2 rows lie past the TTL.
RecordBatch ttl_batch(bool half_expired) {
    std::mt19937_64 rng(3);
    types::Int64Array id;
    types::TimestampArray ts;
    id.values.resize(kRows);
    ts.values.resize(kRows);
    id.nulls = types::Bitmap::new_cleared(kRows);
    ts.nulls = types::Bitmap::new_cleared(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        id.values[i] = static_cast<std::int64_t>(i);
        const bool old = half_expired && rng() % 2 == 0;
        // Expired rows lie 1 to 1000 microseconds beyond the limit kNow - kTtlUs, live ones 1 to
        // 1000 microseconds before kNow. No row falls exactly on the limit, so the counts do not
        // depend on how a filter treats that instant.
        ts.values[i] = kNow - (old ? kTtlUs + 1 : 1) - static_cast<std::int64_t>(rng() % 1000);
    }
    types::Schema schema{
        {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp)}};
    return RecordBatch::try_new(schema, {ColumnArray(std::move(id)), ColumnArray(std::move(ts))});
}

TableMeta ttl_meta() {
    TableMeta m;
    m.columns = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("ts", DataType::Timestamp)};
    m.ttl = TtlInfo{"ts", kTtlUs / 1'000'000, 1};
    return m;
}

void ttl_half_expired_vs_hand_loop(benchmark::State& state) {
    const RecordBatch batch = ttl_batch(true);
    const TableMeta meta = ttl_meta();
    const std::vector<std::uint64_t> read_set{0, 1};
    const auto& id = batch.columns()[0].as<types::Int64Array>();
    const auto& ts = batch.columns()[1].as<types::TimestampArray>();
    std::vector<std::uint32_t> rows;
    std::size_t kept = 0;
    std::size_t expected = 0;
    // The filter takes its batch by value: each timed call gets a copy made before the clock starts.
    std::vector<RecordBatch> inputs;
    // Queues n copies made with a mask that keeps every row. Each call of `op` takes one off the
    // back, so at least as many must be queued as calls follow; back() on an empty vector is
    // undefined behaviour.
    auto prepare = [&](int n) {
        for (int k = 0; k < n; ++k) inputs.push_back(batch.filter(std::vector<std::uint8_t>(kRows, 1)));
    };
    auto op = [&] {
        RecordBatch in = std::move(inputs.back());
        inputs.pop_back();
        kept = scan::strategy::apply_ttl_at(std::move(in), meta, read_set, false, kNow).num_rows();
    };
    auto base = [&] {
        rows.clear();
        // A row survives only when its timestamp is strictly later than the limit and not NULL.
        const std::int64_t after = kNow - kTtlUs;
        for (std::size_t i = 0; i < kRows; ++i) {
            if (ts.values[i] > after && !null_at(ts.nulls, i)) rows.push_back(static_cast<std::uint32_t>(i));
        }
        std::vector<ColumnArray> out;
        out.emplace_back(gather_fixed(id, rows));
        out.emplace_back(gather_fixed(ts, rows));
        expected = RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(out), rows.size()).num_rows();
    };
    for (auto _ : state) {
        // The copy is made with the clock stopped, otherwise it would be counted as part of the
        // filter's time.
        state.PauseTiming();
        prepare(1);
        state.ResumeTiming();
        op();
    }
    double op_best = 1e300;
    double base_best = 1e300;
    // The alternation is written out instead of using `compare`, because three fresh inputs have
    // to be queued before every batch of `op`, outside the timed span. Each side keeps its fastest
    // round.
    for (int r = 0; r < 5; ++r) {
        base_best = std::min(base_best, korvel::bench::batch_ns(3, base));
        prepare(3);
        op_best = std::min(op_best, korvel::bench::batch_ns(3, op));
    }
    if (kept != expected) state.SkipWithError("row counts differ");
    state.counters["speed"] = base_best / op_best;
    state.counters["kept"] = static_cast<double>(kept);
}

void ttl_none_expired_is_not_copied(benchmark::State& state) {
    RecordBatch batch = ttl_batch(false);
    const TableMeta meta = ttl_meta();
    const std::vector<std::uint64_t> read_set{0, 1};
    // The address of the timestamp buffer serves as its identity: if it is unchanged after a call,
    // the column was passed on and not copied.
    const void* values = batch.columns()[1].as<types::TimestampArray>().values.data();
    bool shared = true;
    for (auto _ : state) {
        // The result goes back into `batch`, so the same batch travels through all iterations, and
        // `shared` stays false once any of them has returned a different buffer.
        batch = scan::strategy::apply_ttl_at(std::move(batch), meta, read_set, false, kNow);
        shared = shared && batch.columns()[1].as<types::TimestampArray>().values.data() == values;
    }
    if (!shared || batch.num_rows() != kRows) state.SkipWithError("the batch was copied");
    state.counters["copied"] = shared ? 0 : 1;
    // With this flag the library multiplies the value by the iteration count and divides by the
    // elapsed time, so kRows stands for the rows of a single iteration.
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// Iteration counts are fixed, so the library does not repeat a case to reach a minimum time; the
// three cases that report `speed` get their repetitions from their own rounds.
BENCHMARK(filter_batch_vs_fused_loop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(in_list_vs_unordered_set)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ttl_half_expired_vs_hand_loop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ttl_none_expired_is_not_copied)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
