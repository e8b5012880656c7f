/*
 * Numbers a table's committed batches into a bounded ring and lets each subscription take them
 * from its own position, or learn that it lost some. An append evicts old entries, flags the
 * subscriptions that still needed them and then fires the registered callbacks; a take copies
 * batch pointers out, or turns the flag into a removal. Ring, subscription map, activity time and
 * callbacks have separate mutexes, and the callbacks run with none of them held. Sequences never
 * restart within a log, even after its ring is retired.
 */
#include "storage/pubsub/table_log.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/saturating.h"

namespace korvel::storage::pubsub {

namespace {

constexpr std::uint64_t kMinEntrySize = 64;
constexpr std::uint64_t kMinBatches = 8;

// Small batches are charged the minimum so that they still press on the byte limit: 10 bytes count
// as 64, 500 as 500.
std::uint64_t entry_size(const types::RecordBatch& batch) {
    return std::max(batch.memory_size(), kMinEntrySize);
}

}  // namespace

// A start of 41 gives `acked` 41 and `next_seq` 42. The largest 64-bit start is kept as it is,
// since adding one would wrap `next_seq` to 0.
ReliableSubscription::ReliableSubscription(Init init)
    : db(std::move(init.db)),
      table(std::move(init.table)),
      filter_column(std::move(init.filter_column)),
      name(std::move(init.name)),
      notifier(std::move(init.notifier)),
      id(init.id),
      owner(init.owner),
      next_seq(init.start == std::numeric_limits<std::uint64_t>::max() ? init.start : init.start + 1),
      acked(init.start),
      filter_values(std::move(init.filter_values)) {}

// A configured 0 MB becomes 1048576 bytes. The multiplication saturates, so a huge setting cannot
// wrap round to a tiny limit.
TableLog::TableLog(std::string db, std::string table, LiveCount live_count, Limits limits, Clock::time_point now)
    : db_(std::move(db)),
      table_(std::move(table)),
      live_count_(std::move(live_count)),
      max_batches_(std::max(limits.log_max_batches, kMinBatches)),
      max_bytes_(base::saturating_mul(std::max<std::uint64_t>(limits.log_max_bytes_mb, 1), 1048576)),
      last_activity_(now) {}

std::uint64_t TableLog::floor() const {
    std::lock_guard lock(ring_mu_);
    // `append` moves the tip and the ring under this same mutex, so the two agree here: an empty
    // ring at tip 9 gives 10, the next sequence to be assigned.
    if (ring_.empty()) return tip_.load() + 1;
    return ring_.front().seq;
}

std::uint64_t TableLog::ring_bytes() const {
    std::lock_guard lock(ring_mu_);
    return ring_bytes_;
}

std::vector<std::uint64_t> TableLog::ring_seqs() const {
    std::lock_guard lock(ring_mu_);
    std::vector<std::uint64_t> out;
    out.reserve(ring_.size());
    for (const RingEntry& e : ring_) out.push_back(e.seq);
    return out;
}

// The copied shared pointers keep each subscription alive for the caller after the mutex is
// released, even when it is removed meanwhile.
std::vector<SubscriptionPtr> TableLog::subscriptions_snapshot() const {
    std::lock_guard lock(subs_mu_);
    std::vector<SubscriptionPtr> out;
    out.reserve(subscriptions_.size());
    for (const auto& [id, s] : subscriptions_) out.push_back(s);
    return out;
}

void TableLog::set_last_activity(Clock::time_point now) {
    std::lock_guard lock(activity_mu_);
    last_activity_ = now;
}

std::uint64_t TableLog::append(BatchPtr batch, Clock::time_point now) {
    // A lost commit never received a sequence, so the ring shows no hole for it. The flags must be
    // set before this batch is numbered, or a session could take it without learning of the loss.
    apply_pending_reset();
    const std::uint64_t size = batch ? entry_size(*batch) : kMinEntrySize;
    // Snapshotted first: the ring mutex is never held with the subscriptions mutex.
    const std::vector<SubscriptionPtr> subs = subscriptions_snapshot();
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(ring_mu_);
        // Numbered under the ring's mutex, so a take never sees a tip the ring does not hold yet.
        seq = tip_.fetch_add(1) + 1;
        ring_.push_back(RingEntry{std::move(batch), seq, size});
        ring_bytes_ = base::saturating_add(ring_bytes_, size);
        // Both limits are enforced together, but one entry is left whatever its size, so a batch
        // larger than the byte limit can still be delivered.
        while (ring_.size() >= 2 && (ring_.size() > max_batches_ || ring_bytes_ > max_bytes_)) {
            const RingEntry& oldest = ring_.front();
            // A subscription registered after the snapshot is not flagged here; its take finds the
            // ring starting past `next_seq` and reports the gap itself.
            for (const SubscriptionPtr& s : subs) {
                // With `next_seq` 5 and `taken_through` 7 the first batch still needed is 8:
                // evicting 7 is harmless, evicting 8 sets the gap.
                const std::uint64_t needed = std::max(s->next_seq.load(), s->taken_through.load() + 1);
                if (needed <= oldest.seq) s->gap.store(true);
            }
            ring_bytes_ -= oldest.size;
            ring_.pop_front();
        }
    }
    set_last_activity(now);
    wake();
    return seq;
}

bool TableLog::retire_if_idle(Clock::time_point now) {
    if (has_subscriptions()) return false;
    {
        std::lock_guard lock(activity_mu_);
        if (now - last_activity_ < kIdleRetirement) return false;
    }
    if (hooks_.before_set_idle) hooks_.before_set_idle();
    // Set first and tested again: a subscribe that slipped in after the first test clears the flag after
    // its registration, and one that registered before this point is seen here.
    idle_.store(true);
    if (has_subscriptions()) {
        idle_.store(false);
        return false;
    }
    std::lock_guard lock(ring_mu_);
    // The tip is left alone, so the next append continues the numbering and `floor` becomes tip +
    // 1.
    ring_.clear();
    ring_bytes_ = 0;
    return true;
}

void TableLog::apply_pending_reset() {
    // The exchange consumes the flag before the snapshot, so a loss marked during the loop stays
    // pending for the next call instead of being erased.
    if (!reset_pending_.exchange(false)) return;
    for (const SubscriptionPtr& s : subscriptions_snapshot()) s->gap.store(true);
}

void TableLog::add_subscription(SubscriptionPtr subscription) {
    if (hooks_.before_add_subscription) hooks_.before_add_subscription();
    std::lock_guard lock(subs_mu_);
    // Copied out first, because the pointer is moved from in the same call that needs the id.
    const std::uint64_t id = subscription->id;
    subscriptions_.emplace(id, std::move(subscription));
    live_count_->fetch_add(1);
}

SubscriptionPtr TableLog::remove_subscription(std::uint64_t id, Clock::time_point now) {
    SubscriptionPtr removed;
    {
        std::lock_guard lock(subs_mu_);
        auto it = subscriptions_.find(id);
        if (it == subscriptions_.end()) return nullptr;
        removed = std::move(it->second);
        subscriptions_.erase(it);
        removed->removed.store(true);
        live_count_->fetch_sub(1);
        // Stamped before the mutex is released: `retire_if_idle` tests for subscriptions first and
        // the time second, so once it sees this one gone it also sees the fresh time.
        set_last_activity(now);
    }
    wake();
    return removed;
}

SubscriptionPtr TableLog::find_subscription(std::uint64_t id, const SessionId& owner) const {
    std::lock_guard lock(subs_mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->owner != owner) return nullptr;
    return it->second;
}

std::vector<std::uint64_t> TableLog::subscription_ids_of(const SessionId& owner) const {
    std::lock_guard lock(subs_mu_);
    std::vector<std::uint64_t> out;
    for (const auto& [id, s] : subscriptions_) {
        if (s->owner == owner) out.push_back(id);
    }
    return out;
}

bool TableLog::has_subscriptions() const {
    std::lock_guard lock(subs_mu_);
    return !subscriptions_.empty();
}

AckOutcome TableLog::acknowledge(std::uint64_t id, const SessionId& owner, std::uint64_t seq) {
    std::lock_guard lock(subs_mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->owner != owner) return {AckOutcome::Kind::UnknownSubscription, 0};
    ReliableSubscription& s = *it->second;
    const std::uint64_t acked = s.acked.load();
    // Repeating the current value is accepted. With 10 acknowledged, 9 is refused and reports 10,
    // while 10 is stored again.
    if (seq < acked) return {AckOutcome::Kind::BelowAcknowledged, acked};
    s.acked.store(seq);
    return {AckOutcome::Kind::Stored, seq};
}

TakeResult TableLog::take_batches(ReliableSubscription& s, std::uint64_t max) {
    max = std::max<std::uint64_t>(max, 1);
    bool gap = s.gap.load();
    TakeBatches taken;
    if (!gap) {
        const std::uint64_t n = s.next_seq.load();
        std::lock_guard lock(ring_mu_);
        // Tested again because `append` sets the flag while holding the ring mutex, and may have
        // evicted a needed batch between the first test and this lock.
        if (s.gap.load()) {
            gap = true;
        } else {
            auto it = ring_.begin();
            // The ring holds consecutive sequences, so the wanted entry is found by offset.
            if (it != ring_.end() && it->seq < n) {
                // With 10 at the front and 13 wanted, the entry is at offset 3. A position past
                // the newest entry lands on the end and yields nothing.
                const std::uint64_t skip = n - it->seq;
                it = skip >= ring_.size() ? ring_.end() : it + static_cast<std::ptrdiff_t>(skip);
            }
            // An empty ring below the tip was retired while the subscription was being made: what it
            // asked for is gone.
            if ((it != ring_.end() && it->seq != n) || (ring_.empty() && n <= tip_.load())) {
                gap = true;
            } else {
                const auto available = static_cast<std::uint64_t>(ring_.end() - it);
                taken.batches.reserve(static_cast<std::size_t>(std::min(available, max)));
                for (; it != ring_.end() && taken.batches.size() < max; ++it) {
                    taken.batches.push_back(it->batch);
                    taken.last_seq = it->seq;
                }
                taken.first_seq = n;
                // Stored while the ring is still locked, so the next eviction already counts these
                // batches as handed over.
                if (!taken.batches.empty()) s.taken_through.store(taken.last_seq);
            }
        }
    }
    // Reached with the ring mutex released: `floor` locks it again, and the removal runs the
    // wake-up callbacks.
    if (gap) {
        s.removed.store(true);
        const std::uint64_t floor_now = floor();
        remove_subscription(s.id);
        return TakeGap{floor_now};
    }
    if (taken.batches.empty()) return TakeNothing{};
    return taken;
}

bool TableLog::batch_ready(const ReliableSubscription& s) const {
    if (s.gap.load()) return true;
    std::lock_guard lock(ring_mu_);
    // A retired ring below the tip counts as ready, so that the session calls `take_batches` and
    // receives its gap: tip 9 with `next_seq` 5 is ready, with 10 it is not.
    if (ring_.empty()) return s.next_seq.load() <= tip_.load();
    return ring_.back().seq >= s.next_seq.load();
}

std::uint64_t TableLog::on_wake(std::function<void()> callback) {
    std::lock_guard lock(wake_mu_);
    const std::uint64_t id = next_wake_id_++;
    wakers_.emplace(id, std::move(callback));
    return id;
}

bool TableLog::cancel_wake(std::uint64_t id) {
    std::lock_guard lock(wake_mu_);
    return wakers_.erase(id) != 0;
}

void TableLog::wake() {
    std::map<std::uint64_t, std::function<void()>> fired;
    {
        std::lock_guard lock(wake_mu_);
        // Swapping empties the map in one step, so a callback fires once, and one registered by a
        // running callback waits for the next wake-up.
        fired.swap(wakers_);
    }
    // Outside the mutex: a callback may register the next wake-up.
    for (auto& [id, callback] : fired) callback();
}

}  // namespace korvel::storage::pubsub
