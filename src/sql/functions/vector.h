#pragma once
// Reading vector arguments: a VECTOR, or a VARCHAR of comma-separated 32-bit floats.

#include <optional>
#include <span>
#include <vector>

#include "types/scalar_value.h"

namespace korvel::sql::execution::functions::vector {

// The elements of argument `i`: a non-NULL VECTOR's, or a non-NULL VARCHAR split at every "," with each
// piece trimmed of White_Space and read as a 32-bit float (beyond the range an infinity). None when a
// piece does not read (an empty one included; brackets are not taken), for a NULL, another type or a
// position beyond the list.
std::optional<std::vector<float>> read_vector_arg(std::span<const types::ScalarValue> args, std::size_t i);

}  // namespace korvel::sql::execution::functions::vector
