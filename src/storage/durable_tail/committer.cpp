#include "storage/durable_tail/committer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/config/engine_settings.h"
#include "platform/thread_name.h"
#include "storage/durable_tail/row_frame.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail {

namespace log = common::log;
namespace chan = common::bounded_channel;
namespace wal = storage::durable_tail::row_frame;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCommitterTarget = "korvel::storage::durable_tail::committer";
constexpr std::size_t kMaxBatchAppends = 128;
constexpr std::uint64_t kMaxBatchBytes = 16ull << 20;
constexpr std::uint64_t kDeferredSyncBytes = 8ull << 20;
constexpr auto kMaxDeferredDelay = 200ms;
constexpr auto kBarrierSendLimit = 30s;
constexpr std::uint64_t kBacklogWarn = 1024;

const char* const kUnavailable = "durable tail is unavailable after an earlier write failure";
const char* const kStopped = "durable tail commit thread stopped";

std::uint64_t elapsed_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_secs(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string key_text(const TailKey& k) {
    return "TailKey { table_dir: \"" + segment::path_text::of(k.table_dir()) + "\", id: " + id_hex(k.id()) + " }";
}

std::string component_text(const fs::path& p) { return p.empty() ? std::string() : segment::path_text::of(p); }

struct OpenTail {
    fs::path path;
    std::string partition_key;
    std::optional<fs::path> final_path;
    platform::File file;
};

// One memtable's appends of a batch, in arrival order, with their frames built and their tail open.
struct CommitGroup {
    struct Entry {
        Bytes frame;
        AckSlotPtr slot;
        std::uint64_t sequence = 0;
        std::optional<std::string> error;  // set when the frame did not reach the file
    };
    TailKey key;
    OpenTail* tail = nullptr;
    std::string partition_key;
    std::vector<Entry> entries;
    std::size_t written = 0;  // entries [0, written) are in the file
    bool write_failed = false;
    std::optional<DbError> sync_error;
    Clock::time_point synced;
};

// Runs the writes and fdatasyncs of one batch side by side, one task per tail, so that a batch touching
// many tails waits about as long as its slowest tail rather than their sum. Owned by the commit loop and
// used from its thread only; workers start as batches first need them and end with the pool. Not copyable.
class SyncPool {
  public:
    explicit SyncPool(std::size_t max_workers) : max_workers_(max_workers) {}
    SyncPool(const SyncPool&) = delete;
    SyncPool& operator=(const SyncPool&) = delete;
    ~SyncPool() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // Calls `task(i)` for every i in [0, n), the caller taking part, and returns once all have returned.
    // `task` must not throw.
    void run(std::size_t n, const std::function<void(std::size_t)>& task) {
        if (n == 0) return;
        std::unique_lock lock(mu_);
        // A worker that cannot start leaves its share to the others and the caller.
        while (workers_.size() < std::min(n - 1, max_workers_)) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        task_ = &task;
        n_ = n;
        next_ = 0;
        finished_ = 0;
        ++round_;
        const std::size_t helpers = std::min(n - 1, workers_.size());
        lock.unlock();
        // As many workers as there are tasks besides the caller's: a small batch wakes no idle crowd.
        for (std::size_t i = 0; i < helpers; ++i) work_cv_.notify_one();
        lock.lock();
        take_part(lock);
        done_cv_.wait(lock, [&] { return finished_ == n_; });
        task_ = nullptr;
    }

  private:
    // Runs tasks until none is left to claim; `lock` is held between tasks.
    void take_part(std::unique_lock<std::mutex>& lock) {
        while (next_ < n_) {
            const std::size_t i = next_++;
            const std::function<void(std::size_t)>* task = task_;
            lock.unlock();
            (*task)(i);
            lock.lock();
            if (++finished_ == n_) done_cv_.notify_all();
        }
    }
    void work() {
        platform::set_current_thread_name("korvel-tail-sync");
        std::uint64_t seen = 0;
        std::unique_lock lock(mu_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
            take_part(lock);
        }
    }

    const std::size_t max_workers_;
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::vector<std::thread> workers_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t n_ = 0;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    std::uint64_t round_ = 0;
    bool stop_ = false;
};

// The commit thread and the sync workers each compress with their own context.
wal::Compressor& tail_thread_compressor() {
    thread_local std::optional<wal::Compressor> c = wal::Compressor::create();
    if (!c) throw DbError::internal("zstd level 3 compressor must initialize for durable tail writer");
    return *c;
}

// The append's rows as the frame's payload: encoded and compressed unless the writer did it.
Bytes tail_encode_append_payload(commit::Append& a) {
    if (a.payload.wrapped) {
        Bytes out = std::move(*a.payload.wrapped);
        a.payload.wrapped.reset();
        return out;
    }
    Bytes row_frame;
    if (a.payload.row_frame) {
        row_frame = std::move(*a.payload.row_frame);
    } else if (a.payload.batch) {
        row_frame = wal::encode_row_frame(*a.payload.batch);
    } else {
        throw DbError::internal("tail append carries neither payload nor source batch");
    }
    a.payload.row_frame.reset();
    a.payload.batch.reset();
    return wal::wrap_payload(tail_thread_compressor(), std::move(row_frame));
}

// Up to this many tails of one batch are written and synced at once, besides the commit thread's own.
constexpr std::size_t kSyncWorkers = 63;
// How long the gathering commit thread waits for an announced append before it looks whether any writer
// is still on its way.
constexpr Clock::duration kArrivalSlice = std::chrono::microseconds(100);

// The commit thread's state; lives on that thread only.
class CommitLoop {
  public:
    CommitLoop(segment::StorageContextPtr ctx, chan::Receiver<CommitRequest> rx, bool async_fsync,
               std::shared_ptr<std::atomic<std::uint64_t>> pending, std::shared_ptr<std::atomic<std::int64_t>> arriving,
               std::shared_ptr<std::atomic<std::shared_ptr<replication::ReplicationLog>>> log)
        : ctx_(std::move(ctx)), rx_(std::move(rx)), async_(async_fsync), pending_(std::move(pending)),
          arriving_(std::move(arriving)), log_(std::move(log)) {}

    void run() {
        run_passes();
        // Later submissions now see the thread stopped. Those already queued behind the stop are told so
        // at once: left in the queue, their writers would wait out the commit timeout, and a second stop for
        // ever.
        for (CommitRequest& r : rx_.close_and_take()) refuse(r);
    }

  private:
    void run_passes();
    void refuse(CommitRequest& r);
    enum class Got { Item, Timeout, Closed };
    Got receive(std::optional<CommitRequest>& out, std::optional<Clock::time_point> deadline);
    Clock::duration quiet_threshold() const;
    void feed_sync_time(Clock::duration sample);
    void handle_batch(std::vector<commit::Append> batch);
    // Frames the append's compressed payload and finds its tail; the frame goes into its group, unwritten.
    void prepare_one(commit::Append& a, Bytes payload, std::uint64_t commit_time,
                     std::unordered_map<TailKey, std::size_t, TailKeyHash>& index, std::vector<CommitGroup>& groups);
    // Writes a group's frames in order and, under the synchronous policy, syncs them, renames a new tail
    // and tells the written appends' writers; on a pool thread.
    void write_group(CommitGroup& g) const;
    // The first sync's rename of a new tail; `error` is set on failure. Any thread, one per tail.
    void rename_synced_tail(OpenTail& tail, std::optional<DbError>& error) const;
    // The first sync's rename of a new tail and the failure bookkeeping, on this thread.
    void finish_sync(const TailKey& key, OpenTail& tail, std::optional<DbError>& error);
    OpenTail& open_tail(const TailKey& key, const std::string& partition_key);
    // Syncs every tail of `keys` side by side and completes the first sync's rename; one error per key,
    // none for success.
    std::vector<std::optional<DbError>> sync_tails(const std::vector<TailKey>& keys);
    // Each tail's sync error is logged with `message`.
    void sync_logging(const std::vector<TailKey>& keys, std::string_view message);
    void sync_deferred();
    void barrier(const commit::Barrier& b);
    void close_all();
    void publish(replication::ReplicationEvent event);

    segment::StorageContextPtr ctx_;
    chan::Receiver<CommitRequest> rx_;
    bool async_;
    std::shared_ptr<std::atomic<std::uint64_t>> pending_;
    std::shared_ptr<std::atomic<std::int64_t>> arriving_;
    std::shared_ptr<std::atomic<std::shared_ptr<replication::ReplicationLog>>> log_;

    std::unordered_map<TailKey, OpenTail, TailKeyHash> open_;
    std::unordered_set<TailKey, TailKeyHash> failed_;
    // Tails whose flush, rename or directory sync failed: the kernel may have dropped their pages and
    // report a later flush clean, so they are never written or trusted again, not even after a barrier.
    std::unordered_set<TailKey, TailKeyHash> sync_failed_;
    std::unordered_set<TailKey, TailKeyHash> deferred_;
    std::optional<CommitRequest> held_;
    Clock::time_point last_request_ = Clock::now();
    Clock::time_point last_sync_ = Clock::now();
    Clock::duration smoothed_{0};
    std::uint64_t unsynced_bytes_ = 0;
    std::size_t previous_batch_ = 0;
    SyncPool sync_pool_{kSyncWorkers};
};

CommitLoop::Got CommitLoop::receive(std::optional<CommitRequest>& out, std::optional<Clock::time_point> deadline) {
    const chan::RecvStatus st = rx_.recv_until(out, deadline);
    if (st == chan::RecvStatus::Timeout) return Got::Timeout;
    if (st == chan::RecvStatus::Closed) return Got::Closed;
    if (!std::holds_alternative<commit::Shutdown>(*out)) pending_->fetch_sub(1);
    last_request_ = Clock::now();
    return Got::Item;
}

Clock::duration CommitLoop::quiet_threshold() const {
    Clock::duration t = smoothed_ > Clock::duration::max() / 2 ? Clock::duration::max() : smoothed_ * 2;
    return std::clamp<Clock::duration>(t, 5ms, kMaxDeferredDelay);
}

void CommitLoop::feed_sync_time(Clock::duration sample) {
    smoothed_ = smoothed_ == Clock::duration::zero() ? sample : (smoothed_ * 3 + sample) / 4;
}

void CommitLoop::run_passes() {
    bool compressor_ready = true;
    try {
        (void)tail_thread_compressor();
    } catch (const DbError&) {
        compressor_ready = false;
    }
    if (!compressor_ready) {
        std::fputs("zstd level 3 compressor must initialize for durable tail writer\n", stderr);
        std::abort();
    }
    format::raise_frame_sequence(format::now_micros());

    for (;;) {
        if (async_ && !deferred_.empty()) {
            const Clock::time_point now = Clock::now();
            if (now - last_request_ >= quiet_threshold() || unsynced_bytes_ >= kDeferredSyncBytes ||
                now - last_sync_ >= kMaxDeferredDelay) {
                const Clock::time_point t0 = Clock::now();
                sync_deferred();
                feed_sync_time(Clock::now() - t0);
            }
        }
        std::optional<CommitRequest> req;
        if (held_) {
            req = std::move(held_);
            held_.reset();
            last_request_ = Clock::now();
        } else if (async_ && !deferred_.empty()) {
            const Clock::time_point now = Clock::now();
            const Clock::duration idle = now - last_request_;
            const Clock::duration t = quiet_threshold();
            const Clock::duration quiet_left = std::max<Clock::duration>(idle > t ? Clock::duration::zero() : t - idle, 200us);
            const Clock::duration since_sync = now - last_sync_;
            const Clock::duration sync_left =
                std::max<Clock::duration>(kMaxDeferredDelay - since_sync, Clock::duration::zero());
            const Got g = receive(req, now + std::min(quiet_left, sync_left));
            if (g == Got::Timeout) continue;
            if (g == Got::Closed) break;
        } else if (receive(req, std::nullopt) == Got::Closed) {
            break;
        }

        if (auto* a = std::get_if<commit::Append>(&*req)) {
            const bool lone = previous_batch_ < 2;
            const auto window = lone ? Clock::duration(500us) : Clock::duration(2ms);
            const Clock::time_point end = Clock::now() + window;
            std::vector<commit::Append> batch;
            auto estimate = [](const commit::Append& x) -> std::uint64_t {
                if (x.payload.wrapped) return x.payload.wrapped->size();
                if (x.payload.row_frame) return x.payload.row_frame->size();
                std::uint64_t n = 0;
                if (x.payload.batch) {
                    for (const types::ColumnArray& c : x.payload.batch->columns())
                        n = base::saturating_add(n, c.memory_size());
                }
                return n;
            };
            std::uint64_t bytes = estimate(*a);
            batch.push_back(std::move(*a));
            while (batch.size() < kMaxBatchAppends && bytes < kMaxBatchBytes && Clock::now() < end) {
                std::optional<CommitRequest> next;
                // With no writer on its way the window would only delay this batch: what is queued joins it.
                // The word is looked at again after each short slice, as a writer withdraws it just after its
                // append is queued. After a shared sync the writers of the last batch are about (some not yet
                // inside the server), so the window stays open until as many have joined; waiting longer would
                // hold every one of them for writers that are all in this batch already.
                const bool short_of_last = !lone && batch.size() < previous_batch_;
                const bool coming = short_of_last || arriving_->load(std::memory_order_acquire) > 0;
                const Clock::time_point now = Clock::now();
                const Got got = receive(next, !coming ? now : std::min(end, now + kArrivalSlice));
                if (got == Got::Timeout && coming) continue;
                if (got != Got::Item) break;
                if (auto* more = std::get_if<commit::Append>(&*next)) {
                    bytes = base::saturating_add(bytes, estimate(*more));
                    batch.push_back(std::move(*more));
                } else {
                    held_ = std::move(next);
                    break;
                }
            }
            previous_batch_ = batch.size();
            if (common::config::insert_profile_enabled()) {
                std::fprintf(stderr, "[insert-profile] stage=tail_group requests=%zu bytes=%llu\n", batch.size(),
                             static_cast<unsigned long long>(bytes));
            }
            handle_batch(std::move(batch));
        } else if (auto* e = std::get_if<commit::Event>(&*req)) {
            if (e->call) {
                e->call();
            } else {
                publish(std::move(e->event));
            }
        } else if (auto* b = std::get_if<commit::Barrier>(&*req)) {
            barrier(*b);
        } else if (auto* s = std::get_if<commit::Shutdown>(&*req)) {
            sync_deferred();
            close_all();
            s->slot->complete(std::nullopt);
            return;
        }
    }
    sync_deferred();
    close_all();
}

void CommitLoop::refuse(CommitRequest& r) {
    if (auto* s = std::get_if<commit::Shutdown>(&r)) {
        s->slot->complete(std::nullopt);
        return;
    }
    pending_->fetch_sub(1);
    if (auto* a = std::get_if<commit::Append>(&r)) {
        a->slot->complete(kStopped);
    } else if (auto* b = std::get_if<commit::Barrier>(&r)) {
        b->slot->complete(kStopped);
    } else if (auto* e = std::get_if<commit::Event>(&r); e && e->call) {
        // Not an event: nothing is lost, and the caller learns it never ran.
    } else if (std::shared_ptr<replication::ReplicationLog> log = log_->load()) {
        // An event never published is a hole a standby must not go past.
        log->lose_event();
    }
}

void CommitLoop::publish(replication::ReplicationEvent event) {
    if (std::shared_ptr<replication::ReplicationLog> log = log_->load()) log->append(std::move(event));
}

OpenTail& CommitLoop::open_tail(const TailKey& key, const std::string& partition_key) {
    if (auto it = open_.find(key); it != open_.end()) return it->second;
    const fs::path dir = tail_dir_of(key.table_dir());
    api::create_tail_dir(*ctx_, dir);
    OpenTail t;
    if (std::optional<fs::path> current = generations::current_tail_path(*ctx_, dir, key.id())) {
        // Only the current layout takes frames: appended to an older log, whose readers walk 16-byte frame
        // headers, they would read as corruption and take the log's earlier rows with them.
        if (format::read_magic_word(*ctx_, *current) != format::kTailMagic) {
            throw DbError::storage("unsupported durable tail version");
        }
        std::optional<std::string> file_key = format::read_tail_key(*ctx_, *current);
        if (!file_key || *file_key != partition_key) throw DbError::storage("unsupported durable tail version");
        // Through the cut: a frame torn by a crash or a failed write goes before anything lands behind it.
        t.file = api::open_tail_for_append(*ctx_, *current);
        t.path = *current;
        t.partition_key = std::move(*file_key);
    } else {
        committer::TailLogFile created = committer::create_tail_log(*ctx_, dir, key.id(), partition_key);
        t.path = std::move(created.temp_path);
        t.file = std::move(created.file);
        t.final_path = std::move(created.final_path);
        t.partition_key = partition_key;
        if (async_) {
            // Deferred syncs acknowledge frames that wait in the page cache, which a killed process leaves
            // to the system; under a dot-temporary, recovery would delete them. The header goes durable
            // under the final name before the first frame, once per tail.
            std::optional<DbError> error;
            try {
                t.file.sync();
            } catch (const DbError& e) {
                error = e;
            }
            rename_synced_tail(t, error);
            if (error) {
                ctx_->files().try_unlink(t.path);
                throw *error;
            }
        }
    }
    return open_.emplace(key, std::move(t)).first->second;
}

void CommitLoop::prepare_one(commit::Append& a, Bytes payload, std::uint64_t commit_time,
                             std::unordered_map<TailKey, std::size_t, TailKeyHash>& index,
                             std::vector<CommitGroup>& groups) {
    const std::uint64_t sequence = format::next_frame_sequence();
    TailKey& key = a.key;
    Bytes frame = format::encode_tail_frame(payload, a.payload.rows, sequence, commit_time);
    if (failed_.contains(key) || sync_failed_.contains(key)) throw DbError::storage(kUnavailable);
    OpenTail& tail = open_tail(key, a.partition_key);
    if (tail.partition_key != a.partition_key) throw DbError::storage("durable tail partition key changed while appending");
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
        CommitGroup& g = groups.emplace_back();
        g.key = std::move(key);
        g.tail = &tail;
        g.partition_key = a.partition_key;
    }
    groups[it->second].entries.push_back({std::move(frame), a.slot, sequence, std::nullopt});
}

void CommitLoop::write_group(CommitGroup& g) const {
    // Where the group's frames begin: a failed sync answers their writers with an error, so the tail is cut
    // back to agree, as far as the file still takes a change.
    std::optional<std::uint64_t> start;
    if (!async_) {
        try {
            start = g.tail->file.size();
        } catch (const DbError&) {
        }
    }
    for (CommitGroup::Entry& e : g.entries) {
        if (g.write_failed) {
            e.error = DbError::storage(kUnavailable).display();
            continue;
        }
        try {
            ctx_->files().crash_point("tail.commit.before_write");
            // Cut back on failure, so the tail holds whole frames only when a barrier lets appends resume.
            api::append_frames(g.tail->file, e.frame);
            ctx_->files().crash_point("tail.commit.after_write");
            ++g.written;
        } catch (const DbError& err) {
            g.write_failed = true;
            e.error = err.display();
        }
    }
    if (async_ || g.written == 0) return;
    try {
        g.tail->file.sync_data();
        ctx_->files().crash_point("tail.commit.after_sync");
    } catch (const DbError& err) {
        g.sync_error = err;
        if (start) {
            try {
                g.tail->file.truncate(*start);
            } catch (const DbError&) {
            }
        }
    }
    if (!g.sync_error) rename_synced_tail(*g.tail, g.sync_error);
    g.synced = Clock::now();
    // The frames are durable: their writers go on now, not after the batch's slowest tail. The commit
    // thread notes a failure before it takes the next request, so no later append of this tail gets by.
    std::optional<std::string> result;
    if (g.sync_error) result = g.sync_error->display();
    for (std::size_t i = 0; i < g.written; ++i) g.entries[i].slot->complete(result);
}

void CommitLoop::handle_batch(std::vector<commit::Append> batch) {
    const std::uint64_t commit_time = format::now_micros();
    std::unordered_map<TailKey, std::size_t, TailKeyHash> index;
    std::vector<CommitGroup> groups;
    // Compression is most of the commit thread's own work: the batch's appends are compressed side by
    // side, then framed and grouped in arrival order here.
    std::vector<std::optional<Bytes>> payloads(batch.size());
    std::vector<std::optional<std::string>> encode_errors(batch.size());
    auto encode = [&](std::size_t i) {
        try {
            payloads[i] = tail_encode_append_payload(batch[i]);
        } catch (const DbError& e) {
            encode_errors[i] = e.display();
        } catch (const std::exception& e) {
            encode_errors[i] = DbError::storage(e.what()).display();
        }
    };
    // Payloads the writers wrapped need no helper.
    const bool prepared = std::all_of(batch.begin(), batch.end(), [](const commit::Append& a) { return a.payload.wrapped.has_value(); });
    if (batch.size() == 1 || prepared) {
        for (std::size_t i = 0; i < batch.size(); ++i) encode(i);
    } else {
        sync_pool_.run(batch.size(), encode);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        commit::Append& a = batch[i];
        if (encode_errors[i]) {
            a.slot->complete(std::move(encode_errors[i]));
            continue;
        }
        try {
            prepare_one(a, std::move(*payloads[i]), commit_time, index, groups);
        } catch (const DbError& e) {
            a.slot->complete(e.display());
        }
    }
    const Clock::time_point t0 = Clock::now();
    if (groups.size() == 1) {
        write_group(groups[0]);
    } else {
        sync_pool_.run(groups.size(), [&](std::size_t i) { write_group(groups[i]); });
    }

    const bool replicate = log_->load() != nullptr;
    const std::uint64_t warn = std::max<std::uint64_t>(ctx_->settings().lock_timeouts.tail_commit_warn_secs, 1);
    std::vector<replication::ReplicationEvent> events;
    for (CommitGroup& g : groups) {
        if (g.write_failed) failed_.insert(g.key);
        for (std::size_t i = g.written; i < g.entries.size(); ++i) g.entries[i].slot->complete(g.entries[i].error);
        if (g.written == 0) continue;
        const std::span<const CommitGroup::Entry> done(g.entries.data(), g.written);
        // Only what its writers were told is durable: a standby must not hold rows the primary may lose.
        if (replicate && !g.sync_error) {
            Bytes frames;
            for (const CommitGroup::Entry& e : done) frames.insert(frames.end(), e.frame.begin(), e.frame.end());
            events.push_back(replication::ReplicationEvent{replication::TailAppendEvent{
                component_text(g.key.table_dir().parent_path().filename()), component_text(g.key.table_dir().filename()),
                g.partition_key, std::move(frames), g.key.id(), done.front().sequence, done.back().sequence}});
        }
        if (async_) continue;
        // Synced, renamed and acknowledged by `write_group`.
        if (g.sync_error) {
            failed_.insert(g.key);
            sync_failed_.insert(g.key);
        }
        const Clock::duration took = g.synced - t0;
        if (whole_secs(took) >= warn) {
            log::warn(kCommitterTarget, "durable tail fsync was slow", {{"tail", key_text(g.key)}, {"fsync_ms", elapsed_ms(took)}});
        }
    }
    for (replication::ReplicationEvent& e : events) publish(std::move(e));
    if (!async_) return;
    for (CommitGroup& g : groups) {
        if (g.written == 0) continue;
        deferred_.insert(g.key);
        for (std::size_t i = 0; i < g.written; ++i) {
            unsynced_bytes_ = base::saturating_add(unsynced_bytes_, g.entries[i].frame.size());
            g.entries[i].slot->complete(std::nullopt);
        }
    }
}

void CommitLoop::finish_sync(const TailKey& key, OpenTail& t, std::optional<DbError>& error) {
    if (!error) rename_synced_tail(t, error);
    if (error) {
        failed_.insert(key);
        sync_failed_.insert(key);
    }
}

void CommitLoop::rename_synced_tail(OpenTail& t, std::optional<DbError>& error) const {
    if (!error && t.final_path) {
        const fs::path final_path = std::move(*t.final_path);
        t.final_path.reset();
        try {
            ctx_->files().rename(t.path, final_path);
            t.path = final_path;
            // Recovery deletes dot-temporaries: the new name must be durable before anyone is told.
            api::sync_dir(*ctx_, final_path.parent_path());
            ctx_->files().crash_point("tail.commit.after_rename");
        } catch (const DbError& e) {
            error = e;
        }
    }
}

std::vector<std::optional<DbError>> CommitLoop::sync_tails(const std::vector<TailKey>& keys) {
    std::vector<std::optional<DbError>> out(keys.size());
    std::vector<OpenTail*> tails(keys.size(), nullptr);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (auto it = open_.find(keys[i]); it != open_.end()) {
            tails[i] = &it->second;
        } else {
            out[i] = DbError::storage("durable tail handle disappeared before sync");
        }
    }
    auto flush = [&](std::size_t i) {
        if (tails[i] == nullptr) return;
        try {
            tails[i]->file.sync_data();
            ctx_->files().crash_point("tail.commit.after_sync");
        } catch (const DbError& e) {
            out[i] = e;
        }
    };
    if (keys.size() == 1) {
        flush(0);
    } else if (!keys.empty()) {
        sync_pool_.run(keys.size(), flush);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (tails[i] != nullptr) finish_sync(keys[i], *tails[i], out[i]);
    }
    return out;
}

void CommitLoop::sync_logging(const std::vector<TailKey>& keys, std::string_view message) {
    const std::vector<std::optional<DbError>> errors = sync_tails(keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (errors[i]) {
            log::error(kCommitterTarget, message, {{"tail", key_text(keys[i])}, {"error", errors[i]->display()}});
        }
    }
}

void CommitLoop::sync_deferred() {
    std::vector<TailKey> keys(deferred_.begin(), deferred_.end());
    deferred_.clear();
    sync_logging(keys, "deferred durable tail fsync failed");
    unsynced_bytes_ = 0;
    last_sync_ = Clock::now();
}

void CommitLoop::barrier(const commit::Barrier& b) {
    const Clock::time_point t0 = Clock::now();
    auto same_dir = [&](const TailKey& k) { return tail_key_in_directory(b.table_dir, k); };
    std::vector<TailKey> matched;
    for (const TailKey& k : deferred_) {
        if (same_dir(k)) matched.push_back(k);
    }
    for (const TailKey& k : matched) deferred_.erase(k);
    sync_logging(matched, "durable tail fsync before barrier evict failed");
    if (async_) feed_sync_time(Clock::now() - t0);
    std::erase_if(open_, [&](const auto& kv) { return same_dir(kv.first); });
    std::erase_if(failed_, same_dir);
    b.slot->complete(std::nullopt);
}

void CommitLoop::close_all() { open_.clear(); }

}  // namespace

std::string tail_dir_key(const fs::path& table_dir) { return segment::path_text::path_key(table_dir); }

bool tail_key_in_directory(const fs::path& dir, const TailKey& key) {
    return segment::path_text::paths_equal(key.table_dir(), dir);
}

TailKey::TailKey(fs::path table_dir, const MemtableId& id)
    : table_dir_(std::move(table_dir)), id_(id), dir_key_(tail_dir_key(table_dir_)) {
    std::size_t h = std::hash<std::string>()(dir_key_);
    for (std::uint8_t b : id_) h = h * 131 + b;
    hash_ = h;
}

void AckSlot::complete(std::optional<std::string> error) {
    {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        error_ = std::move(error);
    }
    cv_.notify_all();
}

bool AckSlot::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

TailCommitter::TailCommitter(segment::StorageContextPtr ctx, chan::Sender<CommitRequest> tx,
                             std::shared_ptr<std::atomic<std::uint64_t>> pending,
                             std::shared_ptr<std::atomic<std::int64_t>> arriving,
                             std::shared_ptr<std::atomic<std::shared_ptr<replication::ReplicationLog>>> log)
    : ctx_(std::move(ctx)), tx_(std::move(tx)), pending_(std::move(pending)), arriving_(std::move(arriving)),
      log_(std::move(log)) {}

TailCommitter::~TailCommitter() {
    // An owner that never stopped the thread: close the queue so it syncs and ends, then wait for it.
    tx_.close();
    if (thread_.joinable()) thread_.join();
}

Bytes wrap_row_frame(Bytes row_frame) { return wal::wrap_payload(tail_thread_compressor(), std::move(row_frame)); }

std::shared_ptr<TailCommitter> TailCommitter::start(segment::StorageContextPtr ctx, CommitterOptions options) {
    auto [tx, rx] = chan::make<CommitRequest>(options.queue_capacity);
    auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto log = std::make_shared<std::atomic<std::shared_ptr<replication::ReplicationLog>>>();
    auto arriving = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<TailCommitter> c(new TailCommitter(ctx, std::move(tx), pending, arriving, log));
    auto loop =
        std::make_shared<CommitLoop>(std::move(ctx), std::move(rx), options.async_fsync, pending, arriving, log);
    try {
        c->thread_ = std::thread([loop] {
            platform::set_current_thread_name("korvel-tail-commit");
            loop->run();
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn durable tail commit thread\n", stderr);
        std::abort();
    }
    return c;
}

std::uint64_t TailCommitter::timeout_secs() const {
    return std::max<std::uint64_t>(ctx_->settings().lock_timeouts.tail_commit_timeout_secs, 1);
}

std::uint64_t TailCommitter::warn_secs() const {
    return std::max<std::uint64_t>(ctx_->settings().lock_timeouts.tail_commit_warn_secs, 1);
}

void TailCommitter::attach_replication_log(std::shared_ptr<replication::ReplicationLog> log) {
    std::shared_ptr<replication::ReplicationLog> none;
    log_->compare_exchange_strong(none, std::move(log));
}

AckSlotPtr TailCommitter::submit_append(const fs::path& table_dir, const MemtableId& id, std::string partition_key,
                                        TailPayload payload) {
    auto slot = std::make_shared<AckSlot>();
    pending_->fetch_add(1);
    const chan::SendResult r = tx_.send_for(
        CommitRequest{commit::Append{TailKey(table_dir, id), std::move(partition_key), std::move(payload), slot}},
        std::chrono::seconds(timeout_secs()));
    if (r == chan::SendResult::Sent) return slot;
    pending_->fetch_sub(1);
    slot->complete(r == chan::SendResult::Timeout
                       ? "durable tail commit backlog exceeded the queue and the fsync wait timed out; the write was "
                         "not acknowledged"
                       : kStopped);
    return slot;
}

void TailCommitter::wait_ack(AckSlot& slot, std::uint64_t timeout_secs, std::uint64_t warn_secs) {
    const Clock::time_point start = Clock::now();
    std::unique_lock lock(slot.mu_);
    for (;;) {
        const Clock::duration elapsed = Clock::now() - start;
        if (slot.done_) {
            if (whole_secs(elapsed) >= warn_secs) {
                log::warn(kCommitterTarget, "durable tail commit acknowledgement was slow", {{"wait_ms", elapsed_ms(elapsed)}});
            }
            if (slot.error_) throw DbError::storage(*slot.error_);
            return;
        }
        if (whole_secs(elapsed) >= timeout_secs) {
            throw DbError::storage("durable tail commit timed out after " + std::to_string(timeout_secs * 1000) + "ms");
        }
        slot.cv_.wait_for(lock, std::chrono::seconds(timeout_secs) - elapsed);
    }
}

void TailCommitter::drain_tail(const fs::path& table_dir) {
    auto slot = std::make_shared<AckSlot>();
    const std::uint64_t backlog = pending_->fetch_add(1) + 1;
    if (backlog > kBacklogWarn) {
        log::warn(kCommitterTarget, "durable tail committer backlog is large; fsync throughput cannot keep up with writes",
                  {{"backlog", backlog}});
    }
    const chan::SendResult r = tx_.send_for(CommitRequest{commit::Barrier{table_dir, slot}}, kBarrierSendLimit);
    if (r == chan::SendResult::Sent) {
        wait_ack(*slot, timeout_secs(), warn_secs());
        return;
    }
    pending_->fetch_sub(1);
    if (r == chan::SendResult::Closed) throw DbError::storage(kStopped);
    throw DbError::storage("durable tail commit queue stalled for 30s; barrier abandoned");
}

void TailCommitter::submit_replication_event(replication::ReplicationEvent event) {
    pending_->fetch_add(1);
    const chan::SendResult r =
        tx_.send_for(CommitRequest{commit::Event{std::move(event)}}, std::chrono::seconds(timeout_secs()));
    if (r == chan::SendResult::Sent) return;
    pending_->fetch_sub(1);
    if (r == chan::SendResult::Timeout) {
        log::error(kCommitterTarget, "replication event dropped: commit queue stayed full for the tail-commit timeout");
    }
    // A standby that went on past the hole would silently diverge: the log cuts every one off instead.
    if (std::shared_ptr<replication::ReplicationLog> log = log_->load()) log->lose_event();
}

bool TailCommitter::run_between_events(std::function<void()> call) {
    pending_->fetch_add(1);
    const chan::SendResult r = tx_.send_for(CommitRequest{commit::Event{replication::ReplicationEvent{}, std::move(call)}},
                                            std::chrono::seconds(timeout_secs()));
    if (r == chan::SendResult::Sent) return true;
    pending_->fetch_sub(1);
    return false;
}

void TailCommitter::shutdown() {
    auto slot = std::make_shared<AckSlot>();
    if (tx_.send(CommitRequest{commit::Shutdown{slot}}) == chan::SendResult::Sent) {
        std::unique_lock lock(slot->mu_);
        slot->cv_.wait(lock, [&] { return slot->done_; });
    }
    std::lock_guard lock(join_mu_);
    if (thread_.joinable()) thread_.join();
}

}  // namespace korvel::storage::durable_tail
