#pragma once
// The table scan operator, the leaf of every operator tree that reads a table, in one of two forms chosen
// when it is built: a streaming cursor that returns batches as it reads them, or (below an ORDER BY) a
// materialized scan that reads the whole result on its first pull. Before rows are read a hash join may
// hand it an IN list, which joins the `ScanSpec`'s conditions.
//
//   ScanExec scan = ScanExec::create(spec, storage, meta.columns, meta, "db");   // `ScanExec::new`
//   scan.push_in_list_filter({.column = 2, .values = keys});
//
// Owned by its operator tree; used by the query's thread only. Move-only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bounded_channel.h"
#include "sql/execution/operators/operator.h"
#include "sql/execution/scan/cursor.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/scan_storage.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/snapshot.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
class SegmentReader;
}

namespace korvel::sql::execution::scan {

// The streaming form. The segment list, pin, decode channel and reader state join it with the cursor's
// reads; until the first pull (`started`) conditions may still be added. Dropping it raises `stop` and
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
    // Last, so it is raised before the receiver goes.
    cursor::StopOnDrop stop;

    // Appends `column IN (values)` to the `ScanSpec` and rebuilds the read plan; refused (false) once started or
    // for an empty list.
    bool add_in_list_filter(std::uint64_t column, std::vector<types::ScalarValue> values);

    // The next batch (opening on the first call), none at the end of the stream.
    std::optional<types::RecordBatch> next_batch();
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

// The materialized form: what the scan executor reads from, and its batches once collected.
struct MaterializedForm {
    ScanSpec spec;
    storage::catalog::schema::TableMeta table_meta;
    ScanStorage storage;
    std::vector<types::ColumnDef> schema;
    std::string database;
    std::optional<std::deque<types::RecordBatch>> batches;
};

class ScanExec final : public operators::Operator {
  public:
    // `ScanExec::new`: the streaming form unless the `ScanSpec` sits below an ORDER BY; `output_columns` is the
    // schema. Never fails.
    static ScanExec create(ScanSpec spec, ScanStorage storage, std::vector<types::ColumnDef> schema,
                           storage::catalog::schema::TableMeta table_meta, std::string database);
    // `ScanExec::new_streaming`: none when the `ScanSpec` may not be streamed (`has_order`).
    static std::optional<ScanExec> create_streaming(ScanSpec spec, ScanStorage storage,
                                                    std::vector<types::ColumnDef> schema,
                                                    storage::catalog::schema::TableMeta table_meta,
                                                    std::string database);

    // Replaces the output column definitions.
    ScanExec with_output_columns(std::vector<types::ColumnDef> columns) &&;

    // ---- rows
    std::optional<types::RecordBatch> next_batch() override;
    // ---- filters handed down by a hash join
    // An empty list is refused; the streaming form asks its cursor; the materialized form takes the list
    // while its batches are not yet collected.
    bool push_in_list_filter(operators::InListFilter filter) override;

    bool is_streaming() const { return std::holds_alternative<ScanCursor>(form_); }
    // Null for the other form.
    const ScanCursor* cursor() const { return std::get_if<ScanCursor>(&form_); }
    const MaterializedForm* materialized() const { return std::get_if<MaterializedForm>(&form_); }
    const std::optional<std::vector<types::ColumnDef>>& output_columns() const { return output_columns_; }

  private:
    using Form = std::variant<ScanCursor, MaterializedForm>;
    ScanExec(Form form, std::vector<types::ColumnDef> output_columns)
        : output_columns_(std::move(output_columns)), form_(std::move(form)) {}

    std::optional<std::vector<types::ColumnDef>> output_columns_;
    Form form_;
};

}  // namespace korvel::sql::execution::scan
