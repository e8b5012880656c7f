#include "sql/execution/operators/aggregate/spill_merge.h"

#include "base/error.h"

namespace korvel::sql::execution::operators::aggregate {

AggregateRunCursor::AggregateRunCursor(storage::spill::SpillFile run, storage::segment::SegmentReader reader)
    : run_(std::move(run)), reader_(std::move(reader)) {}
AggregateRunCursor AggregateRunCursor::open(storage::spill::SpillFile run) {
    storage::segment::SegmentReader reader = run.open_reader();
    return AggregateRunCursor(std::move(run), std::move(reader));
}
void AggregateRunCursor::load_next_batch() { throw InternalFault("not built yet"); }
void AggregateRunCursor::advance() { throw InternalFault("not built yet"); }
std::vector<std::uint8_t> AggregateRunCursor::read_key() const { throw InternalFault("not built yet"); }
void AggregateRunCursor::read_values_and_state(std::vector<types::ScalarValue>&, std::string&) const {
    throw InternalFault("not built yet");
}
AggregateRunCursor::Row AggregateRunCursor::read_current() const { throw InternalFault("not built yet"); }

bool AggregateSpillHeap::Later::operator()(const Entry& a, const Entry& b) const {
    if (a.key != b.key) return b.key < a.key;
    return b.run < a.run;
}
void AggregateSpillHeap::push(std::vector<std::uint8_t> key, std::size_t run) {
    heap_.push(Entry{std::move(key), run});
}
std::optional<AggregateSpillHeap::Entry> AggregateSpillHeap::pop() {
    if (heap_.empty()) return std::nullopt;
    Entry e = heap_.top();
    heap_.pop();
    return e;
}

AggregateSpillMerge AggregateSpillMerge::open(std::vector<storage::spill::SpillFile>, AggregateMergeSetup) {
    throw InternalFault("AggregateSpillMerge::open: not built yet");
}
PoppedState AggregateSpillMerge::pop_state() { throw InternalFault("not built yet"); }
std::optional<types::RecordBatch> merge_spilled(AggregateSpillMerge&) { throw InternalFault("not built yet"); }
void combine_spilled_accumulator(Accumulator&, Accumulator&&) { throw InternalFault("not built yet"); }

}  // namespace korvel::sql::execution::operators::aggregate
