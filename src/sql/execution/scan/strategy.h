#pragma once
// Row-group strategies of the scans, and the expiry filter every batch of a table with a time-to-live
// passes before it is handed on: rows whose TTL timestamp lies the TTL duration or more in the past are
// dropped, and a TTL column read only for this filter is dropped too. Pure functions of their arguments
// and the clock; any thread.

#include <cstdint>
#include <span>

#include "storage/catalog/schema/table_meta.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::scan::strategy {

// The wall clock in microseconds since the Unix epoch; 0 before it.
std::int64_t now_micros();

// The batch without expired rows: a NULL TTL value has expired, a non-NULL one of another type than
// TIMESTAMP never does, a TIMESTAMP v has when now >= v + ttl (both saturating). `read_set` gives the
// table position of each batch column; `drop_ttl_column` removes the TTL column from the result. A batch
// in which nothing expired comes back without a copy. Only rebuilding a batch can fail.
types::RecordBatch apply_ttl(types::RecordBatch batch, const storage::catalog::schema::TableMeta& meta,
                             std::span<const std::uint64_t> read_set, bool drop_ttl_column);
// The same at a given `now`.
types::RecordBatch apply_ttl_at(types::RecordBatch batch, const storage::catalog::schema::TableMeta& meta,
                                std::span<const std::uint64_t> read_set, bool drop_ttl_column,
                                std::int64_t now_micros);

}  // namespace korvel::sql::execution::scan::strategy
