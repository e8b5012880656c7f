// Background compaction of a unique index: merge the base with a snapshot of the delta without blocking
// writers, then, under the maintenance lock, install the new base, keep what was appended meanwhile as the
// new delta and replace the cached state. One short-lived, unjoined thread per job; the manager counts the
// jobs and waits for them when it goes.

#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "platform/buffered_writer.h"
#include "platform/thread_name.h"
#include "storage/index/index_manager.h"
#include "storage/index/state_ops.h"

namespace korvel::storage::index {

namespace {

inline constexpr std::size_t kCompactionOutputBuffer = 8192;
inline constexpr std::string_view kCompactionThreadName = "korvel-unique-index-compaction";
inline constexpr std::string_view kCompactionLogTarget = "korvel::storage::index::compaction";

// Everything a job needs, copied or shared, so that it never reaches back into the manager.
struct CompactionJob {
    std::string database;
    std::string table;
    std::string index;
    fs::path base_dir;
    StatePtr state;
    std::shared_ptr<StateCache> states;
    platform::FileLayer files;
    std::string key;
    IndexPaths paths;
    std::shared_ptr<CompactionJobs> jobs;

    // The cache still maps the key to this very state object.
    bool is_current() const {
        std::shared_lock lock(states->lock);
        auto it = states->map.find(key);
        return it != states->map.end() && it->second == state;
    }

    void run();
};

// Bytes [from, to) of an open delta file.
std::vector<std::uint8_t> compaction_read_range(const platform::File& f, std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(to > from ? to - from : 0));
    if (!out.empty()) f.pread_exact(out, from);
    return out;
}

void CompactionJob::run() {
    using JobClock = std::chrono::steady_clock;
    CompactionTimes times;
    // Phase 1: the snapshot ends at the delta's last complete record, L. The bytes before L never change
    // while the file exists (appends go after it, a torn tail is cut back only to it), so the open file is
    // read after the lock is released.
    const auto phase1 = JobClock::now();
    // Kept open to the end: when the swap deletes the delta, its blocks are freed after the lock is released.
    platform::File snapshot_file;
    state_ops::KeySetBytes deleted_keys;
    state_ops::DeletedLocationSets withdrawn;
    std::uint64_t snapshot_end = 0;
    {
        std::unique_lock maintenance(state->maintenance_lock());
        if (!is_current()) return;
        try {
            if (files.exists(paths.delta())) {
                snapshot_file = files.open(paths.delta(), platform::OpenMode::Read);
                snapshot_end = std::min<std::uint64_t>(state->delta_length(), snapshot_file.size());
            }
        } catch (const DbError&) {
            return;
        }
        std::shared_lock lock(state->delta_lock());
        deleted_keys = state->delta().deleted_keys;
        withdrawn = state->delta().withdrawn;
        times.snapshot = JobClock::now() - phase1;
    }
    const auto phase2 = JobClock::now();

    // Phase 2: the merge, no lock held.
    std::shared_ptr<const BaseFileReader> new_base;
    std::optional<platform::StagedReplace> staged;
    try {
        // Mapped: the bytes before the snapshot's end stay as they are while the file is open. The fold views
        // its keys there, so the mapping lasts through the merge.
        platform::MappedFile mapped;
        std::span<const std::uint8_t> snapshot;
        if (snapshot_file.is_open() && snapshot_end > 0) {
            mapped = files.map(snapshot_file);
            snapshot = mapped.bytes().first(
                static_cast<std::size_t>(std::min<std::uint64_t>(snapshot_end, mapped.bytes().size())));
        }
        const state_ops::SortedDelta fold =
            state_ops::sort_delta_file(snapshot, std::move(deleted_keys), std::move(withdrawn));
        times.fold = JobClock::now() - phase2;
        const IndexWatermark watermark = state->watermark();
        JobClock::time_point sync_start = JobClock::now();
        const auto write = [&](platform::File& out_file) {
            platform::BufferedWriter out(out_file, kCompactionOutputBuffer);
            BaseFileWriter writer = BaseFileWriter::create(out, state->base().header());
            state_ops::merge_sorted_delta(writer, state->base(), fold);
            try {
                writer.finish(watermark);
            } catch (const DbError& e) {
                throw DbError::storage(e.message());
            }
            out.flush();
            sync_start = JobClock::now();
        };
        staged.emplace(files.stage_replace(paths.base(), write, {.temp_path = paths.base_tmp(), .before_rename_step = {}}));
        times.sync = JobClock::now() - sync_start;
        files.crash_point(kCompactionNewBaseSynced);
        // Opened before the swap: the reader keeps its descriptor, which names the same file once renamed,
        // and reading the footer stays out of the locked phase.
        new_base = BaseFileReader::open(files, staged->temp_path());
    } catch (const DbError&) {
        return;
    }

    // Phase 3: the swap.
    times.merge = JobClock::now() - phase2;
    std::unique_lock maintenance(state->maintenance_lock());
    const auto phase3 = JobClock::now();
    if (!is_current()) return;  // the staged base goes with `staged`
    try {
        // Only what arrived since the snapshot: every appender held the lock and advanced the length.
        std::vector<std::uint8_t> tail;
        if (files.exists(paths.delta())) {
            platform::File d = files.open(paths.delta(), platform::OpenMode::Read);
            const std::uint64_t complete = std::min<std::uint64_t>(state->delta_length(), d.size());
            tail = compaction_read_range(d, std::min(snapshot_end, complete), complete);
        }
        index_codec::DeltaState tail_state =
            index_codec::fold_delta_records(index_codec::parse_delta_records(tail, 0).records);

        // The new base must be durable before the delta that still holds its folded records goes.
        staged->commit();
        files.crash_point(kCompactionBaseRenamed);
        std::uint64_t new_length = 0;
        if (!tail.empty()) {
            const auto write_tail = [&](platform::File& m) {
                m.write_all(index_codec::kDeltaMagic);
                m.write_all(tail);
            };
            files.replace_atomic_with(paths.delta(), write_tail,
                                      {.temp_path = paths.delta_tmp(), .before_rename_step = kCompactionNewDeltaSynced});
            files.crash_point(kCompactionDeltaRenamed);
            new_length = index_codec::kDeltaMagic.size() + tail.size();
        } else {
            files.try_unlink(paths.delta());
            try {
                files.sync_directory(paths.dir);
            } catch (const DbError&) {
                // A delta that comes back after a crash only repeats what the new base holds.
            }
            files.crash_point(kCompactionDeltaRenamed);
        }
        const IndexWatermark watermark = state->watermark();
        StatePtr fresh = UniqueIndexState::create(std::move(new_base), std::move(tail_state), watermark, new_length);
        std::unique_lock lock(states->lock);
        // Invalidated or replaced since the check above: leave the cache to whoever changed it.
        auto it = states->map.find(key);
        if (it != states->map.end() && it->second == state) {
            it->second = std::move(fresh);
            states->changed();
        }
        lock.unlock();
        times.swap = JobClock::now() - phase3;
        std::lock_guard jobs_lock(jobs->mu);
        jobs->last = times;
    } catch (const DbError&) {
        // The old state keeps serving; the files left are consistent with it or with the new base.
    }
}

}  // namespace

void IndexManager::pause_compaction() {
    std::lock_guard lock(compaction_mu_);
    if (compaction_.pause_count != std::numeric_limits<std::uint64_t>::max()) ++compaction_.pause_count;
}

void IndexManager::resume_compaction() {
    std::set<std::tuple<std::string, std::string, std::string>> taken;
    {
        std::lock_guard lock(compaction_mu_);
        const std::uint64_t c = compaction_.pause_count;
        if (c > 0) --compaction_.pause_count;
        if (c > 1) return;
        taken = std::exchange(compaction_.deferred, {});
    }
    for (const auto& [database, table, index] : taken) {
        std::optional<StatePtr> state = cached_state(database, table, index);
        if (!state) continue;
        if ((*state)->delta_size() >= compaction_threshold((*state)->base().total())) {
            start_compaction(database, table, index, *state);
        }
    }
}

bool IndexManager::compaction_paused() const {
    std::lock_guard lock(compaction_mu_);
    return compaction_.pause_count > 0;
}

std::size_t IndexManager::deferred_compactions() const {
    std::lock_guard lock(compaction_mu_);
    return compaction_.deferred.size();
}

void IndexManager::request_compaction(std::string_view database, std::string_view table, std::string_view index,
                                      const StatePtr& state) {
    {
        std::lock_guard lock(compaction_mu_);
        if (compaction_.pause_count > 0) {
            compaction_.deferred.emplace(std::string(database), std::string(table), std::string(index));
            return;
        }
    }
    start_compaction(database, table, index, state);
}

void IndexManager::start_compaction(std::string_view database, std::string_view table, std::string_view index,
                                    const StatePtr& state) {
    {
        std::lock_guard lock(compaction_mu_);
        if (compaction_.pause_count > 0) {
            compaction_.deferred.emplace(std::string(database), std::string(table), std::string(index));
            return;
        }
    }
    if (state->compaction_running().exchange(true)) return;
    auto job = std::make_shared<CompactionJob>();
    job->database = std::string(database);
    job->table = std::string(table);
    job->index = std::string(index);
    job->base_dir = base_dir_;
    job->state = state;
    job->states = states_;
    job->files = files_;
    job->key = index_manager::state_key(database, table, index);
    job->paths = index_paths(database, table, index);
    job->jobs = jobs_;
    {
        std::lock_guard lock(jobs_->mu);
        ++jobs_->running;
    }
    std::shared_ptr<CompactionJobs> jobs = jobs_;
    auto finish = [](CompactionJob& j, CompactionJobs& counter) {
        j.state->compaction_running().store(false);
        std::lock_guard lock(counter.mu);
        --counter.running;
        counter.done.notify_all();
    };
    try {
        std::thread([job, jobs, finish] {
            platform::set_current_thread_name(kCompactionThreadName);
            try {
                job->run();
            } catch (const std::exception& e) {
                // A broken invariant ends the job, not the process: the old state keeps serving.
                common::log::error(kCompactionLogTarget, "unique index compaction failed",
                                   {{"index", job->index}, {"error", std::string(e.what())}});
            }
            finish(*job, *jobs);
        }).detach();
    } catch (const std::system_error&) {
        finish(*job, *jobs);
    }
}

CompactionTimes IndexManager::last_compaction_times() const {
    std::lock_guard lock(jobs_->mu);
    return jobs_->last;
}

std::uint64_t IndexManager::compactions_running() const {
    std::lock_guard lock(jobs_->mu);
    return jobs_->running;
}

bool IndexManager::wait_for_compactions(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(jobs_->mu);
    return jobs_->done.wait_for(lock, timeout, [&] { return jobs_->running == 0; });
}

}  // namespace korvel::storage::index
