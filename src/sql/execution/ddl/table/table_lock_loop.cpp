#include "sql/execution/ddl/table/table_lock_loop.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::sql::execution::ddl::table {

namespace schema = storage::catalog::schema;

void refuse_pinned_table(engine::Engine& engine, std::string_view database, std::string_view table) {
    bool pinned = false;
    for (const storage::memtable::MemtablePtr& m :
         engine.memtables()->table_memtables(std::string(database), std::string(table))) {
        pinned = pinned || (m->is_live() && m->owner_txn() != 0);
    }
    if (!pinned && engine.txn_mutations()) pinned = engine.txn_mutations()->is_table_pinned(database, table);
    if (pinned) {
        throw DbError::resource_busy(fmt::format(
            "table '{}.{}' is pinned by an open transaction; retry after it commits or rolls back", database, table));
    }
}

void restore_table_storage_options(engine::Engine& engine, std::string_view database, std::string_view table,
                                   const schema::TableMeta& meta) {
    storage::segment_manager::SegmentManager& manager = *engine.segment_manager();
    // The catalog's 0 means no override, as at start-up.
    std::optional<std::uint32_t> level;
    if (meta.compression_level && *meta.compression_level > 0) level = static_cast<std::uint32_t>(*meta.compression_level);
    manager.set_table_compression_level(database, table, level);
    manager.set_table_partitioned(database, table, meta.partition_type != schema::PartitionType::None);
}

void evict_table_readers_early(engine::Engine& engine, const std::filesystem::path& table_dir) {
    engine.segment_manager()->invalidate_table_caches(table_dir);
}

}  // namespace korvel::sql::execution::ddl::table
