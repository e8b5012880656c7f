// The NULL-handling functions: each picks one of its arguments by NULL state and returns a copy of it.

#include "sql/functions/registry.h"

namespace korvel::sql::execution::functions {

namespace {

using types::DataType;
using types::ScalarValue;
using Args = std::span<const ScalarValue>;

// Returns the first argument that is not NULL. When all are NULL, the first argument itself comes
// back instead of a fresh Int64 NULL.
ScalarValue coalesce_fn(Args a) {
    if (a.empty()) return ScalarValue::null(DataType::Int64);
    for (const ScalarValue& v : a) {
        if (!v.is_null()) return v;
    }
    return a[0];
}

ScalarValue ifnull_fn(Args a) {
    if (a.size() < 2) return ScalarValue::null(DataType::Int64);
    return a[0].is_null() ? a[1] : a[0];
}

ScalarValue isnull_fn(Args a) {
    // Two behaviours share this name: with two or more arguments it acts as ifnull, and with fewer
    // it is a test giving a boolean, true when there is no argument.
    if (a.size() >= 2) return ifnull_fn(a);
    return ScalarValue::boolean(a.empty() || a[0].is_null());
}

ScalarValue nullif_fn(Args a) {
    // Fewer than two arguments give NULL even when the first has a value.
    if (a.size() < 2 || a[0].eq(a[1])) return ScalarValue::null(DataType::Int64);
    return a[0];
}

const FunctionEntry kNullEntries[] = {
    {"coalesce", coalesce_fn},
    {"nullif", nullif_fn},
    {"ifnull", ifnull_fn},
    {"isnull", isnull_fn},
};

}  // namespace

std::span<const FunctionEntry> null_functions() { return kNullEntries; }

}  // namespace korvel::sql::execution::functions
