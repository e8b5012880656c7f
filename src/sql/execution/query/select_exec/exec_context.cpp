/*
 * Gathers what the operators of one query need and answers lookups by table name. make fills the
 * store handles and borrows the table maps, with_subquery_state adds a registry, and scan_storage
 * later hands the store handles on to scans. Null table lists and maps read as empty throughout.
 */
#include "sql/execution/query/select_exec/exec_context.h"

#include <utility>

#include "base/ascii.h"
#include "sql/execution/base/subquery_registry.h"
#include "sql/execution/services/services.h"

namespace korvel::sql::execution::query::select_exec {

ExecContext ExecContext::make(const engine::EngineServices& engine,
                              const std::vector<QueryTableRef>& table_refs,
                              const planner::TableSchemaMap& schemas, const planner::TableMetaMap& tables) {
    ExecContext ctx;
    ctx.data_dir = engine.data_dir();
    ctx.segment_manager = engine.segment_manager();
    ctx.memtable_store = engine.memtables();
    ctx.hot_store = engine.hot_store();
    ctx.index_manager = engine.index_manager();
    ctx.storage_context = engine.context();
    // Only addresses are kept from here on, so temporaries must not be passed for these three
    // arguments.
    ctx.table_refs = &table_refs;
    ctx.schemas = &schemas;
    ctx.tables = &tables;
    return ctx;
}

ExecContext ExecContext::with_subquery_state(std::shared_ptr<subquery_runtime::SubqueryRegistry> registry) && {
    subquery_registry.reset();
    subquery_registry = std::move(registry);
    // *this is an lvalue even in an rvalue-qualified method; without the move the whole context
    // would be copied.
    return std::move(*this);
}

const storage::catalog::schema::TableMeta* ExecContext::table_meta(std::string_view name) const {
    if (tables == nullptr || tables->empty()) return nullptr;
    const auto it = tables->find(std::string(name));
    return it == tables->end() ? nullptr : &it->second;
}

const types::Schema* ExecContext::table_schema(std::string_view name) const {
    if (schemas == nullptr || schemas->empty()) return nullptr;
    const auto it = schemas->find(std::string(name));
    return it == schemas->end() ? nullptr : &it->second;
}

const QueryTableRef* ExecContext::find_table_ref(std::string_view name) const {
    for (const QueryTableRef& r : refs()) {
        // Unlike the map lookups this ignores case: "T1" finds a reference named "t1", while
        // table_meta("T1") misses the key "t1". Use the found reference's qualified_name for the
        // maps.
        if (common::ascii_iequals(r.qualified_name, name)) return &r;
    }
    return nullptr;
}

std::span<const QueryTableRef> ExecContext::refs() const {
    if (table_refs == nullptr) return {};
    return *table_refs;
}

scan::ScanStorage ExecContext::scan_storage() const {
    // Filled by position, so the order matters; scan_stats is passed as it stands now and must be
    // set beforehand.
    return scan::ScanStorage{data_dir, segment_manager, memtable_store, hot_store, scan_stats, index_manager};
}

}  // namespace korvel::sql::execution::query::select_exec
