#pragma once
// Key tuples of unique keys: their equality and hash (for the sets of new keys a check collects) and the
// duplicate-key error that every unique-key check reports.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "types/scalar_value.h"

namespace korvel::storage::index {

// One value per key column, in key-column order.
using KeyTuple = std::vector<types::ScalarValue>;

// The set's equality: of the same length and pairwise key-equal (`value_order::key_equal`: the same
// variant, both NULL or equal payloads, -0.0 equal to 0.0 and NaN equal to NaN). An equivalence, so two NaN
// keys collected into one set are one key.
struct KeyTupleEq {
    bool operator()(const KeyTuple& a, const KeyTuple& b) const;
};

// Consistent with `KeyTupleEq` (`value_order::key_hash`).
struct KeyTupleHash {
    std::size_t operator()(const KeyTuple& key) const;
};

using KeySet = std::unordered_set<KeyTuple, KeyTupleHash, KeyTupleEq>;

// Whether a stored key collides with a new key: of the same length and pairwise equal as SQL compares
// them (`value_order::ieee_equal`: NULL equals the NULL of its type, a NaN equals nothing, itself included).
bool keys_collide(const KeyTuple& a, const KeyTuple& b);

// The key values' texts joined by ", ": NULL, true/false, stored integers in decimal, floats in shortest
// form, text without quotes, bytes and vectors as bracketed lists.
std::string key_values_text(std::span<const types::ScalarValue> key);

// `Sql`: "duplicate unique key '<index>' for table '<table>': (<values>)".
DbError duplicate_unique_key_error(std::string_view table, std::string_view index,
                                   std::span<const types::ScalarValue> key);

}  // namespace korvel::storage::index
