/*
 * Reads the key columns of a table's segments and memtables and hands the encoded keys of live
 * rows to a sink. Segments and memtables each have a loop that finds the key columns and gathers
 * them as column pointers; both then feed one chunking routine that encodes, filters and calls the
 * sink. The buffers in the scan state are overwritten from chunk to chunk, so a sink must copy
 * what it wants to keep. The snapshot rebuild first collects readers and batches under the content
 * gate and scans them after leaving it, while the two narrower scans fetch one input at a time.
 */
#include "storage/index/rebuild_scan.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "common/query_cancel.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_array.h"
#include "types/row_keys.h"

namespace korvel::storage::index::constraints {

namespace {

constexpr std::string_view kRebuildScanTarget = "korvel::storage::index::constraints";

// One bit per row, lowest bit first: row 10 is byte 1, mask 1 << 2. The size test comes first so
// that a row past the bitmap's end is never looked up.
bool rebuild_scan_row_deleted(const std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) != 0;
}

// Counts rows and checks the statement's cancellation once in every 1024 of them.
struct RebuildScanTicker {
    std::uint64_t rows = 0;
    // Compares the count's multiples of 1024 before and after. Going from 1000 to 1100 crosses one
    // and checks; going from 1100 to 1200 does not. A single large step checks once, however many
    // multiples it passes.
    void advance(std::size_t n) {
        const std::uint64_t before = rows;
        rows += n;
        if (before / 1024 != rows / 1024) common::query_cancel::check_current();
    }
};

// Equal to the ticker's interval, so a full chunk crosses exactly one multiple and makes one
// cancellation check.
constexpr std::size_t kScanChunk = 1024;

// One scan's buffers, reused from row group to row group, and its count of entries.
struct RebuildScanState {
    // Carried over between row groups, so that small ones add up to the next check.
    RebuildScanTicker ticker;
    types::RowKeys keys;
    // Key indexes within the current chunk, not rows of the group or the segment.
    std::vector<std::uint32_t> taken;
    std::vector<const types::ColumnArray*> columns;  // the key columns of the rows at hand
    // Where the key columns sit in the segment or memtable at hand.
    std::vector<std::size_t> positions;
    std::uint64_t entries = 0;
};

// Hands rows [0, rows) of the key columns to the sink a chunk at a time; `deleted` says which are gone.
template <class Deleted>
void rebuild_scan_rows(KeysSink& sink, RebuildScanState& state, std::size_t rows, std::string_view source,
                       std::uint64_t first_position, Deleted&& deleted) {
    const std::span<const types::ColumnArray* const> columns = state.columns;
    types::RowKeys& keys = state.keys;
    std::vector<std::uint32_t>& taken = state.taken;
    // The last chunk may be short: 2500 rows go out as [0, 1024), [1024, 2048) and [2048, 2500).
    for (std::size_t from = 0; from < rows; from += kScanChunk) {
        const std::size_t to = std::min(rows, from + kScanChunk);
        // Comes before the encoding, so a cancelled statement ends without this chunk reaching the
        // sink.
        state.ticker.advance(to - from);
        keys.encode(columns, from, to, types::KeyFloats::Canonical);
        taken.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // A key with a NULL in it is left out altogether. `deleted` takes the row counted from
            // the start of the columns, while `taken` keeps the index within the chunk: with from
            // = 1024 and i = 5 it is asked about row 1029 and 5 is stored.
            if (!keys.has_null(i) && !deleted(from + i)) taken.push_back(static_cast<std::uint32_t>(i));
        }
        if (taken.empty()) continue;
        // Two origins travel with the chunk. With first_position = 5000 and from = 1024, key 5
        // lives at position 6029 of the source, and its values are at row 1029 of the columns.
        sink.take(ScannedKeys{keys, taken, source, first_position + from, columns, from});
        state.entries += taken.size();
    }
}

}  // namespace

// Leaving defs empty is what selects lookup by name alone in validate_keys_of_segments.
ScanKeys ScanKeys::of_names(std::span<const std::string> names) {
    return ScanKeys{std::vector<std::string>(names.begin(), names.end()), {}};
}

// Fills names and defs in step, in the order of the positions, which becomes the order of the
// key's columns. The defs point into `columns`, so the caller has to keep that storage alive and
// in place while the result is used.
ScanKeys ScanKeys::of_positions(std::span<const types::ColumnDef> columns, std::span<const std::uint64_t> positions) {
    ScanKeys out;
    for (const std::uint64_t p : positions) {
        if (p >= columns.size()) throw InternalFault("key column position beyond the table's columns");
        out.names.push_back(columns[static_cast<std::size_t>(p)].name);
        out.defs.push_back(&columns[static_cast<std::size_t>(p)]);
    }
    return out;
}

// `i` is a key index as found in `taken`, not an index into `taken`. first_row shifts it to the
// row in the columns.
KeyTuple ScannedKeys::values(std::size_t i) const {
    KeyTuple out;
    out.reserve(columns.size());
    for (const types::ColumnArray* c : columns) out.push_back(c->scalar(first_row + i));
    return out;
}

void EntryKeysSink::take(const ScannedKeys& keys) {
    for (const std::uint32_t i : keys.taken) {
        // Each entry gets its own copy of the source path, as the view in ScannedKeys holds only
        // for this call.
        next_({keys.values(i), std::string(keys.source), keys.first_position + i});
    }
}

namespace {

using OpenedSegment = std::pair<fs::path, std::shared_ptr<const segment::SegmentReader>>;

// Resolves the key columns once per segment, since segments can differ in their columns, and then
// applies that mapping to each row group.
std::uint64_t validate_keys_of_segments(std::span<const OpenedSegment> opened, const ScanKeys& scan_keys,
                                        KeysSink& sink) {
    RebuildScanState state;
    std::vector<const types::ColumnArray*>& columns = state.columns;
    std::vector<std::size_t>& positions = state.positions;
    // Where each key column comes from in one segment: a read position, or none for a column it lacks.
    std::vector<std::optional<std::size_t>> sources;
    std::vector<types::ColumnArray> filled;
    for (const auto& [seg, reader] : opened) {
        const std::string path = segment::path_text::of(seg);
        positions.clear();
        sources.clear();
        for (std::size_t k = 0; k < scan_keys.names.size(); ++k) {
            // Without definitions only an exact lookup by name is possible, and a miss is the
            // error below. With them a miss is allowed and leads to a filled column.
            const std::optional<std::size_t> at =
                scan_keys.defs.empty() ? types::Schema::column_index(reader->columns(), scan_keys.names[k])
                                       : segment::catalog_view::find_in_segment(*scan_keys.defs[k], reader->columns());
            if (!at && scan_keys.defs.empty()) {
                throw DbError::storage("unique index column '" + scan_keys.names[k] + "' missing from segment " +
                                       path);
            }
            if (at) {
                // Records the slot in the read batch, not the column's place in the segment. For
                // keys a, b, c with a at 4, b missing and c at 1, positions becomes {4, 1} and
                // sources becomes {0, none, 1}.
                sources.emplace_back(positions.size());
                positions.push_back(*at);
            } else {
                sources.emplace_back(std::nullopt);
            }
        }
        const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
        const auto& starts = reader->row_group_starts();
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            const std::uint64_t first = starts[g];
            const types::RecordBatch batch = reader->read_row_group(g, positions, false, false);
            const std::uint64_t rows = reader->row_group_rows(g);
            filled.clear();
            filled.reserve(sources.size());
            for (std::size_t k = 0; k < sources.size(); ++k) {
                // Only missing columns are added, in key order, which is the order next_filled
                // walks through below.
                if (!sources[k]) filled.push_back(segment::reader::fill_missing_column(*scan_keys.defs[k], rows));
            }
            // Rebuilt for every row group, because the pointers lead into this group's batch and
            // fill columns. They are taken once `filled` is complete, so no later push_back can
            // move what they point to.
            columns.clear();
            std::size_t next_filled = 0;
            for (const std::optional<std::size_t>& s : sources) {
                columns.push_back(s ? &batch.columns()[*s] : &filled[next_filled++]);
            }
            // When the segment lacks every key column nothing is read, so the count comes from the
            // row group rather than from a batch without columns.
            const std::size_t n = positions.empty() ? static_cast<std::size_t>(rows) : batch.num_rows();
            // The bitmap is numbered by row in the segment, the callback by row in the group: with
            // first = 3000, row 10 tests bit 3010.
            rebuild_scan_rows(sink, state, n, path, first,
                              [&](std::size_t k) { return rebuild_scan_row_deleted(bitmap, first + k); });
        }
    }
    return state.entries;
}

// The rows a memtable holds now; a spilled one is read back, since skipping its rows would leave their keys
// out of the index.
memtable::Memtable::BatchPtr memtable_rows(segment_manager::SegmentManager& segments, memtable::Memtable& m) {
    // The result stays null when there is no pending snapshot and the memtable is not spilled;
    // validate_keys_of_batches passes over such an entry.
    memtable::Memtable::BatchPtr batch = m.pending_snapshot();
    if (!batch && m.is_spilled()) batch = m.share_batch(segments.ctx());
    return batch;
}

// `batches[i]` holds the rows of `memtables[i]`, or none.
std::uint64_t validate_keys_of_batches(std::span<const std::shared_ptr<memtable::Memtable>> memtables,
                                       std::span<const memtable::Memtable::BatchPtr> batches,
                                       const ScanKeys& scan_keys, KeysSink& sink) {
    RebuildScanState state;
    std::vector<const types::ColumnArray*>& columns = state.columns;
    std::vector<std::size_t>& positions = state.positions;
    for (std::size_t i = 0; i < memtables.size() && i < batches.size(); ++i) {
        const auto& m = memtables[i];
        positions.clear();
        // Stops at the first column the schema lacks, which leaves positions short, and the size
        // test below then skips the memtable. The definitions are not consulted here, so nothing
        // is filled in.
        for (const std::string& c : scan_keys.names) {
            const auto at = types::Schema::column_index(m->schema(), c);
            if (!at) break;
            positions.push_back(*at);
        }
        if (positions.size() != scan_keys.names.size()) continue;
        const memtable::Memtable::BatchPtr& batch = batches[i];
        if (!batch) continue;
        columns.clear();
        for (const std::size_t at : positions) columns.push_back(&batch->columns()[at]);
        // Memtable rows have no delete bitmap to consult here, and with a first position of 0 an
        // entry's position is simply its row in the batch.
        rebuild_scan_rows(sink, state, batch->num_rows(), std::string_view(), 0, [](std::size_t) { return false; });
    }
    return state.entries;
}

}  // namespace

std::uint64_t validate_keys_by_scan(segment_manager::SegmentManager& segments, std::span<const fs::path> paths,
                                    const ScanKeys& scan_keys, KeysSink& sink) {
    std::uint64_t entries = 0;
    for (const fs::path& seg : paths) {
        // Held for one turn of the loop, so this scan keeps at most one reader at a time.
        const OpenedSegment one{seg, segments.cached_segment_reader(seg)};
        entries += validate_keys_of_segments(std::span(&one, 1), scan_keys, sink);
    }
    return entries;
}

std::uint64_t validate_keys_in_memtables(segment_manager::SegmentManager& segments,
                                         std::span<const std::shared_ptr<memtable::Memtable>> memtables,
                                         const ScanKeys& scan_keys, KeysSink& sink) {
    std::uint64_t entries = 0;
    for (const auto& m : memtables) {
        // Fetched and dropped per memtable, so rows read back from a spill are not all held at
        // once by this loop.
        const memtable::Memtable::BatchPtr batch = memtable_rows(segments, *m);
        entries += validate_keys_of_batches(std::span(&m, 1), std::span(&batch, 1), scan_keys, sink);
    }
    return entries;
}

void rebuild_snapshot_by_scan(const SnapshotScan& scan, KeysSink& sink) {
    const auto start = std::chrono::steady_clock::now();
    segment_manager::SegmentManager& segments = scan.segments;
    // Segments and memtable rows are taken in one hold of the content gate: a flush publishing between the
    // listing and the memtables' reading would leave its rows in neither, and their keys unchecked. The
    // opened readers keep their files through a compaction that retires them.
    std::vector<OpenedSegment> opened;
    std::vector<memtable::Memtable::BatchPtr> batches;
    const auto take = [&] {
        if (segments.ctx().files().stat(scan.table_dir)) {
            for (fs::path& p : segment::snapshot::list_segments(segments.ctx(), scan.table_dir)) {
                // Fetched before the path is moved into `opened`, as the lookup still needs it.
                std::shared_ptr<const segment::SegmentReader> reader = segments.cached_segment_reader(p);
                opened.emplace_back(std::move(p), std::move(reader));
            }
        }
        batches.reserve(scan.memtables.size());
        // Null batches are kept too, so that batches[i] goes on matching scan.memtables[i].
        for (const auto& m : scan.memtables) batches.push_back(memtable_rows(segments, *m));
    };
    // The gate is named by the last two parts of the table directory: for a path ending in
    // sales/orders these are "sales" and "orders".
    segments.with_table_read_gate(segment::path_text::of(scan.table_dir.parent_path().filename()),
                                  segment::path_text::of(scan.table_dir.filename()), take);
    segments.ctx().files().crash_point(kRebuildAfterInputs);
    // Runs after the gate call has returned, so encoding and the sink's work do not prolong the
    // hold.
    std::uint64_t entries = validate_keys_of_segments(opened, scan.keys, sink);
    entries += validate_keys_of_batches(scan.memtables, batches, scan.keys, sink);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Reached only when both scans finish; an error from a read, the sink or a cancellation leaves
    // without this line. The elapsed time includes waiting for the gate.
    common::log::warn(kRebuildScanTarget, "unique index snapshot rebuild from full-table scan",
                      {{"table", scan.table},
                       {"key_columns", scan.keys.names.size()},
                       {"entries", entries},
                       {"elapsed_ms", elapsed_ms},
                       {"reason", scan.reason}});
}

}  // namespace korvel::storage::index::constraints
