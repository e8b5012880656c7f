#include "storage/index/rebuild_scan.h"

#include <atomic>
#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/log.h"
#include "common/query_cancel.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_array.h"
#include "types/row_keys.h"

namespace korvel::storage::index::constraints {

namespace {

constexpr std::string_view kRebuildScanTarget = "korvel::storage::index::constraints";

std::atomic<std::shared_ptr<const RebuildScan>> g_rebuild_scan;

bool rebuild_scan_row_deleted(const std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) != 0;
}

// Counts rows and checks the statement's cancellation once in every 1024 of them.
struct RebuildScanTicker {
    std::uint64_t rows = 0;
    void advance(std::size_t n) {
        const std::uint64_t before = rows;
        rows += n;
        if (before / 1024 != rows / 1024) common::query_cancel::check_current();
    }
};

constexpr std::size_t kScanChunk = 1024;

// Hands rows [0, rows) of the key columns to the sink a chunk at a time; `deleted` says which are gone.
template <class Deleted>
void rebuild_scan_rows(KeysSink& sink, std::span<const types::ColumnArray* const> columns, std::size_t rows,
                       std::string_view source, std::uint64_t first_position, Deleted&& deleted,
                       types::RowKeys& keys, std::vector<std::uint32_t>& taken, RebuildScanTicker& ticker,
                       std::uint64_t& entries) {
    for (std::size_t from = 0; from < rows; from += kScanChunk) {
        const std::size_t to = std::min(rows, from + kScanChunk);
        ticker.advance(to - from);
        keys.encode(columns, from, to, types::KeyFloats::Canonical);
        taken.clear();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!keys.has_null(i) && !deleted(from + i)) taken.push_back(static_cast<std::uint32_t>(i));
        }
        if (taken.empty()) continue;
        sink.take(ScannedKeys{keys, taken, source, first_position + from, columns, from});
        entries += taken.size();
    }
}

// Hands every taken row on as an entry of its own.
class EntryKeysSink final : public KeysSink {
  public:
    explicit EntryKeysSink(const EntrySink& sink) : sink_(sink) {}
    void take(const ScannedKeys& keys) override {
        for (const std::uint32_t i : keys.taken) {
            sink_({keys.values(i), std::string(keys.source), keys.first_position + i});
        }
    }

  private:
    const EntrySink& sink_;
};

}  // namespace

void install_rebuild_scan(RebuildScan scan) {
    std::shared_ptr<const RebuildScan> empty;
    g_rebuild_scan.compare_exchange_strong(empty, std::make_shared<const RebuildScan>(std::move(scan)));
}

KeyTuple ScannedKeys::values(std::size_t i) const {
    KeyTuple out;
    out.reserve(columns.size());
    for (const types::ColumnArray* c : columns) out.push_back(c->scalar(first_row + i));
    return out;
}

void rebuild_snapshot_by_scan(const SnapshotScan& scan, KeysSink& keys, const EntrySink& entries) {
    if (const auto installed = g_rebuild_scan.load()) {
        (*installed)(scan, entries);
        return;
    }
    scan_table_keys(scan, keys);
}

void rebuild_snapshot_by_scan(const SnapshotScan& scan, const EntrySink& sink) {
    EntryKeysSink keys(sink);
    rebuild_snapshot_by_scan(scan, keys, sink);
}

void scan_table_snapshot(const SnapshotScan& scan, const EntrySink& sink) {
    EntryKeysSink keys(sink);
    scan_table_keys(scan, keys);
}

void scan_table_keys(const SnapshotScan& scan, KeysSink& sink) {
    const auto start = std::chrono::steady_clock::now();
    RebuildScanTicker ticker;
    types::RowKeys keys;
    std::vector<std::uint32_t> taken;
    std::vector<const types::ColumnArray*> columns;
    std::uint64_t entries = 0;
    segment_manager::SegmentManager& segments = scan.segments;
    std::vector<fs::path> listed;
    if (segments.ctx().files().stat(scan.table_dir)) {
        listed = segment::snapshot::list_segments(segments.ctx(), scan.table_dir);
    }
    std::vector<std::size_t> positions;
    for (const fs::path& seg : listed) {
        const auto reader = segments.cached_segment_reader(seg);
        const std::string path = segment::path_text::of(seg);
        positions.clear();
        for (const std::string& c : scan.key_columns) {
            const auto at = types::Schema::column_index(reader->columns(), c);
            if (!at) throw DbError::storage("unique index column '" + c + "' missing from segment " + path);
            positions.push_back(*at);
        }
        const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
        const auto& starts = reader->row_group_starts();
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            const std::uint64_t first = starts[g];
            const types::RecordBatch batch = reader->read_row_group(g, positions, false, false);
            columns.clear();
            for (const types::ColumnArray& c : batch.columns()) columns.push_back(&c);
            rebuild_scan_rows(
                sink, columns, batch.num_rows(), path, first,
                [&](std::size_t k) { return rebuild_scan_row_deleted(bitmap, first + k); }, keys, taken, ticker,
                entries);
        }
    }
    for (const auto& m : scan.memtables) {
        positions.clear();
        for (const std::string& c : scan.key_columns) {
            const auto at = types::Schema::column_index(m->schema(), c);
            if (!at) break;
            positions.push_back(*at);
        }
        if (positions.size() != scan.key_columns.size()) continue;
        // A spilled memtable is read back: skipping its rows would leave their keys out of the index.
        memtable::Memtable::BatchPtr batch = m->pending_snapshot();
        if (!batch && m->is_spilled()) batch = m->share_batch(segments.ctx());
        if (!batch) continue;
        columns.clear();
        for (const std::size_t at : positions) columns.push_back(&batch->columns()[at]);
        rebuild_scan_rows(
            sink, columns, batch->num_rows(), std::string_view(), 0, [](std::size_t) { return false; }, keys,
            taken, ticker, entries);
    }
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    common::log::warn(kRebuildScanTarget, "unique index snapshot rebuild from full-table scan",
                      {{"table", scan.table},
                       {"key_columns", scan.key_columns.size()},
                       {"entries", entries},
                       {"elapsed_ms", elapsed_ms},
                       {"reason", scan.reason}});
}

}  // namespace korvel::storage::index::constraints
