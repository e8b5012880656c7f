// Catching an index state up with the rows its table's segments gained since its watermark.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "storage/index/index_manager.h"
#include "storage/index/state_ops.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::index {

namespace {

using RefreshClock = std::chrono::steady_clock;

struct RefreshEntry {
    KeyTuple values;
    std::string path;
    std::uint64_t row = 0;
};

bool refresh_row_deleted(const std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) != 0;
}

}  // namespace

std::optional<StatePtr> IndexManager::refresh_stale_state(std::string_view database, std::string_view table,
                                                          std::string_view index, const StatePtr& state) {
    const std::vector<std::string>& columns = state->base().header().columns;
    if (columns.empty()) return std::nullopt;
    const std::uint64_t epoch = segments_->flush_epoch(database, table);
    const std::string key = index_manager::state_key(database, table, index);

    std::unique_lock maintenance(state->maintenance_lock());
    auto cached_now = [&]() -> StatePtr {
        std::shared_lock lock(states_->lock);
        auto it = states_->map.find(key);
        return it == states_->map.end() ? nullptr : it->second;
    };
    if (cached_now() != state) {
        StatePtr other = cached_now();
        if (other) {
            const auto have = other->flush_epoch();
            if (have && *have == segments_->flush_epoch(database, table)) return other;
        }
        return std::nullopt;
    }

    const auto scan_start = RefreshClock::now();
    const UniqueIndexState::SegmentRows old_rows = state->segment_rows();
    UniqueIndexState::SegmentRows new_rows;
    std::vector<RefreshEntry> entries;
    std::uint64_t rows_read = 0;
    const fs::path table_dir = base_dir_ / std::string(database) / std::string(table);
    std::vector<fs::path> listed;
    if (files_.stat(table_dir)) listed = segment::snapshot::list_segments(segments_->ctx(), table_dir);
    for (const fs::path& seg : listed) {
        const auto open_start = RefreshClock::now();
        const auto reader = segments_->cached_segment_reader(seg);
        const std::uint64_t total = reader->total_rows();
        const auto open_time = RefreshClock::now() - open_start;
        if (open_time > std::chrono::microseconds(1000)) print_insert_profile("stale_reader_open", total, open_time);
        const std::string path = segment::path_text::of(seg);
        const auto old_it = old_rows.find(path);
        const std::uint64_t done = old_it == old_rows.end() ? 0 : old_it->second;
        new_rows[path] = total;
        if (done >= total) continue;
        std::vector<std::size_t> positions;
        positions.reserve(columns.size());
        for (const std::string& c : columns) {
            const auto at = types::Schema::column_index(reader->columns(), c);
            if (!at) {
                throw DbError::storage("unique index column '" + c + "' missing from segment " + path);
            }
            positions.push_back(*at);
        }
        const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
        const auto& starts = reader->row_group_starts();
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            const std::uint64_t first = starts[g];
            const std::uint64_t n = reader->row_group_rows(g);
            if (done >= first + n) continue;
            const auto read_start = RefreshClock::now();
            const types::RecordBatch batch = reader->read_row_group(g, positions, false, false);
            rows_read += n;
            const auto read_time = RefreshClock::now() - read_start;
            if (read_time > std::chrono::microseconds(5000)) print_insert_profile("stale_rg_read", n, read_time);
            for (std::size_t k = 0; k < batch.num_rows(); ++k) {
                if (refresh_row_deleted(bitmap, first + k)) continue;
                std::optional<KeyTuple> values = state_ops::row_key_tuple(batch, k);
                if (!values) continue;
                entries.push_back({std::move(*values), path, first + k});
            }
        }
    }
    print_insert_profile("stale_scan_total", rows_read, RefreshClock::now() - scan_start);

    const auto prepare_start = RefreshClock::now();
    std::vector<index_codec::DeltaRecord::Insert> records;
    records.reserve(entries.size());
    for (RefreshEntry& e : entries) {
        EncodedKey k = index_codec::encode_key(e.values);
        records.push_back({std::move(k), std::move(e.values), {std::move(e.path), e.row}});
    }
    entries.clear();
    print_insert_profile("stale_prepare", records.size(), RefreshClock::now() - prepare_start);

    const IndexPaths p = index_paths(database, table, index);
    const auto append_start = RefreshClock::now();
    if (!records.empty()) {
        files_.create_directories(p.dir);
        const std::uint64_t length =
            index_codec::append_insert_records_synced(files_, p.delta(), records, state->delta_length());
        state->set_delta_length(length);
    }
    print_insert_profile("stale_delta_append", records.size(), RefreshClock::now() - append_start);

    std::uint64_t size = 0;
    {
        std::unique_lock lock(state->delta_lock());
        index_codec::DeltaState& delta = state->delta();
        for (index_codec::DeltaRecord::Insert& r : records) {
            delta.inserted[std::move(r.key)].push_back(std::move(r.location));
            ++delta.inserted_count;
        }
        size = delta_size_of(delta);
    }
    const std::uint64_t threshold = compaction_threshold(state->base().total());
    state->set_watermark(epoch, std::move(new_rows));

    const auto persist_start = RefreshClock::now();
    std::unique_lock progress_writer(progress_mu_);
    // The cached state's watermark, read under the lock: the last writer of the file writes the newest.
    if (StatePtr now = cached_now()) {
        const IndexWatermark w = now->watermark();
        files_.create_directories(p.dir);
        const std::vector<std::uint8_t> bytes = index_codec::encode_progress(w);
        const std::span<const std::uint8_t> all(bytes);
        files_.replace_atomic_with(
            p.progress(),
            [&](platform::File& f) {
                f.write_all(all.first(all.size() / 2));
                files_.crash_point(kRefreshProgressWriting);
                f.write_all(all.subspan(all.size() / 2));
            },
            {.temp_path = p.progress_tmp(), .before_rename_step = kRefreshProgressSynced});
    }
    progress_writer.unlock();
    print_insert_profile("stale_progress_persist", size, RefreshClock::now() - persist_start);
    print_insert_profile("stale_needs_compaction", size >= threshold ? 1 : 0, std::chrono::nanoseconds(0));
    maintenance.unlock();
    if (size >= threshold) request_compaction(database, table, index, state);
    return state;
}

void IndexManager::refresh_for_bulk(std::string_view database, std::string_view table, std::string_view index) {
    const auto start = RefreshClock::now();
    std::optional<StatePtr> state = load_state(database, table, index);
    if (!state) {
        print_insert_profile("refresh_no_state", 0, RefreshClock::now() - start);
        return;
    }
    const auto have = (*state)->flush_epoch();
    if (have && *have == segments_->flush_epoch(database, table)) {
        print_insert_profile("refresh_current", 0, RefreshClock::now() - start);
        return;
    }
    const auto second = RefreshClock::now();
    refresh_stale_state(database, table, index, *state);
    print_insert_profile("refresh_stale", 0, RefreshClock::now() - second);
}

std::optional<IndexStatus> IndexManager::index_status(std::string_view database, std::string_view table,
                                                      std::string_view index) {
    std::optional<StatePtr> state = load_state(database, table, index);
    if (!state) return std::nullopt;
    const UniqueIndexState& s = **state;
    std::shared_lock lock(s.delta_lock());
    const BaseFileHeader& h = s.base().header();
    return IndexStatus{h.database, h.table, h.index, h.columns, s.base().total() + s.delta().inserted_count};
}

}  // namespace korvel::storage::index
