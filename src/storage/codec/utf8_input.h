#pragma once
// Text where it enters the system (SQL literals, VARCHAR values, partition keys, update cells) must be valid
// UTF-8: recovery refuses tails and sidecars that hold anything else, and one such value would keep its
// whole table from opening. These checks refuse it at the door with a `Sql` error, before anything is
// written; they use the validator of `base/utf8.h`. Stateless; any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "types/column_array.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::storage::codec {

// `Sql` "{what} is not valid UTF-8: {detail}", the detail naming the first bad sequence.
void require_utf8(std::string_view what, std::span<const std::uint8_t> bytes);
inline void require_utf8(std::string_view what, std::string_view text) {
    require_utf8(what, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Every value of a VARCHAR column, in whatever form it is held; other columns pass. `Sql` "VARCHAR value in
// row {} of column '{}' is not valid UTF-8: {detail}".
void require_utf8_values(std::string_view column_name, const types::ColumnArray& column);
// Every VARCHAR column of the batch, named by its schema.
void require_utf8_batch(const types::RecordBatch& batch);
// A VARCHAR value bound for column `column` (by position); other values pass. `Sql` "VARCHAR value for
// column {} is not valid UTF-8: {detail}".
void require_utf8_value(std::uint64_t column, const types::ScalarValue& value);

}  // namespace korvel::storage::codec
