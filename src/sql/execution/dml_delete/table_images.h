#pragma once
// The images of every row a statement that removes rows wholesale (TRUNCATE TABLE, TRUNCATE or DROP
// PARTITION) takes away, for the table's subscribers: the memtables' visible rows, then each segment's rows
// not deleted by its bitmap, read as DELETE reads them. Run under the table's mutation locks, before any
// file moves; published once the statement committed. One statement's thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/execution/change_events/change_events.h"
#include "types/column_def.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_delete {

// Appends the images of the table's rows (of `partition` only, when given) to `collector` in batches,
// stopping at its budget. Read errors pass through.
void capture_table_images(engine::EngineServices& engine, std::string_view database, std::string_view table,
                          std::span<const types::ColumnDef> schema,
                          const std::optional<std::string>& partition,
                          change_events::ChangeEventCollector& collector);

// None when no subscription would receive the table's deleted rows, and then nothing is read. A failed read costs the events
// only, never the statement: it is logged ("failed to build removed-rows delete-event batch") and what
// was read by then is kept. `statement` names the statement in the log; `spent_bytes` of its image
// budget went to tables it removed before (the collector's `bytes` counts on from there).
std::optional<change_events::ChangeEventCollector> removed_row_images(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    std::span<const types::ColumnDef> schema, const std::optional<std::string>& partition,
    std::string_view statement, std::uint64_t spent_bytes = 0);

// Hands the images over as Deleted change events and empties `events`.
void publish_removed_rows(engine::EngineServices& engine,
                          std::optional<change_events::ChangeEventCollector>& events);

}  // namespace korvel::sql::execution::dml_delete
