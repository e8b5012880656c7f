#pragma once
// What planning reads besides the statement: the schemas of the tables the query names and the bindings
// of FROM names to column ranges. Plain values owned by the caller of the planner.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/record_batch.h"

namespace korvel::sql::planner {

// Table name as written in the query ("db.table" or "table") -> the table's columns.
using TableSchemaMap = std::unordered_map<std::string, types::Schema>;

// The planning context of one statement; the map it points to outlives every planning call.
struct PlanContext {
    const TableSchemaMap* table_schemas = nullptr;
};

// Half-open range [start, end) of input-schema positions.
struct ColumnRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const ColumnRange&, const ColumnRange&) = default;
};

// Keys are stored lower-cased; lookups ignore ASCII case, so a qualifier needs no lower-cased copy.
struct AsciiCaseHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
};
struct AsciiCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// A FROM name (table name, alias or qualified name) -> the range its table's columns occupy.
using FromBindings = std::unordered_map<std::string, ColumnRange, AsciiCaseHash, AsciiCaseEqual>;

}  // namespace korvel::sql::planner
