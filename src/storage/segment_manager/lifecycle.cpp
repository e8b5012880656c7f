/*
 * Takes active segment writers out of a table's map under its writer lock and seals them after the
 * lock is released, so that slow file work does not hold up the table. Between the two steps an
 * in-flight registration keeps the segment's path known. A writer that does not get sealed goes
 * back into the map with its buffered rows. The flush and seal operations differ in which writers
 * they choose and in whether the others are flushed and kept open; the rest of the code counts,
 * lists, copies or discards active segments under the same lock.
 */
#include "storage/segment_manager/lifecycle.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "storage/segment/footer_guard.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;

namespace {

constexpr std::string_view kLifecycleTarget = "korvel::storage::segment_manager::lifecycle";
constexpr std::uint64_t kLifecycleMiB = 1048576;

// Buffered rows count too, so a writer that has not yet written anything to its file is still seen
// as holding data.
bool lifecycle_holds_rows(const ActiveSegmentWriter& w) {
    return w.rows_written() != 0 || w.rows_buffered() != 0;
}

// Looks at written rows and bytes only. A writer with nothing but buffered rows is not ready even
// when min_seal_bytes is 0.
bool lifecycle_seal_ready(const ActiveSegmentWriter& w, std::uint64_t min_seal_bytes) {
    return w.rows_written() != 0 && w.bytes_written() >= min_seal_bytes;
}

// A writer whose seal failed or never ran goes back under its key while the key is free; only a newer
// writer of the key makes it go, and then its buffered rows are lost and said so. The registration
// ends after the map has it back, so the path is never absent from both.
void lifecycle_put_back(lifecycle::DetachedSegment d) {
    if (!d.writer) return;
    // Copied out of the guard first, because releasing the guard empties its table pointer and the
    // table is still needed for the check below.
    const std::shared_ptr<TableState> table = d.guard.table();
    std::unique_ptr<ActiveSegmentWriter> released;
    {
        TableState::LockedWriters w = table->lock_active_writers();
        auto it = w.writers.find(d.partition_key);
        // An empty slot under the key counts as free and is filled again. `released` is declared
        // outside this block, so a writer that cannot go back is destroyed after the lock is gone.
        if (table->removed() || (it != w.writers.end() && it->second)) {
            released = std::move(d.writer);  // a dropped table keeps no writers
        } else {
            w.writers[d.partition_key] = std::move(d.writer);
        }
    }
    d.guard.release();
    if (released && !table->removed()) {
        log::error(kLifecycleTarget, "unsealed segment writer released; its partition has a newer writer",
                   {{"path", segment::path_text::of(released->path())},
                    {"partition_key", d.partition_key},
                    {"rows_buffered", released->rows_buffered()}});
    }
}

// The same inside a scope guard: nothing may leave it.
void lifecycle_put_back_unwinding(lifecycle::DetachedSegment d) noexcept {
    try {
        lifecycle_put_back(std::move(d));
    } catch (...) {
        // The log call can throw as well, for instance when memory is short, and an exception
        // leaving a noexcept function would end the process.
        try {
            log::error(kLifecycleTarget, "unsealed segment writer could not be put back after a failed seal", {});
        } catch (...) {
        }
    }
}

}  // namespace

namespace lifecycle {

// Ends the registration this guard already holds before taking over the other's. Moving the
// shared_ptr leaves the source null, so its own release does nothing and the path is ended once.
InflightSealGuard& InflightSealGuard::operator=(InflightSealGuard&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        table_ = std::move(other.table_);
    }
    return *this;
}

void InflightSealGuard::release() noexcept {
    if (!table_) return;
    // The member is emptied before the call, which makes a second release, or the destructor after
    // an explicit one, a no-op.
    std::shared_ptr<TableState> table = std::move(table_);
    table_.reset();
    table->end_inflight_seal(path_);
}

// The caller must hold the table's writer lock, as `writers` is the live map. Keys that are absent
// are skipped, and a null slot is erased without giving a segment, so the result can be shorter
// than `keys`.
std::vector<DetachedSegment> detach_active_segments(const std::shared_ptr<TableState>& table,
                                                    ActiveWriterMap& writers,
                                                    const std::vector<std::string>& keys) {
    std::vector<DetachedSegment> out;
    out.reserve(keys.size());
    for (const std::string& key : keys) {
        auto it = writers.find(key);
        if (it == writers.end()) continue;
        std::unique_ptr<ActiveSegmentWriter> writer = std::move(it->second);
        writers.erase(it);
        if (!writer) continue;
        fs::path path = writer->path();
        // Registered while the caller still holds the writer lock, so nobody taking that lock can
        // find the path in neither the map nor the in-flight set.
        table->begin_inflight_seal(path);
        out.push_back(DetachedSegment{key, std::move(writer), InflightSealGuard(std::move(path), table)});
    }
    return out;
}

// Call it without the writer lock: putting a writer back takes that lock itself. With three
// segments and a failure in the second, the first stays sealed, the second and third go back to
// the map, and the exception reaches the caller in place of a total.
std::uint64_t seal_detached_segments(SegmentManager& manager, std::vector<DetachedSegment> detached,
                                     std::optional<std::string_view> reason) {
    std::uint64_t total = 0;
    // The writers from here on are not sealed: on every exit (an allocation failure or an internal fault as
    // much as a `DbError`) they go back with their buffered rows.
    std::size_t unsealed = 0;
    // Runs on every exit. After full success `unsealed` equals the size and the loop does nothing.
    ScopeExit put_back([&] {
        for (; unsealed < detached.size(); ++unsealed) lifecycle_put_back_unwinding(std::move(detached[unsealed]));
    });
    for (std::size_t i = 0; i < detached.size(); ++i) {
        DetachedSegment& d = detached[i];
        const std::uint64_t bytes = d.writer->bytes_written();
        const std::uint64_t rows = d.writer->rows_written();
        try {
            d.writer->seal(manager, manager);
        } catch (const DbError& e) {
            log::error(kLifecycleTarget, "segment seal failed outside the locks",
                       {{"partition_key", d.partition_key},
                        {"error", e.display()},
                        {"rows_buffered", d.writer->rows_buffered()}});
            // `unsealed` still equals i here, so the writer that failed is among those put back.
            throw;
        }
        // Moved on right after the seal and before the event and the log: if either of them
        // throws, a sealed writer must not return to the map as an active one.
        unsealed = i + 1;
        const fs::path path = d.path();
        manager.emit_segment_event(path);
        if (reason) {
            log::info(kLifecycleTarget, *reason,
                      {{"path", segment::path_text::of(path)},
                       {"size_mb", bytes / kLifecycleMiB},
                       {"rows", rows},
                       {"partition_key", d.partition_key}});
        }
        total += rows;
        // Ends this segment's registration now and not when the whole vector goes, so a long run
        // does not keep finished paths marked as in flight.
        DetachedSegment done = std::move(d);  // guard, writer, key: in that order
    }
    return total;
}

}  // namespace lifecycle

// A pure lookup under the shared registry lock: an unknown table gives null and is not registered
// by asking.
std::shared_ptr<TableState> SegmentManager::registered_table_state(std::string_view database,
                                                                   std::string_view table) const {
    const std::string key = table_key(database, table);
    std::shared_lock read(registry_lock_);
    auto it = registry_.find(key);
    return it == registry_.end() ? nullptr : it->second;
}

// Returns 0 for an unknown table, a missing partition or a writer without rows; an empty writer
// stays in the map. No size threshold applies.
std::uint64_t SegmentManager::seal_active_segments_matching(std::string_view database, std::string_view table,
                                                            std::string_view partition_key) {
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    if (!state) return 0;
    std::vector<lifecycle::DetachedSegment> detached;
    {
        TableState::LockedWriters w = state->lock_active_writers();
        auto it = w.writers.find(partition_key);
        if (it != w.writers.end() && it->second && lifecycle_holds_rows(*it->second))
            detached = lifecycle::detach_active_segments(state, w.writers, {std::string(partition_key)});
    }
    if (detached.empty()) return 0;
    return lifecycle::seal_detached_segments(*this, std::move(detached), std::nullopt);
}

std::uint64_t SegmentManager::seal_partition_for_compaction(std::string_view database, std::string_view table,
                                                            std::string_view partition_key) {
    std::shared_ptr<TableState> state = table_state(table_key(database, table));
    // The partition lock is taken outside the writer lock, and both are released before the seal.
    // Unlike seal_active_segments_matching, this detaches the partition's writer even when it
    // holds no rows.
    std::vector<lifecycle::DetachedSegment> detached = with_partition_lock(database, table, partition_key, [&] {
        TableState::LockedWriters w = state->lock_active_writers();
        return lifecycle::detach_active_segments(state, w.writers, {std::string(partition_key)});
    });
    return lifecycle::seal_detached_segments(*this, std::move(detached), std::nullopt);
}

void SegmentManager::discard_active_segments(std::string_view database, std::string_view table) {
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    if (!state) return;
    // Declared before the lock's block so that the writers outlive the lock. They are neither
    // flushed nor sealed here, so the call suits only data that is to be thrown away.
    ActiveWriterMap dropped;
    {
        TableState::LockedWriters w = state->lock_active_writers();
        dropped.swap(w.writers);
    }
    // The writers close their files here, with no lock held.
}

std::vector<std::string> SegmentManager::active_segment_list(std::string_view database,
                                                             std::string_view table) const {
    std::vector<std::string> out;
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    if (!state) return out;
    TableState::LockedWriters w = state->lock_active_writers();
    for (const auto& [key, writer] : w.writers) {
        // Writers without rows are left out, so a key missing from the list may still have an open
        // writer.
        if (writer && lifecycle_holds_rows(*writer)) out.push_back(key);
    }
    return out;
}

std::uint64_t SegmentManager::active_segment_rows(std::string_view database, std::string_view table) const {
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    if (!state) return 0;
    std::uint64_t total = 0;
    TableState::LockedWriters w = state->lock_active_writers();
    for (const auto& [key, writer] : w.writers) {
        if (!writer) continue;
        const std::uint64_t rows = writer->unflushed_rows();
        // Saturates at UINT64_MAX, so the sum cannot wrap round to a small number.
        total = rows > UINT64_MAX - total ? UINT64_MAX : total + rows;
    }
    return total;
}

// If the segment is still active, its rows and metadata are flushed first and the copy is made
// under the writer lock, so no append or flush through the map changes the file in between. For
// other files the shared footer guard alone covers the read.
std::vector<std::uint8_t> SegmentManager::copy_segment(const fs::path& segment, const platform::File& file) {
    const auto read_whole = [&] {
        // Taken before the size is asked, so the size and the bytes belong to the same state with
        // respect to holders of the exclusive side.
        std::shared_lock guard(segment::footer_guard::of(file.stat()));
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()));
        file.pread_exact(bytes, 0);
        return bytes;
    };
    const std::shared_ptr<TableState> state = table_state_for_path(segment);
    if (!state) return read_whole();
    {
        // Only the segment still being written needs its writer held while it is read.
        TableState::LockedWriters w = state->lock_active_writers();
        for (const auto& [key, writer] : w.writers) {
            // Only file names are compared, since the table has already been found from the path.
            if (!writer || writer->path().filename() != segment.filename()) continue;
            writer->flush_pending_rows(*this);
            writer->flush_meta(*this);
            // Returns inside the block, so the writer lock is held until the bytes have been read.
            return read_whole();
        }
    }
    return read_whole();
}

namespace {

// Every and Table seal what has reached the minimum size and flush the rest; Partition does so for
// one key; CloseOfDay seals whatever holds rows, whatever its size.
enum class FlushScope { Every, Table, Partition, CloseOfDay };

// One table of a flush: detach and seal what is chosen, then flush and keep open what holds rows (all
// of them, or only the partition when nothing of it was sealed). The rows the scope reports.
std::uint64_t lifecycle_flush_table(SegmentManager& manager, const std::shared_ptr<TableState>& state,
                                    FlushScope scope, std::string_view partition_key) {
    const std::uint64_t min_seal = manager.sizing().min_seal_bytes;
    std::vector<lifecycle::DetachedSegment> detached;
    {
        TableState::LockedWriters w = state->lock_active_writers();
        std::vector<std::string> keys;
        for (const auto& [key, writer] : w.writers) {
            if (!writer) continue;
            if (scope == FlushScope::Partition && key != partition_key) continue;
            // With a minimum of 8 MiB, a 10 MiB writer is sealed and a 3 MiB one is left for the
            // flush below; at close of day both are sealed.
            const bool chosen = scope == FlushScope::CloseOfDay ? lifecycle_holds_rows(*writer)
                                                                : lifecycle_seal_ready(*writer, min_seal);
            if (chosen) keys.push_back(key);
        }
        // Keys are collected first because detaching erases from the map, which would invalidate
        // the iterator of the loop above.
        detached = lifecycle::detach_active_segments(state, w.writers, keys);
    }
    // Read before the vector is moved into the seal call, after which its size says nothing.
    const bool sealed_any = !detached.empty();
    std::optional<std::string_view> reason;
    if (scope == FlushScope::Every) reason = "sealing segment on flush (meets minimum size threshold)";
    if (scope == FlushScope::CloseOfDay) reason = "sealing active segment for close-of-day optimization";
    std::uint64_t rows = lifecycle::seal_detached_segments(manager, std::move(detached), reason);
    // Once a partition's writer was sealed, any writer now under its key is a newer one, and this
    // call leaves it alone.
    if (scope == FlushScope::CloseOfDay || (scope == FlushScope::Partition && sealed_any)) return rows;

    // The lock was free during the seal, so the map is walked afresh and may include writers
    // opened meanwhile.
    TableState::LockedWriters w = state->lock_active_writers();
    for (const auto& [key, writer] : w.writers) {
        if (!writer || !lifecycle_holds_rows(*writer)) continue;
        if (scope == FlushScope::Partition && key != partition_key) continue;
        writer->flush_pending_rows(manager);
        writer->flush_meta(manager);
        if (scope == FlushScope::Every) {
            log::info(kLifecycleTarget, "active segment flushed but kept open (below minimum seal size)",
                      {{"path", segment::path_text::of(writer->path())},
                       {"size_mb", writer->bytes_written() / kLifecycleMiB},
                       {"rows", writer->rows_written()},
                       {"buffered", writer->rows_buffered()}});
        } else {
            // Table and Partition report the rows of writers kept open along with the sealed ones;
            // Every only logs them, and its caller ignores the result.
            rows += writer->rows_written();
        }
    }
    return rows;
}

}  // namespace

void SegmentManager::flush_all_active_segments() {
    for (const std::shared_ptr<TableState>& state : table_states_snapshot())
        lifecycle_flush_table(*this, state, FlushScope::Every, {});
}

// Despite the name, segments below the minimum size are flushed and stay open, and their rows are
// part of the result.
std::uint64_t SegmentManager::seal_table_active_segments(std::string_view database, std::string_view table) {
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    return state ? lifecycle_flush_table(*this, state, FlushScope::Table, {}) : 0;
}

std::uint64_t SegmentManager::seal_partition_active_segment(std::string_view database, std::string_view table,
                                                            std::string_view partition_key) {
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    return state ? lifecycle_flush_table(*this, state, FlushScope::Partition, partition_key) : 0;
}

std::uint64_t SegmentManager::seal_for_close_of_day(std::string_view database, std::string_view table) {
    std::shared_ptr<TableState> state = registered_table_state(database, table);
    return state ? lifecycle_flush_table(*this, state, FlushScope::CloseOfDay, {}) : 0;
}

}  // namespace korvel::storage::segment_manager
