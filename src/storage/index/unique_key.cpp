/*
 * Hashes and compares key tuples value by value and words the error for a duplicate. Set
 * membership and collision use different equalities, so a tuple holding a NaN can be found in a
 * set and still collide with nothing.
 */
#include "storage/index/unique_key.h"

#include <fmt/format.h>

#include "types/value_order.h"

namespace korvel::storage::index {

namespace {

using types::ScalarValue;

// The running seed is shifted into every step, so the order of values counts: (1, 2) and (2, 1)
// generally hash apart.
void mix(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

}  // namespace

bool KeyTupleEq::operator()(const KeyTuple& a, const KeyTuple& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!types::value_order::key_equal(a[k], b[k])) return false;
    }
    return true;
}

bool keys_collide(const KeyTuple& a, const KeyTuple& b) {
    if (a.size() != b.size()) return false;
    // Stops at the first unequal pair; two empty tuples collide, as no pair differs.
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!types::value_order::ieee_equal(a[k], b[k])) return false;
    }
    return true;
}

std::size_t KeyTupleHash::operator()(const KeyTuple& key) const {
    // Starts from the length, which the equality also compares first; an empty tuple hashes to 0.
    std::size_t seed = key.size();
    for (const ScalarValue& v : key) mix(seed, types::value_order::key_hash(v));
    return seed;
}

std::string key_values_text(std::span<const ScalarValue> key) {
    std::string out;
    for (std::size_t k = 0; k < key.size(); ++k) {
        if (k != 0) out += ", ";
        out += types::value_order::display_text(key[k]);
    }
    return out;
}

DbError duplicate_unique_key_error(std::string_view table, std::string_view index,
                                   std::span<const ScalarValue> key) {
    return DbError::sql(
        fmt::format("duplicate unique key '{}' for table '{}': ({})", index, table, key_values_text(key)));
}

}  // namespace korvel::storage::index
