/*
 * Renders column records and their default values as text for debugging, with `ColumnDef::debug`
 * embedding the text of `DefaultValue::debug`.
 */
#include "types/column_def.h"

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::types {

std::string DefaultValue::debug() const {
    // A null pointer from `literal_value` means the variant holds the other alternative, so no
    // second test is needed.
    if (const ScalarValue* v = literal_value()) return fmt::format("Literal({})", v->debug());
    return "CurrentTimestamp";
}

std::string ColumnDef::debug() const {
    std::string names = "[";
    for (std::size_t k = 0; k < previous_names.size(); ++k) {
        if (k > 0) names += ", ";
        names += common::debug_quote(previous_names[k]);
    }
    names += ']';
    // An absent optional prints as `None`; a default of the current timestamp prints as
    // `Some(CurrentTimestamp)`.
    const std::string dflt = default_value ? fmt::format("Some({})", default_value->debug()) : "None";
    const std::string added = added_at_micros ? fmt::format("Some({})", *added_at_micros) : "None";
    return fmt::format(
        "ColumnDef {{ name: {}, data_type: {}, nullable: {}, scale: {}, precision: {}, auto_increment: {}, "
        "primary_key: {}, default_value: {}, column_id: {}, previous_names: {}, added_at_micros: {} }}",
        common::debug_quote(name), data_type_variant_name(data_type), nullable, scale, precision,
        auto_increment, primary_key, dflt, column_id, names, added);
}

}  // namespace korvel::types
