/*
 * Merges sorted group runs of a spilled hash aggregate back into result rows.
 * `AggregateSpillMerge::open` makes a cursor per run and puts its first key on a heap; `pop_state`
 * takes the smallest key, decodes that row and puts the run's next key back. `merge_spilled` keeps
 * popping while the key stays the same, folds the states with `combine_spilled_accumulator` and
 * finishes the group into a row. Runs must be in ascending key-byte order, the order the heap
 * compares by, or equal keys would not surface one after another. Cursors, heap and group count
 * carry over between batches.
 */
#include "sql/execution/operators/aggregate/spill_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_cancel.h"
#include "sql/execution/base/sum_overflow.h"
#include "sql/execution/operators/aggregate/distinct_values.h"
#include "sql/execution/operators/aggregate/output_batches.h"
#include "sql/execution/operators/aggregate/spill_json.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::operators::aggregate {

// ---- AggregateRunCursor

AggregateRunCursor::AggregateRunCursor(storage::spill::SpillFile run, storage::segment::SegmentReader reader)
    : run_(std::move(run)), reader_(std::move(reader)) {}

AggregateRunCursor AggregateRunCursor::open(storage::spill::SpillFile run) {
    // A failed open drops `run` on the way out, and with it the file.
    storage::segment::SegmentReader reader = run.open_reader();
    // `run_` is declared ahead of `reader_`, so on destruction the reader goes before the file it
    // reads.
    AggregateRunCursor c(std::move(run), std::move(reader));
    c.load_next_batch();
    return c;
}

void AggregateRunCursor::load_next_batch() {
    // Dropped before the read, so if the read throws the cursor reports no row instead of offering
    // the old batch again.
    current_.reset();
    row_ = 0;
    while (next_group_ < reader_.row_group_count()) {
        types::RecordBatch b = reader_.read_all_columns(next_group_++);
        // An empty row group is passed over, so a loaded `current_` has at least one row and
        // `row_` 0 is valid.
        if (b.num_rows() == 0) continue;
        current_ = std::move(b);
        return;
    }
}

void AggregateRunCursor::advance() {
    // On a used-up run this does nothing, so a further call is harmless.
    if (!current_) return;
    if (++row_ >= current_->num_rows()) load_next_batch();
}

std::vector<std::uint8_t> AggregateRunCursor::read_key() const {
    if (!current_) throw DbError::internal("aggregate spill cursor exhausted");
    const std::vector<types::ColumnArray>& cols = current_->columns();
    std::vector<std::uint8_t> key;
    // Written as `i + 1 < size` because `size - 1` would wrap on zero columns. With three columns,
    // 0 and 1 form the key and 2 is the state; with the state column alone the key is empty, and
    // the rows of such runs merge into a single group.
    for (std::size_t i = 0; i + 1 < cols.size(); ++i) cols[i].append_key_bytes(row_, key);
    return key;
}

void AggregateRunCursor::read_values_and_state(std::vector<types::ScalarValue>& values, std::string& state) const {
    if (!current_) throw DbError::internal("aggregate spill cursor exhausted");
    const std::vector<types::ColumnArray>& cols = current_->columns();
    // Must come before the `reserve`, where `cols.size() - 1` would wrap to a huge count.
    if (cols.empty()) throw DbError::internal("invalid aggregate spill state");
    values.clear();
    values.reserve(cols.size() - 1);
    for (std::size_t i = 0; i + 1 < cols.size(); ++i) values.push_back(cols[i].scalar(row_));
    const types::ColumnArray& s = cols.back();
    // Plain string columns are read straight from their data. A column held in another form goes
    // through `scalar` below, under the same rule: the state must be a non-null VARCHAR.
    if (const auto* text = s.get_if<types::VarCharArray>()) {
        if (text->nulls.is_set(row_)) throw DbError::internal("invalid aggregate spill state");
        state.assign(text->data.string_at(row_));
        return;
    }
    const types::ScalarValue v = s.scalar(row_);
    if (v.data_type() != types::DataType::VarChar || v.is_null()) {
        throw DbError::internal("invalid aggregate spill state");
    }
    state = v.as_string();
}

AggregateRunCursor::Row AggregateRunCursor::read_current() const {
    // The merge itself does not need this: `pop_state` already has the key from the heap and reads
    // only the values and the state.
    Row r;
    r.key = read_key();
    read_values_and_state(r.values, r.state);
    return r;
}

// ---- AggregateSpillHeap

bool AggregateSpillHeap::Later::operator()(const Entry& a, const Entry& b) const {
    // The standard heap functions keep the largest element in front, so ordering by "comes later"
    // puts the smallest key there. Keys {1}, {1,0} and {2} pop in that order. For equal keys the
    // lower run index wins, which makes the merge fold a group's states in the order the runs were
    // given.
    const auto c = std::lexicographical_compare_three_way(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
    if (c != 0) return c > 0;
    return a.run > b.run;
}

void AggregateSpillHeap::push(std::vector<std::uint8_t> key, std::size_t run) {
    heap_.push_back(Entry{std::move(key), run});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
}

std::optional<AggregateSpillHeap::Entry> AggregateSpillHeap::pop() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    // `pop_heap` has moved the smallest entry to the back, where it can be taken without
    // disturbing the rest of the heap.
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    return e;
}

// ---- AggregateSpillMerge

AggregateSpillMerge AggregateSpillMerge::open(std::vector<storage::spill::SpillFile> runs, AggregateMergeSetup setup) {
    AggregateSpillMerge m(std::move(setup));
    // A configured 0 becomes 1; with 0 the row loop in `merge_spilled` would never take a group
    // off the heap.
    m.batch_rows_ = std::max<std::uint64_t>(m.setup_.spill_batch_rows, 1);
    m.cursors_.reserve(runs.size());
    // Runs not yet opened stay in `runs`; an error drops them and the cursors made so far alike.
    for (storage::spill::SpillFile& run : runs) {
        m.cursors_.push_back(AggregateRunCursor::open(std::move(run)));
        const AggregateRunCursor& c = m.cursors_.back();
        // The heap holds one entry per run that still has a row, and the index stored with it is
        // the cursor's position in `cursors_`. A run without rows gets a cursor but no entry.
        if (c.has_row()) m.heap_.push(c.read_key(), m.cursors_.size() - 1);
    }
    return m;
}

PoppedState AggregateSpillMerge::pop_state() {
    std::optional<AggregateSpillHeap::Entry> top = heap_.pop();
    if (!top) throw DbError::internal("aggregate spill heap exhausted");
    AggregateRunCursor& c = cursors_.at(top->run);
    PoppedState s;
    s.key = std::move(top->key);  // the key the heap holds is the one the row gives
    std::string text;
    // The row has to be read before `advance`, which may replace the batch it sits in.
    c.read_values_and_state(s.values, text);
    s.accumulators = spill_json::decode_accumulators(text);
    c.advance();
    // Puts the run's next key on the heap, so the smallest remaining key overall is in front
    // again; a used-up run drops out here.
    if (c.has_row()) heap_.push(c.read_key(), top->run);
    return s;
}

void combine_spilled_accumulator(Accumulator& base, Accumulator&& incoming) {
    // The variant index tells which kind of accumulator each side holds. Equal indexes are what
    // make the `std::get<S>` below succeed.
    if (base.state.index() != incoming.state.index()) {
        throw DbError::internal("incompatible aggregate states in spill merge");
    }
    std::visit(
        [&](auto& b) {
            using S = std::decay_t<decltype(b)>;
            S& in = std::get<S>(incoming.state);
            if constexpr (std::is_same_v<S, Accumulator::Count>) {
                b.count = base::saturating_add(b.count, in.count);
            } else if constexpr (std::is_same_v<S, Accumulator::Min> || std::is_same_v<S, Accumulator::Max>) {
                // An empty incoming value leaves the base as it is, so the result stays empty only
                // if every state of the group was empty.
                if (!in.value) return;
                if (!b.value) {
                    b.value = std::move(in.value);
                    return;
                }
                if (extreme_takes(std::is_same_v<S, Accumulator::Max>, *in.value, *b.value)) b.value = std::move(in.value);
            } else if constexpr (std::is_same_v<S, Accumulator::SumI>) {
                // A run without a sum adds nothing, and an unset base counts as 0 only once there
                // is something to add. That keeps "no sum" distinct from a sum of 0.
                if (!in.sum) return;
                std::int64_t out = 0;
                // Each run's sum may fit while the total does not: 9223372036854775807 plus 1
                // throws here instead of wrapping.
                if (__builtin_add_overflow(b.sum.value_or(0), *in.sum, &out)) throw sum_overflow_error();
                b.sum = out;
            } else if constexpr (std::is_same_v<S, Accumulator::SumF>) {
                if (!in.sum) return;
                b.sum = b.sum.value_or(0.0) + *in.sum;
            } else if constexpr (std::is_same_v<S, Accumulator::Avg>) {
                // Sums kept under different decimal scales are not comparable numbers, so they are
                // refused rather than added.
                if (b.decimal_scale != in.decimal_scale) {
                    throw DbError::internal("avg accumulator scale mismatch in spill merge");
                }
                b.sum = in.sum + b.sum;
                b.count = base::saturating_add(b.count, in.count);
                b.any = b.any || in.any;
            } else {
                static_assert(std::is_same_v<S, Accumulator::Distinct>);
                if (b.func != in.func || b.is_count_star != in.is_count_star) {
                    throw DbError::internal("incompatible aggregate states in spill merge");
                }
                merge_distinct_sets(b, in);
            }
        },
        base.state);
}

std::optional<types::RecordBatch> merge_spilled(AggregateSpillMerge& merge) {
    const AggregateMergeSetup& setup = merge.setup_;
    const std::span<const types::ColumnDef> outputs = setup.output_columns.columns;
    const auto schema = std::make_shared<const types::Schema>(setup.output_columns);
    std::vector<ArgType> args;
    args.reserve(setup.calls.size());
    // Worked out once per call of this function and indexed like `setup.calls`, for finishing the
    // accumulators below.
    for (const planner::AggregateExpr& call : setup.calls) args.push_back(arg_type(call, setup.input_columns.columns));
    for (;;) {
        common::query_cancel::check_current();
        if (merge.heap_.empty()) return std::nullopt;
        // Only the up-front allocation is capped at 65536 rows. With a batch size of 100000 the
        // loop below still fills 100000 rows and the columns grow.
        std::vector<types::ColumnArray> columns = types::Schema::arrays_with_capacity(
            outputs, static_cast<std::size_t>(std::min<std::uint64_t>(merge.batch_rows_, 65536)));
        std::uint64_t rows = 0;
        while (rows < merge.batch_rows_ && !merge.heap_.empty()) {
            PoppedState base = merge.pop_state();
            std::vector<std::optional<DistinctSpillRuns>> distinct(base.accumulators.size());
            // Runs on the base state and on each later state of the group, collecting into the
            // same `distinct` list, so entry j gathers the value runs of aggregate j over the
            // whole group.
            spill_distinct_sets(setup.place, base.accumulators, distinct, merge.batch_rows_);
            while (const AggregateSpillHeap::Entry* next = merge.heap_.top()) {
                // `next` points into the heap's vector, so it is used only before `pop_state`
                // changes that vector. `base.key` stays intact because the folding touches
                // accumulators alone.
                if (next->key != base.key) break;
                PoppedState more = merge.pop_state();
                // The loop below indexes both lists with the same j, so their lengths must agree.
                if (more.accumulators.size() != base.accumulators.size()) {
                    throw DbError::internal("aggregate spill state width mismatch");
                }
                spill_distinct_sets(setup.place, more.accumulators, distinct, merge.batch_rows_);
                for (std::size_t j = 0; j < base.accumulators.size(); ++j) {
                    combine_spilled_accumulator(base.accumulators[j], std::move(more.accumulators[j]));
                }
            }
            // Counts merged groups across all batches and before HAVING: with a limit of 3, the
            // fourth distinct key throws even if HAVING would have removed it.
            merge.groups_emitted_ = base::saturating_add(merge.groups_emitted_, 1);
            if (merge.groups_emitted_ > setup.group_limit) {
                throw DbError::sql(fmt::format("aggregate group count exceeds limit {}", setup.group_limit));
            }
            for (std::size_t i = 0; i < base.values.size(); ++i) {
                if (i >= columns.size()) throw DbError::internal("aggregate group column missing");
                columns[i].push_scalar(base.values[i]);
            }
            const std::size_t n = std::min(setup.calls.size(), base.accumulators.size());
            for (std::size_t j = 0; j < n; ++j) {
                // Results follow the group columns: with two group values, aggregates 0 and 1 go
                // to columns 2 and 3.
                const std::size_t at = base.values.size() + j;
                if (at >= columns.size()) throw DbError::internal("aggregate result column missing");
                // When aggregate j has value runs, the result comes from merging them and its
                // in-memory accumulator is not finished.
                if (distinct[j] && !distinct[j]->runs.empty()) {
                    columns[at].push_scalar(merge_distinct_runs(std::move(*distinct[j]), args[j].type, args[j].scale));
                } else {
                    columns[at].push_scalar(base.accumulators[j].finish(args[j]));
                }
            }
            ++rows;
        }
        types::RecordBatch batch = types::RecordBatch::try_new(schema, std::move(columns));
        if (setup.having) batch = apply_having(std::move(batch), *setup.having, setup.bound_schema.columns);
        // HAVING may remove every row of a batch. The loop then builds the next one, so an empty
        // batch never reaches the caller and `nullopt` means the end.
        if (batch.num_rows() > 0) return batch;
    }
}

}  // namespace korvel::sql::execution::operators::aggregate
