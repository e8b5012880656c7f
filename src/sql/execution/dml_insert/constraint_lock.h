#pragma once
// The process-wide lock that serialises constraint-checked writes: a write checks its keys and writes its
// rows under it, so that two writes of the same new key cannot both pass their checks. Taken before any
// segment-manager lock.

#include <mutex>

namespace korvel::sql::execution::dml_insert {

// Stand-in until the write foundations: one mutex for every table of the process.
std::unique_lock<std::mutex> constraint_insert_lock();

}  // namespace korvel::sql::execution::dml_insert
