#pragma once
// The services the engine owns whose own subsystems come later, each as the least the engine needs of it:
// the change-event hubs (built with publication off) and the primary's replication log (drops what reaches
// it: no standby can connect yet). Each is shared by reference counting; any thread. The user store and the
// baseline store are the real ones.

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/config/once_cell.h"
#include "common/config/server_config.h"
#include "common/performance_baseline/baseline_store.h"
#include "sql/execution/engine/catalogs.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/replication/replication.h"
#include "storage/segment_manager/services.h"
#include "storage/segment_writer/pubsub.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::Permission;
using storage::catalog::auth::PermissionType;

// ---- users and privileges: the user store of storage/catalog/auth
using storage::catalog::auth::AuthManager;

// ---- change events
class ReliablePubSubStore final : public storage::pubsub::ReliablePubSub {
  public:
    static std::shared_ptr<ReliablePubSubStore> disabled();
    bool has_live_subscriptions() const override { return false; }
};

// The change-event hub on both faces the storage layer calls; nothing is published while it is off.
class PubSubHub final : public storage::pubsub::PubSub, public storage::segment_manager::PubSub {
  public:
    explicit PubSubHub(common::config::PubSubSettings settings) : settings_(std::move(settings)) {}

    bool publication_enabled() const override { return false; }
    std::size_t subscription_count() const override { return 0; }
    const storage::pubsub::ReliablePubSub* reliable() const override;
    void publish_inserted_rows(const std::string&, const std::string&,
                               std::shared_ptr<const types::RecordBatch>) override {}
    void publish_row_changes(std::string_view, std::string_view, storage::segment_manager::RowChangeKind,
                             const types::RecordBatch&) override {}

    // Set once; false (and `store` dropped) when a store was set before.
    bool set_reliable(std::shared_ptr<ReliablePubSubStore> store) { return reliable_.set(std::move(store)); }
    const common::config::PubSubSettings& settings() const { return settings_; }

  private:
    common::config::PubSubSettings settings_;
    common::config::OnceCell<std::shared_ptr<ReliablePubSubStore>> reliable_;
};

// ---- replication
// A primary's log with no standby to serve: the events its commit thread appends are counted and dropped;
// the latest catalog and user-store events (as many as the ring holds) are kept as well, in order, for
// whoever looks at what a standby would have been sent.
class DroppingReplicationLog final : public storage::replication::ReplicationLog {
  public:
    using MetadataEvent = std::variant<storage::replication::CatalogEvent, storage::replication::UserStoreEvent>;

    DroppingReplicationLog(std::uint64_t ring_capacity, fs::path data_dir)
        : ring_capacity_(ring_capacity), data_dir_(std::move(data_dir)) {}
    void append(storage::replication::ReplicationEvent event) override {
        dropped_.fetch_add(1);
        // Row events, the commit thread's usual traffic, take no lock.
        std::optional<MetadataEvent> kept;
        if (auto* c = std::get_if<storage::replication::CatalogEvent>(&event.body)) {
            kept.emplace(std::move(*c));
        } else if (auto* u = std::get_if<storage::replication::UserStoreEvent>(&event.body)) {
            kept.emplace(std::move(*u));
        }
        if (!kept) return;
        std::lock_guard lock(metadata_mu_);
        metadata_.push_back(std::move(*kept));
        // Every DDL statement adds a whole file: the oldest go, as a ring's would.
        while (metadata_.size() > std::max<std::uint64_t>(ring_capacity_, 1)) metadata_.pop_front();
    }
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t ring_capacity() const { return ring_capacity_; }
    std::vector<MetadataEvent> metadata_events() const {
        std::lock_guard lock(metadata_mu_);
        return {metadata_.begin(), metadata_.end()};
    }

  private:
    std::uint64_t ring_capacity_;
    fs::path data_dir_;
    std::atomic<std::uint64_t> dropped_{0};
    mutable std::mutex metadata_mu_;
    std::deque<MetadataEvent> metadata_;  // guarded by `metadata_mu_`
};

// ---- baselines: the store of common/performance_baseline
using common::performance_baseline::PerformanceBaselineStore;

}  // namespace korvel::sql::execution::engine
