#pragma once
// The tail committer: one thread, `korvel-tail-commit`, writes and syncs every memtable's tail for all
// writers. Writers queue an append and wait on its `AckSlot`; appends that arrive close together share one
// sync per tail (group commit), and the tails of one batch are written and synced side by side. The thread keeps tails open between requests, so whatever removes, renames
// or rewrites a table's tail files runs `drain_tail` for that table first.
//
//   auto c = TailCommitter::start(ctx, {.async_fsync = false});
//   auto slot = c->submit_append(table_dir, id, key, TailPayload::of_batch(batch, rows));
//   c->wait_ack(*slot, timeout, warn);       // throws the commit's `Storage` error
//   c->drain_tail(table_dir);                 // before touching the table's tail files
//   c->shutdown();                            // final sync, thread joined
// Shared (std::shared_ptr); any thread may submit or wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/bounded_channel.h"
#include "storage/durable_tail/names.h"
#include "storage/replication/replication.h"
#include "types/record_batch.h"

namespace korvel::storage::durable_tail {

// One memtable's tail. The directory's normal form and the hash are made once, with the key, on the
// thread that submits the request. A barrier's test compares directories by their components, after a
// byte comparison that settles the usual equal spelling.
class TailKey {
  public:
    TailKey() = default;
    TailKey(fs::path table_dir, const MemtableId& id);

    const fs::path& table_dir() const { return table_dir_; }
    const MemtableId& id() const { return id_; }
    // The directory as one normal text: keys of the same directory spelled differently are equal.
    const std::string& dir_key() const { return dir_key_; }
    std::size_t hash() const { return hash_; }

    friend bool operator==(const TailKey& a, const TailKey& b) {
        return a.hash_ == b.hash_ && a.id_ == b.id_ && a.dir_key_ == b.dir_key_;
    }

  private:
    fs::path table_dir_;
    MemtableId id_{};
    std::string dir_key_;
    std::size_t hash_ = 0;
};

struct TailKeyHash {
    std::size_t operator()(const TailKey& k) const noexcept { return k.hash(); }
};

// The normal text of a table directory that `TailKey::dir_key` compares: the storage layer's path key, so
// that keys are equal exactly when `tail_key_in_directory` puts them in one directory.
std::string tail_dir_key(const fs::path& table_dir);
// Whether the key's table directory is `dir`, by the storage layer's one path comparison ("/" and "\" both
// separators, redundant separators and "." ignored, components byte for byte): a barrier's test.
bool tail_key_in_directory(const fs::path& dir, const TailKey& key);

// The rows of one append: a row frame already compressed and wrapped by the writer, a prepared row frame,
// or the batch for the thread to encode.
struct TailPayload {
    std::optional<Bytes> wrapped;
    std::optional<Bytes> row_frame;
    std::optional<Bytes> frame;  // filled by the commit thread
    std::shared_ptr<const types::RecordBatch> batch;
    std::uint64_t rows = 0;
};

// A one-shot result shared by the requester and the commit thread; the first completion wins. Not
// copyable; any thread.
class AckSlot {
  public:
    AckSlot() = default;
    AckSlot(const AckSlot&) = delete;
    AckSlot& operator=(const AckSlot&) = delete;

    // `error` empty for success.
    void complete(std::optional<std::string> error);
    bool done() const;

  private:
    friend class TailCommitter;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<std::string> error_;
};
using AckSlotPtr = std::shared_ptr<AckSlot>;

namespace commit {
struct Append {
    TailKey key;
    std::string partition_key;
    TailPayload payload;
    AckSlotPtr slot;
};
struct Event {
    replication::ReplicationEvent event;
    // Set: run instead of publishing `event` (a standby's snapshot needs the numbering to stand still).
    std::function<void()> call;
};
struct Barrier {
    fs::path table_dir;
    AckSlotPtr slot;
};
struct Shutdown {
    AckSlotPtr slot;
};
}  // namespace commit

// A row frame compressed and wrapped as the commit thread does it, with this thread's own compressor: a
// writer that does it before it queues the append keeps the commit thread's batch short.
Bytes wrap_row_frame(Bytes row_frame);

using CommitRequest = std::variant<commit::Append, commit::Event, commit::Barrier, commit::Shutdown>;

// A writer's word that an append of its is on the way: held from before the writer prepares its rows until
// they are queued, or it gives up. The commit thread waits for more appends to share a sync only while some
// are announced, so a lone writer's append is synced at once. Move-only; withdrawn when destroyed.
class ArrivingAppend {
  public:
    ArrivingAppend() = default;
    explicit ArrivingAppend(std::shared_ptr<std::atomic<std::int64_t>> count) : count_(std::move(count)) {
        if (count_) count_->fetch_add(1, std::memory_order_acq_rel);
    }
    ArrivingAppend(ArrivingAppend&& other) noexcept : count_(std::move(other.count_)) {}
    ArrivingAppend& operator=(ArrivingAppend&& other) noexcept {
        if (this != &other) {
            withdraw();
            count_ = std::move(other.count_);
        }
        return *this;
    }
    ArrivingAppend(const ArrivingAppend&) = delete;
    ArrivingAppend& operator=(const ArrivingAppend&) = delete;
    ~ArrivingAppend() { withdraw(); }

    void withdraw() {
        if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
        count_.reset();
    }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> count_;
};

struct CommitterOptions {
    bool async_fsync = false;       // `tail_async_fsync` as it stood at start
    std::size_t queue_capacity = 8192;
};

class TailCommitter final : public replication::EventCommitter,
                            public std::enable_shared_from_this<TailCommitter> {
  public:
    // Spawns the commit thread; stops the process with "failed to spawn durable tail commit thread" when
    // it cannot.
    static std::shared_ptr<TailCommitter> start(segment::StorageContextPtr ctx, CommitterOptions options);
    TailCommitter(const TailCommitter&) = delete;
    TailCommitter& operator=(const TailCommitter&) = delete;
    ~TailCommitter() override;

    // Set once; a later log is dropped.
    void attach_replication_log(std::shared_ptr<replication::ReplicationLog> log);

    // Never fails by itself: a refused submission completes the slot it returns.
    AckSlotPtr submit_append(const fs::path& table_dir, const MemtableId& id, std::string partition_key,
                             TailPayload payload);
    // Success, or `Storage` with the slot's error text or the timeout message.
    static void wait_ack(AckSlot& slot, std::uint64_t timeout_secs, std::uint64_t warn_secs);
    // Every request queued before has been handled, the table's deferred tails synced and its tails closed.
    void drain_tail(const fs::path& table_dir);
    void submit_replication_event(replication::ReplicationEvent event) override;
    bool run_between_events(std::function<void()> call) override;
    // The commit thread's part of the engine's stop: final sync, thread joined. Later requests are refused.
    void shutdown();

    // Requests submitted and not yet taken by the thread.
    std::uint64_t pending() const { return pending_->load(); }
    // Announces an append the caller is about to prepare and submit (see `ArrivingAppend`).
    ArrivingAppend announce_append() const { return ArrivingAppend(arriving_); }
    // Appends announced and not yet queued or given up.
    std::int64_t arriving() const { return arriving_->load(); }

  private:
    TailCommitter(segment::StorageContextPtr ctx, common::bounded_channel::Sender<CommitRequest> tx,
                  std::shared_ptr<std::atomic<std::uint64_t>> pending,
                  std::shared_ptr<std::atomic<std::int64_t>> arriving,
                  std::shared_ptr<std::atomic<std::shared_ptr<replication::ReplicationLog>>> log);
    std::uint64_t timeout_secs() const;
    std::uint64_t warn_secs() const;

    segment::StorageContextPtr ctx_;
    common::bounded_channel::Sender<CommitRequest> tx_;
    std::shared_ptr<std::atomic<std::uint64_t>> pending_;
    std::shared_ptr<std::atomic<std::int64_t>> arriving_;
    std::shared_ptr<std::atomic<std::shared_ptr<replication::ReplicationLog>>> log_;
    std::mutex join_mu_;
    std::thread thread_;
};

}  // namespace korvel::storage::durable_tail
