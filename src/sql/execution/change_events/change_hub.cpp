/*
 * Numbers table changes and delivers them to topic subscribers through a bounded channel that one
 * fan-out thread drains. Writers enter through the publish methods, which return early when nobody
 * listens; send_event then assigns the table's next sequence number and queues the event without
 * waiting. The thread encodes each event and pushes it to the matching subscriptions in the
 * Registry, which it shares with the hub. Events that do not fit are dropped, and the skipped
 * number tells subscribers so. Inserted rows also go to the reliable log when one is installed.
 */
#include "sql/execution/change_events/change_hub.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/bounded_channel.h"
#include "common/config/once_cell.h"
#include "common/thread_supervisor.h"
#include "platform/rw_lock.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "sql/execution/change_events/topic.h"

namespace korvel::sql::execution::change_events {

namespace log = common::log;

namespace {

constexpr std::string_view kHubTarget = "korvel::pubsub";
constexpr std::uint64_t kMaxEventChannelCapacity = 1048576;
constexpr std::uint64_t kFullWarningEvery = 100000;
// Longest time one round blocks on an empty channel before it returns control to the supervising
// thread.
constexpr auto kRecvWait = std::chrono::milliseconds(500);

// Immutable once registered, so the fan-out can read it under the shared lock. The handle is
// compared by pointer, which makes it the proof of ownership when a subscription is removed.
struct TopicSubscription {
    std::uint64_t id;
    std::vector<std::string> tokens;
    std::string topic;
    SubscriberHandlePtr handle;
};

using SubscriptionPtr = std::shared_ptr<const TopicSubscription>;

// Held by shared pointer from both the hub and the fan-out thread, so it survives whichever ends
// first. The lock guards the subscriptions; live_count mirrors their number, is changed only with
// the lock held exclusively, and is read without it as a cheap test for listeners. The byte
// counter has its own cache line because writers and the fan-out thread both keep modifying it.
struct Registry {
    Registry(std::uint64_t threshold, std::shared_ptr<const PushEncoder> push_encoder)
        : compress_threshold(threshold), encoder(std::move(push_encoder)) {}
    common::thread_supervisor::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    mutable platform::RwLock lock;
    std::vector<SubscriptionPtr> subscriptions;
    std::atomic<std::uint64_t> live_count{0};
    std::uint64_t compress_threshold;
    std::shared_ptr<const PushEncoder> encoder;  // null: nothing subscribes
    // Bytes of the batches waiting in the event channel.
    alignas(64) std::atomic<std::uint64_t> queued_bytes{0};
};

// "db.table" keys hashed before the counters' lock is taken, so the lock covers the probe alone.
struct SequenceKey {
    // Borrowed from the caller's key buffer, so a probe is valid only for the lookup; StoredKey
    // owns its text and is what the map keeps.
    std::string_view text;
    std::size_t hash;
};
struct StoredKey {
    std::string text;
    std::size_t hash;
};
// Returns the hash computed beforehand. Both key types must carry the same hash for the same text,
// or a lookup would miss the stored counter and start a second one. The transparent tags here and
// in KeyEqual let find take a SequenceKey without building a string.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const StoredKey& k) const { return k.hash; }
    std::size_t operator()(const SequenceKey& k) const { return k.hash; }
};
struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::string_view(a.text) == std::string_view(b.text);
    }
};

struct QueuedEvent {
    ChangeEvent event;
    // Measured once when the event is queued, so the fan-out subtracts exactly what the writer
    // added.
    std::uint64_t bytes = 0;
};

// Null is the stop marker. Boxed, so that the allocation happens before the channel's lock, not under it.
using Item = std::unique_ptr<QueuedEvent>;

// Runs on the fan-out thread. The payload is encoded once, before the lock, and each subscriber's
// message only wraps it with that subscription's id and the sequence number. Pushing needs the
// shared lock alone; closed subscribers are collected there and erased afterwards under the
// exclusive lock.
void fan_out(Registry& reg, const ChangeEvent& ev) {
    const std::uint8_t type = push_message_type(ev.kind);
    const std::string topic = fmt::format("{}.{}", ev.db, ev.table);
    const std::vector<std::uint8_t> payload = reg.encoder->event_payload(*ev.batch, reg.compress_threshold);
    // Held, not just their addresses: one unsubscribed before the purge could have its address reused by a
    // new subscription, which the purge would then take.
    std::vector<SubscriptionPtr> dead;
    {
        std::shared_lock lock(reg.lock);
        for (const SubscriptionPtr& s : reg.subscriptions) {
            if (!topic_matches(s->tokens, ev.db, ev.table)) continue;
            // A full channel costs this subscriber the event; it sees the gap in the sequence.
            if (s->handle->sink().try_push(type, reg.encoder->push_message(s->id, ev.seq, topic, payload)) ==
                PushResult::Closed) {
                dead.push_back(s);
            }
        }
    }
    if (dead.empty()) return;
    std::unique_lock lock(reg.lock);
    std::uint64_t removed = 0;
    std::erase_if(reg.subscriptions, [&](const SubscriptionPtr& s) {
        const bool gone = std::find(dead.begin(), dead.end(), s) != dead.end();
        // Counts what is erased here, not the size of the dead list: a subscription may have been
        // removed by its owner between the two locks, and subtracting it again would drive
        // live_count below the real number.
        removed += gone ? 1 : 0;
        return gone;
    });
    reg.live_count.fetch_sub(removed, std::memory_order_relaxed);
}

// The fan-out thread's state; the thread may outlive the hub if it does not stop in time.
struct FanOut {
    common::bounded_channel::Receiver<Item> rx;
    std::shared_ptr<Registry> registry;

    // One step of the thread: wait, take at most one event, deliver it. A timeout just ends the
    // round. A closed channel or the null marker sets the shared stop flag, and events queued
    // behind the marker are not delivered.
    void round() {
        std::optional<Item> item;
        const auto status = rx.recv_for(item, kRecvWait);
        if (status == common::bounded_channel::RecvStatus::Timeout) return;
        if (status == common::bounded_channel::RecvStatus::Closed || !*item) {
            registry->stop->store(true);
            return;
        }
        QueuedEvent ev = std::move(**item);
        item.reset();
        // Released before delivery, so the counter covers only waiting events and a slow fan-out
        // does not keep its current event charged.
        registry->queued_bytes.fetch_sub(ev.bytes, std::memory_order_relaxed);
        fan_out(*registry, ev.event);
    }
};

}  // namespace

std::uint8_t push_message_type(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Inserted: return 98;
        case ChangeKind::Deleted: return 100;
        case ChangeKind::Updated: return 101;
    }
    // Reached only by a value outside the enumerators, since each case returns.
    throw InternalFault(fmt::format("unknown change kind {}", static_cast<int>(kind)));
}

// The hub's own side. sequence_mu guards the counters and also the order in which events enter the
// channel; thread_mu guards only the thread slot. Subscription and connection ids start at 1.
struct ChangeHub::State {
    common::config::PubSubSettings settings;
    std::uint64_t max_queued_bytes = 0;
    common::bounded_channel::Sender<Item> tx;
    std::shared_ptr<Registry> registry;
    std::atomic<std::uint64_t> next_subscription_id{1};
    std::atomic<std::uint64_t> next_connection_id{1};
    std::atomic<std::uint64_t> dropped_events{0};
    std::mutex sequence_mu;
    std::unordered_map<StoredKey, std::uint64_t, KeyHash, KeyEqual> sequence_counters;
    std::mutex thread_mu;
    std::optional<common::thread_supervisor::SupervisedThread> thread;
    common::config::OnceCell<std::shared_ptr<storage::pubsub::ReliablePubSub>> reliable;
};

// Corrects a copy of the settings, so settings() later reports the values in force. A capacity of
// 0 becomes 1 and one of 2000000 becomes 1048576, each with a warning.
std::shared_ptr<ChangeHub> ChangeHub::create(const common::config::PubSubSettings& settings,
                                             std::shared_ptr<const PushEncoder> encoder, std::uint64_t max_queued_bytes) {
    auto st = std::make_shared<State>();
    st->settings = settings;
    st->max_queued_bytes = max_queued_bytes;
    // A reference into the stored settings: the clamp below changes them in place, and the channel
    // is made with the corrected value.
    std::uint64_t& cap = st->settings.event_channel_capacity;
    if (cap == 0 || cap > kMaxEventChannelCapacity) {
        log::warn(kHubTarget, "pubsub.event_channel_capacity out of range; clamping to [1, 1048576]",
                  {{"configured", cap}});
        cap = cap == 0 ? 1 : kMaxEventChannelCapacity;
    }
    if (st->settings.max_subscriptions == 0) {
        log::warn(kHubTarget, "pubsub.max_subscriptions is 0; enforcing a minimum of 1");
        st->settings.max_subscriptions = 1;
    }
    auto [tx, rx] = common::bounded_channel::make<Item>(cap);
    st->tx = std::move(tx);
    st->registry = std::make_shared<Registry>(st->settings.compress_threshold, std::move(encoder));
    // The thread's closure owns the receiver and the registry but not the State. Capturing the
    // State would tie the thread's owner to the thread itself, and the hub's members could not be
    // released while it runs.
    auto fan = std::make_shared<FanOut>(FanOut{std::move(rx), st->registry});
    st->thread.emplace(common::thread_supervisor::SupervisedThread::spawn("korvel-pubsub", st->registry->stop,
                                                                          [fan] { fan->round(); }));
    return std::shared_ptr<ChangeHub>(new ChangeHub(std::move(st)));
}

ChangeHub::ChangeHub(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The flag is set first, then the null marker wakes a receiver that is waiting on an empty
// channel. If the marker does not fit, the channel has items and the receiver has no need of
// waking.
ChangeHub::~ChangeHub() {
    state_->registry->stop->store(true);
    (void)state_->tx.try_send(nullptr);
    std::optional<common::thread_supervisor::SupervisedThread> thread;
    {
        std::lock_guard lock(state_->thread_mu);
        // Taken out under the lock but stopped after it, so thread_mu is not held while the thread
        // winds down.
        thread.swap(state_->thread);
    }
    if (thread) thread->stop();
}

bool ChangeHub::install_reliable(std::shared_ptr<storage::pubsub::ReliablePubSub> reliable) {
    return state_->reliable.set(std::move(reliable));
}

// Null until a reliable log is installed. The pointer is borrowed from the state, so callers must
// not delete it.
storage::pubsub::ReliablePubSub* ChangeHub::reliable() const {
    const auto* r = state_->reliable.get();
    return r ? r->get() : nullptr;
}

SubscriberHandlePtr ChangeHub::new_subscriber_id(std::shared_ptr<PushSink> sink) {
    const std::uint64_t id = state_->next_connection_id.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<const SubscriberHandle>(id, std::move(sink));
}

// Disabled hubs, null handles, a missing encoder and unparsable topics are refused before the lock
// is taken. The limit check and the insertion share one exclusive lock, so two racing callers
// cannot both take the last place.
std::uint64_t ChangeHub::subscribe(const SubscriberHandlePtr& handle, std::string_view topic) {
    if (!state_->settings.enabled) throw DbError::protocol("pubsub is disabled");
    if (!handle) throw InternalFault("subscribe without a subscriber handle");
    // The fan-out dereferences the encoder without a check. Refusing here keeps live_count at 0 on
    // a hub without one, and the publish methods then never queue an event.
    if (!state_->registry->encoder) throw InternalFault("subscribe on a change hub without a push encoder");
    TopicPattern pattern = parse_topic(topic);
    Registry& reg = *state_->registry;
    std::unique_lock lock(reg.lock);
    if (reg.subscriptions.size() >= state_->settings.max_subscriptions) {
        throw DbError::protocol(fmt::format("subscription limit reached ({})", state_->settings.max_subscriptions));
    }
    // A change always has a database and a table, so a single token such as 'db' could match
    // nothing; '>' alone is the exception.
    if (pattern.tokens.size() < 2 && pattern.topic != ">") {
        throw DbError::protocol(fmt::format(
            "subscription topic '{}' cannot match any change; use 'db.table', 'db.*' or '>'", topic));
    }
    // Drawn after the checks, so a refused subscription uses up no id.
    const std::uint64_t id = state_->next_subscription_id.fetch_add(1, std::memory_order_relaxed);
    reg.subscriptions.push_back(std::make_shared<const TopicSubscription>(
        TopicSubscription{id, std::move(pattern.tokens), std::move(pattern.topic), handle}));
    reg.live_count.fetch_add(1, std::memory_order_relaxed);
    return id;
}

// Both id and handle must match, so one connection cannot cancel another's subscription by naming
// its id. False also covers one the fan-out has already purged.
bool ChangeHub::unsubscribe(const SubscriberHandlePtr& handle, std::uint64_t id) {
    Registry& reg = *state_->registry;
    std::unique_lock lock(reg.lock);
    const std::size_t removed = std::erase_if(
        reg.subscriptions, [&](const SubscriptionPtr& s) { return s->id == id && s->handle == handle; });
    reg.live_count.fetch_sub(removed, std::memory_order_relaxed);
    return removed > 0;
}

// Erases every subscription of the handle in one pass. Logging waits until the lock is released,
// so it does not hold up other users of the registry.
void ChangeHub::remove_connection(const SubscriberHandlePtr& handle) {
    Registry& reg = *state_->registry;
    std::size_t removed = 0;
    {
        std::unique_lock lock(reg.lock);
        removed = std::erase_if(reg.subscriptions, [&](const SubscriptionPtr& s) { return s->handle == handle; });
        reg.live_count.fetch_sub(removed, std::memory_order_relaxed);
    }
    if (removed > 0 && handle) {
        log::debug(kHubTarget, "pubsub subscriptions removed on disconnect",
                   {{"conn_id", handle->conn_id()}, {"removed", static_cast<std::uint64_t>(removed)}});
    }
}

// A cheap, coarse test: one live subscription on whatever topic makes it true for every table.
// Only without subscriptions is the reliable log asked about this table. hears_row_changes gives
// the exact answer for topics, at the cost of the shared lock.
bool ChangeHub::wants_changes(std::string_view db, std::string_view table) const {
    if (!state_->settings.enabled) return false;
    if (state_->registry->live_count.load(std::memory_order_relaxed) != 0) return true;
    const storage::pubsub::ReliablePubSub* r = reliable();
    return r != nullptr && r->active() && r->has_live_table_log(db, table);
}

bool ChangeHub::hears_row_changes(std::string_view db, std::string_view table) const {
    if (!state_->settings.enabled) return false;
    const Registry& reg = *state_->registry;
    if (reg.live_count.load(std::memory_order_relaxed) == 0) return false;
    std::shared_lock lock(reg.lock);
    return std::any_of(reg.subscriptions.begin(), reg.subscriptions.end(),
                       [&](const SubscriptionPtr& s) { return topic_matches(s->tokens, db, table); });
}

// Goes on if either kind of listener exists. The reliable log is appended to on the caller's
// thread, ahead of the channel, so a full channel cannot cost it the rows.
void ChangeHub::publish_inserted_rows(std::string_view db, std::string_view table,
                                   std::shared_ptr<const types::RecordBatch> batch) {
    if (!state_->settings.enabled || !batch) return;
    const Registry& reg = *state_->registry;
    storage::pubsub::ReliablePubSub* r = reliable();
    if (reg.live_count.load(std::memory_order_relaxed) == 0 && !(r && r->has_live_subscriptions())) return;
    if (batch->num_rows() == 0) return;
    if (r) r->append_commit(db, table, batch);
    // Tested again because the first check also passes for reliable subscriptions alone, which
    // need no event in the channel.
    if (reg.live_count.load(std::memory_order_relaxed) != 0) send_event(ChangeKind::Inserted, db, table, std::move(batch));
}

void ChangeHub::publish_inserted_batch(std::string_view db, std::string_view table, types::RecordBatch batch) {
    publish_inserted_rows(db, table, std::make_shared<const types::RecordBatch>(std::move(batch)));
}

// Serves direct subscribers only; the reliable log is not touched here. The batch is moved into
// shared ownership only after the checks, so an idle hub allocates nothing.
void ChangeHub::publish_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                 types::RecordBatch batch) {
    if (!state_->settings.enabled || state_->registry->live_count.load(std::memory_order_relaxed) == 0 ||
        batch.num_rows() == 0) {
        return;
    }
    send_event(kind, db, table, std::make_shared<const types::RecordBatch>(std::move(batch)));
}

void ChangeHub::publish_shared_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                           std::shared_ptr<const types::RecordBatch> batch) {
    if (!state_->settings.enabled || state_->registry->live_count.load(std::memory_order_relaxed) == 0 || !batch ||
        batch->num_rows() == 0) {
        return;
    }
    send_event(kind, db, table, std::move(batch));
}

// Callers have checked that the batch is non-null and that someone subscribes. Key, hash, size and
// event box are prepared before the lock to keep the locked part short.
void ChangeHub::send_event(ChangeKind kind, std::string_view db, std::string_view table,
                        std::shared_ptr<const types::RecordBatch> batch) {
    State& st = *state_;
    // Reused by later calls on the same thread, so its capacity is kept and building the key
    // seldom allocates.
    thread_local std::string key;
    key.clear();
    key.append(db).append(".").append(table);
    const SequenceKey probe{key, std::hash<std::string_view>{}(key)};
    const std::uint64_t bytes = batch->memory_size();
    auto ev = std::make_unique<QueuedEvent>(
        QueuedEvent{ChangeEvent{std::string(db), std::string(table), std::move(batch), 0, kind}, bytes});
    // Counting bounds the channel's items, not their size: the bytes are bounded too, though a lone event
    // larger than the bound still goes when nothing waits before it.
    std::atomic<std::uint64_t>& queued = st.registry->queued_bytes;
    bool sent = false;
    {
        // Numbered and sent under one lock: otherwise racing writers enter the channel out of their order
        // and a subscriber sees a number after a larger one. The send never waits, so neither does the lock.
        std::lock_guard lock(st.sequence_mu);
        auto it = st.sequence_counters.find(probe);
        if (it == st.sequence_counters.end()) {
            it = st.sequence_counters.emplace(StoredKey{key, probe.hash}, 0).first;
        }
        // A table's first event gets 1. The number is spent even if the send below fails: when 5
        // is sent, 6 dropped and 7 sent, the subscriber sees 7 after 5 and knows that it missed
        // one.
        ev->event.seq = ++it->second;
        // Charged before the send, because the fan-out may receive the event and subtract its
        // bytes at once; charging later could wrap the unsigned counter. With a bound of 100 and
        // 60 waiting, an event of 50 is refused at 110, while one of 150 passes if nothing waits.
        const std::uint64_t before = queued.fetch_add(bytes, std::memory_order_relaxed);
        // Takes the charge back on a refusal or an exception. After a successful send the fan-out
        // thread does the subtraction, so the guard must be dismissed.
        ScopeExit unqueue([&] { queued.fetch_sub(bytes, std::memory_order_relaxed); });
        if ((before == 0 || before + bytes <= st.max_queued_bytes) &&
            st.tx.try_send(std::move(ev)) == common::bounded_channel::SendResult::Sent) {
            unqueue.dismiss();
            sent = true;
        }
    }
    // Outside the lock, so that writing a warning does not delay other writers.
    if (!sent) note_channel_full();
}

// Counts drops for either bound, items or bytes. The first drop warns, then the 100001st, and so
// on, which keeps a long overload from flooding the log.
void ChangeHub::note_channel_full() {
    const std::uint64_t before = state_->dropped_events.fetch_add(1, std::memory_order_relaxed);
    if (before % kFullWarningEvery == 0) {
        log::warn(kHubTarget, "pubsub event channel full; dropping change events (subscribers will see sequence gaps)",
                  {{"dropped_events", before + 1}});
    }
}

const common::config::PubSubSettings& ChangeHub::settings() const { return state_->settings; }
bool ChangeHub::enabled() const { return state_->settings.enabled; }
std::uint64_t ChangeHub::subscription_count() const {
    return state_->registry->live_count.load(std::memory_order_relaxed);
}
std::uint64_t ChangeHub::dropped_events() const { return state_->dropped_events.load(std::memory_order_relaxed); }

}  // namespace korvel::sql::execution::change_events
