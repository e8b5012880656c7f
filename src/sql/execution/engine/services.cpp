#include "sql/execution/engine/services.h"

namespace korvel::sql::execution::engine {

std::shared_ptr<ReliablePubSubStore> ReliablePubSubStore::disabled() { return std::make_shared<ReliablePubSubStore>(); }

const storage::pubsub::ReliablePubSub* PubSubHub::reliable() const {
    const std::shared_ptr<ReliablePubSubStore>* store = reliable_.get();
    return store ? store->get() : nullptr;
}

std::shared_ptr<PerformanceBaselineStore> PerformanceBaselineStore::open(const fs::path&) {
    return std::make_shared<PerformanceBaselineStore>();
}

}  // namespace korvel::sql::execution::engine
