#pragma once
// The key of one row of a join column, in the form every hash join and key set compares, and the rule
// that makes the keys of two differently typed join columns meet exactly where SQL equality holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/execution/eval/scalar_key.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::join_hashtable {

// Views are followed; the row must lie inside the column. The stored value is read whatever the NULL
// flag says, except that the key of a NULL row has no payload.
eval::ScalarKey key_at(const types::ColumnArray& column, std::size_t row);

// How the keys of one side of a key pair are adjusted before they meet the other side's: kept (the
// integers of any width and sign, equal scales, two floats, every non-numeric type), scaled up to the
// larger DECIMAL scale, or turned into the double of the real value when the other side is a float.
struct KeySideRule {
    enum class Form : std::uint8_t { Plain, ScaledInteger, Double };
    Form form = Form::Plain;
    std::uint32_t scale_up = 0;  // ScaledInteger: the value times 10^scale_up, exactly
    std::uint32_t scale = 0;     // Double: the fraction digits of the stored value

    bool plain() const { return form == Form::Plain; }
    friend bool operator==(const KeySideRule&, const KeySideRule&) = default;
};

// The rules of one left column equated with one right column.
struct KeyPairRule {
    KeySideRule left;
    KeySideRule right;

    bool plain() const { return left.plain() && right.plain(); }
};

KeyPairRule key_pair_rule(const types::ColumnDef& left, const types::ColumnDef& right);

// Rule i of a list, plain past its end (an empty list keeps every key plain).
inline KeySideRule rule_at(std::span<const KeySideRule> rules, std::size_t i) {
    return i < rules.size() ? rules[i] : KeySideRule{};
}

// One rule per key pair; a position outside its schema keeps its keys plain.
std::vector<KeyPairRule> key_pair_rules(std::span<const types::ColumnDef> left_schema,
                                        std::span<const std::size_t> left_keys,
                                        std::span<const types::ColumnDef> right_schema,
                                        std::span<const std::size_t> right_keys);

// The key of a row, or of a value, under one side's rule; none for NULL and for a value that equals
// nothing on the other side (a DECIMAL that overflows at the larger scale).
std::optional<eval::ScalarKey> key_at(const types::ColumnArray& column, std::size_t row, const KeySideRule& rule);
std::optional<eval::ScalarKey> key_from_scalar(const types::ScalarValue& value, const KeySideRule& rule);
// `key` is a plain key (present) of a value on the rule's side; false when it equals nothing.
bool adjust_key(eval::ScalarKey& key, const KeySideRule& rule);

}  // namespace korvel::sql::execution::join_hashtable
