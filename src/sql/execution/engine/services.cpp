#include "sql/execution/engine/services.h"

namespace korvel::sql::execution::engine {

std::shared_ptr<ReliablePubSubStore> ReliablePubSubStore::disabled() { return std::make_shared<ReliablePubSubStore>(); }

const storage::pubsub::ReliablePubSub* PubSubHub::reliable() const {
    const std::shared_ptr<ReliablePubSubStore>* store = reliable_.get();
    return store ? store->get() : nullptr;
}

}  // namespace korvel::sql::execution::engine
