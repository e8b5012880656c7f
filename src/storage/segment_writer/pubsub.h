#pragma once
// What the active segment writer needs of the change-event hub: whether anyone would receive inserted
// rows, and the hand-over of a batch of them. The hub is shared by reference counting and called from
// writer threads, so implementations are thread-safe. The hub installed in the segment manager
// (`SegmentManager::set_pubsub_hub`) reaches the writers when it implements this face too.
// `CollectingPubSub` keeps the batches in memory until the real hub replaces it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment_manager/services.h"
#include "types/record_batch.h"

namespace korvel::storage::pubsub {

class ReliablePubSub {
  public:
    virtual ~ReliablePubSub() = default;
    virtual bool has_live_subscriptions() const = 0;
};

class PubSub {
  public:
    virtual ~PubSub() = default;
    virtual bool publication_enabled() const = 0;
    virtual std::size_t subscription_count() const = 0;
    virtual const ReliablePubSub* reliable() const = 0;
    // Never fails the caller: a full channel drops the event.
    virtual void publish_inserted_rows(const std::string& db, const std::string& table,
                                       std::shared_ptr<const types::RecordBatch> batch) = 0;
};

// Whether a batch of inserted rows would reach anyone.
inline bool would_deliver(const PubSub& hub) {
    if (!hub.publication_enabled()) return false;
    if (hub.subscription_count() > 0) return true;
    const ReliablePubSub* r = hub.reliable();
    return r != nullptr && r->has_live_subscriptions();
}

// Keeps every published batch with its table; enabled with `subscribers` listeners.
class CollectingPubSub : public PubSub, public segment_manager::PubSub {
  public:
    struct Event {
        std::string db;
        std::string table;
        std::shared_ptr<const types::RecordBatch> batch;
        int change_kind = 0;  // 0 inserted rows, else the `RowChangeKind`
    };

    explicit CollectingPubSub(std::size_t subscribers = 1, bool enabled = true)
        : subscribers_(subscribers), enabled_(enabled) {}

    bool publication_enabled() const override { return enabled_; }
    std::size_t subscription_count() const override { return subscribers_; }
    const ReliablePubSub* reliable() const override { return nullptr; }
    void publish_inserted_rows(const std::string& db, const std::string& table,
                               std::shared_ptr<const types::RecordBatch> batch) override {
        std::lock_guard lock(mu_);
        events_.push_back({db, table, std::move(batch), 0});
    }
    void publish_row_changes(std::string_view db, std::string_view table, segment_manager::RowChangeKind kind,
                             const types::RecordBatch& rows) override {
        if (!enabled_ || rows.num_rows() == 0) return;
        std::lock_guard lock(mu_);
        events_.push_back({std::string(db), std::string(table), std::make_shared<const types::RecordBatch>(rows),
                           static_cast<int>(kind)});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::size_t subscribers_;
    bool enabled_;
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

using PubSubPtr = std::shared_ptr<PubSub>;

}  // namespace korvel::storage::pubsub
