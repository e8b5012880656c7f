#pragma once
// The keys of a REPLACE's new rows over one list of key columns, under the name the statements use; the
// record is the table writer's.

#include "storage/table_write/conflict_rows.h"

namespace korvel::sql::execution::replace {

using storage::table_write::ConflictKeySet;

}  // namespace korvel::sql::execution::replace
