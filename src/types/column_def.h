#pragma once
// The column record of the table metadata and of every batch schema.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::types {

// The value an insert uses when it omits the column.
struct DefaultValue {
    struct CurrentTimestamp {
        friend bool operator==(const CurrentTimestamp&, const CurrentTimestamp&) = default;
    };
    std::variant<CurrentTimestamp, ScalarValue> value;  // ScalarValue = the `Literal` variant

    static DefaultValue current_timestamp() { return {CurrentTimestamp{}}; }
    static DefaultValue literal(ScalarValue v) { return {std::move(v)}; }
    bool is_current_timestamp() const { return std::holds_alternative<CurrentTimestamp>(value); }
    const ScalarValue* literal_value() const { return std::get_if<ScalarValue>(&value); }

    // CurrentTimestamp or Literal(Int32(Some(0))).
    std::string debug() const;
    friend bool operator==(const DefaultValue&, const DefaultValue&) = default;
};

// Fields in declaration order, which is also the order of the JSON keys.
struct ColumnDef {
    std::string name;
    DataType data_type = DataType::Int64;
    bool nullable = true;
    std::int32_t scale = 0;
    std::int32_t precision = 0;
    bool auto_increment = false;
    bool primary_key = false;
    std::optional<DefaultValue> default_value;
    std::uint32_t column_id = 0;
    std::vector<std::string> previous_names;
    std::optional<std::int64_t> added_at_micros;

    // A nullable column with every other field at its zero value.
    static ColumnDef make(std::string name, DataType t) {
        ColumnDef c;
        c.name = std::move(name);
        c.data_type = t;
        return c;
    }

    // ColumnDef { name: "id", data_type: Int64, ... } listing the 11 fields.
    std::string debug() const;
    friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

}  // namespace korvel::types
