#pragma once
// The keys of a REPLACE's new rows over one list of key columns: the stored rows that carry one of them are
// the rows the REPLACE removes. A plain record; not synchronised.

#include <cstdint>
#include <vector>

#include "storage/memtable/key_index.h"

namespace korvel::sql::execution::replace {

struct ConflictKeySet {
    // Batch column positions of the key columns, in key order.
    std::vector<std::uint64_t> positions;
    // One value per key column; a key with a NULL never matches a stored row.
    storage::memtable::KeyTupleSet keys;
};

}  // namespace korvel::sql::execution::replace
