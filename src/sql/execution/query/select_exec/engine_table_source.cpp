/*
 * Answers the planner's questions about tables while the FROM clause of a query is bound. An
 * adapter joins two sources behind one interface: the engine's catalogs, and the caller's map of
 * derived tables. bind_tables builds that adapter on its stack and passes it to the planner's
 * function of the same name, whose result it returns as it is.
 */
#include "sql/execution/query/select_exec/engine_table_source.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/rw_lock.h"
#include "sql/execution/services/catalogs.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::sql::execution::query::select_exec {
namespace {

// Holds the catalogs' read lock for as long as it lives, so every answer comes from one state of them.
class EngineTableSource final : public planner::TableSource {
  public:
    EngineTableSource(const engine::EngineServices& engine, const correlated::DerivedTables& derived)
        : catalogs_(*engine.catalogs()), read_(catalogs_.lock), derived_(derived) {}

    const std::vector<types::ColumnDef>* derived_columns(std::string_view qualified_name) const override {
        // The pointer leads into the caller's map rather than to a copy; null means that the name
        // is no derived table.
        const auto it = derived_.find(std::string(qualified_name));
        return it == derived_.end() ? nullptr : &it->second.columns;
    }
    bool has_database(std::string_view database) const override {
        return engine::catalog::find_database(catalogs_.map, database) != nullptr;
    }
    const storage::catalog::schema::TableMeta* table_meta(std::string_view database,
                                                          std::string_view table) const override {
        const auto* catalog = engine::catalog::find_database(catalogs_.map, database);
        return catalog == nullptr ? nullptr : catalog->get_table(table);
    }

  private:
    const engine::Catalogs& catalogs_;
    // Must stay declared after catalogs_: members initialise in declaration order, and this one
    // locks through that reference.
    std::shared_lock<platform::RwLock> read_;
    const correlated::DerivedTables& derived_;
};

}  // namespace

TableBindings bind_tables(const engine::EngineServices& engine, std::string_view current_database,
                          const parser::FromClause& from, const correlated::DerivedTables& derived) {
    // A named local lives until the function returns, so the lock covers the whole binding.
    const EngineTableSource source(engine, derived);
    return planner::bind_tables(source, current_database, from);
}

}  // namespace korvel::sql::execution::query::select_exec
