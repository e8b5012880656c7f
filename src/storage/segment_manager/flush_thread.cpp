// The korvel-flush thread: every 10 s it writes out the buffered rows and metadata of active segments last
// flushed at least 5 s before, so that state waits in memory for a bounded time. It seals nothing.

#include <chrono>
#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "common/thread_supervisor.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;
namespace supervisor = common::thread_supervisor;

namespace {

// Both values belong to this thread's own log lines and its age rule; an explicit flush elsewhere
// does not consult them.
constexpr std::string_view kFlushThreadTarget = "korvel::storage::segment_manager::flush_thread";
constexpr std::chrono::seconds kFlushThreadMinAge{5};

}  // namespace

// The mutex makes a second call a no-op while a thread is stored, so a manager has at most one.
// The thread's function holds its own shared_ptr to the manager and both flags, which keeps them
// alive for as long as a tick can run.
void SegmentManager::spawn_flush_thread(const std::shared_ptr<SegmentManager>& manager) {
    std::lock_guard lock(manager->flush_thread_mu_);
    if (manager->flush_thread_) return;
    std::shared_ptr<std::atomic<bool>> stop = manager->flush_stop_;
    std::shared_ptr<std::atomic<bool>> paused = manager->flush_paused_;
    std::shared_ptr<SegmentManager> self = manager;
    manager->flush_thread_ = std::make_shared<supervisor::SupervisedThread>(supervisor::SupervisedThread::spawn(
        "korvel-flush", stop, [stop, paused, self] { periodic_flush_tick(stop, paused, self); }));
}

void SegmentManager::stop_flush_thread() {
    std::shared_ptr<supervisor::SupervisedThread> thread;
    {
        // The thread is moved out under the mutex and stopped after it is released, so waiting for
        // a tick to end never blocks another caller of spawn or stop. A second call finds no
        // thread and just sets the flag again.
        std::lock_guard lock(flush_thread_mu_);
        thread = std::move(flush_thread_);
    }
    flush_stop_->store(true, std::memory_order_release);
    if (thread) thread->stop();
}

// The wait comes first, so nothing is flushed right after the start. The stop flag is read again
// after it, because the wait also ends early on a stop. A `DbError` ends only this tick's work: it
// is logged and goes no further.
void SegmentManager::periodic_flush_tick(const std::shared_ptr<std::atomic<bool>>& stop,
                                         const std::shared_ptr<std::atomic<bool>>& paused,
                                         const std::shared_ptr<SegmentManager>& manager,
                                         std::chrono::milliseconds interval) {
    supervisor::sleep_until_stopped(*stop, interval);
    if (stop->load(std::memory_order_acquire)) return;
    if (paused->load(std::memory_order_acquire)) {
        log::debug(kFlushThreadTarget, "flush thread paused, skipping periodic check", {});
        return;
    }
    try {
        manager->flush_dirty_active_segments();
    } catch (const DbError& e) {
        log::warn(kFlushThreadTarget, "periodic flush check failed", {{"error", e.display()}});
    }
}

// Holds a table's writer lock through the writes, so a writer cannot be detached for sealing
// halfway through. The result sums rows_written() of the writers flushed, read after their flush.
std::uint64_t SegmentManager::flush_dirty_active_segments() {
    const auto now = ActiveSegmentWriter::Clock::now();
    std::uint64_t total = 0;
    for (const std::shared_ptr<TableState>& state : table_states_snapshot()) {
        TableState::LockedWriters w = state->lock_active_writers();
        for (const auto& [key, writer] : w.writers) {
            if (!writer) continue;
            if (writer->rows_buffered() == 0 && !writer->meta_dirty()) continue;
            // A writer flushed 4 s ago is skipped and one flushed exactly 5 s ago is taken.
            if (now - writer->last_flush() < kFlushThreadMinAge) continue;
            // Rows go before metadata, and meta_dirty() is asked only afterwards, so metadata
            // changed by the row flush is written in the same pass.
            if (writer->rows_buffered() != 0) writer->flush_pending_rows(*this);
            if (writer->meta_dirty()) writer->flush_meta(*this);
            total += writer->rows_written();
        }
    }
    return total;
}

// Takes effect at the next check of the flag; a flush pass already running goes on to its end.
void SegmentManager::pause_flush_thread() {
    flush_paused_->store(true, std::memory_order_release);
    log::info(kFlushThreadTarget, "flush thread paused", {});
}

void SegmentManager::resume_flush_thread() {
    flush_paused_->store(false, std::memory_order_release);
    log::info(kFlushThreadTarget, "flush thread resumed", {});
}

}  // namespace korvel::storage::segment_manager
