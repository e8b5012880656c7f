#pragma once
// The streaming road of a table scan: `ScanCursor::next_batch` opens on its first call (under the table's
// content read gate, which it releases once it has pinned the segment directory and taken the in-memory
// rows), then returns the pinned segments' batches, segment by segment and row group by row group, and
// after them the in-memory rows. Row groups are decoded inline, a window at a time on the data-parallel
// pool, or ahead of the consumer by one detached decode thread ("korvel-cursor-decode") that decodes chunks
// on the background decode pool and feeds a channel of 64 batches under half the query memory budget.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "common/bounded_channel.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/row_group_sink.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/scan_storage.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/snapshot.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::common::exec_pool {
class NamedPool;
}

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

// One message of the decode channel: a decoded batch (columns in the read plan's `read_set` order) or the
// error that ends the scan. A broken invariant stays an `InternalFault` on the consumer's side too. The
// batch is shared so a sender can offer the message again after a timed wait; once it is sent the sender
// never touches the batch, and the receiver takes it over.
struct DecodedItem {
    std::variant<std::shared_ptr<types::RecordBatch>, DbError, InternalFault> value;
};

namespace cursor {

// Row groups per decode-ahead chunk: 32; under a limit, limit / 4096 held to [4, 32].
std::uint64_t decode_depth(std::optional<std::uint64_t> limit);
// Decode-ahead bytes: half the query memory budget (`common::QueryMemoryPool::limit_for`), none for no
// limit.
std::uint64_t decode_budget(std::uint64_t query_memory_limit_mb);

// `KORVEL_INLINE_DECODE` ("1": never start a decode thread), read once; tests override it (none: back to
// the environment's answer).
bool inline_decode();
void set_inline_decode_for_testing(std::optional<bool> value);

// Decode threads running now.
std::uint64_t decode_threads_running();
// Tells every decode thread to stop and waits up to `limit` for them to end; true when none is left.
bool stop_decode_threads(std::chrono::milliseconds limit);

// The cursor's end of a decode thread's `stop`: raised when this handle is dropped or replaced, so a
// cursor that goes away (or is moved over) always ends its thread. Move-only.
class StopOnDrop {
  public:
    StopOnDrop() = default;
    explicit StopOnDrop(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    StopOnDrop(StopOnDrop&& other) noexcept : flag_(std::move(other.flag_)) {}
    StopOnDrop& operator=(StopOnDrop&& other) noexcept {
        if (this != &other) {
            raise();
            flag_ = std::move(other.flag_);
        }
        return *this;
    }
    StopOnDrop(const StopOnDrop&) = delete;
    StopOnDrop& operator=(const StopOnDrop&) = delete;
    ~StopOnDrop() { raise(); }

    void raise() noexcept {
        if (flag_) flag_->store(true, std::memory_order_release);
    }
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What one decode thread owns until it ends: copies of the cursor's `ScanSpec`, plan, segment list, storage
// handles and schema, its own reference to the segment pin, and the flags it shares with the cursor.
struct DecodeJob {
    ScanSpec spec;
    ReadPlan plan;
    common::bounded_channel::Sender<DecodedItem> sender;
    std::vector<std::filesystem::path> segments;
    // One entry per segment: the row groups chosen from its cached footer, or none.
    std::vector<std::optional<std::vector<std::uint64_t>>> preselection;
    ScanStorage storage;
    std::vector<types::ColumnDef> schema;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_in_flight;
    std::optional<storage::segment::snapshot::SegmentPin> pin;
    std::uint64_t decode_depth = 32;
    std::uint64_t byte_budget = UINT64_MAX;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<std::atomic<bool>> stop;
    // Raised once every message the scan needs was sent (the last segment done, or the error that ends
    // it): a channel that closes without it closed early, and the cursor must not take that for the end.
    std::shared_ptr<std::atomic<bool>> finished;
};

// The body of a "korvel-cursor-decode" thread: every segment's chosen row groups, decoded in chunks of
// `decode_depth` on the background decode pool and sent in segment and row-group order. Never throws.
void decode_thread_main(DecodeJob job);

// Before a chunk: true at once while `bytes_in_flight` is within the budget; otherwise polls every 2 ms
// and answers false once `stop` or the cancelled flag is raised.
bool wait_for_budget(const std::atomic<std::uint64_t>& bytes_in_flight, std::uint64_t budget,
                     const std::shared_ptr<std::atomic<bool>>& cancelled,
                     const std::shared_ptr<std::atomic<bool>>& stop);

// The process-wide background decode pool (`common::exec_pool::background_decode_pool`).
common::exec_pool::NamedPool& background_decode_pool();

// Starts a detached decode thread for `job`, counted in `decode_threads_running` and stopped by
// `stop_decode_threads`. `Internal` "spawn cursor decoder failed: {}" when no thread can be made.
void spawn_decode_thread(DecodeJob job);

}  // namespace cursor

// The streaming scan of one table, the streaming mode of the scan operator. The segment list, pin, decode
// channel and reader state join it with its reads; until the first pull (`started`) conditions may still
// be added. Dropping it raises `stop` and
// drops the receiver, which ends its decode thread. Move-only.
struct ScanCursor {
    ScanSpec spec;
    storage::catalog::schema::TableMeta table_meta;
    ReadPlan read_plan;
    std::optional<std::uint64_t> remaining;
    ScanStorage storage;
    std::vector<types::ColumnDef> schema;
    std::string database;
    // The pinned segments to read, after partition pruning, in listing order.
    std::vector<std::filesystem::path> segments;
    // The current segment's row groups, in the order its read chose them (inline road).
    std::vector<std::uint64_t> row_groups;
    // In-memory rows: a memtable's batch stays shared until it is returned, so rows a limit never reaches
    // are not copied; a batch the cursor made itself (resident, hot-store) is owned.
    std::deque<std::variant<types::RecordBatch, std::shared_ptr<const types::RecordBatch>>> in_memory;
    std::deque<types::RecordBatch> ready;
    // Keeps the listed segment files readable from the open until the cursor goes.
    std::optional<storage::segment::snapshot::SegmentPin> pin;
    std::size_t segment_index = 0;
    std::shared_ptr<const storage::segment::SegmentReader> reader;
    std::size_t row_group_position = 0;
    // Decode-ahead: the channel's receiving end while the thread feeds it, the bytes it sent and this
    // cursor has not taken yet, and whether it delivered everything before closing.
    std::optional<common::bounded_channel::Receiver<DecodedItem>> decode;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_in_flight;
    std::shared_ptr<std::atomic<bool>> decode_finished;
    bool decode_ahead = false;
    bool channel_closed = false;
    bool started = false;
    // The open is for the sink road: no decode thread.
    bool feeding = false;
    // Set by the open: false when the `ScanSpec` assumes an order (`assumed_order`) that what the scan pinned
    // does not prove, so the rows must be sorted above it.
    bool order_proven = true;
    // Last, so it is raised before the receiver goes.
    cursor::StopOnDrop stop;

    // Appends `column IN (values)` to the `ScanSpec` and rebuilds the read plan; refused (false) once started or
    // for an empty list. A hash join's runtime IN filter arrives here.
    bool add_in_list_filter(std::uint64_t column, std::vector<types::ScalarValue> values);

    // The next batch (opening on the first call), none at the end of the stream.
    std::optional<types::RecordBatch> next_batch();
    // Before the first pull: opens, feeds every segment row group to `sink` inside the row-group tasks
    // (`scan_executor::feed_row_groups`), and leaves the in-memory rows to `next_batch`. Refused (false,
    // nothing read) once started, under a row limit, or when the `ScanSpec` assumes an order.
    bool drain_row_groups(RowGroupSink& sink);
    // Pins the inputs and chooses the road; called under the table's content read gate.
    void open();
    // The batch cut to `remaining` (which it counts down); none when nothing of it is wanted.
    std::optional<types::RecordBatch> take_limited(types::RecordBatch batch);

  private:
    std::optional<types::RecordBatch> next_decoded();
    std::optional<types::RecordBatch> next_inline();
    std::optional<types::RecordBatch> next_in_memory();
    void decode_window();
    // Raises `stop` and lets go of the channel: nothing more is wanted from the decode thread.
    void end_decode();
};

}  // namespace korvel::sql::execution::scan
