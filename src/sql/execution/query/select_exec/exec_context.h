#pragma once
// The per-query execution context: where the data lives, shared handles to the stores scans read, and the
// tables of the query as the SELECT road bound them. Built once per executed SELECT on the query's thread
// and used there only; the maps it points to belong to its creator and outlive it. Operators take their
// own references to what they need, so a tree may outlive the context that built it.
//
//   ExecContext ctx = ExecContext::make(engine, refs, schemas, tables);   // `ExecContext::new`
//   if (const TableMeta* meta = ctx.table_meta("t")) ...

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/scan/scan_storage.h"
#include "sql/optimizer/statistics_source.h"
#include "sql/planner/context.h"
#include "sql/planner/table_bindings.h"
#include "sql/planner/table_refs.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/context.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::sql::execution::subquery_runtime {
class SubqueryRegistry;
}  // namespace korvel::sql::execution::subquery_runtime

namespace korvel::sql::execution::query::select_exec {

// One table of a FROM clause; `qualified_name` keys every per-query map.
using QueryTableRef = planner::TableRefEntry;

struct ExecContext : optimizer::StatisticsSource {
    std::filesystem::path data_dir;
    std::shared_ptr<storage::segment_manager::SegmentManager> segment_manager;
    std::shared_ptr<storage::memtable::MemtableStore> memtable_store;
    std::shared_ptr<storage::hot_store::HotStoreManager> hot_store;
    std::shared_ptr<storage::index::IndexManager> index_manager;
    // The query memory pool and the spill files' context; null in contexts of the estimates alone.
    storage::segment::StorageContextPtr storage_context;
    // Borrowed from the creator; null reads as empty.
    const std::vector<QueryTableRef>* table_refs = nullptr;
    const planner::TableSchemaMap* schemas = nullptr;
    const planner::TableMetaMap* tables = nullptr;
    std::shared_ptr<subquery_runtime::SubqueryRegistry> subquery_registry;
    // Where the scans of a profiled query count what they read; null elsewhere.
    std::shared_ptr<scan::ScanStatsSink> scan_stats;

    // The engine's data directory and one more reference to each of its stores; no registry. Never fails.
    static ExecContext make(const engine::EngineServices& engine,
                            const std::vector<QueryTableRef>& table_refs,
                            const planner::TableSchemaMap& schemas, const planner::TableMetaMap& tables);

    // The context with `registry` in place of its registry, the old reference released first.
    ExecContext with_subquery_state(std::shared_ptr<subquery_runtime::SubqueryRegistry> registry) &&;

    // Exact, case-sensitive lookups by the plan's table name; none when absent.
    const storage::catalog::schema::TableMeta* table_meta(std::string_view name) const override;
    const types::Schema* table_schema(std::string_view name) const;

    // The first table reference whose name equals `name` ignoring ASCII case; none when absent.
    const QueryTableRef* find_table_ref(std::string_view name) const;
    std::span<const QueryTableRef> refs() const;

    // The handles a scan keeps.
    scan::ScanStorage scan_storage() const;
};

}  // namespace korvel::sql::execution::query::select_exec
