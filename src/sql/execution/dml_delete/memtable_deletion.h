#pragma once
// One memtable's part of a DELETE (or of a REPLACE's conflict delete), as the table writer takes it.

#include "storage/table_write/write_types.h"

namespace korvel::sql::execution::dml_delete {

using storage::table_write::MemtableDeletion;

}  // namespace korvel::sql::execution::dml_delete
