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

// Equal when of the same length and pairwise of the same variant, both NULL or with equal payloads:
// integers, DECIMAL and temporal values by their stored integers, floats numerically (NaN equals nothing,
// -0.0 equals 0.0), text and bytes byte by byte, vectors by length and then element by element.
struct KeyTupleEq {
    bool operator()(const KeyTuple& a, const KeyTuple& b) const;
};

// Consistent with `KeyTupleEq`: -0.0 hashes as 0.0.
struct KeyTupleHash {
    std::size_t operator()(const KeyTuple& key) const;
};

using KeySet = std::unordered_set<KeyTuple, KeyTupleHash, KeyTupleEq>;

// The key values' texts joined by ", ": NULL, true/false, stored integers in decimal, floats in shortest
// form, text without quotes, bytes and vectors as bracketed lists.
std::string key_values_text(std::span<const types::ScalarValue> key);

// `Sql`: "duplicate unique key '<index>' for table '<table>': (<values>)".
DbError duplicate_unique_key_error(std::string_view table, std::string_view index,
                                   std::span<const types::ScalarValue> key);

}  // namespace korvel::storage::index
