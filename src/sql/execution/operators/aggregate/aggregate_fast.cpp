/*
 * Groups record batches by one integer-like, text or dictionary-coded column, or by several
 * integer-like ones, into typed tables held per partition. `group_batch` views the batch's columns
 * as raw arrays, splits the rows by ranges or by hash, weighs the coming growth against the
 * budget, and has each partition turn blocks of rows into group numbers that index the arrays of
 * the aggregate calls. Group numbers are dense, so keys, values, call arrays and lookup maps must
 * grow in step. Partitions that may share keys meet again in `FastGroupEmitter`, `fold_groups`,
 * `merge_disjoint` or the runs of `spill_partitions`; `hash_split` marks those whose keys lie in
 * no sibling. `HashCutter` works ahead of the grouping, copying rows into parts by the hash of
 * their key.
 */
#include "sql/execution/operators/aggregate/aggregate_fast.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "base/error.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "common/hash_seed.h"
#include "common/query_cancel.h"
#include "common/siphash.h"
#include "sql/execution/base/group_limit.h"
#include "sql/execution/base/sum_overflow.h"
#include "sql/execution/operators/aggregate/spill_merge.h"
#include "sql/execution/operators/aggregate/spill_runs.h"
#include "sql/planner/plan.h"
#include "types/column_array.h"
#include "types/column_views.h"

namespace korvel::sql::execution::operators::aggregate_fast {

namespace {

using aggregate::Accumulator;
using aggregate::AggFunc;
using types::ColumnArray;
using types::DataType;

// Below this many rows a batch is grouped in one partition, unless a split by hash already holds
// for the groups kept. It is also the length of the chunks in which the pool works out each row's
// partition.
constexpr std::size_t kMinSplitRows = 8192;
// The higher bar for a dictionary column without NULLs whose arguments are absent, run-length or
// NULL-free 64-bit values. A batch of 20,000 such rows stays in one partition, where a plain
// integer column of that length is split when several partitions are allowed.
constexpr std::size_t kMinDictSplitRows = 65536;
// Flat bytes added to the estimate for each new group, on top of its accumulators. The arrays and
// maps are counted apart from it, by their capacity, in `held_bytes`.
constexpr std::uint64_t kGroupOverhead = 32;
constexpr std::uint64_t kDictTextOverhead = 24;
// Rows whose group numbers are worked out before the calls are folded over them. A partition of
// 10,000 rows goes in blocks of 4096, 4096 and 1808.
constexpr std::size_t kFoldBlockRows = 4096;
// Rows a text probe loop looks ahead: enough to overlap the slot misses of a large map.
constexpr std::size_t kProbeAhead = 16;
// Integer group values below this index a plain array instead of the hash map. The array (a 4-byte group
// per value, grown as larger values come) stays within a core's own cache up to this size, where the map
// of as many groups, a quarter full, would not: each thread's probes then stay off the shared cache.
constexpr std::size_t kDirectValues = std::size_t{1} << 18;
// Consecutive small values a cut by hash keeps in one part (`HashCutter::cut`).
constexpr std::uint64_t kCutBlock = 64;

// How a call's argument is read. `NoColumn` stands for a call without an argument, `Runs` is
// accepted on the run path alone, `Generic` asks the column row by row, and `NullsOnly` has no
// value to read, so COUNT is the one call that gets something from it.
enum class ViewKind : std::uint8_t { NoColumn, Int32, Int64, Float64, Float32, Runs, Generic, NullsOnly };

// How one batch's group column is read.
struct GroupView {
    // The reading, not the SQL type: dates are read as `Int32`, and decimals, times and timestamps
    // as `Int64`. Which of the pointers below is set follows from it, and the others stay null.
    enum class Kind : std::uint8_t { Int32, Int64, Strings, DictCodes } kind = Kind::Int64;
    // This and the pointers below are borrowed from the batch's column, so a view must not outlive
    // the batch, or the copied columns, it was made from.
    const ColumnArray* column = nullptr;  // the column read (a decoded copy for run-length)
    const std::int32_t* i32 = nullptr;
    const std::int64_t* i64 = nullptr;
    const types::VarData* text = nullptr;
    const std::uint32_t* codes = nullptr;
    const types::VarData* dictionary = nullptr;
    const types::Bitmap* nulls = nullptr;
    // Worked out once per batch, so that loops over a column without NULLs can leave the bitmap
    // alone.
    bool any_null = false;
    const std::uint64_t* hashes = nullptr;  // text: each row's hash, made when the rows were cut; else none
};

// How one batch's argument column is read for one call. `values` is untyped: its element type
// follows from `kind`, and a reader must cast by it. Like a group view it borrows from the column.
struct ArgView {
    ViewKind kind = ViewKind::NoColumn;
    const ColumnArray* column = nullptr;
    const void* values = nullptr;
    const types::Bitmap* nulls = nullptr;
    bool any_null = false;
    const std::vector<types::RunEntry>* runs = nullptr;
};

// Tests whole words, 64 rows at a time, and stops at the first one with a bit set. A bitmap
// without words counts as having no NULL.
bool fa_any_null(const types::Bitmap& b) {
    for (std::uint64_t w : b.words()) {
        if (w != 0) return true;
    }
    return false;
}

// The types whose values SUM and AVG may read here. Dates, times and timestamps are left out
// because `applies_to` admits them for MIN and MAX alone.
bool fa_plain_value_type(DataType t) {
    return t == DataType::Int32 || t == DataType::Int64 || t == DataType::Decimal || t == DataType::Float32 ||
           t == DataType::Float64;
}

// Picks the cheapest reading of a group column. A dictionary column is read by its codes without
// decoding; another form that is not plain is read through `materialized()`, whose result must
// stay alive as long as the view. A type with no integer or text reading throws, so callers test
// the column with `applies_to` first.
GroupView fa_group_view(const ColumnArray& column) {
    GroupView v;
    if (const auto* d = column.get_if<types::DictionaryVarChar>()) {
        v.kind = GroupView::Kind::DictCodes;
        v.column = &column;
        v.codes = d->codes.data();
        v.dictionary = &d->dictionary;
        v.nulls = &d->nulls;
        v.any_null = fa_any_null(d->nulls);
        return v;
    }
    const ColumnArray& plain = column.form() == types::ColumnForm::Plain ? column : column.materialized();
    v.column = &plain;
    v.nulls = &plain.null_bitmap();
    v.any_null = fa_any_null(*v.nulls);
    switch (plain.data_type()) {
        case DataType::Int32: v.kind = GroupView::Kind::Int32; v.i32 = plain.as<types::Int32Array>().values.data(); break;
        case DataType::Date: v.kind = GroupView::Kind::Int32; v.i32 = plain.as<types::DateArray>().values.data(); break;
        case DataType::Int64: v.kind = GroupView::Kind::Int64; v.i64 = plain.as<types::Int64Array>().values.data(); break;
        case DataType::Decimal: v.kind = GroupView::Kind::Int64; v.i64 = plain.as<types::DecimalArray>().values.data(); break;
        case DataType::Time: v.kind = GroupView::Kind::Int64; v.i64 = plain.as<types::TimeArray>().values.data(); break;
        case DataType::Timestamp:
            v.kind = GroupView::Kind::Int64;
            v.i64 = plain.as<types::TimestampArray>().values.data();
            break;
        case DataType::VarChar: v.kind = GroupView::Kind::Strings; v.text = &plain.as<types::VarCharArray>().data; break;
        default: throw DbError::internal("fast group: unsupported group column");
    }
    return v;
}

// The argument's view by value, decoding a column that is not plain. `group_batch` also uses it to
// replace run views when the run path turns out not to apply.
ArgView fa_plain_arg_view(const ColumnArray& column) {
    ArgView v;
    const ColumnArray& plain = column.form() == types::ColumnForm::Plain ? column : column.materialized();
    v.column = &plain;
    v.nulls = &plain.null_bitmap();
    v.any_null = fa_any_null(*v.nulls);
    switch (plain.data_type()) {
        case DataType::Int32: v.kind = ViewKind::Int32; v.values = plain.as<types::Int32Array>().values.data(); break;
        case DataType::Date: v.kind = ViewKind::Int32; v.values = plain.as<types::DateArray>().values.data(); break;
        case DataType::Int64: v.kind = ViewKind::Int64; v.values = plain.as<types::Int64Array>().values.data(); break;
        case DataType::Decimal: v.kind = ViewKind::Int64; v.values = plain.as<types::DecimalArray>().values.data(); break;
        case DataType::Time: v.kind = ViewKind::Int64; v.values = plain.as<types::TimeArray>().values.data(); break;
        case DataType::Timestamp:
            v.kind = ViewKind::Int64;
            v.values = plain.as<types::TimestampArray>().values.data();
            break;
        case DataType::Float64: v.kind = ViewKind::Float64; v.values = plain.as<types::Float64Array>().values.data(); break;
        case DataType::Float32: v.kind = ViewKind::Float32; v.values = plain.as<types::Float32Array>().values.data(); break;
        // A type without an integer reading, such as text, keeps only its NULLs. That is enough
        // for COUNT; the folds of the other calls do nothing with such a view.
        default:
            // A later batch of another width still sums every value, row by row through its integer view.
            v.kind = types::is_integer_like(plain.data_type()) ? ViewKind::Generic : ViewKind::NullsOnly;
            break;
    }
    return v;
}

// A call with no column, or one past the batch's end, gets the default `NoColumn` view, under
// which COUNT counts every row. Runs are kept as runs only if the group column is a dictionary
// without NULLs and the runs have none either, the conditions of `fa_group_runs`; otherwise the
// column is decoded.
ArgView fa_arg_view(const types::RecordBatch& batch, const BoundCall& call, bool dict_no_null) {
    if (!call.column || *call.column >= batch.columns().size()) return {};
    const ColumnArray& column = batch.columns()[*call.column];
    if (const auto* rl = column.get_if<types::RunLength>()) {
        if (dict_no_null && !fa_any_null(rl->nulls)) {
            ArgView v;
            v.kind = ViewKind::Runs;
            v.column = &column;
            v.runs = rl->runs.get();
            v.nulls = &rl->nulls;
            return v;
        }
    }
    return fa_plain_arg_view(column);
}

// Asks a fresh accumulator which state the call and its argument type lead to, instead of deciding
// that again here, so the arrays match the accumulators `fa_accumulators` later fills. MIN and MAX
// need the argument type besides, since their accumulators do not tell integers from floats.
CallColumn fa_call_column(const planner::AggregateExpr& call, std::span<const types::ColumnDef> input) {
    const Accumulator a = Accumulator::make(call, aggregate::arg_type(call, input));
    CallColumn c;
    if (std::holds_alternative<Accumulator::SumI>(a.state)) {
        c.kind = CallColumn::Kind::SumI;
    } else if (std::holds_alternative<Accumulator::SumF>(a.state)) {
        c.kind = CallColumn::Kind::SumF;
    } else if (const auto* avg = std::get_if<Accumulator::Avg>(&a.state)) {
        c.kind = CallColumn::Kind::Avg;
        c.decimal_scale = avg->decimal_scale;
    } else if (std::holds_alternative<Accumulator::Min>(a.state) || std::holds_alternative<Accumulator::Max>(a.state)) {
        const bool max = std::holds_alternative<Accumulator::Max>(a.state);
        if (types::is_float(aggregate::arg_type(call, input).type)) {
            c.kind = max ? CallColumn::Kind::MaxF : CallColumn::Kind::MinF;
        } else {
            c.kind = max ? CallColumn::Kind::MaxI : CallColumn::Kind::MinI;
        }
    } else {
        c.kind = CallColumn::Kind::Count;
    }
    return c;
}

// Adds with the overflow checked. `__builtin_add_overflow` stores the wrapped sum even when it
// reports an overflow, so after the throw the group's sum is no longer usable and the query has to
// end.
void fa_add_checked(std::int64_t& sum, std::uint8_t& any, std::int64_t v) {
    if (__builtin_add_overflow(sum, v, &sum)) throw aggregate::sum_overflow_error();
    any = 1;
}

// What one grouping pass needs, by reference, so the views and the setup must outlive it. The
// state is written without locks: no two passes running at once may share one.
struct Partition {
    FastGroupState& state;
    const FastSetup& setup;
    const GroupView& group;
    std::span<const ArgView> args;
    std::uint64_t acc_bytes;  // the accumulators' estimate of one group
    // When this is filled, `group` is not read for the group numbers or the key bytes; these views
    // take its place.
    std::span<const GroupView> keys;  // every GROUP BY column when there are several; else empty
};

// One empty slot per call column for a group just added, so every column stays one entry per group.
void fa_push_group(std::vector<CallColumn>& calls) {
    for (CallColumn& c : calls) {
        switch (c.kind) {
            case CallColumn::Kind::Count: c.count.push_back(0); break;
            case CallColumn::Kind::Avg:
                c.fsum.push_back(0.0);
                c.count.push_back(0);
                break;
            case CallColumn::Kind::SumI:
            case CallColumn::Kind::MinI:
            case CallColumn::Kind::MaxI:
                // The 0 is a placeholder, not a value. With `any` at 0 the folds take the first
                // value whatever it is, so MIN over 5 and 9 answers 5 rather than 0, and a group
                // that met nothing but NULLs stays without a result.
                c.isum.push_back(0);
                c.any.push_back(0);
                break;
            case CallColumn::Kind::SumF:
            case CallColumn::Kind::MinF:
            case CallColumn::Kind::MaxF:
                c.fsum.push_back(0.0);
                c.any.push_back(0);
                break;
        }
    }
}

// Adds the group of `row` and returns its number, the count of groups before it. The caller has
// looked the key up and missed, and must enter the number in the matching map itself. The limit is
// tested before anything is appended: with `max_groups` 3 the fourth group throws while keys,
// values and calls still agree.
std::uint32_t fa_new_group(Partition& p, std::size_t row) {
    FastGroupState& s = p.state;
    if (s.keys.size() >= p.setup.max_groups) throw aggregate::group_limit_error(p.setup.max_groups);
    // The call arrays must exist before `fa_push_group` runs, or the new group would have no entry
    // in them.
    if (s.calls.empty() && !p.setup.aggregates.empty()) {
        for (const planner::AggregateExpr& c : p.setup.aggregates) s.calls.push_back(fa_call_column(c, p.setup.input));
    }
    // `open` gives the buffer the key's bytes are appended to and `close` ends the key, so between
    // the two no other key may be started, and `size()` counts the new group only after `close`.
    std::vector<std::uint8_t>& key = s.keys.open();
    if (p.keys.empty()) {
        p.group.column->append_key_bytes(row, key);
        s.values.push_back(p.group.column->scalar(row));
    } else {
        // The bytes the general road makes of the same row, so that runs of both merge by them.
        for (const GroupView& k : p.keys) {
            k.column->append_key_bytes(row, key);
            s.values.push_back(k.column->scalar(row));
        }
    }
    s.keys.close();
    // Only the accumulators' share and the flat overhead go in here. Text met through a dictionary
    // adds its own bytes in `fa_group_for_code`.
    s.estimate = base::saturating_add(s.estimate, p.acc_bytes + kGroupOverhead);
    fa_push_group(s.calls);
    return static_cast<std::uint32_t>(s.keys.size() - 1);
}

// Looks the text up before adding it, which the dictionary road relies on, since it arrives with a
// code it has not resolved yet. The group is made before the map entry because the entry stores
// its number. `h` must be the map's own hash of `text`.
std::uint32_t fa_text_group(Partition& p, std::string_view text, std::uint64_t h, std::size_t row) {
    FastGroupState& s = p.state;
    const std::int32_t known = s.text_groups.find(text, h);
    if (known >= 0) return static_cast<std::uint32_t>(known);
    const std::uint32_t g = fa_new_group(p, row);
    s.text_groups.insert(text, h, static_cast<std::int32_t>(g));
    return g;
}

// Resolves a code the table does not know yet. The way goes through the text, since another code
// or an earlier batch's dictionary may already have led to the same group; the answer is then kept
// per code. A code 7 meeting a table of 4 entries first grows it to 8, the new ones at -1 for
// unknown.
std::uint32_t fa_group_for_code(Partition& p, std::uint32_t code, std::size_t row) {
    FastGroupState& s = p.state;
    if (code >= s.code_groups.size()) s.code_groups.resize(std::size_t{code} + 1, -1);
    if (s.code_groups[code] >= 0) return static_cast<std::uint32_t>(s.code_groups[code]);
    // The count before the lookup tells a new group from a known text: the text's bytes are
    // charged to the estimate only when a group was added.
    const std::size_t before = s.keys.size();
    const std::string_view text = p.group.dictionary->string_at(code);
    const std::uint32_t g = fa_text_group(p, text, s.text_groups.hash(text), row);
    if (s.keys.size() != before) {
        s.estimate = base::saturating_add(s.estimate, p.group.dictionary->string_at(code).size() + kDictTextOverhead);
    }
    s.code_groups[code] = static_cast<std::int32_t>(g);
    return g;
}

// The way for an integer the row loop did not find, kept out of line so that the loop holds little
// more than the hits. The cast sends negative values to the map: -1 becomes the largest unsigned
// value, far above `kDirectValues`.
[[gnu::noinline]] std::uint32_t fa_int_group(Partition& p, std::int64_t x, std::size_t row) {
    FastGroupState& s = p.state;
    if (static_cast<std::uint64_t>(x) < kDirectValues) {
        const auto i = static_cast<std::size_t>(x);
        // Grows by doubling up to `kDirectValues`, or straight to the value if that is further.
        // From 100 entries, value 150 gives max(151, 200) = 200 entries and value 500 gives 501.
        // New entries hold -1, meaning no group.
        if (i >= s.direct.size()) s.direct.resize(std::max<std::size_t>(i + 1, std::min(kDirectValues, s.direct.size() * 2)), -1);
        if (s.direct[i] < 0) s.direct[i] = static_cast<std::int32_t>(fa_new_group(p, row));
        return static_cast<std::uint32_t>(s.direct[i]);
    }
    // A miss leaves a slot reserved for `x`, which `set_last` fills below. Nothing in between may
    // touch this map; `fa_new_group` does not.
    const std::int32_t known = s.int_groups.find_or_reserve(x);
    if (known >= 0) return static_cast<std::uint32_t>(known);
    const std::uint32_t g = fa_new_group(p, row);
    s.int_groups.set_last(static_cast<std::int32_t>(g));
    return g;
}

// NULLs form one group of their own. It is in none of the maps, so its number is kept apart and
// the first NULL row creates it.
std::uint32_t fa_null_group(Partition& p, std::size_t row) {
    if (!p.state.null_group) p.state.null_group = fa_new_group(p, row);
    return *p.state.null_group;
}

// The loop keeps the direct table in locals, read again only after a miss may have grown it: the stores
// into `out` and the group state would otherwise make the compiler reload them on every row.
template <bool Nulls, class Elem>
void fa_int_groups_of(Partition& p, const Elem* values, std::size_t start, std::span<std::uint32_t> out) {
    FastGroupState& s = p.state;
    const types::Bitmap& nulls = *p.group.nulls;
    const std::int32_t* direct = s.direct.data();
    std::size_t direct_size = s.direct.size();
    IntGroupMap::View map = s.int_groups.view();
    std::uint32_t* o = out.data();
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = start + i;
        // In the instance without NULLs this test is not compiled in at all. A NULL row must leave
        // before its value is read, as whatever the array holds under a NULL is no key.
        if constexpr (Nulls) {
            if (nulls.is_set(r)) {
                o[i] = fa_null_group(p, r);
                continue;
            }
        }
        const std::int64_t x = values[r];
        const auto u = static_cast<std::uint64_t>(x);
        std::int32_t known = -1;
        // A value below `kDirectValues` but past the table's present end is certainly new, so the
        // map is not asked. With 512 entries, value 700 falls through to `fa_int_group`, which
        // grows the table to 1024.
        if (u < direct_size) {
            known = direct[u];
        } else if (u >= kDirectValues) {
            known = map.find(x);
        }
        if (known >= 0) {
            o[i] = static_cast<std::uint32_t>(known);
            continue;
        }
        o[i] = fa_int_group(p, x, r);
        // Adding a group may have moved the direct table or the map's slots, so both are read
        // again before the next row.
        direct = s.direct.data();
        direct_size = s.direct.size();
        map = s.int_groups.view();
    }
}

// Chooses between the loop with and the loop without the NULL test, once per block instead of once
// per row.
template <class Elem>
void fa_int_groups(Partition& p, const Elem* values, std::size_t start, std::span<std::uint32_t> out) {
    if (p.group.any_null) {
        fa_int_groups_of<true>(p, values, start, out);
    } else {
        fa_int_groups_of<false>(p, values, start, out);
    }
}

// The pair index at most this many bits wide: 512 KiB of groups, within a core's own cache, where the
// multi-column map of as many groups, half full, would not be.
constexpr unsigned kPairBits = 17;

// The index split of a partition's pair lookup, fixed from the first rows it groups: the first column's
// largest value sets the low bits; no split when the two together need more than `kPairBits`.
void fa_choose_pair_split(FastGroupState& s, std::span<const std::int64_t> values, std::span<const std::uint32_t> nulls) {
    std::uint64_t max0 = 0;
    std::uint64_t max1 = 0;
    // Negative values and NULLs go to the map whatever the split.
    for (std::size_t i = 0; i < nulls.size(); ++i) {
        // A row with a NULL in either column never uses the index, so its values must not widen
        // the split.
        if (nulls[i] != 0) continue;
        max0 = std::max<std::uint64_t>(max0, static_cast<std::uint64_t>(std::max<std::int64_t>(values[2 * i], 0)));
        max1 = std::max<std::uint64_t>(max1, static_cast<std::uint64_t>(std::max<std::int64_t>(values[2 * i + 1], 0)));
    }
    // With largest values 1000 and 100 the columns need 10 and 7 bits, 17 together, and the index
    // is used with a shift of 10. With 1000 and 200 they need 10 and 8, one too many, and the
    // partition stays with the map.
    const auto bits0 = static_cast<unsigned>(std::bit_width(max0));
    const auto bits1 = static_cast<unsigned>(std::bit_width(max1));
    if (bits0 + bits1 > kPairBits) {
        s.pair_shift = FastGroupState::kNoPairs;
        return;
    }
    // Each column gets at least one bit even if its values are all 0. A shift of 0 must not come
    // out of here, since `fa_pair_groups` reads it as not chosen yet.
    s.pair_shift = std::max(bits0, 1u);
    s.pair_bits = std::max(s.pair_shift + bits1, s.pair_shift + 1);
}

// Two columns: rows whose values fit the pair index look their group up there, the others in the map;
// every new group still enters the map, which the merge of partitions reads.
void fa_pair_groups(Partition& p, std::size_t start, std::span<std::uint32_t> out) {
    FastGroupState& s = p.state;
    MultiIntGroupMap& map = *s.multi_groups;
    const std::size_t n = out.size();
    const std::vector<std::int64_t>& values = s.row_values;
    const std::vector<std::uint32_t>& nulls = s.row_nulls;
    // The split is settled by the first block this partition groups and then kept, as entries
    // already in the index were placed by it. Later values that do not fit go to the map.
    if (s.pair_shift == 0) {
        if (s.keys.empty()) {
            fa_choose_pair_split(s, std::span(values).first(2 * n), std::span(nulls).first(n));
        } else {
            // Groups met before without the index would be missing from it.
            s.pair_shift = FastGroupState::kNoPairs;
        }
    }
    const unsigned shift = s.pair_shift;
    // Without an index the shift is no valid bit count, both limits become 0, and no row passes
    // the test for a pair. Otherwise they are the first values too large for each column's share
    // of the bits.
    const std::uint64_t limit0 = shift < 64 ? std::uint64_t{1} << shift : 0;
    const std::uint64_t limit1 = shift < 64 ? std::uint64_t{1} << (s.pair_bits - shift) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t* row = values.data() + 2 * i;
        const auto a = static_cast<std::uint64_t>(row[0]);
        const auto b = static_cast<std::uint64_t>(row[1]);
        // NULLs are excluded by their bits, because their value was stored as 0 and would meet the
        // real 0 here. Negative values fail the limits once read as unsigned.
        const bool paired = nulls[i] == 0 && a < limit0 && b < limit1;
        std::size_t at = 0;
        if (paired) {
            // The first value fills the low bits and the second sits above them. With a shift of
            // 10 the pair (5, 3) lands at 5 + 3 * 1024 = 3077; the limits keep two pairs from
            // sharing an entry.
            at = static_cast<std::size_t>(a | b << shift);
            if (at < s.pair_groups.size() && s.pair_groups[at] >= 0) {
                out[i] = static_cast<std::uint32_t>(s.pair_groups[at]);
                continue;
            }
        }
        const std::uint64_t h = map.hash(row, nulls[i]);
        // A pair that fits but is missing from the index is new, because each group made for such
        // a pair is written to the index below. The map is therefore searched only for the rows
        // that do not fit.
        std::int32_t g = paired ? -1 : map.find(row, nulls[i], h);
        if (g < 0) {
            g = static_cast<std::int32_t>(fa_new_group(p, start + i));
            // The map numbers its entries by its own count. If that ever differed from the state's
            // group number, lookups would lead to other groups' sums, so the pass stops instead.
            if (map.insert(row, nulls[i], h) != g) {
                throw InternalFault("fast group: the multi-column map lost step with the groups");
            }
        }
        if (paired) {
            // Doubles up to the full size the split allows, or further at once if the entry lies
            // past that. From 1000 entries, entry 1500 leads to 2000.
            if (at >= s.pair_groups.size()) {
                const std::size_t full = std::size_t{1} << s.pair_bits;
                s.pair_groups.resize(std::max(at + 1, std::min(full, 2 * s.pair_groups.size())), -1);
            }
            s.pair_groups[at] = g;
        }
        out[i] = static_cast<std::uint32_t>(g);
    }
}

// Several columns: the values of the block's rows side by side and their hashes first, column by column,
// then one probe per row.
void fa_multi_groups(Partition& p, std::size_t start, std::span<std::uint32_t> out) {
    // The scratch arrays belong to the partition and are reused from block to block. Their
    // capacity is counted in `held_bytes`.
    MultiIntGroupMap& map = *p.state.multi_groups;
    const std::size_t nk = p.keys.size();
    const std::size_t n = out.size();
    std::vector<std::uint64_t>& hashes = p.state.row_hashes;
    hashes.resize(n);
    std::vector<std::int64_t>& values = p.state.row_values;
    // Row by row, the columns of a row next to each other: with three columns, column 1 of row 2
    // is at 2 * 3 + 1 = 7. That is the order the map hashes and compares in.
    values.resize(n * nk);
    std::vector<std::uint32_t>& nulls = p.state.row_nulls;
    nulls.assign(n, 0);
    for (std::size_t c = 0; c < nk; ++c) {
        const GroupView& k = p.keys[c];
        std::int64_t* to = values.data() + c;
        if (k.kind == GroupView::Kind::Int32) {
            for (std::size_t i = 0; i < n; ++i) to[i * nk] = k.i32[start + i];
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i * nk] = k.i64[start + i];
        }
        if (!k.any_null) continue;
        for (std::size_t i = 0; i < n; ++i) {
            if (!k.nulls->is_set(start + i)) continue;
            // The value under a NULL is set to 0 so that two NULL rows hash and compare alike
            // whatever their arrays hold there. The bit for column `c` in `nulls` is what keeps
            // NULL apart from a real 0.
            to[i * nk] = 0;
            nulls[i] |= std::uint32_t{1} << c;
        }
    }
    // Two columns take the road with the pair index. It hashes only the rows that index does not
    // answer, so the hashes are not filled before this point.
    if (nk == 2) return fa_pair_groups(p, start, out);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = map.hash(values.data() + i * nk, nulls[i]);
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < n; ++i) {
        // Asks for the slots of the row eight ahead, so that its probe finds them loaded. The
        // hashes of the whole block were made first for this.
        if (i + kAhead < n) map.prefetch(hashes[i + kAhead]);
        const std::int64_t* row = values.data() + i * nk;
        const std::int32_t known = map.find(row, nulls[i], hashes[i]);
        if (known >= 0) {
            out[i] = static_cast<std::uint32_t>(known);
            continue;
        }
        // The map is entered after the state, and its number checked against the group's, as in
        // `fa_pair_groups`.
        const std::uint32_t g = fa_new_group(p, start + i);
        if (map.insert(row, nulls[i], hashes[i]) != static_cast<std::int32_t>(g)) {
            throw InternalFault("fast group: the multi-column map lost step with the groups");
        }
        out[i] = g;
    }
}

// Writes the group number of each row from `start` on into `out`, adding groups for keys not met
// before. On return the call arrays cover all numbers in `out`, which the folds depend on.
void fa_row_groups(Partition& p, std::size_t start, std::span<std::uint32_t> out) {
    if (!p.keys.empty()) return fa_multi_groups(p, start, out);
    const GroupView& v = p.group;
    switch (v.kind) {
        case GroupView::Kind::Int32: return fa_int_groups(p, v.i32, start, out);
        case GroupView::Kind::Int64: return fa_int_groups(p, v.i64, start, out);
        case GroupView::Kind::Strings: {
            // Every hash first: the rounds of neighbouring rows then overlap instead of waiting on each
            // row's probe. The offsets were checked once for the batch.
            const std::size_t n = out.size();
            if (start + n > v.text->len()) throw InternalFault("fast group: text column shorter than its batch");
            const std::uint32_t* offsets = v.text->offsets.data();
            const char* bytes = reinterpret_cast<const char*>(v.text->bytes.data());
            auto text_at = [&](std::size_t r) {
                return std::string_view(bytes + offsets[r], offsets[r + 1] - offsets[r]);
            };
            const TextGroupMap& map = p.state.text_groups;
            // Hashes made at the cut cover the whole batch, so they are read from `start` on;
            // those made here cover this block alone.
            const std::uint64_t* hashes = v.hashes != nullptr ? v.hashes + start : nullptr;
            if (hashes == nullptr) {
                std::vector<std::uint64_t>& made = p.state.row_hashes;
                made.resize(n);
                for (std::size_t i = 0; i < n; ++i) made[i] = map.hash(text_at(start + i));
                hashes = made.data();
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t r = start + i;
                // Two steps, since a text's place is known only from its slot: the slot is asked
                // for 32 rows ahead and the text it points to 16 rows ahead, by when the slot
                // should have come.
                if (i + 2 * kProbeAhead < n) map.prefetch(hashes[i + 2 * kProbeAhead]);
                if (i + kProbeAhead < n) map.prefetch_text(hashes[i + kProbeAhead]);
                // A NULL row has a hash too, made of whatever bytes its offsets span. It is left
                // unused: the row goes to the NULL group.
                if (v.any_null && v.nulls->is_set(r)) {
                    out[i] = fa_null_group(p, r);
                    continue;
                }
                const std::string_view text = text_at(r);
                const std::int32_t known = map.find(text, hashes[i]);
                out[i] = known >= 0 ? static_cast<std::uint32_t>(known) : fa_text_group(p, text, hashes[i], r);
            }
            return;
        }
        case GroupView::Kind::DictCodes:
            for (std::size_t i = 0; i < out.size(); ++i) {
                const std::size_t r = start + i;
                if (v.any_null && v.nulls->is_set(r)) {
                    out[i] = fa_null_group(p, r);
                    continue;
                }
                const std::uint32_t code = v.codes[r];
                // The table may be shorter than the dictionary, as it grows only to the largest
                // code met, so a code past its end counts as unknown.
                const std::int32_t known = code < p.state.code_groups.size() ? p.state.code_groups[code] : -1;
                out[i] = known >= 0 ? static_cast<std::uint32_t>(known) : fa_group_for_code(p, code, r);
            }
            return;
    }
}

// Whether `v` replaces the float extreme `held`, in the total order of the sorts: every NaN above all
// numbers, -0.0 equal to 0.0, and of those two MAX keeps 0.0 and MIN -0.0, so the answer does not hang on
// which one a partition met first.
template <bool Max>
[[gnu::always_inline]] inline bool fa_float_takes(double v, double held) {
    // A comparison with NaN is false, so a NaN `v` reaches the second test and is taken only over
    // a number. With 3.0 held, NaN replaces it; with NaN held, 3.0 fails all three tests and NaN
    // stays.
    if constexpr (Max) {
        if (v > held) return true;
        if (v != v) return held == held;
        return v == held && std::signbit(held) && !std::signbit(v);
    } else {
        if (v < held) return true;
        // The mirror case: for MIN a held NaN gives way to any number, while a NaN `v` replaces
        // nothing, so MIN is NaN only if the group met no number.
        if (held != held) return v == v;
        return v == held && std::signbit(v) && !std::signbit(held);
    }
}

// The state arrays are taken into locals: a byte store (`any`) may alias anything, so the compiler would
// otherwise reload every vector's data pointer on each row.
template <CallColumn::Kind K, bool Nulls, class Read>
void fa_fold_typed(CallColumn& c, std::span<const std::uint32_t> groups, std::size_t start, const ArgView& a,
                   Read read) {
    // Only the arrays that kind `K` uses have entries; the others are empty and their pointers may
    // be null. Each branch below must therefore touch its own arrays alone, and every number in
    // `groups` must lie below their length.
    const std::uint32_t* g = groups.data();
    const std::size_t n = groups.size();
    const types::Bitmap& nulls = *a.nulls;
    std::uint64_t* count = c.count.data();
    std::int64_t* isum = c.isum.data();
    double* fsum = c.fsum.data();
    std::uint8_t* any = c.any.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = start + i;
        if constexpr (Nulls) {
            if (nulls.is_set(r)) continue;
        }
        const std::uint32_t gi = g[i];
        if constexpr (K == CallColumn::Kind::Count) {
            ++count[gi];
        } else if constexpr (K == CallColumn::Kind::SumI) {
            // The template is built for all pairs of kind and reader. For a floating reader the
            // integer sum compiles to nothing, and the group is left as it was.
            if constexpr (std::is_integral_v<decltype(read(r))>) {
                if (__builtin_add_overflow(isum[gi], read(r), &isum[gi])) throw aggregate::sum_overflow_error();
                any[gi] = 1;
            }
        } else if constexpr (K == CallColumn::Kind::SumF) {
            fsum[gi] += static_cast<double>(read(r));
            any[gi] = 1;
        } else if constexpr (K == CallColumn::Kind::Avg) {
            fsum[gi] += static_cast<double>(read(r));
            ++count[gi];
        } else if constexpr (K == CallColumn::Kind::MinI || K == CallColumn::Kind::MaxI) {
            if constexpr (std::is_integral_v<decltype(read(r))>) {
                const std::int64_t v = read(r);
                // The comparison with a group that has no value yet runs against the placeholder
                // 0, so its answer counts only once `any` is set; the next line takes the first
                // value regardless.
                const bool take = K == CallColumn::Kind::MaxI ? v > isum[gi] : v < isum[gi];
                if (take || any[gi] == 0) isum[gi] = v;
                any[gi] = 1;
            }
        } else {
            // Goes through `fa_float_takes` rather than a plain comparison, so that NaN and the
            // two zeros give the same answer in whatever order the rows, and later the partitions,
            // are met.
            const double v = static_cast<double>(read(r));
            if (any[gi] == 0 || fa_float_takes<K == CallColumn::Kind::MaxF>(v, fsum[gi])) fsum[gi] = v;
            any[gi] = 1;
        }
    }
}

// Turns the call's kind into a template argument once per block, which keeps the switch out of the
// row loop.
template <bool Nulls, class Read>
void fa_fold_kind(CallColumn& c, std::span<const std::uint32_t> groups, std::size_t start, const ArgView& a,
                  Read read) {
    switch (c.kind) {
        case CallColumn::Kind::Count: return fa_fold_typed<CallColumn::Kind::Count, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::SumI: return fa_fold_typed<CallColumn::Kind::SumI, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::SumF: return fa_fold_typed<CallColumn::Kind::SumF, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::Avg: return fa_fold_typed<CallColumn::Kind::Avg, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::MinI: return fa_fold_typed<CallColumn::Kind::MinI, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::MaxI: return fa_fold_typed<CallColumn::Kind::MaxI, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::MinF: return fa_fold_typed<CallColumn::Kind::MinF, Nulls>(c, groups, start, a, read);
        case CallColumn::Kind::MaxF: return fa_fold_typed<CallColumn::Kind::MaxF, Nulls>(c, groups, start, a, read);
    }
}

template <class Read>
void fa_fold_values(CallColumn& c, std::span<const std::uint32_t> groups, std::size_t start, const ArgView& a,
                    Read read) {
    if (a.any_null) {
        fa_fold_kind<true>(c, groups, start, a, read);
    } else {
        fa_fold_kind<false>(c, groups, start, a, read);
    }
}

bool fa_is_extreme(CallColumn::Kind k) {
    return k == CallColumn::Kind::MinI || k == CallColumn::Kind::MaxI || k == CallColumn::Kind::MinF ||
           k == CallColumn::Kind::MaxF;
}

// Folds one call over one block: `groups[i]` is the group of row `start + i`. The block's new
// groups must be in the call's arrays already, which `fa_row_groups` sees to.
void fa_fold_call(CallColumn& c, std::span<const std::uint32_t> groups, std::size_t start, const ArgView& a) {
    // MIN and MAX keep bare numbers, so the column's type is noted the first time, to turn them
    // back into a date or a decimal at the end. Once set it stays, even if a later batch brings
    // another width.
    if (fa_is_extreme(c.kind) && !c.value_type && a.column != nullptr) c.value_type = a.column->data_type();
    switch (a.kind) {
        case ViewKind::NoColumn:
            // Without an argument there is no NULL to skip, so each row counts. The other kinds
            // leave their arrays untouched.
            if (c.kind == CallColumn::Kind::Count) {
                for (std::uint32_t g : groups) ++c.count[g];
            }
            return;
        case ViewKind::Int32: {
            const auto* v = static_cast<const std::int32_t*>(a.values);
            return fa_fold_values(c, groups, start, a, [v](std::size_t r) { return std::int64_t{v[r]}; });
        }
        case ViewKind::Int64: {
            const auto* v = static_cast<const std::int64_t*>(a.values);
            return fa_fold_values(c, groups, start, a, [v](std::size_t r) { return v[r]; });
        }
        case ViewKind::Float64: {
            const auto* v = static_cast<const double*>(a.values);
            return fa_fold_values(c, groups, start, a, [v](std::size_t r) { return v[r]; });
        }
        case ViewKind::Float32: {
            const auto* v = static_cast<const float*>(a.values);
            return fa_fold_values(c, groups, start, a, [v](std::size_t r) { return double{v[r]}; });
        }
        // `group_batch` replaces run views by decoded ones whenever the run path is not taken, so
        // meeting one here means the two tests disagree.
        case ViewKind::Runs: throw DbError::internal("fast group: run view outside the run path");
        case ViewKind::Generic: {
            const ColumnArray& col = *a.column;
            for (std::size_t i = 0; i < groups.size(); ++i) {
                const std::size_t r = start + i;
                if (col.is_null(r)) continue;
                const std::uint32_t g = groups[i];
                if (c.kind == CallColumn::Kind::Count) {
                    ++c.count[g];
                    continue;
                }
                // Empty when the value has no signed 64-bit reading; each kind below deals with
                // that in its own way.
                const auto iv = col.int_at(r);
                if (fa_is_extreme(c.kind)) {
                    // Another width of an integer column than the first batch had: compared as a number.
                    if (!iv) continue;
                    const bool max = c.kind == CallColumn::Kind::MaxI || c.kind == CallColumn::Kind::MaxF;
                    if (c.kind == CallColumn::Kind::MinI || c.kind == CallColumn::Kind::MaxI) {
                        if (c.any[g] == 0 || (max ? *iv > c.isum[g] : *iv < c.isum[g])) c.isum[g] = *iv;
                    } else {
                        const auto d = static_cast<double>(*iv);
                        if (c.any[g] == 0 || (max ? fa_float_takes<true>(d, c.fsum[g]) : fa_float_takes<false>(d, c.fsum[g]))) {
                            c.fsum[g] = d;
                        }
                    }
                    c.any[g] = 1;
                    continue;
                }
                if (c.kind == CallColumn::Kind::SumI) {
                    if (!iv) throw aggregate::sum_overflow_error();  // a UINT64 beyond INT64
                    fa_add_checked(c.isum[g], c.any[g], *iv);
                    continue;
                }
                // A value without a signed reading is read as unsigned instead. A double holds it
                // approximately, so SUM over floats and AVG go on where the integer sum has to
                // throw.
                const double d = iv ? static_cast<double>(*iv) : static_cast<double>(col.scalar(r).as_u64());
                c.fsum[g] += d;
                if (c.kind == CallColumn::Kind::Avg) {
                    ++c.count[g];
                } else {
                    c.any[g] = 1;
                }
            }
            return;
        }
        case ViewKind::NullsOnly:
            if (c.kind == CallColumn::Kind::Count) {
                for (std::size_t i = 0; i < groups.size(); ++i) {
                    // The NULL test is by batch row, the count by group number: `start + i` for
                    // the one, `groups[i]` for the other.
                    if (!a.any_null || !a.nulls->is_set(start + i)) ++c.count[groups[i]];
                }
            }
            return;
    }
}

// Codes belong to one batch's dictionary, so their groups are forgotten per batch, unless the batch
// carries the very dictionary of the one before (the common case of a scan), which maps each code to the
// same text.
void fa_enter_dictionary(FastGroupState& s, const GroupView& group) {
    // Has to run for a state before it groups any row of a new batch, or codes would be looked up
    // in an older dictionary. The text groups themselves stay: if "red" is code 2 in one batch and
    // code 0 in the next, both reach the same group through its text.
    if (group.kind != GroupView::Kind::DictCodes) {
        s.code_groups.clear();
        s.dictionary.reset();
        return;
    }
    const types::VarData& d = *group.dictionary;
    // Compared by content, offsets and bytes, so an equal copy of the dictionary keeps the table
    // as well.
    if (s.dictionary && s.dictionary->offsets == d.offsets && s.dictionary->bytes == d.bytes) return;
    s.code_groups.assign(s.code_groups.size(), -1);
    s.dictionary = d;
}

// Whether every call can be answered from run lengths. COUNT needs no argument or runs, SUM and
// AVG need runs, and MIN or MAX rules the path out. One unfit call is enough, as the path handles
// all the calls together.
bool fa_run_path(std::span<const ArgView> args, std::span<const BoundCall> calls) {
    for (std::size_t j = 0; j < calls.size(); ++j) {
        if (calls[j].func == AggFunc::Min || calls[j].func == AggFunc::Max) return false;
        const bool runs = args[j].kind == ViewKind::Runs;
        if (calls[j].func == AggFunc::Count) {
            if (args[j].kind != ViewKind::NoColumn && !runs) return false;
        } else if (!runs) {
            return false;
        }
    }
    return true;
}

// Stretches of equal codes, each folded against the argument runs it overlaps with one multiplication
// per overlap.
void fa_group_runs(Partition& p, std::size_t start, std::size_t end) {
    const std::uint32_t* codes = p.group.codes;
    struct Cursor {
        std::size_t run = 0;
        std::size_t run_end = 0;  // first row after the current run
    };
    // One cursor per argument, since each column has run boundaries of its own.
    std::vector<Cursor> cursors(p.args.size());
    for (std::size_t j = 0; j < p.args.size(); ++j) {
        if (p.args[j].kind != ViewKind::Runs) continue;
        const auto& runs = *p.args[j].runs;
        std::size_t at = 0;
        // Finds the run that holds `start` by skipping the runs that end at or before it. With
        // runs of 5, 3 and 4 rows and a start of 6, the first is skipped and the cursor stands on
        // the second, which ends before row 8.
        std::size_t i = 0;
        while (i < runs.size() && at + runs[i].count <= start) at += runs[i++].count;
        cursors[j] = {i, at + (i < runs.size() ? runs[i].count : 0)};
    }
    std::size_t r = start;
    while (r < end) {
        const std::uint32_t code = codes[r];
        std::size_t lo = r;  // last row known equal
        std::size_t step = 1;
        std::size_t hi = end;  // first row known different (or the end)
        while (lo + step < end) {
            if (codes[lo + step] != code) {
                hi = lo + step;
                break;
            }
            lo += step;
            step *= 2;
        }
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (codes[mid] == code) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        const std::size_t e = hi;
        const std::uint32_t g = fa_group_for_code(p, code, r);
        for (std::size_t j = 0; j < p.args.size(); ++j) {
            CallColumn& c = p.state.calls[j];
            if (p.args[j].kind != ViewKind::Runs) {
                // A call without an argument counts the rows from `r` up to `e` in one step.
                c.count[g] = base::saturating_add(c.count[g], e - r);
                continue;
            }
            const auto& runs = *p.args[j].runs;
            Cursor& cur = cursors[j];
            std::size_t pos = r;
            while (pos < e && cur.run < runs.size()) {
                // The part of the current run that lies before `e`. With `r` at 6, `e` at 12 and a
                // run ending at 8, the first overlap is 2 rows and the next run supplies the rest.
                const std::size_t upto = std::min(e, cur.run_end);
                const std::uint64_t overlap = upto - pos;
                const std::int64_t value = runs[cur.run].value;
                switch (c.kind) {
                    case CallColumn::Kind::Count: c.count[g] = base::saturating_add(c.count[g], overlap); break;
                    case CallColumn::Kind::SumI: {
                        std::int64_t product = 0;
                        // Both the product and its addition are checked, since either may leave
                        // the 64-bit range on its own.
                        if (__builtin_mul_overflow(value, static_cast<std::int64_t>(overlap), &product)) {
                            throw aggregate::sum_overflow_error();
                        }
                        fa_add_checked(c.isum[g], c.any[g], product);
                        break;
                    }
                    case CallColumn::Kind::SumF:
                        // The product is made in 128 bits and rounded to a double once, so a large
                        // value times a long run neither overflows nor picks up an error per row.
                        c.fsum[g] += static_cast<double>(static_cast<__int128>(value) * overlap);
                        c.any[g] = 1;
                        break;
                    case CallColumn::Kind::Avg:
                        c.fsum[g] += static_cast<double>(static_cast<__int128>(value) * overlap);
                        c.count[g] += overlap;
                        break;
                    case CallColumn::Kind::MinI:
                    case CallColumn::Kind::MaxI:
                    case CallColumn::Kind::MinF:
                    case CallColumn::Kind::MaxF: throw InternalFault("fast group: MIN or MAX on the run path");
                }
                pos = upto;
                // The cursor moves on only when its run is used up. A run that reaches past `e`
                // stays current, with its end unchanged.
                if (pos == cur.run_end && ++cur.run < runs.size()) cur.run_end += runs[cur.run].count;
            }
        }
        r = e;
    }
}

// Groups rows `start` to `end` of the partition's views and folds the calls over them. Both roads
// index the call arrays by position, so these are made first, one per aggregate and in the same
// order as the arguments.
void fa_group_rows(Partition& p, std::size_t start, std::size_t end) {
    if (p.state.calls.empty()) {
        for (const planner::AggregateExpr& c : p.setup.aggregates) {
            p.state.calls.push_back(fa_call_column(c, p.setup.input));
        }
    }
    // This must agree with the test in `group_batch` that left the arguments as runs: the block
    // road below cannot read them.
    if (p.group.kind == GroupView::Kind::DictCodes && !p.group.any_null && fa_run_path(p.args, p.setup.calls)) {
        fa_group_runs(p, start, end);
        return;
    }
    // Block by block, so the group numbers each call's fold reads again stay in the first-level cache.
    std::vector<std::uint32_t>& groups = p.state.row_groups;
    // Group numbers come first and all calls after, block by block: the numbering adds the groups,
    // and with them the array entries the folds write to.
    for (std::size_t from = start; from < end; from += kFoldBlockRows) {
        const std::size_t to = std::min(end, from + kFoldBlockRows);
        groups.resize(to - from);
        fa_row_groups(p, from, groups);
        for (std::size_t j = 0; j < p.args.size(); ++j) fa_fold_call(p.state.calls[j], groups, from, p.args[j]);
    }
}

// A MIN or MAX result as the column it came from types it.
types::ScalarValue fa_int_value(DataType t, std::int64_t v) {
    // The running value is 64 bits wide and may have come from a wider column in a later batch. A
    // result that no longer fits 32 bits is therefore given as a 64-bit integer rather than cut
    // off.
    const bool fits32 = v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    switch (t) {
        case DataType::Int32:
            if (fits32) return types::ScalarValue::int32(static_cast<std::int32_t>(v));
            return types::ScalarValue::int64(v);
        case DataType::Date:
            if (fits32) return types::ScalarValue::date(static_cast<std::int32_t>(v));
            return types::ScalarValue::int64(v);
        case DataType::Decimal: return types::ScalarValue::decimal(v);
        case DataType::Time: return types::ScalarValue::time(v);
        case DataType::Timestamp: return types::ScalarValue::timestamp(v);
        default: return types::ScalarValue::int64(v);
    }
}

// A FLOAT32 value was widened exactly when it was read, so narrowing it gives the same value back.
types::ScalarValue fa_float_value(DataType t, double v) {
    if (t == DataType::Float32) return types::ScalarValue::float32(static_cast<float>(v));
    return types::ScalarValue::float64(v);
}

// Builds the general road's accumulators for one group, which is how results leave the typed
// arrays, both for output and for runs. A group that met no value leaves SUM, MIN and MAX as a
// fresh accumulator has them, so the placeholder 0 does not get out.
std::vector<Accumulator> fa_accumulators(const FastGroupState& s, std::uint32_t g, const FastSetup& setup) {
    std::vector<Accumulator> out = aggregate::new_accumulators(setup.aggregates, setup.input);
    for (std::size_t j = 0; j < out.size() && j < s.calls.size(); ++j) {
        const CallColumn& c = s.calls[j];
        auto& st = out[j].state;
        switch (c.kind) {
            case CallColumn::Kind::Count:
                if (auto* a = std::get_if<Accumulator::Count>(&st)) a->count = c.count[g];
                break;
            case CallColumn::Kind::SumI:
                if (auto* a = std::get_if<Accumulator::SumI>(&st); a != nullptr && c.any[g]) a->sum = c.isum[g];
                break;
            case CallColumn::Kind::SumF:
                if (auto* a = std::get_if<Accumulator::SumF>(&st); a != nullptr && c.any[g]) a->sum = c.fsum[g];
                break;
            case CallColumn::Kind::Avg:
                if (auto* a = std::get_if<Accumulator::Avg>(&st)) {
                    a->sum = c.fsum[g];
                    a->count = c.count[g];
                    // AVG has no flag array here; its count above 0 says the same.
                    a->any = c.count[g] > 0;
                }
                break;
            case CallColumn::Kind::MinI:
            case CallColumn::Kind::MaxI:
            case CallColumn::Kind::MinF:
            case CallColumn::Kind::MaxF: {
                if (c.any[g] == 0) break;
                const bool ints = c.kind == CallColumn::Kind::MinI || c.kind == CallColumn::Kind::MaxI;
                // The type falls back to a 64-bit integer or float if none was noted, which
                // matters only for typing the result.
                types::ScalarValue v = ints ? fa_int_value(c.value_type.value_or(DataType::Int64), c.isum[g])
                                            : fa_float_value(c.value_type.value_or(DataType::Float64), c.fsum[g]);
                if (auto* a = std::get_if<Accumulator::Min>(&st)) a->value = std::move(v);
                if (auto* a = std::get_if<Accumulator::Max>(&st)) a->value = std::move(v);
                break;
            }
        }
    }
    return out;
}

// Joins the accumulators of one key from two partitions, call by call in the same order. An unset
// sum on the other side changes nothing, and on this side it is replaced: unset and 5 give 5, 3
// and 5 give 8. MIN and MAX go through the same function that merges spilled runs.
void fa_combine(std::vector<Accumulator>& into, std::vector<Accumulator>&& other) {
    for (std::size_t j = 0; j < into.size() && j < other.size(); ++j) {
        auto& a = into[j].state;
        auto& b = other[j].state;
        if (auto* x = std::get_if<Accumulator::Count>(&a)) {
            if (const auto* y = std::get_if<Accumulator::Count>(&b)) x->count = base::saturating_add(x->count, y->count);
        } else if (auto* x = std::get_if<Accumulator::SumI>(&a)) {
            const auto* y = std::get_if<Accumulator::SumI>(&b);
            if (y == nullptr || !y->sum) continue;
            if (!x->sum) {
                x->sum = y->sum;
            } else if (__builtin_add_overflow(*x->sum, *y->sum, &*x->sum)) {
                throw aggregate::sum_overflow_error();
            }
        } else if (auto* x = std::get_if<Accumulator::SumF>(&a)) {
            const auto* y = std::get_if<Accumulator::SumF>(&b);
            if (y == nullptr || !y->sum) continue;
            x->sum = x->sum.value_or(0.0) + *y->sum;
        } else if (auto* x = std::get_if<Accumulator::Avg>(&a)) {
            if (const auto* y = std::get_if<Accumulator::Avg>(&b)) {
                x->sum += y->sum;
                x->count += y->count;
                x->any = x->any || y->any;
            }
        } else if (std::holds_alternative<Accumulator::Min>(a) || std::holds_alternative<Accumulator::Max>(a)) {
            aggregate::combine_spilled_accumulator(into[j], std::move(other[j]));
        }
    }
}

// The hash a text group value has in every partition's text map (they share the process seed); 0 for
// the other values.
std::uint64_t fa_value_hash(const types::ScalarValue& v) {
    if (v.is_null() || v.data_type() != DataType::VarChar) return 0;
    const std::string& text = v.as_string();
    return common::siphash::siphash13(text.data(), text.size(), common::process_hash_seed().k0,
                                      common::process_hash_seed().k1);
}

// The values of a group of several columns as the multi-column map reads them, and their hash.
struct MultiKey {
    // Holds as many columns as the multi-column map accepts. Entries of NULL columns stay at 0.
    std::array<std::int64_t, MultiIntGroupMap::kMaxColumns> values{};
    std::uint32_t nulls = 0;
    std::uint64_t hash = 0;
};

// Rebuilds from the stored values exactly what `fa_multi_groups` made from the row; otherwise the
// same key would hash differently in another partition. (7, NULL) gives the values 7 and 0 and the
// NULL bits 2.
MultiKey fa_multi_key(const MultiIntGroupMap& map, std::span<const types::ScalarValue> values) {
    MultiKey k;
    for (std::size_t c = 0; c < values.size() && c < k.values.size(); ++c) {
        if (values[c].is_null()) {
            k.nulls |= std::uint32_t{1} << c;
        } else {
            k.values[c] = values[c].as_i64();
        }
    }
    k.hash = map.hash(k.values.data(), k.nulls);
    return k;
}

// The group of `v` (a partition's group value, text hashed to `h`) in `s`, or -1: looked up where the
// grouping put it, so values meet as the grouping met them.
std::int32_t fa_find_group(const FastGroupState& s, const types::ScalarValue& v, std::uint64_t h) {
    // NULL is tested first because it has no type or value to look up by. The rest follows the
    // split of `fa_int_group`: a change to which table takes a value has to be made in both.
    if (v.is_null()) return s.null_group ? static_cast<std::int32_t>(*s.null_group) : -1;
    if (v.data_type() == DataType::VarChar) return s.text_groups.find(v.as_string(), h);
    const std::int64_t x = v.as_i64();
    const auto u = static_cast<std::uint64_t>(x);
    if (u < kDirectValues) return u < s.direct.size() ? s.direct[u] : -1;
    return s.int_groups.view().find(x);
}

// How many entries of `values` one group takes. The list of several columns may be empty for a
// single one, hence at least 1. With two columns, group 3 has its values at 6 and 7.
std::size_t fa_key_columns(const FastSetup& setup) { return std::max<std::size_t>(setup.group_columns.size(), 1); }

// A group of one partition, ready to be looked up in the others.
struct Probe {
    // Points into the values of the state the probe was made from, so that state must not gain
    // groups, or be freed, while the probe is in use.
    std::span<const types::ScalarValue> values;
    std::uint64_t hash = 0;  // of a single text value
    MultiKey multi;
};

// Does the hashing once, so that looking the group up in several other partitions costs one probe
// each. The hashes hold in any of them, as the maps share the process seed.
Probe fa_probe(const FastGroupState& s, std::uint32_t g, std::size_t key_columns) {
    Probe p;
    p.values = std::span(s.values).subspan(std::size_t{g} * key_columns, key_columns);
    if (s.multi_groups) {
        p.multi = fa_multi_key(*s.multi_groups, p.values);
    } else {
        p.hash = fa_value_hash(p.values[0]);
    }
    return p;
}

// The probe must come from a state of the same key columns as `s`, since only the half that
// belongs to its kind was filled. Returns -1 when the key is absent.
std::int32_t fa_find_probe(const FastGroupState& s, const Probe& p) {
    if (s.multi_groups) return s.multi_groups->find(p.multi.values.data(), p.multi.nulls, p.multi.hash);
    return fa_find_group(s, p.values[0], p.hash);
}

// The multi-column map is present exactly when there are several key columns, and the lookups take
// its presence as the sign of which road to go. States should be made here for that reason.
std::unique_ptr<FastGroupState> fa_new_state(const FastSetup& setup) {
    auto s = std::make_unique<FastGroupState>();
    if (setup.group_columns.size() > 1) s->multi_groups.emplace(setup.group_columns.size());
    return s;
}

}  // namespace

// The seed is the process's, so a hash made by one map, or by the cutter, can be used in another.
// `grow` lays out the first 64 slots at once, which spares the probes a test for an empty table.
TextGroupMap::TextGroupMap() : k0_(common::process_hash_seed().k0), k1_(common::process_hash_seed().k1) {
    grow();
}

std::uint64_t TextGroupMap::hash(std::string_view text) const {
    return common::siphash::siphash13(text.data(), text.size(), k0_, k1_);
}

// A view into the map's own bytes. The next `insert` may move them, so it must not be kept across
// one.
std::string_view TextGroupMap::text_of(const Slot& slot) const {
    return {bytes_.data() + slot.offset, slot.length};
}

// Adds a text the caller knows to be absent; nothing here looks for a duplicate. The table grows
// before it would be more than half full: with 64 slots the 33rd text asks for 66 and doubles them
// to 128.
void TextGroupMap::insert(std::string_view text, std::uint64_t h, std::int32_t group) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw InternalFault("fast group: text too long");
    // At most half full: probes stay short.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = h & mask_;
    while (slots_[i].group >= 0) i = (i + 1) & mask_;
    // The slot records where the text will start, the size of the bytes before it is appended, so
    // these two lines cannot be swapped.
    slots_[i] = {h, bytes_.size(), static_cast<std::uint32_t>(text.size()), group};
    bytes_.append(text);
    ++size_;
}

namespace {

// The held slots of an open-addressing map moved into `cap` fresh slots (a power of two), each at its home
// slot `home(slot)` or the next free one after it; every map of this file grows this way.
template <class Slot, class Home>
std::vector<Slot> regrown(const std::vector<Slot>& old, std::size_t cap, const Home& home) {
    // Fresh slots must read as empty and `cap` must exceed the number of slots held, or the search
    // for a free one would not end. The callers double a table that is at most half full.
    std::vector<Slot> slots(cap);
    const std::size_t mask = cap - 1;
    for (const Slot& s : old) {
        if (s.group < 0) continue;
        std::size_t j = home(s);
        while (slots[j].group >= 0) j = (j + 1) & mask;
        slots[j] = s;
    }
    return slots;
}

}  // namespace

void TextGroupMap::grow() {
    const std::size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
    // Set before the slots are moved, because the home slot worked out below reads the new mask.
    // The stored hash gives that slot, so no text is read or hashed again.
    mask_ = cap - 1;
    slots_ = regrown(slots_, cap, [&](const Slot& slot) { return static_cast<std::size_t>(slot.hash & mask_); });
}

IntGroupMap::IntGroupMap()
    : mul_(common::process_hash_seed().k2 | 1), add_(common::process_hash_seed().k3) {
    // The multiplier is made odd: multiplying by an odd number modulo 2^64 maps different keys to
    // different products, where an even one would drop bits.
    grow();
}

// Slots hold the key instead of a hash, so the home slot is worked out again by `slot_of`, for
// which the mask and the shift must already fit the new size. With 64 slots the shift is 58, which
// leaves the top 6 bits.
void IntGroupMap::grow() {
    const std::size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    slots_ = regrown(slots_, cap, [&](const Slot& slot) { return slot_of(slot.key); });
}

FastGroupState::FastGroupState() = default;

MultiIntGroupMap::MultiIntGroupMap(std::size_t columns)
    : columns_(columns), mul_(common::process_hash_seed().k2 | 1), add_(common::process_hash_seed().k3) {
    // The same bound `MultiKey` is sized by and `applies_to` tests, so a wider key is turned away
    // before it gets here.
    if (columns_ == 0 || columns_ > kMaxColumns) throw InternalFault("fast group: multi-column map width");
    grow();
}

// Adds a key the caller knows to be absent and returns its number, the count of keys before it.
// Callers compare that number with the state's new group, so each group must be inserted once and
// in order.
std::int32_t MultiIntGroupMap::insert(const std::int64_t* values, std::uint32_t nulls, std::uint64_t h) {
    // At most half full: probes stay short.
    if ((size() + 1) * 2 > slots_.size()) grow();
    const auto group = static_cast<std::int32_t>(size());
    std::size_t i = (h >> shift_) & mask_;
    while (slots_[i].group >= 0) i = (i + 1) & mask_;
    Slot& slot = slots_[i];
    slot.hash = h;
    slot.group = group;
    slot.nulls = nulls;
    // The slot carries the first few columns itself, while the full key goes to `values_` for
    // every group, where `values_of` and the merge of partitions find it.
    for (std::size_t c = 0; c < columns_ && c < kInline; ++c) slot.inline_values[c] = values[c];
    values_.insert(values_.end(), values, values + columns_);
    nulls_.push_back(nulls);
    return group;
}

void MultiIntGroupMap::grow() {
    // With 128 slots the shift is 57 and the top 7 bits of the stored hash choose the slot. Both
    // are set before the slots are moved, as the home slot depends on them.
    const std::size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
    mask_ = cap - 1;
    // The top bits: the low ones of a product are the weakest.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    slots_ = regrown(slots_, cap, [&](const Slot& slot) { return static_cast<std::size_t>((slot.hash >> shift_) & mask_); });
}

namespace {

// The integer-like types a group view reads as 32- or 64-bit values (`fa_group_view`).
bool fa_integer_key(DataType t) {
    switch (t) {
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp: return true;
        default: return false;
    }
}

}  // namespace

// Whether this batch can be grouped here at all. It looks at the batch's actual column forms,
// which may change from one batch to the next, so an answer holds only for the batch asked about.
bool applies_to(const types::RecordBatch& batch, std::span<const std::optional<std::size_t>> group_columns,
                std::span<const BoundCall> calls) {
    if (group_columns.empty() || group_columns.size() > MultiIntGroupMap::kMaxColumns) return false;
    for (const auto& c : group_columns) {
        if (!c || *c >= batch.columns().size()) return false;
    }
    if (group_columns.size() > 1) {
        for (const auto& c : group_columns) {
            const ColumnArray& g = batch.columns()[*c];
            // Several key columns are read as raw 32- or 64-bit arrays side by side, so each must
            // be plain and integer-like; a dictionary or text column among them rules the batch
            // out.
            if (g.form() != types::ColumnForm::Plain || !fa_integer_key(g.data_type())) return false;
        }
    }
    const ColumnArray& g = batch.columns()[*group_columns[0]];
    // A single key column may also be a dictionary, read by its codes. A run-length key is
    // refused.
    switch (g.form()) {
        case types::ColumnForm::Dictionary: break;
        case types::ColumnForm::Plain:
            if (!fa_integer_key(g.data_type()) && g.data_type() != DataType::VarChar) return false;
            break;
        default: return false;
    }
    for (const BoundCall& c : calls) {
        if (c.distinct) return false;
        // COUNT takes an argument of any type and form, since it looks only at the NULLs.
        if (c.func == AggFunc::Count) continue;
        if (!c.column) return false;
        const ColumnArray& a = batch.columns()[*c.column];
        // A run-length column qualifies only when its plain type has a value view: its decoded copy is read
        // by that view wherever the runs themselves are not.
        if (a.form() != types::ColumnForm::Plain && a.form() != types::ColumnForm::RunLength) return false;
        const DataType t = a.data_type();
        const bool extreme = c.func == AggFunc::Min || c.func == AggFunc::Max;
        const bool temporal = t == DataType::Date || t == DataType::Time || t == DataType::Timestamp;
        // SUM over a date fails here while MIN over it passes: the extremes need only an order,
        // and their result is typed again by `fa_int_value`.
        if (!fa_plain_value_type(t) && !(extreme && temporal)) return false;
    }
    return true;
}

// What a partition has allocated, by capacity rather than size, since room reserved and not yet
// used takes memory too. The scratch arrays count as well because they are kept between batches. A
// new container in the state has to be added here, or the budget will not see it.
std::uint64_t held_bytes(const FastGroupState& s) {
    std::uint64_t n = s.estimate;
    n += s.code_groups.capacity() * sizeof(std::int32_t) + s.direct.capacity() * sizeof(std::int32_t);
    n += s.keys.memory_bytes() + s.values.capacity() * sizeof(types::ScalarValue);
    for (const CallColumn& c : s.calls) {
        n += c.count.capacity() * sizeof(std::uint64_t) + c.isum.capacity() * sizeof(std::int64_t) +
             c.fsum.capacity() * sizeof(double) + c.any.capacity();
    }
    n += s.int_groups.memory_bytes() + s.text_groups.memory_bytes();
    if (s.multi_groups) n += s.multi_groups->memory_bytes() + s.pair_groups.capacity() * sizeof(std::int32_t);
    n += s.row_hashes.capacity() * sizeof(std::uint64_t) + s.row_groups.capacity() * sizeof(std::uint32_t);
    n += s.row_values.capacity() * sizeof(std::int64_t) + s.row_nulls.capacity() * sizeof(std::uint32_t);
    return n;
}

namespace {

// What a buffer of `cap` elements of `elem` bytes allocates to hold `need`, growing by doubling: the last
// buffer, and the one before it, held with the last while the elements move, unless that is the current.
std::uint64_t fa_growth(std::uint64_t cap, std::uint64_t need, std::uint64_t elem) {
    // From 4 elements to a need of 20 the buffer doubles to 8, 16 and 32; the last move holds 16
    // and 32 at once, so 48 are counted. For a need of 6 only the 8 count, because the 4 held now
    // are already in `held_bytes`. The doubling saturates, so the loop ends for any need.
    if (need <= cap) return 0;
    std::uint64_t c = std::max<std::uint64_t>(cap, 1);
    while (c < need) c = base::saturating_mul(c, 2);
    const std::uint64_t before = c / 2 > cap ? c / 2 : 0;
    return base::saturating_mul(base::saturating_add(c, before), elem);
}

}  // namespace

// The allocations ahead if `more` keys are inserted. Twice the groups are asked of the slots
// because `insert` keeps the table at most half full.
std::uint64_t MultiIntGroupMap::growth_for(std::uint64_t more) const {
    const std::uint64_t groups = base::saturating_add(size(), more);
    std::uint64_t n = fa_growth(slots_.size(), base::saturating_mul(groups, 2), sizeof(Slot));
    n = base::saturating_add(n, fa_growth(values_.capacity(), base::saturating_mul(groups, columns_), sizeof(std::int64_t)));
    return base::saturating_add(n, fa_growth(nulls_.capacity(), groups, sizeof(std::uint32_t)));
}

// Projects what the state allocates if it takes `more` new groups, on top of what it holds.
// `group_batch` passes the rows it is about to group, as if each began a group of its own. The
// figures saturate instead of wrapping, so a huge projection reads as over the budget and not as a
// small one.
std::uint64_t growth_bound(const FastGroupState& s, std::uint64_t more, std::uint64_t group_bytes,
                           std::uint64_t text_bytes, std::size_t calls, std::size_t key_columns) {
    const std::uint64_t groups = base::saturating_add(s.keys.size(), more);
    std::uint64_t n = base::saturating_mul(more, group_bytes);
    // The key bytes: a tag, a presence byte and at most eight value bytes per column, or the text.
    const std::uint64_t key_need =
        base::saturating_add(base::saturating_mul(more, 16 * key_columns), text_bytes);
    n = base::saturating_add(n, fa_growth(s.keys.group_capacity(), groups, sizeof(std::uint64_t)));
    n = base::saturating_add(n, fa_growth(s.keys.byte_capacity(), base::saturating_add(s.keys.byte_count(), key_need), 1));
    n = base::saturating_add(n, fa_growth(s.values.capacity(), base::saturating_mul(groups, key_columns),
                                          sizeof(types::ScalarValue)));
    if (s.calls.empty()) {
        // count, a sum and its flag: what the widest call keeps per group
        n = base::saturating_add(n, base::saturating_mul(calls, fa_growth(0, groups, 17)));
    }
    for (const CallColumn& c : s.calls) {
        using K = CallColumn::Kind;
        // Only the arrays a call's kind fills will grow, as in `fa_push_group`; counting the empty
        // ones would overstate the need.
        const auto grown = [&](const auto& v, bool used) {
            return used ? fa_growth(v.capacity(), groups, sizeof(v[0])) : 0;
        };
        const bool ints = c.kind == K::SumI || c.kind == K::MinI || c.kind == K::MaxI;
        const bool floats = c.kind == K::SumF || c.kind == K::MinF || c.kind == K::MaxF;
        n = base::saturating_add(n, grown(c.count, c.kind == K::Count || c.kind == K::Avg));
        n = base::saturating_add(n, grown(c.isum, ints));
        n = base::saturating_add(n, grown(c.fsum, floats || c.kind == K::Avg));
        n = base::saturating_add(n, grown(c.any, ints || floats));
    }
    if (key_columns > 1) {
        // The multi-column map takes every new group; a fresh partition has none yet.
        const MultiIntGroupMap fresh(key_columns);
        const MultiIntGroupMap& map = s.multi_groups ? *s.multi_groups : fresh;
        return base::saturating_add(n, map.growth_for(more));
    }
    // One map takes the new groups: the integer one, or the text one with its bytes.
    const std::uint64_t int_map =
        fa_growth(s.int_groups.memory_bytes() / IntGroupMap::kSlotBytes, s.int_groups.slots_for(more),
                  IntGroupMap::kSlotBytes);
    const std::uint64_t text_map =
        base::saturating_add(fa_growth(s.text_groups.slot_count(), s.text_groups.slots_for(more),
                                       sizeof(TextGroupMap::Slot)),
                             fa_growth(s.text_groups.text_capacity(),
                                       base::saturating_add(s.text_groups.text_bytes(), text_bytes), 1));
    // New groups of one key column go to one kind of map. Without text bytes that is the integer
    // map; with them the larger of the two figures is used rather than their sum.
    return base::saturating_add(n, text_bytes == 0 ? int_map : std::max(int_map, text_map));
}

namespace {

// Groups in the first rows of a batch from which its rows are split among the partitions by a hash of
// their group values rather than by ranges: a range holds nearly every group once groups are many, so
// each partition would hold a copy of the table and the partitions' groups would meet again one by one.
constexpr std::size_t kHashSplitGroups = 2048;
// How many rows are looked at to decide. A batch with no more rows than `kHashSplitGroups` cannot
// reach the bar and is not sampled.
constexpr std::size_t kHashSplitSample = 8192;

// The hash that picks a row's partition: seeded apart from the maps' own, whose slots its bits would
// otherwise narrow within one partition.
struct SplitHash {
    // Made odd so that the multiplication loses no bits.
    std::uint64_t mul = common::process_hash_seed().k0 | 1;
    std::uint64_t add = common::process_hash_seed().k1;

    // Chains the columns: the hash of one is the start value of the next, so the order of the
    // columns counts. With one key column `keys` is empty and `group` is read instead.
    std::uint64_t of(const GroupView& group, std::span<const GroupView> keys, std::size_t r) const {
        if (keys.empty()) return one(group, r, add);
        std::uint64_t h = add;
        for (const GroupView& k : keys) h = one(k, r, h);
        return h;
    }

    // An integer of this same value mixes alike and shares the NULL's partition. That does no
    // harm, since the partition's own maps keep the two apart.
    static constexpr std::uint64_t kNull = 0x5bd1e995ULL;  // what a NULL mixes in
    // One column's value `x` mixed into the hash `h` of the columns before it.
    std::uint64_t mix(std::uint64_t h, std::uint64_t x) const {
        // The high bits of a product are the well mixed ones; folding them down lets the bits
        // taken by the callers depend on more of the value.
        h = (h ^ x) * mul;
        return h ^ (h >> 29);
    }

  private:
    std::uint64_t one(const GroupView& k, std::size_t r, std::uint64_t h) const {
        std::uint64_t x = kNull;
        if (!k.any_null || !k.nulls->is_set(r)) {
            // 32-bit values are widened with their sign first, so a key hashes alike whichever of
            // the two widths its column has.
            x = static_cast<std::uint64_t>(k.kind == GroupView::Kind::Int32 ? std::int64_t{k.i32[r]} : k.i64[r]);
        }
        return mix(h, x);
    }
};

// The split hash reads integer arrays. A single text or dictionary column has none, while several
// key columns have been checked to be integer-like before.
bool fa_splittable(const GroupView& group, std::span<const GroupView> keys) {
    return !keys.empty() || group.kind == GroupView::Kind::Int32 || group.kind == GroupView::Kind::Int64;
}

// Whether the first of `n` rows hold more than `kHashSplitGroups` distinct hashes, by a small probe table.
template <typename HashOf>
bool fa_many_in_sample(std::size_t n, HashOf hash_of) {
    const std::size_t sample = std::min(n, kHashSplitSample);
    if (sample <= kHashSplitGroups) return false;
    // Twice the sample's length, so the table cannot fill up and each probe ends at an empty slot
    // or a match.
    std::vector<std::uint64_t> seen(2 * kHashSplitSample, 0);
    const std::size_t mask = seen.size() - 1;
    std::size_t distinct = 0;
    for (std::size_t r = 0; r < sample; ++r) {
        // Setting the low bit may make two hashes equal that differ only there. The count can come
        // out slightly low by it, which matters little for a rough decision.
        const std::uint64_t h = hash_of(r) | 1;  // 0 marks an empty slot
        for (std::size_t i = (h >> 40) & mask;; i = (i + 1) & mask) {
            if (seen[i] == h) break;
            if (seen[i] == 0) {
                seen[i] = h;
                // Stops at distinct hash 2049, so a batch of many groups is recognised without
                // reading the whole sample.
                if (++distinct > kHashSplitGroups) return true;
                break;
            }
        }
    }
    return false;
}

// Whether the first rows of the batch hold so many groups that a split by hash pays.
bool fa_many_groups(const GroupView& group, std::span<const GroupView> keys, std::size_t n, const SplitHash& split) {
    return fa_many_in_sample(n, [&](std::size_t r) { return split.of(group, keys, r); });
}

}  // namespace

// Groups one batch into `slots`. The order counts: view the columns, choose the split, make room
// for the projected growth, group, then compare the memory actually held with the budget. When it
// is spent, the groups go to `hand_off` if that accepts them, else to `runs`, and `slots` starts
// empty again for later batches. `text_hashes`, if given, must be the text map's own hashes, one
// per row.
void group_batch(Slots& slots, const types::RecordBatch& batch, const FastSetup& setup,
                 common::MemoryReservation& reservation, std::vector<storage::spill::SpillFile>& runs,
                 std::span<const std::uint64_t> text_hashes) {
    if (setup.group_column >= batch.columns().size()) throw DbError::internal("fast group: group column missing");
    GroupView group = fa_group_view(batch.columns()[setup.group_column]);
    std::vector<GroupView> keys;
    if (setup.group_columns.size() > 1) {
        for (const std::size_t c : setup.group_columns) {
            if (c >= batch.columns().size()) throw DbError::internal("fast group: group column missing");
            keys.push_back(fa_group_view(batch.columns()[c]));
            if (keys.back().kind != GroupView::Kind::Int32 && keys.back().kind != GroupView::Kind::Int64) {
                throw DbError::internal("fast group: a GROUP BY column of several is not integer-like");
            }
        }
    }
    const bool dict_no_null = group.kind == GroupView::Kind::DictCodes && !group.any_null;
    std::vector<ArgView> args;
    args.reserve(setup.calls.size());
    for (const BoundCall& c : setup.calls) args.push_back(fa_arg_view(batch, c, dict_no_null));
    // Runs are kept only if all the calls can use them. Otherwise each is decoded here, because
    // the block road throws on a run view.
    if (!(dict_no_null && fa_run_path(args, setup.calls))) {
        for (ArgView& a : args) {
            if (a.kind == ViewKind::Runs) a = fa_plain_arg_view(*a.column);
        }
    }
    // Partitions kept from earlier batches drop the codes of another dictionary before any lookup.
    // Those created below enter this dictionary when they are made.
    for (auto& s : slots) {
        if (s) fa_enter_dictionary(*s, group);
    }

    const std::size_t n = batch.num_rows();
    // The upper bound matches the arrays of 8 counters in which the split by hash tallies its
    // rows.
    const std::size_t p = std::clamp<std::uint64_t>(setup.max_partitions, 1, 8);
    bool dict_paths = dict_no_null;
    for (const ArgView& a : args) {
        // One argument that needs a NULL test or another width is enough to leave these cheap
        // paths, and the ordinary row bar applies again.
        dict_paths = dict_paths && (a.kind == ViewKind::NoColumn || a.kind == ViewKind::Runs ||
                                    (a.kind == ViewKind::Int64 && !a.any_null));
    }
    std::size_t k = p;
    if (n < kMinSplitRows || (n < kMinDictSplitRows && dict_paths)) k = 1;
    // A split by hash, once chosen, holds for every later batch, small ones too: each group must stay in
    // the one partition its hash picks. It is chosen afresh only while no partition holds a group.
    const SplitHash split;
    bool hashed = false;
    bool holding_any = false;
    // The partitions that hold groups were filled under one and the same split, so the flag of any
    // of them tells how this batch must be split.
    for (const auto& s : slots) {
        if (s && !s->keys.empty()) {
            holding_any = true;
            hashed = s->hash_split;
        }
    }
    if (!holding_any) hashed = p > 1 && fa_splittable(group, keys) && fa_many_groups(group, keys, n, split);
    // The partition of every row, worked out by ranges on the pool, and the rows each partition gets.
    std::vector<std::uint8_t> part_of;
    std::vector<std::uint64_t> split_counts;
    if (hashed) {
        k = p;
        part_of.resize(n);
        // Rounded up: 20,000 rows make chunks of 8192, 8192 and 3616. Each chunk writes its own
        // stretch of `part_of` and returns its own counts, so the pool's threads share nothing
        // they write.
        const std::size_t chunks = (n + kMinSplitRows - 1) / kMinSplitRows;
        auto mark = [&](std::size_t c) {
            std::array<std::uint64_t, 8> counts{};
            const std::size_t end = std::min(n, (c + 1) * kMinSplitRows);
            for (std::size_t r = c * kMinSplitRows; r < end; ++r) {
                // Takes the hash from bit 32 up. `k` equals the partition limit whenever this road
                // is taken, and must not change while groups are held, or a key would land in a
                // second partition.
                const auto i = static_cast<std::uint8_t>((split.of(group, keys, r) >> 32) % k);
                part_of[r] = i;
                ++counts[i];
            }
            return counts;
        };
        split_counts.assign(k, 0);
        const auto counted = chunks > 1 ? common::exec_pool::map(chunks, mark)
                                        : std::vector<std::array<std::uint64_t, 8>>{mark(0)};
        for (const auto& counts : counted) {
            for (std::size_t i = 0; i < k; ++i) split_counts[i] += counts[i];
        }
    }
    // Grows only: partitions beyond `k`, left by an earlier and larger batch, keep their groups.
    if (slots.size() < k) slots.resize(k);
    // Rows grouped in place read the hashes made when they were cut; rows copied out per partition hash again.
    if (k == 1 && !hashed && group.kind == GroupView::Kind::Strings && keys.empty() && text_hashes.size() == n) {
        group.hashes = text_hashes.data();
    }
    std::uint64_t acc_bytes = setup.acc_bytes ? *setup.acc_bytes : 0;
    // The size of a set of fresh accumulators serves as each group's share if the setup does not
    // give one.
    if (!setup.acc_bytes) {
        for (const Accumulator& a : aggregate::new_accumulators(setup.aggregates, setup.input)) acc_bytes += a.memory_size();
    }

    // The growth checked before it happens: a container that doubles would otherwise take the groups held
    // past the budget before the check after the batch sees them. What cannot grow within the budget goes
    // to runs first.
    {
        // Rows per partition, rounded up. Under a split by hash the actual counts are known and
        // used instead.
        const std::uint64_t even = k == 1 ? n : (n + k - 1) / k;
        auto per_of = [&](std::size_t i) -> std::uint64_t { return hashed ? split_counts[i] : even; };
        std::uint64_t text_bytes = 0;
        if (group.kind == GroupView::Kind::Strings) {
            text_bytes = group.text->bytes.size();
        } else if (group.kind == GroupView::Kind::DictCodes) {
            text_bytes = group.dictionary->bytes.size();
        }
        const std::uint64_t text_share = k == 1 ? text_bytes : text_bytes / k + 1;
        const bool ints = group.kind == GroupView::Kind::Int32 || group.kind == GroupView::Kind::Int64;
        // A guess at the bytes of one key: 16 per integer column, or the batch's average text
        // length plus 16.
        const std::uint64_t key_bytes =
            !keys.empty() ? 16 * keys.size() : ints ? 16 : text_bytes / std::max<std::size_t>(n, 1) + 16;
        const std::uint64_t group_bytes = acc_bytes + kGroupOverhead + key_bytes;
        const FastGroupState fresh;
        std::uint64_t projected = 0;
        bool holding = false;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const FastGroupState& s = slots[i] ? *slots[i] : fresh;
            // Covers all slots, also those this batch does not touch, because their groups count
            // against the same budget.
            holding = holding || !s.keys.empty();
            projected = base::saturating_add(projected, held_bytes(s));
            if (i < k) {
                projected = base::saturating_add(
                    projected,
                    growth_bound(s, per_of(i), group_bytes, text_share, setup.aggregates.size(), fa_key_columns(setup)));
            }
        }
        // Acts only when something is held: with no groups there is nothing to write out, and the
        // check after the batch decides. `hand_off` gets the reservation along with the groups; if
        // it is absent or declines, the groups become runs and the reservation is given back. The
        // slots are then laid out anew, since the code below indexes them up to `k`.
        if (holding && (projected >= setup.memory_limit || !reservation.try_resize_within(projected))) {
            if (setup.hand_off == nullptr || !setup.hand_off->take(slots, reservation)) {
                spill_partitions(slots, setup, runs);
                reservation.release();
            }
            slots.clear();
            slots.resize(k);
        }
    }

    auto run_range = [&](std::size_t i, std::size_t start, std::size_t end) {
        if (!slots[i]) {
            slots[i] = fa_new_state(setup);
            fa_enter_dictionary(*slots[i], group);
        }
        // Rows split by ranges may bring the same key to several partitions. The flag tells the
        // emitter that it has to look each group up in the others.
        slots[i]->hash_split = false;
        Partition part{*slots[i], setup, group, args, acc_bytes, keys};
        fa_group_rows(part, start, end);
    };
    // Each partition's rows copied out of the batch, so that every road above reads plain ranges.
    auto run_split = [&](std::size_t i) {
        if (!slots[i]) slots[i] = fa_new_state(setup);
        // Set even if the partition gets no rows this time.
        slots[i]->hash_split = true;
        if (split_counts[i] == 0) return;
        std::vector<std::uint32_t> rows;
        rows.reserve(split_counts[i]);
        // Each partition scans the whole of `part_of` for its own rows, which keeps them in batch
        // order and needs no shared write positions.
        for (std::size_t r = 0; r < n; ++r) {
            if (part_of[r] == i) rows.push_back(static_cast<std::uint32_t>(r));
        }
        std::vector<std::size_t> wanted = setup.group_columns;
        if (wanted.empty()) wanted.push_back(setup.group_column);
        for (const BoundCall& c : setup.calls) {
            if (c.column && *c.column < batch.columns().size()) wanted.push_back(*c.column);
        }
        // A column used as key and as argument is copied once: key 4 with calls over 2 and 4 gives
        // 2 and 4. The sorted order is what lets `column` find the copy by binary search.
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::vector<ColumnArray> taken;
        taken.reserve(wanted.size());
        for (const std::size_t c : wanted) taken.push_back(batch.columns()[c].take(rows));
        auto column = [&](std::size_t c) -> const ColumnArray& {
            const auto at = std::lower_bound(wanted.begin(), wanted.end(), c);
            return taken[static_cast<std::size_t>(at - wanted.begin())];
        };
        const GroupView sub_group = fa_group_view(column(setup.group_column));
        std::vector<GroupView> sub_keys;
        if (!keys.empty()) {
            for (const std::size_t c : setup.group_columns) sub_keys.push_back(fa_group_view(column(c)));
        }
        std::vector<ArgView> sub_args;
        for (const BoundCall& c : setup.calls) {
            sub_args.push_back(c.column && *c.column < batch.columns().size() ? fa_plain_arg_view(column(*c.column))
                                                                              : ArgView{});
        }
        fa_enter_dictionary(*slots[i], sub_group);
        // The views are over the copies, so this partition's rows run from 0 and the batch's row
        // numbers do not apply any more. The copies live until the grouping below is done.
        Partition part{*slots[i], setup, sub_group, sub_args, acc_bytes, sub_keys};
        fa_group_rows(part, 0, rows.size());
    };
    if (hashed) {
        // Each partition writes only its own slot, so the pool may run them side by side. A small
        // batch is done on the calling thread, one after the other.
        if (n < kMinSplitRows) {
            for (std::size_t i = 0; i < k; ++i) run_split(i);
        } else {
            common::exec_pool::map(k, [&](std::size_t i) {
                run_split(i);
                return 0;
            });
        }
    } else if (k == 1) {
        run_range(0, 0, n);
    } else {
        const std::size_t per = (n + k - 1) / k;
        for (std::size_t i = 0; i < k; ++i) {
            if (!slots[i]) {
                slots[i] = fa_new_state(setup);
                fa_enter_dictionary(*slots[i], group);
            }
        }
        common::exec_pool::map(k, [&](std::size_t i) {
            // The share is rounded up, so the last ranges are cut at `n`: 8193 rows over 8
            // partitions give 1025 each, and the last runs from 7175 to 8193.
            const std::size_t start = std::min(n, i * per);
            run_range(i, start, std::min(n, start + per));
            return 0;
        });
    }

    // The growth was projected before; this is what is really held. Within the budget the groups
    // stay for the next batch, otherwise they leave by the same two ways as above.
    std::uint64_t total = 0;
    for (const auto& s : slots) {
        if (s) total = base::saturating_add(total, held_bytes(*s));
    }
    common::profile::record_current_peak_memory(total);
    if (total < setup.memory_limit && reservation.try_resize_within(total)) return;
    if (setup.hand_off != nullptr && setup.hand_off->take(slots, reservation)) return;
    spill_partitions(slots, setup, runs);
    reservation.release();
}

namespace {

// Whether the cutter copies the column: a plain fixed-width or text one (after decoding a view).
bool fa_cuttable(const ColumnArray& plain) {
    // The same two cases `HashCutter::scatter` has a branch for. A type admitted here without a
    // branch there would make the cut throw halfway.
    return types::visit_column(
        [](const auto& a) {
            using A = std::remove_cvref_t<decltype(a)>;
            return requires { typename A::Elem; } || std::is_same_v<A, types::VarCharArray>;
        },
        plain);
}

// Whether the hashes of the first rows hold so many values that a cut pays; as `fa_many_groups`.
bool fa_many_hashes(std::span<const std::uint64_t> hashes) {
    return fa_many_in_sample(hashes.size(), [&](std::size_t r) { return hashes[r]; });
}

// Each NULL row of `from` marked in its part's bitmap; `at[i]` is where part i's rows of this batch start.
template <class Dest>
void fa_scatter_nulls(const types::Bitmap& from, std::span<const std::uint8_t> part_of, std::span<Dest* const> dest,
                      std::array<std::size_t, HashCutter::kMaxParts> at) {
    // `at` comes by value, so the counting here leaves the caller's positions alone. It walks the
    // rows in the order the values were copied in, so each bit lands on the row of its value.
    for (std::size_t r = 0; r < part_of.size(); ++r) {
        const std::uint8_t p = part_of[r];
        const std::size_t row = at[p]++;
        if (from.is_set(r)) {
            dest[p]->nulls.pad_to(row + 1);
            dest[p]->nulls.set(row);
        }
    }
}

}  // namespace

// Distributes a batch's rows over `parts` parts by the hash of their key and puts the parts that
// grew long enough into `out`. False means no row was taken and the caller still has the whole
// batch to group. With `decide` set, a batch whose sample holds few groups is refused; without it,
// only the shape of the batch can refuse it.
bool HashCutter::cut(const types::RecordBatch& batch, const FastSetup& setup, std::size_t parts, bool decide,
                     std::vector<std::vector<CutRows>>& out) {
    // The part is taken from the hash with a mask, which reaches all the parts only if their
    // number is a power of two.
    if (setup.group_column >= batch.columns().size() || parts < 2 || parts > kMaxParts || !std::has_single_bit(parts)) {
        return false;
    }
    const GroupView group = fa_group_view(batch.columns()[setup.group_column]);
    std::vector<GroupView> keys;
    if (setup.group_columns.size() > 1) {
        for (const std::size_t c : setup.group_columns) {
            if (c >= batch.columns().size()) return false;
            keys.push_back(fa_group_view(batch.columns()[c]));
            if (keys.back().kind != GroupView::Kind::Int32 && keys.back().kind != GroupView::Kind::Int64) return false;
        }
    }
    const bool text = keys.empty() && group.kind == GroupView::Kind::Strings;
    if (!text && !fa_splittable(group, keys)) return false;
    std::vector<const ColumnArray*> plain;
    plain.reserve(batch.columns().size());
    for (const ColumnArray& c : batch.columns()) {
        plain.push_back(c.form() == types::ColumnForm::Plain ? &c : &c.materialized());
        // All columns are tested before any row is copied, so a refusal leaves the parts as they
        // were.
        if (!fa_cuttable(*plain.back())) return false;
    }
    const std::size_t n = batch.num_rows();
    const SplitHash split;
    hashes_.clear();
    if (text) {
        const types::VarData& t = *group.text;
        if (t.len() < n) throw InternalFault("fast group: text column shorter than its batch");
        // The loops here and in `scatter` follow raw offsets, so these are checked once before the
        // first use.
        t.check_offsets();
        // The grouping's own hash, carried beside the rows: each text is hashed once.
        const TextGroupMap hasher;
        hashes_.resize(n);
        const std::uint32_t* offsets = t.offsets.data();
        const char* bytes = reinterpret_cast<const char*>(t.bytes.data());
        for (std::size_t r = 0; r < n; ++r) {
            hashes_[r] = hasher.hash(std::string_view(bytes + offsets[r], offsets[r + 1] - offsets[r]));
        }
        // The hashes are dropped on refusal, as they belong to a cut that does not take place.
        if (decide && !fa_many_hashes(hashes_)) {
            hashes_.clear();
            return false;
        }
    } else if (decide && !fa_many_groups(group, keys, n, split)) {
        return false;
    }

    // The part of every row (its hash's middle bits: the maps' slots take the low ones), then each column
    // copied to the parts in one pass with a write position per part.
    part_of_.resize(n);
    const std::uint64_t mask = parts - 1;
    // Rows of this batch per part. They size the buffers before copying and are added to the
    // parts' row counts at the end.
    std::array<std::size_t, kMaxParts> counts{};
    if (text) {
        for (std::size_t r = 0; r < n; ++r) part_of_[r] = static_cast<std::uint8_t>((hashes_[r] >> 40) & mask);
    } else {
        // `SplitHash::of`, a column at a time: each pass is a plain loop over one array. The first
        // column's small non-negative values go by blocks of `kCutBlock`: a part's values then sit together
        // in the direct index (or the pair index, whose low bits they are) that its table looks them up
        // in, a few cache lines for a block instead of one line per value.
        split_.resize(n);
        std::uint64_t* h = split_.data();
        const auto mix = [&](const GroupView& k, bool first) {
            const auto pass = [&](const auto* v) {
                const auto value = [first](std::int64_t x) {
                    const auto u = static_cast<std::uint64_t>(x);
                    // The values 0 to 63 all become 0, and 64 to 127 become 1, so each such block
                    // stays in one part. A value of 300,000 is past the direct index and is mixed
                    // in as it is. Later columns are not blocked.
                    return first && u < kDirectValues ? u / kCutBlock : u;
                };
                const std::uint64_t seed = split.add;
                if (k.any_null) {
                    // The first column starts from the seed and each later one from the hash so
                    // far, the same chain as in `SplitHash::of`.
                    for (std::size_t r = 0; r < n; ++r) {
                        h[r] = split.mix(first ? seed : h[r], k.nulls->is_set(r) ? SplitHash::kNull : value(v[r]));
                    }
                    return;
                }
                for (std::size_t r = 0; r < n; ++r) h[r] = split.mix(first ? seed : h[r], value(v[r]));
            };
            if (k.kind == GroupView::Kind::Int32) {
                pass(k.i32);
            } else {
                pass(k.i64);
            }
        };
        if (keys.empty()) {
            mix(group, true);
        } else {
            for (std::size_t c = 0; c < keys.size(); ++c) mix(keys[c], c == 0);
        }
        for (std::size_t r = 0; r < n; ++r) part_of_[r] = static_cast<std::uint8_t>((h[r] >> 32) & mask);
    }
    for (std::size_t r = 0; r < n; ++r) ++counts[part_of_[r]];
    if (parts_.size() < parts) parts_.resize(parts);
    for (std::size_t i = 0; i < parts; ++i) {
        Part& part = parts_[i];
        // Buffers can take more rows only if every column matches in number, form and type. If the
        // layout changed, the rows gathered so far go out first, because a part's rows leave as
        // one batch with one schema.
        bool same = part.columns.size() == plain.size();
        for (std::size_t c = 0; same && c < plain.size(); ++c) {
            same = part.columns[c].index() == plain[c]->index() &&
                   part.columns[c].data_type() == plain[c]->data_type();
        }
        if (part.rows > 0 && !same) flush(i, out);
        // An empty part with fitting columns holds buffers given back by `recycle`. They are
        // written over rather than allocated again.
        if (part.rows == 0 && counts[i] > 0 && same) {
            part.schema = batch.schema_ptr();  // recycled buffers
            if (!text) part.hashes.clear();
        } else if (part.rows == 0 && counts[i] > 0) {
            // Room for the rows a part holds before it goes out, so that its columns do not grow by copying.
            const std::size_t room = batch_rows_ + 2 * n;
            part.schema = batch.schema_ptr();
            part.columns.clear();
            for (const ColumnArray* c : plain) {
                part.columns.push_back(ColumnArray::with_capacity(c->data_type(), room));
                if (const auto* t = c->get_if<types::VarCharArray>(); t != nullptr && n > 0) {
                    part.columns.back().as<types::VarCharArray>().data.bytes.reserve(
                        room / n * t->data.bytes.size() + t->data.bytes.size());
                }
            }
            part.hashes.clear();
            if (text) part.hashes.reserve(room);
        }
    }
    // The copying starts at each part's current row count, so `rows` must stay unchanged until all
    // columns and the hashes have been written.
    for (std::size_t c = 0; c < plain.size(); ++c) scatter(*plain[c], c, std::span(counts).first(parts));
    if (text) {
        std::array<std::uint64_t*, kMaxParts> w{};
        for (std::size_t i = 0; i < parts; ++i) {
            if (counts[i] == 0) continue;
            std::vector<std::uint64_t>& h = parts_[i].hashes;
            // Enlarged only if too short: a recycled array may be longer than its rows, and
            // `flush` cuts it to length.
            if (h.size() < parts_[i].rows + counts[i]) h.resize(parts_[i].rows + counts[i]);
            w[i] = h.data() + parts_[i].rows;
        }
        for (std::size_t r = 0; r < n; ++r) *w[part_of_[r]]++ = hashes_[r];
    }
    for (std::size_t i = 0; i < parts; ++i) {
        // A part goes out once it reaches the batch size, so it can exceed it by part of a batch:
        // with 16,384 as the size, a part of 16,000 rows that gets 900 more leaves with 16,900.
        parts_[i].rows += counts[i];
        if (parts_[i].rows >= batch_rows_) flush(i, out);
    }
    return true;
}

// Copies one column's rows to their parts in a single pass, keeping their order. `part_of_` gives
// each row's part, and `counts` must be its tally, since the buffers are sized by it and the
// writes are not checked one by one.
void HashCutter::scatter(const ColumnArray& from, std::size_t column, std::span<const std::size_t> counts) {
    const std::size_t parts = counts.size();
    std::array<std::size_t, kMaxParts> at{};
    for (std::size_t i = 0; i < parts; ++i) at[i] = parts_[i].rows;
    const bool nulls = fa_any_null(from.null_bitmap());
    types::visit_column(
        [&](const auto& src) {
            using A = std::remove_cvref_t<decltype(src)>;
            std::array<A*, kMaxParts> dest{};
            for (std::size_t i = 0; i < parts; ++i) {
                // Parts without rows of this batch keep a null pointer; no row leads to them.
                if (counts[i] > 0) dest[i] = &parts_[i].columns[column].template as<A>();
            }
            if constexpr (requires { typename A::Elem; }) {
                using Elem = typename A::Elem;
                std::array<Elem*, kMaxParts> w{};
                for (std::size_t i = 0; i < parts; ++i) {
                    if (counts[i] == 0) continue;
                    // Recycled values keep their length: only rows past it are zeroed before being written.
                    if (dest[i]->values.size() < at[i] + counts[i]) dest[i]->values.resize(at[i] + counts[i]);
                    w[i] = dest[i]->values.data() + at[i];
                }
                const Elem* v = src.values.data();
                const std::uint8_t* p = part_of_.data();
                const std::size_t n = part_of_.size();
                for (std::size_t r = 0; r < n; ++r) *w[p[r]]++ = v[r];
            } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                const std::uint32_t* offsets = src.data.offsets.data();
                const std::uint8_t* bytes = src.data.bytes.data();
                // Summed up first, so that each part's bytes are enlarged once and the write
                // pointers stay valid through the copying.
                std::array<std::uint64_t, kMaxParts> sizes{};
                for (std::size_t r = 0; r < part_of_.size(); ++r) sizes[part_of_[r]] += offsets[r + 1] - offsets[r];
                std::array<std::uint32_t*, kMaxParts> ends{};
                std::array<std::uint8_t*, kMaxParts> w{};
                std::array<std::uint32_t, kMaxParts> end{};
                for (std::size_t i = 0; i < parts; ++i) {
                    if (counts[i] == 0) continue;
                    types::VarData& d = dest[i]->data;
                    // Offsets are 32 bits wide, so the new total must be checked before it is
                    // narrowed on the next line.
                    types::VarData::check_growth(d.bytes.size(), sizes[i]);
                    end[i] = static_cast<std::uint32_t>(d.bytes.size());
                    d.bytes.resize(d.bytes.size() + sizes[i]);
                    w[i] = d.bytes.data() + end[i];
                    d.offsets.resize(d.offsets.size() + counts[i]);
                    // Points at the first of the new offsets, each of which is the end of a row's
                    // text. A part holding 10 bytes that receives "ab" and "c" gets the offsets 12
                    // and 13.
                    ends[i] = d.offsets.data() + d.offsets.size() - counts[i];
                }
                for (std::size_t r = 0; r < part_of_.size(); ++r) {
                    const std::uint8_t p = part_of_[r];
                    const std::uint32_t len = offsets[r + 1] - offsets[r];
                    std::memcpy(w[p], bytes + offsets[r], len);
                    w[p] += len;
                    end[p] += len;
                    *ends[p]++ = end[p];
                }
            } else {
                throw InternalFault("fast group: a cut column is neither fixed-width nor text");
            }
            if (nulls) {
                if constexpr (requires { src.nulls; }) {
                    fa_scatter_nulls<A>(src.nulls, part_of_, std::span(dest).first(parts), at);
                }
            }
        },
        from);
}

// Hands part `i` out as a batch in `out[i]` and leaves it empty; without rows it does nothing.
// Rows of the same part stay under the same index, which keeps a key's rows together.
void HashCutter::flush(std::size_t i, std::vector<std::vector<CutRows>>& out) {
    Part& part = parts_[i];
    if (part.rows == 0) return;
    for (ColumnArray& c : part.columns) {
        types::visit_column(
            [&](auto& a) {
                using A = std::remove_cvref_t<decltype(a)>;
                if constexpr (requires { typename A::Elem; }) {
                    if (a.values.size() > part.rows) a.values.resize(part.rows);  // a recycled buffer's stale tail
                }
                if constexpr (requires { a.nulls; }) {
                    // Bits are written only up to the last NULL, so a bitmap in use is extended to
                    // the full row count here. An empty one stays empty.
                    if (!a.nulls.empty()) a.nulls.pad_to(part.rows);
                }
            },
            c);
    }
    if (part.hashes.size() > part.rows) part.hashes.resize(part.rows);
    if (out.size() <= i) out.resize(i + 1);
    out[i].push_back(CutRows{types::RecordBatch::try_new_with_rows(part.schema, std::move(part.columns), part.rows),
                             std::move(part.hashes)});
    // What was moved from is cleared explicitly. A part with no rows and no columns is the state
    // in which `recycle` accepts buffers.
    part.columns.clear();
    part.hashes.clear();
    part.rows = 0;
}

// Hands out what is left in the parts, however few rows. It has to follow the last `cut`, or those
// rows would be missing from the result.
void HashCutter::close(std::vector<std::vector<CutRows>>& out) {
    for (std::size_t i = 0; i < parts_.size(); ++i) flush(i, out);
}

// Counts the parts' hashes and columns, recycled buffers included, since a part keeps these even
// while it has no rows.
std::uint64_t HashCutter::held_bytes() const {
    std::uint64_t n = 0;
    for (const Part& part : parts_) {
        n = base::saturating_add(n, part.hashes.capacity() * sizeof(std::uint64_t));
        for (const ColumnArray& c : part.columns) n = base::saturating_add(n, c.memory_size());
    }
    return n;
}

// Takes back the buffers of a batch that has been grouped, for the next rows of part `i`. They are
// dropped if the part is already gathering rows or has buffers. `cut` compares their layout with
// the next batch before using them.
void HashCutter::recycle(std::size_t i, CutRows done) {
    if (i >= parts_.size() || parts_[i].rows != 0 || !parts_[i].columns.empty()) return;
    std::vector<ColumnArray> columns = std::move(done.rows).into_columns();
    bool emptied = true;
    for (ColumnArray& c : columns) {
        types::visit_column(
            [&](auto& a) {
                using A = std::remove_cvref_t<decltype(a)>;
                if constexpr (requires { typename A::Elem; }) {
                    // Kept at its length, which the next rows overwrite (`flush` cuts what they leave).
                } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                    // Text restarts with the single offset 0 that an empty column has, because
                    // `scatter` appends to offsets and bytes rather than writing over them.
                    a.data.offsets.resize(1);
                    a.data.offsets[0] = 0;
                    a.data.bytes.clear();
                } else {
                    emptied = false;
                }
                if constexpr (requires { a.nulls; }) a.nulls = types::Bitmap{};
            },
            c);
    }
    if (!emptied) return;
    parts_[i].columns = std::move(columns);
    parts_[i].hashes = std::move(done.text_hashes);
}

namespace {

// Group `g` of `from` folded into group `mg` of `into`, call by call.
void fa_merge_calls(FastGroupState& into, std::uint32_t mg, const FastGroupState& from, std::uint32_t g) {
    // Both states hold the same calls in the same order, and both groups exist already. A side
    // without a value is told by `any`, so its placeholder 0 does not take part in a MIN, a MAX or
    // an integer sum.
    for (std::size_t j = 0; j < into.calls.size() && j < from.calls.size(); ++j) {
        CallColumn& m = into.calls[j];
        const CallColumn& c = from.calls[j];
        // A state that has not met a column yet takes over the type from the other side, or its
        // MIN of dates would come out as a plain integer.
        if (!m.value_type) m.value_type = c.value_type;
        switch (m.kind) {
            case CallColumn::Kind::Count: m.count[mg] = base::saturating_add(m.count[mg], c.count[g]); break;
            case CallColumn::Kind::SumI:
                if (c.any[g] == 0) break;
                if (m.any[mg] == 0) {
                    m.isum[mg] = c.isum[g];
                } else if (__builtin_add_overflow(m.isum[mg], c.isum[g], &m.isum[mg])) {
                    throw aggregate::sum_overflow_error();
                }
                m.any[mg] = 1;
                break;
            case CallColumn::Kind::SumF:
                if (c.any[g] == 0) break;
                m.fsum[mg] = m.any[mg] != 0 ? m.fsum[mg] + c.fsum[g] : c.fsum[g];
                m.any[mg] = 1;
                break;
            case CallColumn::Kind::Avg:
                // Needs no flag: a group that met no value adds 0 to both the sum and the count.
                m.fsum[mg] += c.fsum[g];
                m.count[mg] += c.count[g];
                break;
            case CallColumn::Kind::MinI:
            case CallColumn::Kind::MaxI: {
                if (c.any[g] == 0) break;
                const bool take = m.kind == CallColumn::Kind::MaxI ? c.isum[g] > m.isum[mg] : c.isum[g] < m.isum[mg];
                if (m.any[mg] == 0 || take) m.isum[mg] = c.isum[g];
                m.any[mg] = 1;
                break;
            }
            case CallColumn::Kind::MinF:
            case CallColumn::Kind::MaxF: {
                if (c.any[g] == 0) break;
                const bool take = m.kind == CallColumn::Kind::MaxF ? fa_float_takes<true>(c.fsum[g], m.fsum[mg])
                                                                   : fa_float_takes<false>(c.fsum[g], m.fsum[mg]);
                if (m.any[mg] == 0 || take) m.fsum[mg] = c.fsum[g];
                m.any[mg] = 1;
                break;
            }
        }
    }
}

// Group `g` of `from`, which `into` does not hold, added to `into` as a new group, in every map the
// grouping would have put it in.
// Group `g` of `from` added to `into` as a new group with empty call states, in no map yet; its number.
std::uint32_t fa_adopt_keys(FastGroupState& into, const FastGroupState& from, std::uint32_t g,
                            std::span<const types::ScalarValue> values, const FastSetup& setup) {
    // Tested here as well as in `fa_new_group`, because partitions that each kept within the limit
    // may exceed it together.
    if (into.keys.size() >= setup.max_groups) throw aggregate::group_limit_error(setup.max_groups);
    if (into.calls.empty()) {
        for (const planner::AggregateExpr& c : setup.aggregates) into.calls.push_back(fa_call_column(c, setup.input));
    }
    const auto mg = static_cast<std::uint32_t>(into.keys.size());
    into.keys.push_back(from.keys[g]);
    into.values.insert(into.values.end(), values.begin(), values.end());
    // The source does not record an estimate per group, so its average is used: 9600 bytes over
    // 100 groups adds 96.
    into.estimate = base::saturating_add(into.estimate, from.estimate / std::max<std::size_t>(from.keys.size(), 1));
    fa_push_group(into.calls);
    return mg;
}

// Adds the group with its keys, enters it in the one lookup that fits its key, and then folds its
// values into the empty call states. The choice of lookup has to mirror `fa_find_group`, or the
// next partition would not find the key and would add it twice.
void fa_adopt_group(FastGroupState& into, const FastGroupState& from, std::uint32_t g, const Probe& probe,
                    const FastSetup& setup) {
    const std::uint32_t mg = fa_adopt_keys(into, from, g, probe.values, setup);
    if (into.multi_groups) {
        into.multi_groups->insert(probe.multi.values.data(), probe.multi.nulls, probe.multi.hash);
    } else {
        const types::ScalarValue& v = probe.values[0];
        if (v.is_null()) {
            into.null_group = mg;
        } else if (v.data_type() == DataType::VarChar) {
            into.text_groups.insert(v.as_string(), probe.hash, static_cast<std::int32_t>(mg));
        } else {
            const std::int64_t x = v.as_i64();
            const auto u = static_cast<std::uint64_t>(x);
            if (u < kDirectValues) {
                if (u >= into.direct.size()) into.direct.resize(static_cast<std::size_t>(u) + 1, -1);
                into.direct[static_cast<std::size_t>(u)] = static_cast<std::int32_t>(mg);
            } else {
                (void)into.int_groups.find_or_reserve(x);
                into.int_groups.set_last(static_cast<std::int32_t>(mg));
            }
        }
    }
    fa_merge_calls(into, mg, from, g);
}

// The part of [0, parts) a group's key goes to: the same for the same key in every partition.
std::size_t fa_part_of(const Probe& probe, bool multi, std::size_t parts) {
    // The hash of NULL stays 0, so a NULL key goes to part 0 in each partition.
    std::uint64_t h = 0;
    if (multi) {
        h = probe.multi.hash;
    } else if (!probe.values[0].is_null()) {
        h = probe.values[0].data_type() == DataType::VarChar
                ? probe.hash
                : (static_cast<std::uint64_t>(probe.values[0].as_i64()) ^ 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
    }
    return static_cast<std::size_t>((h >> 40) % parts);
}

}  // namespace

namespace {

// A group of a partition as its map holds it: an integer or text value, NULL, or several columns' values.
struct MapGroup {
    // Holds the bits of a signed value as unsigned; the merge casts them back.
    std::uint64_t key = 0;  // the integer value, or the hash of the text or of several columns
    std::uint32_t group = 0;
    std::uint32_t text_slot = 0;  // the text map's slot of a text group
    bool null = false;
};

// Every group of `s`, read from the maps that hold it rather than from its `ScalarValue`s, each with its
// part; false when some group is not found there, and the caller reads the groups' values instead.
bool fa_map_groups(const FastGroupState& s, bool multi, std::size_t parts, std::vector<std::vector<MapGroup>>& out) {
    // Reading the maps spares the stored values a visit, and the hashes of texts are there
    // already. The integer hash below is the one `fa_part_of` uses.
    out.assign(parts, {});
    const auto int_part = [&](std::int64_t x) {
        const std::uint64_t h = (static_cast<std::uint64_t>(x) ^ 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
        return static_cast<std::size_t>((h >> 40) % parts);
    };
    std::size_t found = 0;
    if (multi) {
        // Every group of several columns has to be in the map under its own number. With a
        // different count the numbers could not be relied on as group numbers.
        if (!s.multi_groups || s.multi_groups->size() != s.keys.size()) return false;
        const MultiIntGroupMap& map = *s.multi_groups;
        for (std::size_t g = 0; g < map.size(); ++g) {
            const std::uint64_t h = map.hash(map.values_of(g), map.nulls_of(g));
            out[static_cast<std::size_t>((h >> 40) % parts)].push_back({h, static_cast<std::uint32_t>(g)});
        }
        return true;
    }
    if (s.multi_groups) return false;
    const std::span<const TextGroupMap::Slot> texts = s.text_groups.slots();
    for (std::size_t i = 0; i < texts.size() && s.text_groups.size() != 0; ++i) {
        if (texts[i].group < 0) continue;
        const std::uint64_t h = texts[i].hash;
        out[static_cast<std::size_t>((h >> 40) % parts)].push_back(
            {h, static_cast<std::uint32_t>(texts[i].group), static_cast<std::uint32_t>(i), false});
        ++found;
    }
    for (std::size_t u = 0; u < s.direct.size(); ++u) {
        if (s.direct[u] < 0) continue;
        const auto x = static_cast<std::int64_t>(u);
        out[int_part(x)].push_back({static_cast<std::uint64_t>(x), static_cast<std::uint32_t>(s.direct[u])});
        ++found;
    }
    for (const IntGroupMap::Slot& slot : s.int_groups.slots()) {
        if (slot.group < 0) continue;
        out[int_part(slot.key)].push_back({static_cast<std::uint64_t>(slot.key), static_cast<std::uint32_t>(slot.group)});
        ++found;
    }
    if (s.null_group) {
        out[0].push_back({0, *s.null_group, 0, true});
        ++found;
    }
    // Each group is in exactly one lookup, so the entries seen must equal the groups held. With 10
    // groups and 9 entries one group would be lost, hence the way back through the stored values.
    return found == s.keys.size();
}

// Asks for the call states of group `g`: the groups of a part come in the order of the map that held
// them, not of their numbers, so each one's states would otherwise be a cache miss per array.
void fa_prefetch_calls(const FastGroupState& s, std::uint32_t g) {
    for (const CallColumn& c : s.calls) {
        switch (c.kind) {
            case CallColumn::Kind::Count: __builtin_prefetch(c.count.data() + g); break;
            case CallColumn::Kind::Avg:
                __builtin_prefetch(c.fsum.data() + g);
                __builtin_prefetch(c.count.data() + g);
                break;
            case CallColumn::Kind::SumI:
            case CallColumn::Kind::MinI:
            case CallColumn::Kind::MaxI:
                __builtin_prefetch(c.isum.data() + g);
                __builtin_prefetch(c.any.data() + g);
                break;
            case CallColumn::Kind::SumF:
            case CallColumn::Kind::MinF:
            case CallColumn::Kind::MaxF:
                __builtin_prefetch(c.fsum.data() + g);
                __builtin_prefetch(c.any.data() + g);
                break;
        }
    }
}

// Groups a part's merge looks ahead.
constexpr std::size_t kMergeAhead = 8;

// Part `part` of every partition's map groups folded into one new partition, partition after partition.
std::unique_ptr<FastGroupState> fa_merge_part(const Slots& slots, const std::vector<std::vector<std::vector<MapGroup>>>& by_part,
                                              std::size_t part, bool multi, const FastSetup& setup) {
    std::unique_ptr<FastGroupState> m = fa_new_state(setup);
    // True by construction: a key goes to one part only, so the emitter need not look for it
    // elsewhere.
    m->hash_split = true;
    const std::size_t nk = fa_key_columns(setup);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const FastGroupState& s = *slots[i];
        // A partition of one text key holds text groups only, besides NULL.
        const bool text_keys = !multi && s.text_groups.size() != 0;
        const std::vector<MapGroup>& entries = by_part[i][part];
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (k + kMergeAhead < entries.size()) fa_prefetch_calls(s, entries[k + kMergeAhead].group);
            const MapGroup& e = entries[k];
            const std::uint32_t g = e.group;
            std::int32_t known = -1;
            const std::int64_t* values = nullptr;
            std::uint32_t nulls = 0;
            const auto x = static_cast<std::int64_t>(e.key);
            const auto u = static_cast<std::uint64_t>(x);
            std::string_view text;
            // The order of these tests is repeated below when a new group is entered. The two
            // chains must stay alike, since a key entered in one lookup and sought in another
            // would become two groups.
            if (multi) {
                values = s.multi_groups->values_of(g);
                nulls = s.multi_groups->nulls_of(g);
                known = m->multi_groups->find(values, nulls, e.key);
            } else if (e.null) {
                if (m->null_group) known = static_cast<std::int32_t>(*m->null_group);
            } else if (text_keys) {
                text = s.text_groups.text_of(s.text_groups.slots()[e.text_slot]);
                known = m->text_groups.find(text, e.key);
            } else if (u < kDirectValues) {
                if (u < m->direct.size()) known = m->direct[static_cast<std::size_t>(u)];
            } else {
                known = m->int_groups.view().find(x);
            }
            if (known >= 0) {
                fa_merge_calls(*m, static_cast<std::uint32_t>(known), s, g);
                continue;
            }
            // The text and values found above point into the source partition, not into `m`, so
            // adding a group here does not invalidate them.
            const std::uint32_t mg =
                fa_adopt_keys(*m, s, g, std::span(s.values).subspan(std::size_t{g} * nk, nk), setup);
            if (multi) {
                m->multi_groups->insert(values, nulls, e.key);
            } else if (e.null) {
                m->null_group = mg;
            } else if (text_keys) {
                m->text_groups.insert(text, e.key, static_cast<std::int32_t>(mg));
            } else if (u < kDirectValues) {
                if (u >= m->direct.size()) m->direct.resize(static_cast<std::size_t>(u) + 1, -1);
                m->direct[static_cast<std::size_t>(u)] = static_cast<std::int32_t>(mg);
            } else {
                (void)m->int_groups.find_or_reserve(x);
                m->int_groups.set_last(static_cast<std::int32_t>(mg));
            }
            fa_merge_calls(*m, mg, s, g);
        }
    }
    return m;
}

}  // namespace

// Regroups partitions that may share keys into `parts` partitions that do not. Each source first
// sorts its groups to parts, then each part is merged by one task that reads all the sources and
// writes only its own result. A part that no key went to comes back empty, and the sources are
// used up.
Slots merge_disjoint(Slots slots, const FastSetup& setup, std::size_t parts) {
    std::erase_if(slots, [](const std::unique_ptr<FastGroupState>& s) { return !s || s->keys.empty(); });
    parts = std::clamp<std::size_t>(parts, 1, 64);
    if (slots.empty()) return slots;
    const std::size_t nk = fa_key_columns(setup);
    // The groups are read from the partitions' maps, and only a group new to its part reads its values.
    {
        const bool multi = setup.group_columns.size() > 1;
        std::vector<std::vector<std::vector<MapGroup>>> by_part(slots.size());
        std::vector<std::uint8_t> mapped(slots.size(), 0);
        common::exec_pool::for_each(slots.size(), [&](std::size_t i) {
            mapped[i] = fa_map_groups(*slots[i], multi, parts, by_part[i]) ? 1 : 0;
        });
        // One partition that could not be read from its maps sends all of them the other way, so
        // that one rule assigns the parts of every source.
        if (std::all_of(mapped.begin(), mapped.end(), [](std::uint8_t m) { return m != 0; })) {
            Slots merged(parts);
            common::exec_pool::for_each(parts, [&](std::size_t part) {
                merged[part] = fa_merge_part(slots, by_part, part, multi, setup);
            });
            common::exec_pool::for_each(slots.size(), [&](std::size_t i) {
                slots[i].reset();
                by_part[i] = {};
            });
            return merged;
        }
    }
    // The groups of each partition sorted to their parts, on the pool.
    std::vector<std::vector<std::vector<std::uint32_t>>> by_part(slots.size());
    // The slower way: each group's key is rebuilt from its stored values, here to find its part
    // and again in the merge.
    common::exec_pool::for_each(slots.size(), [&](std::size_t i) {
        const FastGroupState& s = *slots[i];
        std::vector<std::vector<std::uint32_t>>& out = by_part[i];
        out.resize(parts);
        for (std::size_t g = 0; g < s.keys.size(); ++g) {
            const Probe probe = fa_probe(s, static_cast<std::uint32_t>(g), nk);
            out[fa_part_of(probe, s.multi_groups.has_value(), parts)].push_back(static_cast<std::uint32_t>(g));
        }
    });
    Slots merged(parts);
    common::exec_pool::for_each(parts, [&](std::size_t part) {
        std::unique_ptr<FastGroupState> m = fa_new_state(setup);
        m->hash_split = true;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const FastGroupState& s = *slots[i];
            for (const std::uint32_t g : by_part[i][part]) {
                const Probe probe = fa_probe(s, g, nk);
                const std::int32_t known = fa_find_probe(*m, probe);
                if (known >= 0) {
                    fa_merge_calls(*m, static_cast<std::uint32_t>(known), s, g);
                } else {
                    fa_adopt_group(*m, s, g, probe, setup);
                }
            }
        }
        merged[part] = std::move(m);
    });
    // Each partition holds a small allocation or two per group: freed one after the other on this thread
    // they would take as long as a part's merge.
    common::exec_pool::for_each(slots.size(), [&](std::size_t i) { slots[i].reset(); });
    return merged;
}

// Folds partitions into one state on the calling thread, group by group. A source is freed as soon
// as it is folded, so the memory of the two sides overlaps as briefly as possible. The group limit
// is enforced whenever a new key is adopted.
void fold_groups(std::unique_ptr<FastGroupState>& into, Slots from, const FastSetup& setup) {
    if (!into) into = fa_new_state(setup);
    const std::size_t nk = fa_key_columns(setup);
    for (auto& s : from) {
        if (!s) continue;
        common::query_cancel::check_current();
        for (std::size_t g = 0; g < s->keys.size(); ++g) {
            const Probe probe = fa_probe(*s, static_cast<std::uint32_t>(g), nk);
            const std::int32_t known = fa_find_probe(*into, probe);
            if (known >= 0) {
                fa_merge_calls(*into, static_cast<std::uint32_t>(known), *s, static_cast<std::uint32_t>(g));
            } else {
                fa_adopt_group(*into, *s, static_cast<std::uint32_t>(g), probe, setup);
            }
        }
        s.reset();
    }
}

// What `fold_groups` would add to the memory of `into`, worked out without changing anything; 0
// when it holds all the keys already. A key new to `into` is counted once for each partition that
// has it, so three partitions sharing it count 3 and the figure errs on the high side.
std::uint64_t fold_growth_bound(const FastGroupState* into, const Slots& from, const FastSetup& setup) {
    // Only the groups `into` lacks make it grow: counted by looking each up, since partitions of tasks
    // that read alike rows mostly hold the groups already folded.
    const std::size_t nk = fa_key_columns(setup);
    std::uint64_t groups = 0;
    std::uint64_t per_group = 0;
    std::uint64_t text = 0;
    for (const auto& s : from) {
        if (!s || s->keys.empty()) continue;
        std::uint64_t absent = s->keys.size();
        if (into != nullptr && !into->keys.empty()) {
            absent = 0;
            for (std::size_t g = 0; g < s->keys.size(); ++g) {
                if (fa_find_probe(*into, fa_probe(*s, static_cast<std::uint32_t>(g), nk)) < 0) ++absent;
            }
        }
        if (absent == 0) continue;
        groups = base::saturating_add(groups, absent);
        per_group = std::max<std::uint64_t>(per_group, s->estimate / s->keys.size() + 1);
        text = base::saturating_add(text, s->text_groups.text_bytes());
    }
    if (groups == 0) return 0;
    const FastGroupState fresh;
    return growth_bound(into != nullptr ? *into : fresh, groups, per_group + kGroupOverhead, text,
                        setup.aggregates.size(), fa_key_columns(setup));
}

// Writes each partition that holds groups as one sorted run, and leaves `slots` empty. A key may
// appear in several runs; their merge brings it together again.
void spill_partitions(Slots& slots, const FastSetup& setup, std::vector<storage::spill::SpillFile>& runs) {
    std::vector<std::uint32_t> order;
    std::vector<std::vector<Accumulator>> accumulators;
    for (auto& slot : slots) {
        if (!slot) continue;
        // Taken out of the slot, so that its memory goes as soon as its run is written and not
        // after the last one.
        const std::unique_ptr<FastGroupState> s = std::move(slot);
        if (s->keys.empty()) continue;
        common::query_cancel::check_current();
        order.resize(s->keys.size());
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        // The merge of runs relies on key-byte order. Only the numbers are sorted, while keys and
        // call states stay where they are.
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::ranges::lexicographical_compare(s->keys[a], s->keys[b]);
        });
        // The first group met types the key columns, as a run of a group table does.
        const std::size_t nk = fa_key_columns(setup);
        const types::Schema columns = aggregate::group_run_schema(std::span(s->values).first(nk));
        runs.push_back(aggregate::spill_group_chunks(
            *setup.place, columns, order.size(), setup.spill_rows,
            [&](std::size_t at, std::size_t end, std::vector<aggregate::SpillGroupRef>& refs) {
                accumulators.clear();
                // The accumulators of a chunk are all built before the first ref is made, as each
                // ref points into this vector and an append could move it. Building them by chunk
                // also avoids holding accumulators for the whole partition.
                for (std::size_t i = at; i < end; ++i) accumulators.push_back(fa_accumulators(*s, order[i], setup));
                for (std::size_t i = at; i < end; ++i) {
                    const std::uint32_t g = order[i];
                    refs.push_back({s->keys[g], std::span(s->values).subspan(std::size_t{g} * nk, nk), accumulators[i - at]});
                }
            }));
    }
    slots.clear();
}

// Takes over the partitions to hand their groups out. Empty ones are dropped, and the group limit
// is settled here, before the first row goes out, rather than in the middle of the output.
FastGroupEmitter::FastGroupEmitter(Slots slots, const FastSetup& setup) : slots_(std::move(slots)), setup_(setup) {
    setup_.calls = {};
    setup_.place = nullptr;
    std::erase_if(slots_, [](const std::unique_ptr<FastGroupState>& s) { return !s || s->keys.empty(); });
    taken_.resize(slots_.size());
    // Marks the groups already handed out with an earlier partition. The first has none before it,
    // so its list stays empty and `next` does not look at it.
    for (std::size_t i = 1; i < slots_.size(); ++i) taken_[i].assign(slots_[i]->keys.size(), 0);
    std::uint64_t sum = 0;
    for (const auto& s : slots_) sum = base::saturating_add(sum, s->keys.size());
    disjoint_ = std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->hash_split; });
    // The sum counts shared keys more than once and so is never below the true number: if it keeps
    // within the limit, no exact count is needed.
    if (sum <= setup_.max_groups) return;
    if (disjoint_) throw aggregate::group_limit_error(setup_.max_groups);
    // Partitions share keys: count each group where it is first met.
    std::uint64_t groups = slots_[0]->keys.size();
    for (std::size_t i = 1; i < slots_.size(); ++i) {
        const FastGroupState& s = *slots_[i];
        for (std::size_t g = 0; g < s.keys.size(); ++g) {
            if (g % 65536 == 0) common::query_cancel::check_current();
            bool seen = false;
            const Probe probe = fa_probe(s, static_cast<std::uint32_t>(g), fa_key_columns(setup_));
            // A group counts only if no earlier partition has it. Partitions with the keys 1, 2
            // and 2, 3 sum to 4 groups but count 2 + 1 = 3.
            for (std::size_t j = 0; j < i && !seen; ++j) seen = fa_find_probe(*slots_[j], probe) >= 0;
            if (!seen && ++groups > setup_.max_groups) throw aggregate::group_limit_error(setup_.max_groups);
        }
    }
}

// Returns up to `n` further groups, none once all are out. The refs point into the partitions and
// into this object's accumulators, so they hold only until the next call, which frees finished
// partitions and clears the accumulators.
std::span<const aggregate::SpillGroupRef> FastGroupEmitter::next(std::size_t n) {
    // The groups handed out last time are no longer read: a partition finished then can go.
    for (std::size_t i = 0; i < part_ && i < slots_.size(); ++i) {
        slots_[i].reset();
        taken_[i] = {};
    }
    accumulators_.clear();
    refs_.clear();
    // Accumulators first, refs after: the accumulators' vector must not move under a ref.
    struct Picked {
        std::size_t part;
        std::uint32_t group;
    };
    std::vector<Picked> out;
    while (out.size() < n && part_ < slots_.size()) {
        const FastGroupState& s = *slots_[part_];
        if (group_ >= s.keys.size()) {
            ++part_;
            group_ = 0;
            continue;
        }
        const auto g = static_cast<std::uint32_t>(group_++);
        // This group went out earlier, combined with the same key of a partition before.
        if (part_ > 0 && taken_[part_][g] != 0) continue;
        std::vector<Accumulator> accs = fa_accumulators(s, g, setup_);
        const bool more = part_ + 1 < slots_.size() && !disjoint_;
        const Probe probe = more ? fa_probe(s, g, fa_key_columns(setup_)) : Probe{};
        // Only later partitions are searched, as a group shared with an earlier one has been
        // marked by now. If partition 0 has key 7 with a count of 3 and partition 2 has it with 4,
        // the group goes out once with 7 and is marked in partition 2.
        for (std::size_t j = part_ + 1; more && j < slots_.size(); ++j) {
            const std::int32_t other = fa_find_probe(*slots_[j], probe);
            if (other < 0) continue;
            fa_combine(accs, fa_accumulators(*slots_[j], static_cast<std::uint32_t>(other), setup_));
            taken_[j][static_cast<std::size_t>(other)] = 1;
        }
        accumulators_.push_back(std::move(accs));
        out.push_back({part_, g});
    }
    refs_.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const FastGroupState& s = *slots_[out[i].part];
        const std::size_t nk = fa_key_columns(setup_);
        refs_.push_back({s.keys[out[i].group], std::span(s.values).subspan(out[i].group * nk, nk), accumulators_[i]});
    }
    return refs_;
}

// Falls as the output proceeds, since partitions already let go count nothing. The marks are
// counted with the partitions.
std::uint64_t FastGroupEmitter::held_bytes() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) continue;
        n = base::saturating_add(n, aggregate_fast::held_bytes(*slots_[i]));
        n = base::saturating_add(n, taken_[i].capacity());
    }
    return n;
}

// What an emitter over these partitions would hold, asked before one is made: their own bytes and
// one mark per group. The first partition is counted with marks too, although it gets none.
std::uint64_t FastGroupEmitter::held_bytes_of(const Slots& slots) {
    std::uint64_t n = 0;
    for (const auto& s : slots) {
        if (s) n = base::saturating_add(n, base::saturating_add(aggregate_fast::held_bytes(*s), s->keys.size()));
    }
    return n;
}

}  // namespace korvel::sql::execution::operators::aggregate_fast
