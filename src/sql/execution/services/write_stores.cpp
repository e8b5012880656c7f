/*
 * Gathers the engine's store handles into the one bundle that the table writer takes.
 */
#include "sql/execution/services/write_stores.h"

namespace korvel::sql::execution::engine {

storage::table_write::WriteStores write_stores(const EngineServices& engine) {
    // The handles are dereferenced without a null check, so the engine must have filled its record
    // before the first call.
    return storage::table_write::WriteStores{.data_dir = engine.data_dir(),
                                             .context = *engine.context(),
                                             .segments = *engine.segment_manager(),
                                             .batch_writer = *engine.batch_writer(),
                                             .memtables = *engine.memtables(),
                                             .txn_mutations = *engine.txn_mutations()};
}

}  // namespace korvel::sql::execution::engine
