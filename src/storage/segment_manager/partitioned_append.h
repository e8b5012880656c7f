#pragma once
// The partition router as the partitioned append uses it: the key of one row of the batch's partition
// column. The table partitioning module's router replaces the stand-in built here, which knows VALUE keys
// of integer and VARCHAR columns only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/catalog/schema/descriptors.h"
#include "types/column_array.h"

namespace korvel::storage::segment_manager::partitioned_append {

// Keys of one column's rows. The view returned is valid until the next call. One thread.
class RowKeyRouter {
  public:
    virtual ~RowKeyRouter() = default;
    virtual std::string_view key_for_row(std::size_t row) = 0;
};

// The value cache is for plain INT32, INT64, UINT32, DATE, TIME and TIMESTAMP columns.
bool router_caches_values(const types::ColumnArray& column);

// A router for the strategy over `column` (which must outlive it); `Internal` for a strategy or column
// type the stand-in does not know.
std::unique_ptr<RowKeyRouter> make_router(catalog::schema::PartitionType type, std::int32_t param,
                                          const types::ColumnArray& column);

}  // namespace korvel::storage::segment_manager::partitioned_append
