#pragma once
// Applying an UPDATE's staged segment deletes: the table writer's.

#include "sql/execution/dml_update/staged_segment_delete.h"
#include "storage/table_write/table_writer.h"

namespace korvel::sql::execution::dml_update {

using storage::table_write::apply_staged_segment_deletes;

}  // namespace korvel::sql::execution::dml_update
