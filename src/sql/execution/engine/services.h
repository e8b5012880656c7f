#pragma once
// The services the engine owns whose own subsystems come later, each as the least the engine needs of it:
// the change-event hubs (built with publication off). Each is shared by reference counting; any thread. The
// user store and the baseline store are the real ones.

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

// ---- baselines: the store of common/performance_baseline
using common::performance_baseline::PerformanceBaselineStore;

}  // namespace korvel::sql::execution::engine
