/*
 * Sets up and stops the machinery behind memtable writes. The constructor fills `parts_` with the
 * store, committer, segment manager, flush locks and targets, then starts the threads, which take
 * copies of those shared pointers and of the stop flag and never the writer itself. `shutdown`
 * reverses this: it signals, joins the threads and stops the committer last. The rest gives out
 * per-table flush locks, resolves table directories and waits for tail acknowledgements.
 */
#include "storage/batch_writer/batch_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "common/wait_release.h"
#include "platform/fs.h"
#include "platform/thread_name.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::batch_writer {

namespace log = common::log;
namespace channel = common::bounded_channel;

namespace {

constexpr std::string_view kBatchWriterTarget = "korvel::storage::core::batch_writer";

// Ends the process instead of letting the error leave the constructor, where destroying the
// already running, unjoined threads would call std::terminate anyway, without this log line.
[[noreturn]] void batch_writer_spawn_failed(std::string_view what, const std::system_error& e) {
    log::error(kBatchWriterTarget, fmt::format("{}: {}", what, e.what()));
    std::abort();
}

}  // namespace

// `worker_flushes` and `read_only` keep their defaults, so a caller setting up a standby has to
// set `read_only` on the result.
BatchWriterConfig config_from_settings(const common::config::EngineStorageSettings& settings) {
    const common::config::MemtableThresholds t = common::config::memtable_thresholds(settings);
    BatchWriterConfig c;
    c.flush_rows = t.max_rows;
    c.max_memtable_age_secs = t.max_age_secs;
    c.memory_limit_bytes = settings.hot_store_memory_limit_bytes;
    c.worker_threads = 1;
    c.low_rate_max_rows = t.low_rate_max_rows;
    c.low_rate_max_age_secs = t.low_rate_max_age_secs;
    c.spill_min_age_secs = t.spill_min_age_secs;
    c.spill_on_pressure = true;
    c.tail_async_fsync = settings.tail_async_fsync;
    return c;
}

// Compares addresses, not contents: the question is whether this very memtable was written.
bool FlushProgress::has(const Memtable* m) const {
    return std::find(reached.begin(), reached.end(), m) != reached.end();
}

// The map's mutex is held only for the look-up, and the returned mutex is not locked yet. As
// entries stay in the map, equal names always give the same mutex, which is what makes it exclude
// other flushes of the table.
std::shared_ptr<std::mutex> TableFlushLocks::lock_for(std::string_view database, std::string_view table) {
    std::pair<std::string, std::string> key{std::string(database), std::string(table)};
    std::lock_guard lock(mu_);
    auto it = locks_.find(key);
    if (it == locks_.end()) it = locks_.emplace(std::move(key), std::make_shared<std::mutex>()).first;
    return it->second;
}

fs::path table_dir_of(const segment_manager::SegmentManager& segments, std::string_view database,
                      std::string_view table) {
    return segment_manager::join_table_dir(segments.data_dir(), database, table);
}

bool table_dir_present(const segment::StorageContext& ctx, const fs::path& dir) {
    const platform::StatResult st = ctx.files().stat_or_error(dir);
    // A missing directory is an answer, while a failure such as EACCES is not: returning false for
    // it would make an existing table look dropped.
    if (!st.stat && st.error != ENOENT) platform::throw_errno(st.error);
    return st.stat && st.stat->is_directory;
}

std::shared_ptr<BatchWriter> BatchWriter::create(BatchWriterConfig config,
                                                 std::shared_ptr<segment_manager::SegmentManager> segments,
                                                 std::shared_ptr<pubsub::ChangeSink> hub,
                                                 std::shared_ptr<FlushGroupTargets> targets) {
    return std::make_shared<BatchWriter>(Token{}, config, std::move(segments), std::move(hub), std::move(targets));
}

BatchWriter::BatchWriter(Token, BatchWriterConfig config, std::shared_ptr<segment_manager::SegmentManager> segments,
                         std::shared_ptr<pubsub::ChangeSink> hub, std::shared_ptr<FlushGroupTargets> targets)
    : config_(config), pubsub_(std::move(hub)) {
    // A configured 0 becomes 1 before the memtable store and the workers are given the threshold,
    // so both see the same value.
    config_.flush_rows = std::max<std::uint64_t>(config_.flush_rows, 1);
    parts_.memtables = memtable::MemtableStore::create(config_.flush_rows, config_.max_memtable_age_secs,
                                                       config_.low_rate_max_rows, config_.low_rate_max_age_secs);
    auto [tx, rx] = channel::make<FlushRequest>(kWorkerChannelCapacity);
    auto shared_rx = std::make_shared<channel::Receiver<FlushRequest>>(std::move(rx));
    // Must come before `segments` is moved into `parts_` below, since the moved-from pointer is
    // null; the default targets after it read `parts_.segments` for the same reason.
    parts_.committer = durable_tail::TailCommitter::start(segments->context(),
                                                          {.async_fsync = config_.tail_async_fsync,
                                                           .queue_capacity = kWorkerChannelCapacity});
    parts_.segments = std::move(segments);
    parts_.flush_locks = std::make_shared<TableFlushLocks>();
    parts_.targets = targets ? std::move(targets) : make_direct_flush_targets(parts_.segments);
    worker_tx_ = std::move(tx);
    // At least one worker, or nobody would hold the channel's receiving end.
    const std::uint64_t workers = std::max<std::uint64_t>(config_.worker_threads, 1);
    for (std::uint64_t i = 0; i < workers; ++i) {
        std::string name = fmt::format("korvel-bw-worker-{}", i);
        try {
            // Each thread copies `parts_` as it stands here, so every member has to be filled in
            // before this loop; a later change to `parts_` would not reach the threads.
            workers_.emplace_back([rx = shared_rx, stop = stop_, parts = parts_, count = insert_count_,
                                   rows = config_.flush_rows,
                                   flushes = config_.worker_flushes && !config_.read_only, name] {
                platform::set_current_thread_name(name);
                if (flushes) {
                    worker_loop(rx, stop, parts, count, rows);
                } else {
                    // A worker that does not flush still runs, so that the channel keeps a
                    // receiver and `shutdown` has the same steps in each mode.
                    idle_worker_loop(rx, stop);
                }
            });
        } catch (const std::system_error& e) {
            batch_writer_spawn_failed("failed to spawn batch writer worker", e);
        }
    }
    // A standby gets no flush thread. `flush_thread_` then stays unjoinable, which `shutdown`
    // checks before joining.
    if (config_.read_only) {
        shared_rx.reset();
        return;
    }
    try {
        flush_thread_ = std::thread([stop = stop_, parts = parts_, c = config_] {
            platform::set_current_thread_name("korvel-bw-flush");
            flush_thread_loop(stop, parts, c.max_memtable_age_secs, flush_thread_memory_limit(c), c.spill_min_age_secs,
                              c.spill_on_pressure);
        });
    } catch (const std::system_error& e) {
        batch_writer_spawn_failed("failed to spawn flush thread", e);
    }
    // Only the workers hold the receiving end from here on.
    shared_rx.reset();
}

BatchWriter::~BatchWriter() { shutdown(); }

// A second caller blocks on the mutex until the first has joined everything, so on return the
// threads are finished for both. It must not run on one of the writer's own threads, which would
// then join itself.
void BatchWriter::shutdown() {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    // Set before the message is sent, so a worker woken by `Stop` already finds the flag set.
    stop_->store(true, std::memory_order_release);
    worker_tx_.send(FlushRequest::stop());
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    if (flush_thread_.joinable()) flush_thread_.join();
    // Last, because the worker and flush threads use the committer through their copy of `parts_`
    // until they are joined.
    parts_.committer->shutdown();
}

std::shared_ptr<std::mutex> BatchWriter::table_flush_lock(std::string_view database, std::string_view table) {
    return parts_.flush_locks->lock_for(database, table);
}

// Locks and releases at once: it outwaits the flush that holds the lock now, but a new one may
// start right after it returns unless the caller's own locks prevent that.
void BatchWriter::wait_table_flush(std::string_view database, std::string_view table) {
    std::shared_ptr<std::mutex> lock = table_flush_lock(database, table);
    std::lock_guard held(*lock);
}

void BatchWriter::wait_claimed_flushes(const HeldTableLocks& locks) {
    // A flush claims only with the flush lock held and keeps it until its members are settled.
    wait_table_flush(locks.database(), locks.table());
}

fs::path BatchWriter::table_dir(std::string_view database, std::string_view table) const {
    return table_dir_of(*parts_.segments, database, table);
}

void BatchWriter::wait_slot(durable_tail::AckSlot& slot) const {
    // A write that only waits for the sync lets another request run meanwhile: the more writers reach the
    // queue before the sync, the more one sync acknowledges.
    if (!slot.done()) common::release_held_units();
    const common::config::LockTimeouts& t = parts_.segments->ctx().settings().lock_timeouts;
    // Both limits are raised to at least one second, so a setting of 0 does not turn into a wait
    // that is over at once.
    durable_tail::TailCommitter::wait_ack(slot, std::max<std::uint64_t>(t.tail_commit_timeout_secs, 1),
                                          std::max<std::uint64_t>(t.tail_commit_warn_secs, 1));
}

}  // namespace korvel::storage::batch_writer
