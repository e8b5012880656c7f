#pragma once
// The table of built-in scalar functions, found by name. Callers evaluate the arguments, look the
// function up and call it; each function reads its arguments by position and gives the NULL of its
// result type for a missing, NULL or ill-typed one. Only `cast` and `vector_distance` (and the string
// functions' size limit) throw, always a `Sql` DbError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    std::optional<ScalarFn> lookup(std::string_view name) const {
        // Inline around a plain pointer: an optional built out of line goes back through memory.
        const ScalarFn fn = find(name);
        return fn ? std::optional<ScalarFn>(fn) : std::nullopt;
    }

    // Stores an alias of a canonical name (replacing an earlier entry of the alias).
    void add_alias(std::string_view alias, std::string_view canonical);

    // Names and aliases, for tests and listings.
    std::size_t function_count() const { return functions_.size(); }
    std::size_t alias_count() const { return aliases_.size(); }

private:
    // A lower-case name of up to 32 bytes as four zero-padded words, so that hashing and comparing are a
    // few word operations.
    static constexpr std::size_t kKeyBytes = 32;
    struct Key {
        std::uint64_t w[4] = {0, 0, 0, 0};
        std::uint32_t len = 0;
        bool operator==(const Key&) const = default;
    };
    // None for a longer name.
    static std::optional<Key> key_of(std::string_view lower);

    // Open addressing over a power-of-two table: the evaluators look a name up for every row, and a probe
    // here costs a few nanoseconds. Names longer than a key sit in a list of their own.
    template <class V>
    class NameMap {
    public:
        const V* find(std::string_view lower) const;
        const V* find(const Key& key) const;
        void insert_or_assign(std::string_view lower, V value);
        std::size_t size() const { return size_ + long_names_.size(); }

    private:
        struct Slot {
            Key key;
            V value{};
            bool used = false;
        };
        static std::size_t hash(const Key& key);
        void grow();

        std::vector<Slot> slots_ = std::vector<Slot>(16);
        std::size_t size_ = 0;
        std::vector<std::pair<std::string, V>> long_names_;
    };

    // The function of a name or alias, nullptr for none.
    ScalarFn find(std::string_view name) const;
    ScalarFn find_lower(std::string_view lower) const;

    NameMap<ScalarFn> functions_;
    NameMap<std::string> aliases_;
};

// The groups of the table, in the order they are entered.
std::span<const FunctionEntry> numeric_functions();
std::span<const FunctionEntry> string_functions();
std::span<const FunctionEntry> date_functions();
std::span<const FunctionEntry> null_functions();
std::span<const FunctionEntry> cast_functions();
std::span<const FunctionEntry> vector_functions();

}  // namespace korvel::sql::execution::functions
