#include "storage/index/rebuild_scan.h"

#include <atomic>
#include <chrono>

#include "base/error.h"
#include "base/log.h"
#include "common/query_cancel.h"
#include "storage/index/state_ops.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index::constraints {

namespace {

constexpr std::string_view kRebuildScanTarget = "korvel::storage::index::constraints";

std::atomic<std::shared_ptr<const RebuildScan>> g_rebuild_scan;

bool rebuild_scan_row_deleted(const std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) != 0;
}

// Counts rows and checks the statement's cancellation every 1024 of them.
struct RebuildScanTicker {
    std::uint64_t rows = 0;
    void tick() {
        if ((rows++ & 1023) == 1023) common::query_cancel::check_current();
    }
};

}  // namespace

void install_rebuild_scan(RebuildScan scan) {
    std::shared_ptr<const RebuildScan> empty;
    g_rebuild_scan.compare_exchange_strong(empty, std::make_shared<const RebuildScan>(std::move(scan)));
}

void rebuild_snapshot_by_scan(const SnapshotScan& scan, const EntrySink& sink) {
    if (const auto installed = g_rebuild_scan.load()) {
        (*installed)(scan, sink);
        return;
    }
    scan_table_snapshot(scan, sink);
}

void scan_table_snapshot(const SnapshotScan& scan, const EntrySink& sink) {
    const auto start = std::chrono::steady_clock::now();
    RebuildScanTicker ticker;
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
            for (std::size_t k = 0; k < batch.num_rows(); ++k) {
                ticker.tick();
                if (rebuild_scan_row_deleted(bitmap, first + k)) continue;
                std::optional<KeyTuple> values = state_ops::row_key_tuple(batch, k);
                if (!values) continue;
                sink({std::move(*values), path, first + k});
                ++entries;
            }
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
        for (std::size_t k = 0; k < batch->num_rows(); ++k) {
            ticker.tick();
            KeyTuple values;
            values.reserve(positions.size());
            for (const std::size_t at : positions) {
                types::ScalarValue v = batch->columns()[at].scalar(k);
                if (v.is_null()) break;
                values.push_back(std::move(v));
            }
            if (values.size() != positions.size()) continue;
            sink({std::move(values), std::string(), k});
            ++entries;
        }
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
