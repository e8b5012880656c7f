#pragma once
// The table of built-in scalar functions, found by name. Callers evaluate the arguments, look the
// function up and call it; each function reads its arguments by position and gives the NULL of its
// result type for a missing, NULL or ill-typed one. Only `cast` and `vector_distance` (and the string
// functions' size limit) throw, always a `Sql` DbError.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/scalar_value.h"

namespace korvel::sql::execution::functions {

// The one signature of every scalar function: the evaluated arguments in call order -> one value.
using ScalarFn = types::ScalarValue (*)(std::span<const types::ScalarValue> args);

// A name of the table and, where it has one, its alias.
struct FunctionEntry {
    std::string_view name;
    ScalarFn fn = nullptr;
    std::string_view alias = {};
};

// Names and aliases, lower-case. Immutable once built, so one instance may serve every thread; `shared`
// is the process's, built on first use. Copyable.
class FunctionRegistry {
public:
    // The full table: 72 names (`now` and `current_timestamp` share one function) and 7 aliases.
    FunctionRegistry();

    static const FunctionRegistry& shared();

    // The function of a name or alias in any letter case (full Unicode lower-case mapping); none for an
    // unknown name. ASCII names are lower-cased into a stack buffer: no allocation.
    std::optional<ScalarFn> lookup(std::string_view name) const;

    // Stores an alias of a canonical name (replacing an earlier entry of the alias).
    void add_alias(std::string_view alias, std::string_view canonical);

    // Names and aliases, for tests and listings.
    std::size_t function_count() const { return functions_.size(); }
    std::size_t alias_count() const { return aliases_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, ScalarFn, Hash, std::equal_to<>>;
    using AliasMap = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    std::optional<ScalarFn> find_lower(std::string_view lower) const;

    Map functions_;
    AliasMap aliases_;
};

// The groups of the table, in the order they are entered.
std::span<const FunctionEntry> numeric_functions();
std::span<const FunctionEntry> string_functions();
std::span<const FunctionEntry> date_functions();
std::span<const FunctionEntry> null_functions();
std::span<const FunctionEntry> cast_functions();
std::span<const FunctionEntry> vector_functions();

}  // namespace korvel::sql::execution::functions
