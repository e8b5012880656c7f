#pragma once
// Appends windows of batches to a segment writer on a helper thread, one window at a time, so the caller
// builds (merges, gathers) the next window while the pool encodes this one. The writer is touched only by
// the helper between `push` and the next `push`/`finish`, so it stays used by one thread at a time. A
// failed window is rethrown by the next `push` or by `finish`; after one the writer must not be sealed.

#include <future>
#include <utility>
#include <vector>

#include "storage/segment/writer.h"
#include "types/record_batch.h"

namespace korvel::storage::compaction {

class WriteBehind {
  public:
    explicit WriteBehind(segment::SegmentWriter& writer) : writer_(writer) {}
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // An unwinding caller still waits: the helper reads batches and writer the caller owns.
    ~WriteBehind() {
        if (pending_.valid()) pending_.wait();
    }

    // Batches one window should gather (the writer's encode window).
    std::size_t window() const { return writer_.encode_window(); }

    // Waits for the window before (rethrowing its failure), then starts appending these.
    void push(std::vector<types::RecordBatch> batches) {
        finish();
        if (batches.empty()) return;
        pending_ = std::async(std::launch::async,
                              [w = &writer_, b = std::move(batches)] { w->append_batches(b); });
    }

    // As `push`, with the window made by `make()` on the helper thread first.
    template <class Make>
    void push_made(Make make) {
        finish();
        pending_ = std::async(std::launch::async, [w = &writer_, make = std::move(make)]() mutable {
            const std::vector<types::RecordBatch> batches = make();
            w->append_batches(batches);
        });
    }

    // Waits until every pushed window is in the file; a failure is rethrown.
    void finish() {
        if (pending_.valid()) pending_.get();
    }

  private:
    segment::SegmentWriter& writer_;
    std::future<void> pending_;
};

}  // namespace korvel::storage::compaction
