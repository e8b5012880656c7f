/*
 * Lets a test run a scalar function in one expression and compare either its value or its error
 * text. The short builders below make the arguments, including NULLs that carry a type.
 */
#pragma once
// Calling scalar functions by name, as the evaluators do: look the name up, call with the values.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "sql/functions/registry.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::functions::testing {

using types::DataType;
using types::ScalarValue;

// The empty default serves functions without arguments, such as pi.
inline ScalarValue call(const std::string& name, std::vector<ScalarValue> args = {}) {
    const auto fn = FunctionRegistry::shared().lookup(name);
    // This is not a DbError, so call_error lets it through and a misspelt name fails the test
    // instead of passing for a function's own error.
    if (!fn) throw std::runtime_error("no function " + name);
    return (*fn)(args);
}

// The `Sql` message a call throws, or "<no error>".
inline std::string call_error(const std::string& name, std::vector<ScalarValue> args) {
    try {
        call(name, std::move(args));
    } catch (const DbError& e) {
        return e.message();
    }
    return "<no error>";
}

inline ScalarValue text(const char* s) { return ScalarValue::varchar(std::string(s)); }
inline ScalarValue i64(std::int64_t v) { return ScalarValue::int64(v); }
inline ScalarValue f64(double v) { return ScalarValue::float64(v); }
inline ScalarValue null_of(DataType t) { return ScalarValue::null(t); }
inline const ScalarValue kNullInt = null_of(DataType::Int64);
inline const ScalarValue kNullFloat = null_of(DataType::Float64);
inline const ScalarValue kNullText = null_of(DataType::VarChar);
inline const ScalarValue kNullVector = null_of(DataType::Vector);
// Elements are held as float, so a literal such as 0.1 is rounded to float precision before the
// function sees it.
inline ScalarValue vec(std::initializer_list<float> v) { return ScalarValue::vector(ScalarValue::FloatList(v)); }

}  // namespace korvel::sql::execution::functions::testing
