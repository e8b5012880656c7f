// Catching an index state up with the rows its table's segments gained since its watermark.

#include <algorithm>
#include <functional>
#include <utility>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "common/exec_pool.h"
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

bool refresh_row_deleted(const std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) != 0;
}

bool same_columns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const std::string& x, const std::string& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [&](char p, char q) { return lower(p) == lower(q); });
    });
}

// What a refresh leaves to do once its state is current in memory, run once; dropped unrun, it runs then
// and its failure is left to the next writer of the state, which finds the delta file's torn end.
struct RefreshRest {
    std::unique_lock<std::mutex> maintenance;
    std::function<void()> body;
    bool done = false;
    void run() {
        if (std::exchange(done, true)) return;
        body();
    }
    ~RefreshRest() {
        try {
            run();
        } catch (...) {
        }
    }
};

// A placed row the refresh indexes: its key's place in the payload, its segment row and its segment's path.
struct PlacedRow {
    std::size_t payload_row = 0;
    std::uint64_t row = 0;
    const std::string* path = nullptr;
};

// The runs a bulk append placed in one segment, by segment row, and whether they hold a row range whole.
class SegmentRuns {
  public:
    SegmentRuns(const PlacedKeys* placed, const std::string& path) {
        if (!placed) return;
        for (const segment_manager::PlacedRun& r : placed->placed) {
            if (r.rows > 0 && r.payload_row + r.rows <= placed->keys.size() &&
                (placed->exact_values.empty() || r.payload_row + r.rows <= placed->exact_values.size()) &&
                segment::path_text::of(r.segment) == path) {
                runs_.push_back(&r);
            }
        }
        std::sort(runs_.begin(), runs_.end(), [](const auto* x, const auto* y) { return x->segment_row < y->segment_row; });
    }

    // The run holding segment row `row`, or null.
    const segment_manager::PlacedRun* at(std::uint64_t row) const {
        auto it = std::upper_bound(runs_.begin(), runs_.end(), row,
                                   [](std::uint64_t r, const auto* run) { return r < run->segment_row; });
        if (it == runs_.begin()) return nullptr;
        const segment_manager::PlacedRun* run = *(it - 1);
        return row < run->segment_row + run->rows ? run : nullptr;
    }

    bool cover(std::uint64_t first, std::uint64_t end) const {
        while (first < end) {
            const segment_manager::PlacedRun* run = at(first);
            if (!run) return false;
            first = run->segment_row + run->rows;
        }
        return true;
    }

  private:
    std::vector<const segment_manager::PlacedRun*> runs_;
};

// Payload row p's values as a delta record carries them, read before its key is moved out.
std::string_view placed_value_bytes(const PlacedKeys& placed, std::size_t p) {
    return placed.exact_values.empty() ? placed.keys[p] : placed.exact_values[p];
}

index_codec::DeltaRecord::Insert placed_record(PlacedKeys& placed, std::size_t p, const std::string& path,
                                               std::uint64_t row) {
    KeyTuple values = index_codec::decode_key(placed_value_bytes(placed, p));
    return {std::move(placed.keys[p]), std::move(values), {path, row}};
}

}  // namespace

std::optional<StatePtr> IndexManager::refresh_stale_state(std::string_view database, std::string_view table,
                                                          std::string_view index, const StatePtr& state,
                                                          PlacedKeys* placed, std::function<void()>* rest) {
    const std::vector<std::string>& columns = state->base().header().columns;
    if (columns.empty()) return std::nullopt;
    if (placed && !same_columns(placed->columns, columns)) placed = nullptr;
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
    std::vector<index_codec::DeltaRecord::Insert> records;
    // While every new row is a placed one, its payload row and segment row only: the keys stay in `placed`
    // and each segment's path is held once, in `paths`. The first row read from a segment turns them into
    // records, so that the records keep the rows' order.
    bool light = placed != nullptr;
    std::vector<PlacedRow> placed_rows;
    std::deque<std::string> paths;
    if (placed) placed_rows.reserve(placed->keys.size());
    const auto to_records = [&] {
        records.reserve(records.size() + placed_rows.size());
        for (const PlacedRow& r : placed_rows) records.push_back(placed_record(*placed, r.payload_row, *r.path, r.row));
        placed_rows.clear();
        light = false;
    };
    std::uint64_t rows_read = 0;
    std::uint64_t rows_placed = 0;
    const fs::path table_dir = base_dir_ / std::string(database) / std::string(table);
    std::vector<fs::path> listed;
    if (files_.stat(table_dir)) listed = segment::snapshot::list_segments(segments_->ctx(), table_dir);
    for (const fs::path& seg : listed) {
        const auto open_start = RefreshClock::now();
        const auto reader = segments_->cached_segment_reader(seg);
        const std::uint64_t total = reader->total_rows();
        const auto open_time = RefreshClock::now() - open_start;
        if (open_time > std::chrono::microseconds(1000)) print_insert_profile("stale_reader_open", total, open_time);
        const std::string& path = paths.emplace_back(segment::path_text::of(seg));
        const auto old_it = old_rows.find(path);
        const std::uint64_t done = old_it == old_rows.end() ? 0 : old_it->second;
        new_rows[path] = total;
        if (done >= total) continue;
        const SegmentRuns runs(placed, path);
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
            const std::uint64_t from = std::max(done, first);
            if (runs.cover(from, first + n)) {
                // The append's own keys: the same values a read of the row group would give.
                for (std::uint64_t row = from; row < first + n;) {
                    const segment_manager::PlacedRun& run = *runs.at(row);
                    const std::uint64_t end = std::min(first + n, run.segment_row + run.rows);
                    for (; row < end; ++row) {
                        if (refresh_row_deleted(bitmap, row)) continue;
                        const std::uint64_t p = run.payload_row + (row - run.segment_row);
                        if (light) {
                            placed_rows.push_back({p, row, &path});
                        } else {
                            records.push_back(placed_record(*placed, p, path, row));
                        }
                    }
                }
                rows_placed += first + n - from;
                continue;
            }
            if (light) to_records();
            const auto read_start = RefreshClock::now();
            const types::RecordBatch batch = reader->read_row_group(g, positions, false, false);
            rows_read += n;
            const auto read_time = RefreshClock::now() - read_start;
            if (read_time > std::chrono::microseconds(5000)) print_insert_profile("stale_rg_read", n, read_time);
            for (std::size_t k = 0; k < batch.num_rows(); ++k) {
                if (refresh_row_deleted(bitmap, first + k)) continue;
                std::optional<KeyTuple> values = state_ops::row_key_tuple(batch, k);
                if (!values) continue;
                EncodedKey encoded = index_codec::encode_key(*values);
                records.push_back({std::move(encoded), std::move(*values), {path, first + k}});
            }
        }
    }
    print_insert_profile("stale_scan_total", rows_read, RefreshClock::now() - scan_start);
    if (placed) print_insert_profile("stale_placed", rows_placed, std::chrono::nanoseconds(0));

    const IndexPaths p = index_paths(database, table, index);
    const auto append_start = RefreshClock::now();
    std::uint64_t size = 0;
    const auto fold = [&] {
        std::unique_lock lock(state->delta_lock());
        index_codec::DeltaState& delta = state->delta();
        // One growth for the whole run rather than a rehash or two within it.
        std::vector<DeltaInserts::NewLocation> added;
        added.reserve(records.size());
        for (const index_codec::DeltaRecord::Insert& r : records) {
            added.push_back({r.key, delta.inserted.path_number(r.location.segment_path), r.location.row});
        }
        delta.inserted.add_all(added);
        delta.inserted_count += records.size();
        size = delta_size_of(delta);
    };
    const auto fold_placed = [&](const std::vector<PlacedRow>& rows) {
        std::unique_lock lock(state->delta_lock());
        index_codec::DeltaState& delta = state->delta();
        // A segment's rows come together: its path is numbered once per run of them.
        std::vector<DeltaInserts::NewLocation> added;
        added.reserve(rows.size());
        const std::string* path = nullptr;
        std::uint32_t number = 0;
        for (const PlacedRow& r : rows) {
            if (r.path != path) {
                path = r.path;
                number = delta.inserted.path_number(*path);
            }
            added.push_back({placed->keys[r.payload_row], number, r.row});
        }
        delta.inserted.add_all(added);
        delta.inserted_count += rows.size();
        size = delta_size_of(delta);
    };
    // The light road's write: its task reads the rows, the paths and the payload's keys until it is waited
    // for, which may be after this call returns.
    struct LightWrite {
        std::vector<PlacedRow> rows;
        std::deque<std::string> paths;
        std::uint64_t length = 0;
        common::exec_pool::Pending task;
    };
    std::shared_ptr<LightWrite> light_write;
    if (!placed_rows.empty()) {
        files_.create_directories(p.dir);
        light_write = std::make_shared<LightWrite>();
        light_write->rows = std::move(placed_rows);
        light_write->paths = std::move(paths);  // the rows' path pointers stay valid
        const std::uint64_t known = state->delta_length();
        // Encoded and written beside the fold, which copies the keys it links in. A failed write leaves the
        // delta in memory ahead of its file, with keys of rows the segments hold; the bulk caller then
        // invalidates the index.
        // The spans, not `placed`: the caller's key lists outlive the task, its `PlacedKeys` may not.
        light_write->task = common::exec_pool::submit([this, w = light_write.get(), keys = placed->keys,
                                                       values = placed->exact_values, delta = p.delta(), known] {
            std::vector<std::uint8_t> bytes;
            const std::size_t key_bytes = keys[w->rows.front().payload_row].size();
            bytes.reserve(w->rows.size() * (32 + 2 * key_bytes + w->rows.front().path->size()));
            for (const PlacedRow& r : w->rows) {
                const std::string_view key = keys[r.payload_row];
                index_codec::append_insert_record(bytes, key, values.empty() ? key : std::string_view(values[r.payload_row]),
                                                  *r.path, r.row);
            }
            w->length = index_codec::append_encoded_records_synced(files_, delta, std::span(&bytes, 1), known);
        });
        fold_placed(light_write->rows);
    } else if (records.empty()) {
        fold();
    } else if (placed) {
        files_.create_directories(p.dir);
        const std::vector<std::vector<std::uint8_t>> encoded = index_codec::encode_insert_records(records);
        const std::uint64_t known = state->delta_length();
        std::uint64_t length = 0;
        // The write and its sync run beside the fold, which takes the records apart. A failed write leaves
        // the delta in memory ahead of its file, with keys of rows the segments hold; the bulk caller then
        // invalidates the index.
        common::exec_pool::Pending write = common::exec_pool::submit(
            [&] { length = index_codec::append_encoded_records_synced(files_, p.delta(), encoded, known); });
        fold();
        write.wait();
        state->set_delta_length(length);
    } else {
        files_.create_directories(p.dir);
        const std::uint64_t length =
            index_codec::append_insert_records_synced(files_, p.delta(), records, state->delta_length());
        state->set_delta_length(length);
        fold();
    }
    print_insert_profile("stale_delta_append", records.size(), RefreshClock::now() - append_start);

    const std::uint64_t threshold = compaction_threshold(state->base().total());
    state->set_watermark(epoch, std::move(new_rows));

    // The rest needs no more than this state's maintenance lock: the light road's write ends, then the
    // progress file follows the delta.
    auto finish = std::make_shared<RefreshRest>();
    finish->maintenance = std::move(maintenance);
    finish->body = [this, light_write, state, p, key, size, threshold, database = std::string(database),
                    table = std::string(table), index = std::string(index), &finish = *finish] {
        if (light_write) {
            light_write->task.wait();
            state->set_delta_length(light_write->length);
        }
        persist_refresh_progress(p, key, size);
        print_insert_profile("stale_needs_compaction", size >= threshold ? 1 : 0, std::chrono::nanoseconds(0));
        finish.maintenance.unlock();
        if (size >= threshold) request_compaction(database, table, index, state);
    };
    if (rest && light_write) {
        *rest = [finish] { finish->run(); };
    } else {
        finish->run();
    }
    return state;
}

void IndexManager::persist_refresh_progress(const IndexPaths& p, const std::string& key, std::uint64_t size) {
    const auto cached_now = [&]() -> StatePtr {
        std::shared_lock lock(states_->lock);
        auto it = states_->map.find(key);
        return it == states_->map.end() ? nullptr : it->second;
    };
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
}

void IndexManager::refresh_for_bulk(std::string_view database, std::string_view table, std::string_view index,
                                    PlacedKeys* placed, std::function<void()>* rest) {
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
    refresh_stale_state(database, table, index, *state, placed, rest);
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
