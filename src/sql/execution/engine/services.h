#pragma once
// The services the engine owns that other subsystems build: the user store, the change-event hubs and the
// baseline store. Each is shared by reference counting; any thread.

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
#include "sql/execution/change_events/change_hub.h"
#include "sql/execution/engine/catalogs.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/replication/replication.h"
#include "storage/segment_manager/services.h"
#include "storage/pubsub/reliable_pubsub.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;
using storage::catalog::auth::ObjectType;
using storage::catalog::auth::Permission;
using storage::catalog::auth::PermissionType;

// ---- users and privileges: the user store of storage/catalog/auth
using storage::catalog::auth::AuthManager;

// ---- change events: the topic hub of sql/execution/change_events and the reliable hub of storage/pubsub
using change_events::ChangeHub;
using change_events::PushEncoder;
using storage::pubsub::ReliablePubSub;

// ---- baselines: the store of common/performance_baseline
using common::performance_baseline::PerformanceBaselineStore;

}  // namespace korvel::sql::execution::engine
