// Moving buffered rows out of memory: FLUSH, one table's flush, OPTIMIZE's partition flush, the checkpoint and the engine's shutdown.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/saturating.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/scan/cursor.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/index_manager.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;

namespace {

constexpr std::string_view kFlushTarget = "korvel::sql::execution::engine";
constexpr std::chrono::milliseconds kDecodeStopWait{2000};

// Each database's catalog in map order (one only when `only` is given); a failed save is dropped, the
// next save writes the file again.
void save_catalogs_dropping_errors(Engine& engine, std::optional<std::string_view> only) {
    std::unique_lock write(engine.catalogs()->lock);
    for (const auto& [name, catalog] : engine.catalogs()->map) {
        if (only && name != *only) continue;
        try {
            engine.save_catalog_locked(name);
        } catch (const DbError&) {
        }
    }
}

// A standby's segments are the primary's copies: one it wrote itself would hold rows whose later deletes
// reach it as the primary's files, which know nothing of that segment.
void refuse_on_standby(const Engine& engine) {
    if (engine.read_only()) throw DbError::sql("server is running as a replication standby and is read-only");
}

}  // namespace

void Engine::flush_all_tables() {
    refuse_on_standby(*this);
    batch_writer_->flush_all();
    segments_->flush_all_active_segments();
    save_catalogs_dropping_errors(*this, std::nullopt);
    throttle_.reset(now());
}

std::uint64_t Engine::flush_table_buffers(std::string_view database, std::string_view table) {
    refuse_on_standby(*this);
    const Clock::time_point start = now();
    batch_writer_->flush_table_with_locks(database, table);
    const std::uint64_t rows = segments_->seal_table_active_segments(database, table);
    // The client's wait ends with the flushes; the catalog save is no part of it.
    const Clock::duration elapsed = now() - start;
    save_catalogs_dropping_errors(*this, database);
    throttle_.reset(now());
    if (elapsed >= kSlowTableFlush) {
        log::warn(kFlushTarget, "slow table buffer flush; the requesting bulk client waited for the whole duration",
                  {{"db", std::string(database)},
                   {"table", std::string(table)},
                   {"rows", rows},
                   {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    }
    return rows;
}

void Engine::optimize_flush_table(std::string_view database, std::string_view table, std::string_view partition) {
    batch_writer_->flush_partition_with_locks(database, table, partition);
    segments_->seal_partition_active_segment(database, table, partition);
    {
        std::unique_lock write(catalogs_->lock);
        save_catalog_locked(database);
    }
    throttle_.reset(now());
}

void Engine::checkpoint_all() {
    // A standby's segments, tails and catalogs are the primary's copies: it has nothing of its own to write.
    if (batch_writer_->config().read_only) return;
    batch_writer_->checkpoint_all();
    files().crash_point(kCheckpointAfterMemtables);
    segments_->flush_all_active_segments();
    files().crash_point(kCheckpointAfterSegments);
    save_catalogs_dropping_errors(*this, std::nullopt);
}

void Engine::shutdown() {
    {
        std::lock_guard lock(threads_mu_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    // A failed open stops what it started and has nothing to checkpoint.
    const bool opened = catalogs_ && batch_writer_ && segments_;
    if (opened) log::info(kFlushTarget, "engine shutdown: checkpointing resident data");
    {
        // Held while the threads stop, so that no handle is stored meanwhile.
        std::lock_guard lock(threads_mu_);
        if (auto_compact_thread_) auto_compact_thread_->stop();
        if (close_of_day_thread_) close_of_day_thread_->stop();
        auto_compact_thread_.reset();
        close_of_day_thread_.reset();
    }
    if (opened) {
        try {
            checkpoint_all();
        } catch (const DbError& e) {
            log::warn(kFlushTarget, "engine shutdown checkpoint failed", {{"error", e.display()}});
        }
    }
    // The batch writer's workers flush into the segment manager: they stop first.
    if (batch_writer_) batch_writer_->shutdown();
    if (segments_) segments_->stop_flush_thread();
    // Decode-ahead threads only read; a scan still open past shutdown gets an error, not a short result.
    scan::cursor::stop_decode_threads(kDecodeStopWait);
}

}  // namespace korvel::sql::execution::engine
