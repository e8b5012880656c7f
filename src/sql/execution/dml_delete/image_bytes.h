#pragma once
// The memory a staged row image adds, charged to a statement's mutation budget.

#include <cstdint>

#include "types/record_batch.h"

namespace korvel::sql::execution::dml_delete {

// 120 bytes per column of `image`, plus per column shared with `base`: a plain column's memory, or for two
// gather views the row lists and source columns of `image` that `base` does not hold, each counted once
// (by identity). Saturating; never fails.
std::uint64_t image_bytes(const types::RecordBatch& image, const types::RecordBatch& base);

}  // namespace korvel::sql::execution::dml_delete
