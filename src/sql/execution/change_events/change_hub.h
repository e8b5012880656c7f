#pragma once
// The change-event hub. Writers publish committed changes without waiting: each gets a sequence number per
// "db.table" text and goes into a bounded event channel; the `korvel-pubsub` thread encodes each event once
// and pushes a copy to every matching topic subscription, never waiting on a subscriber. Inserted rows of
// tables with reliable subscriptions also go to the reliable hub. The bytes of a push are the wire layer's:
// it hands in the encoder. Created once by the engine, shared by reference counting; any thread.
//
//   auto hub = ChangeHub::create(config::engine_pubsub_settings(config), protocol::push_message::push_encoder());
//   auto handle = hub->new_subscriber_id(sink);
//   std::uint64_t id = hub->subscribe(handle, "shop.orders");  // throws the refusal

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/server_config.h"
#include "sql/execution/change_events/push_sink.h"
#include "storage/pubsub/change_sink.h"
#include "types/record_batch.h"

namespace korvel::storage::pubsub {
class ReliablePubSub;
}  // namespace korvel::storage::pubsub

namespace korvel::sql::execution::change_events {

using storage::pubsub::ChangeKind;

// The push message type of each kind: 98 inserted, 100 deleted, 101 updated.
std::uint8_t push_message_type(ChangeKind kind);

// One connection's push side. Two handles are the same connection only when they are the same object.
class SubscriberHandle {
  public:
    SubscriberHandle(std::uint64_t conn_id, std::shared_ptr<PushSink> sink)
        : conn_id_(conn_id), sink_(std::move(sink)) {}
    std::uint64_t conn_id() const { return conn_id_; }
    PushSink& sink() const { return *sink_; }

  private:
    std::uint64_t conn_id_;
    std::shared_ptr<PushSink> sink_;
};

using SubscriberHandlePtr = std::shared_ptr<const SubscriberHandle>;

struct ChangeEvent {
    std::string db;
    std::string table;
    std::shared_ptr<const types::RecordBatch> batch;
    std::uint64_t seq = 0;
    ChangeKind kind = ChangeKind::Inserted;
};

class ChangeHub final : public storage::pubsub::ChangeSink {
  public:
    // Past this many bytes of queued batches an event is refused like one meeting a full channel.
    static constexpr std::uint64_t kMaxQueuedEventBytes = 256ull << 20;

    // Clamps the settings (with a warning each), starts `korvel-pubsub` (also when disabled). Without an
    // encoder nothing can subscribe. `max_queued_bytes` stays at its default outside tests.
    static std::shared_ptr<ChangeHub> create(const common::config::PubSubSettings& settings,
                                             std::shared_ptr<const PushEncoder> encoder,
                                             std::uint64_t max_queued_bytes = kMaxQueuedEventBytes);
    ~ChangeHub() override;
    ChangeHub(const ChangeHub&) = delete;
    ChangeHub& operator=(const ChangeHub&) = delete;

    // Stores the reliable hub once; false (and the argument dropped) when one was stored before.
    bool install_reliable(std::shared_ptr<storage::pubsub::ReliablePubSub> reliable);
    // The installed reliable hub, null before.
    storage::pubsub::ReliablePubSub* reliable() const;

    // ---- registry (the request handler)
    SubscriberHandlePtr new_subscriber_id(std::shared_ptr<PushSink> sink);
    // The new subscription id; a refusal is a `Protocol` error carrying the text for the client.
    std::uint64_t subscribe(const SubscriberHandlePtr& handle, std::string_view topic);
    // Only the handle's own subscription is removed; false when it has none of that id.
    bool unsubscribe(const SubscriberHandlePtr& handle, std::uint64_t id);
    void remove_connection(const SubscriberHandlePtr& handle);

    // ---- writers
    bool wants_changes(std::string_view db, std::string_view table) const override;
    // A topic subscription matches the table.
    bool hears_row_changes(std::string_view db, std::string_view table) const override;
    void publish_inserted_rows(std::string_view db, std::string_view table,
                               std::shared_ptr<const types::RecordBatch> batch) override;
    void publish_inserted_batch(std::string_view db, std::string_view table, types::RecordBatch batch);
    void publish_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                             types::RecordBatch batch) override;
    void publish_shared_row_changes(ChangeKind kind, std::string_view db, std::string_view table,
                                    std::shared_ptr<const types::RecordBatch> batch) override;
    // Counts one refused event; logs the first refusal and every 100000th after it.
    void note_channel_full();

    // ---- state
    const common::config::PubSubSettings& settings() const;
    bool enabled() const;
    std::uint64_t subscription_count() const;
    std::uint64_t dropped_events() const;

    struct State;

  private:
    explicit ChangeHub(std::shared_ptr<State> state);
    void send_event(ChangeKind kind, std::string_view db, std::string_view table,
                    std::shared_ptr<const types::RecordBatch> batch);
    std::shared_ptr<State> state_;
};

using ChangeHubPtr = std::shared_ptr<ChangeHub>;

}  // namespace korvel::sql::execution::change_events
