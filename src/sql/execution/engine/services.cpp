/*
 * Supplies the default reliable-hub store and a null-tolerant lookup of the hub's current one,
 * plus three tombstone steps with empty bodies.
 */
#include "sql/execution/engine/services.h"

namespace korvel::sql::execution::engine {

std::shared_ptr<ReliablePubSubStore> ReliablePubSubStore::disabled() { return std::make_shared<ReliablePubSubStore>(); }

// Null when the cell is unset or holds an empty pointer; otherwise borrowed, with ownership
// staying in the cell's shared pointer.
const storage::pubsub::ReliablePubSub* PubSubHub::reliable() const {
    const std::shared_ptr<ReliablePubSubStore>* store = reliable_.get();
    return store ? store->get() : nullptr;
}

void ddl::recover_drop_tombstones(const fs::path&, CatalogMap&) {}
void ddl::recover_table_tombstones(const fs::path&, CatalogMap&) {}
void ddl::recover_rename_tombstones(const fs::path&, CatalogMap&) {}

}  // namespace korvel::sql::execution::engine
