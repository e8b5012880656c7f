#pragma once
// The undo record of a statement's row deletions under the names the statements use; the records are the
// table writer's.

#include "storage/table_write/write_types.h"

namespace korvel::sql::execution::replace {

using StagedMemtable = storage::table_write::StatementLeg;
using storage::table_write::MemtableRestore;
using storage::table_write::RemovedKeys;
using storage::table_write::ReplacedSegmentRow;
using storage::table_write::RowDeleteRecord;
using storage::table_write::SegmentRestore;

}  // namespace korvel::sql::execution::replace
