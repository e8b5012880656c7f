#pragma once
// The commit log of one table that has had a reliable subscription: the sequence counter of its committed
// inserted batches, a bounded ring of the newest of them, the table's reliable subscriptions and the wake-up
// notifier of their delivery sessions. In memory only; shared by the reliable hub, its publisher thread,
// delivery sessions and subscribe results, and never removed. Thread-safe.
//
// Only the publisher appends and retires; delivery sessions take batches; request workers add and remove
// subscriptions. A session registers a wake-up (`on_wake`) before it tests `batch_ready`, so an append
// between the two is never missed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/uuid.h"
#include "storage/pubsub/reliable_push.h"

namespace korvel::storage::pubsub {

using Clock = std::chrono::steady_clock;
// The login session's id of the connection that registered a subscription.
using SessionId = platform::Uuid;
// Accepted values of a filter column, compared byte for byte.
using FilterValues = std::set<std::string, std::less<>>;
// The hub's count of registered reliable subscriptions, shared by all its table logs.
using LiveCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// A log without subscriptions and without activity for this long gives up its ring.
inline constexpr Clock::duration kIdleRetirement = std::chrono::seconds(60);

// One reliable subscription. Shared by its table log, its delivery session and the subscribe result; the
// names, filter, notifier and owner never change, the sequences and flags are atomics.
struct ReliableSubscription {
    struct Init {
        std::string db;
        std::string table;
        std::optional<std::string> filter_column;
        std::optional<FilterValues> filter_values;
        std::optional<std::string> name;
        ReliableNotifier notifier;
        std::uint64_t id = 0;
        SessionId owner{};
        // Last sequence counted as delivered: `acked` starts here and `next_seq` one past it.
        std::uint64_t start = 0;
    };
    explicit ReliableSubscription(Init init);
    ReliableSubscription(const ReliableSubscription&) = delete;
    ReliableSubscription& operator=(const ReliableSubscription&) = delete;

    const std::string db;
    const std::string table;
    const std::optional<std::string> filter_column;
    const std::optional<std::string> name;
    const ReliableNotifier notifier;
    const std::uint64_t id;
    const SessionId owner;
    std::atomic<std::uint64_t> next_seq;
    std::atomic<std::uint64_t> acked;
    // The last sequence a take handed to the session, which owns those batches before it moves `next_seq`
    // past them: evicting them then costs the subscription nothing.
    std::atomic<std::uint64_t> taken_through{0};
    // Present exactly when `filter_column` is.
    const std::optional<FilterValues> filter_values;
    // Batches the subscriber still needed are lost.
    std::atomic<bool> gap{false};
    // No longer registered with its table log.
    std::atomic<bool> removed{false};
};

using SubscriptionPtr = std::shared_ptr<ReliableSubscription>;

struct RingEntry {
    BatchPtr batch;
    std::uint64_t seq = 0;
    // The batch's estimated heap bytes, at least 64.
    std::uint64_t size = 0;
};

// What `TableLog::take_batches` found for a subscription.
struct TakeBatches {
    std::vector<BatchPtr> batches;  // in sequence order, at least one
    std::uint64_t first_seq = 0;
    std::uint64_t last_seq = 0;
};
// The subscription fell behind the ring (or lost a commit) and has been removed.
struct TakeGap {
    std::uint64_t floor = 0;
};
struct TakeNothing {};
using TakeResult = std::variant<TakeNothing, TakeBatches, TakeGap>;

// The outcome of an acknowledgement of one subscription.
struct AckOutcome {
    enum class Kind : std::uint8_t { Stored, UnknownSubscription, BelowAcknowledged };
    Kind kind = Kind::Stored;
    std::uint64_t acked = 0;  // the acknowledged sequence in force after the call
};

class TableLog {
  public:
    // `max_batches` and `max_bytes` as configured; raised here to at least 8 batches and 1 MiB.
    struct Limits {
        std::uint64_t log_max_batches = 1024;
        std::uint64_t log_max_bytes_mb = 64;
    };
    // Steps at which a test holds one operation while it runs another on the same thread.
    struct TestHooks {
        std::function<void()> before_set_idle;          // retire_if_idle, after its first test
        std::function<void()> before_add_subscription;  // add_subscription, before the insert
    };

    TableLog(std::string db, std::string table, LiveCount live_count, Limits limits,
             Clock::time_point now = Clock::now());
    TableLog(const TableLog&) = delete;
    TableLog& operator=(const TableLog&) = delete;

    const std::string& db() const { return db_; }
    const std::string& table() const { return table_; }
    std::uint64_t max_batches() const { return max_batches_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

    // ---- sequence and ring
    // Last sequence given to a batch; 0 before the first.
    std::uint64_t tip() const { return tip_.load(); }
    // The oldest retained sequence, or `tip` + 1 with an empty ring.
    std::uint64_t floor() const;
    std::uint64_t ring_bytes() const;
    // The retained sequences, oldest first.
    std::vector<std::uint64_t> ring_seqs() const;
    // Numbers the batch, keeps it and evicts from the oldest end past the limits (the newest batch always
    // stays), giving a gap to the subscriptions that still needed an evicted batch. Publisher only.
    std::uint64_t append(BatchPtr batch, Clock::time_point now = Clock::now());
    // After `kIdleRetirement` without subscriptions or activity: empties the ring and sets `idle`. True when
    // it retired the ring. Publisher only.
    bool retire_if_idle(Clock::time_point now);

    // ---- flags
    // Set when the table's log has been emptied for lack of subscriptions: its commits are not handed on.
    bool idle() const { return idle_.load(); }
    void clear_idle() { idle_.store(false); }
    // A commit of the table was lost before it reached the publisher.
    void mark_reset_pending() { reset_pending_.store(true); }
    bool reset_pending() const { return reset_pending_.load(); }
    // Gives every present subscription a gap when a commit was lost.
    void apply_pending_reset();

    // ---- subscriptions
    // Registers it under its id and counts it live.
    void add_subscription(SubscriptionPtr subscription);
    // Unregisters it (setting its `removed` flag) and wakes the sessions; none when the id is not there.
    SubscriptionPtr remove_subscription(std::uint64_t id, Clock::time_point now = Clock::now());
    // The subscription of this id when `owner` registered it.
    SubscriptionPtr find_subscription(std::uint64_t id, const SessionId& owner) const;
    // The ids of the subscriptions `owner` registered.
    std::vector<std::uint64_t> subscription_ids_of(const SessionId& owner) const;
    bool has_subscriptions() const;
    // Stores `seq` as the acknowledged sequence of `owner`'s subscription `id`, unless it is below it.
    AckOutcome acknowledge(std::uint64_t id, const SessionId& owner, std::uint64_t seq);

    // ---- delivery
    // At most `max` (at least 1) batches from the subscription's `next_seq` on; `next_seq` is left to the
    // session. Only that subscription's session calls it.
    TakeResult take_batches(ReliableSubscription& subscription, std::uint64_t max);
    // Whether a take would find something: the subscription has a gap, or the ring reaches its `next_seq`.
    bool batch_ready(const ReliableSubscription& subscription) const;

    // ---- wake-up notifier
    // `callback` runs once, on the thread of the next wake-up (after an append or a removal), outside every
    // lock of the log. The id cancels it.
    std::uint64_t on_wake(std::function<void()> callback);
    // False when it has run or was cancelled already.
    bool cancel_wake(std::uint64_t id);
    // Runs and forgets every callback registered at this moment.
    void wake();

    void set_test_hooks(TestHooks hooks) { hooks_ = std::move(hooks); }

  private:
    std::vector<SubscriptionPtr> subscriptions_snapshot() const;
    void set_last_activity(Clock::time_point now);

    const std::string db_;
    const std::string table_;
    const LiveCount live_count_;
    const std::uint64_t max_batches_;
    const std::uint64_t max_bytes_;

    std::atomic<std::uint64_t> tip_{0};

    mutable std::mutex ring_mu_;
    std::deque<RingEntry> ring_;
    std::uint64_t ring_bytes_ = 0;

    mutable std::mutex subs_mu_;
    std::map<std::uint64_t, SubscriptionPtr> subscriptions_;

    mutable std::mutex activity_mu_;
    Clock::time_point last_activity_;

    std::atomic<bool> reset_pending_{false};
    std::atomic<bool> idle_{false};

    std::mutex wake_mu_;
    std::uint64_t next_wake_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> wakers_;

    TestHooks hooks_;
};

using TableLogPtr = std::shared_ptr<TableLog>;

}  // namespace korvel::storage::pubsub
