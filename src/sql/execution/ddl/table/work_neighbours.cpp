#include "sql/execution/ddl/table/work_neighbours.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/ddl/table/index_ddl.h"
#include "sql/execution/engine/engine.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/index/stream_build.h"

namespace korvel::sql::execution::ddl::table {

namespace sm = storage::segment_manager;

namespace {

[[noreturn]] void ddl_neighbours_unused(std::string_view call) {
    throw InternalFault(fmt::format("a DDL section called {}", call));
}

}  // namespace

void DdlWorkNeighbours::engine_invalidate_hot_store(std::string_view database, std::string_view table) {
    engine_.invalidate_hot_store(database, table);
}

void DdlWorkNeighbours::flush_table(std::string_view database, std::string_view table) {
    if (!held_) throw InternalFault(fmt::format("flush of '{}.{}' asked for without its locks", database, table));
    engine_.batch_writer()->flush_table(*held_, database, table);
}

std::vector<std::uint64_t> DdlWorkNeighbours::validate_index_columns(std::span<const types::ColumnDef> columns,
                                                                     std::span<const std::string> names) {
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

void DdlWorkNeighbours::apply_deferred_delete(storage::memtable::Memtable&, const storage::memtable::RowPositions&,
                                              sm::StatementJournal) {
    ddl_neighbours_unused("apply_deferred_delete");
}
void DdlWorkNeighbours::apply_segment_deletes(const std::filesystem::path&, std::span<const std::uint8_t>,
                                              std::uint64_t, sm::StatementJournal) {
    ddl_neighbours_unused("apply_segment_deletes");
}
void DdlWorkNeighbours::hot_store_invalidate(std::string_view, std::string_view) {
    ddl_neighbours_unused("hot_store_invalidate");
}
void DdlWorkNeighbours::record_deleted_rows(std::string_view, std::string_view, std::uint64_t, bool) {
    ddl_neighbours_unused("record_deleted_rows");
}
void DdlWorkNeighbours::build_for_segment_rewrite(const sm::dml_insert::UniqueKeySpec&, const std::filesystem::path&,
                                                  std::span<const storage::memtable::MemtablePtr>) {
    ddl_neighbours_unused("build_for_segment_rewrite");
}
void DdlWorkNeighbours::build_unique_index(std::string_view, std::string_view, std::string_view,
                                           std::span<const std::string>, sm::optimize::IndexBuild&) {
    ddl_neighbours_unused("build_unique_index");
}
void DdlWorkNeighbours::evict_table_states(std::string_view, std::string_view) {
    ddl_neighbours_unused("evict_table_states");
}
std::vector<std::uint32_t> DdlWorkNeighbours::capture_row_images(const storage::memtable::Memtable&,
                                                                 const types::RecordBatch&, const types::RecordBatch&) {
    ddl_neighbours_unused("capture_row_images");
}

}  // namespace korvel::sql::execution::ddl::table
