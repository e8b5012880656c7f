/*
 * Refuses text that is not valid UTF-8 by throwing an Sql error that says where it was found; text
 * is never repaired here. The batch check runs the column check on each column, which tries one
 * pass over the packed buffer and goes value by value only when that does not settle it.
 */
#include "storage/codec/utf8_input.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"

namespace korvel::storage::codec {

void require_utf8(std::string_view what, std::span<const std::uint8_t> bytes) {
    if (const std::optional<base::Utf8Error> e = base::validate_utf8(bytes)) {
        throw DbError::sql(fmt::format("{} is not valid UTF-8: {}", what, e->message()));
    }
}

void require_utf8_values(std::string_view column_name, const types::ColumnArray& column) {
    if (column.data_type() != types::DataType::VarChar) return;
    // A view is checked through its plain form, which it keeps for the append that follows.
    const types::VarData& data = column.materialized().as<types::VarCharArray>().data;
    const std::span<const std::uint32_t> offsets = data.offsets;
    // front() and back() below need at least one offset.
    if (offsets.empty()) return;
    // One pass over the packed values when they fill the buffer; the value at fault is looked for only then.
    if (offsets.front() == 0 && offsets.back() == data.bytes.size() &&
        base::packed_values_valid_utf8(data.bytes, offsets)) {
        return;
    }
    // The offsets must be checked before bytes_at slices the buffer with them.
    data.check_offsets();
    // Values are judged one by one: C3 and A9 in neighbouring values join to a valid character,
    // yet neither is valid alone. A buffer that merely has bytes outside its values passes if each
    // value is valid.
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        if (const std::optional<base::Utf8Error> e = base::validate_utf8(data.bytes_at(i))) {
            throw DbError::sql(fmt::format("VARCHAR value in row {} of column '{}' is not valid UTF-8: {}", i,
                                           column_name, e->message()));
        }
    }
}

void require_utf8_batch(const types::RecordBatch& batch) {
    const std::vector<types::ColumnDef>& defs = batch.schema().columns;
    for (std::size_t k = 0; k < batch.columns().size(); ++k) {
        // A column past the end of the schema is still checked, under an empty name.
        require_utf8_values(k < defs.size() ? std::string_view(defs[k].name) : std::string_view(),
                            batch.columns()[k]);
    }
}

void require_utf8_value(std::uint64_t column, const types::ScalarValue& value) {
    if (value.data_type() != types::DataType::VarChar || value.is_null()) return;
    const std::string& text = value.as_string();
    if (const std::optional<base::Utf8Error> e =
            base::validate_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        throw DbError::sql(fmt::format("VARCHAR value for column {} is not valid UTF-8: {}", column, e->message()));
    }
}

}  // namespace korvel::storage::codec
