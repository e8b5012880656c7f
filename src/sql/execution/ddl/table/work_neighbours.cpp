/*
 * Forwards what the ALTER TABLE and REBUILD UNIQUE INDEX sections ask for to the engine's
 * services, converting argument and result types where the two sides differ and keeping no state
 * beyond the engine and the optional lock proof.
 */
#include "sql/execution/ddl/table/work_neighbours.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/services/services.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/stream_build.h"

namespace korvel::sql::execution::ddl::table {

namespace sm = storage::segment_manager;

void DdlWorkNeighbours::engine_invalidate_hot_store(std::string_view database, std::string_view table) {
    engine_.invalidate_hot_store(database, table);
}

void DdlWorkNeighbours::flush_table(std::string_view database, std::string_view table) {
    // The lock proof is null by default, and the batch writer gets it dereferenced, so a caller
    // that brought none is stopped here.
    if (!held_) throw InternalFault(fmt::format("flush of '{}.{}' asked for without its locks", database, table));
    engine_.batch_writer()->flush_table(*held_, database, table);
}

std::vector<std::uint64_t> DdlWorkNeighbours::validate_index_columns(std::span<const types::ColumnDef> columns,
                                                                     std::span<const std::string> names) {
    // The qualifier picks the free function; without it the name would mean this method. The
    // positions are then copied into the interface's 64-bit type, so 0 and 2 stay 0 and 2.
    const std::vector<std::size_t> at = table::validate_index_columns(columns, names);
    return {at.begin(), at.end()};
}

void DdlWorkNeighbours::build_for_rebuild_statement(std::string_view database, std::string_view table,
                                                    std::string_view index, std::span<const std::string> columns,
                                                    std::span<const std::uint64_t>) {
    // The build finds the key columns by name in the segments it reads.
    storage::index::stream_build::build_for_rebuild_statement(*engine_.index_manager(), *engine_.memtables(), database,
                                                              table, index, {columns.begin(), columns.end()});
}

}  // namespace korvel::sql::execution::ddl::table
