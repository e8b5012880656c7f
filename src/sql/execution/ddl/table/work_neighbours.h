#pragma once
// What the ALTER TABLE column-layout section and the REBUILD UNIQUE INDEX section ask of the engine. The
// other services belong to COMMIT and the compaction rebuild, which bring their own. Lives for one
// statement on its thread; the engine outlives it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment_manager/write_work.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::storage::batch_writer {
class HeldTableLocks;
}  // namespace korvel::storage::batch_writer

namespace korvel::sql::execution::ddl::table {

// `held`, the proof of the table's mutation locks, is needed only by `flush_table`.
class DdlWorkNeighbours final : public storage::segment_manager::WriteWorkNeighbours {
  public:
    explicit DdlWorkNeighbours(engine::EngineServices& engine,
                               const storage::batch_writer::HeldTableLocks* held = nullptr)
        : engine_(engine), held_(held) {}

    // ---- used by the two sections
    void engine_invalidate_hot_store(std::string_view database, std::string_view table) override;
    void flush_table(std::string_view database, std::string_view table) override;
    std::vector<std::uint64_t> validate_index_columns(std::span<const types::ColumnDef> columns,
                                                      std::span<const std::string> names) override;
    void build_for_rebuild_statement(std::string_view database, std::string_view table, std::string_view index,
                                     std::span<const std::string> columns,
                                     std::span<const std::uint64_t> positions) override;

  private:
    engine::EngineServices& engine_;
    const storage::batch_writer::HeldTableLocks* held_;
};

}  // namespace korvel::sql::execution::ddl::table
