/*
 * Builds comparable keys from join column rows and constants, and works out how the keys of two
 * differently typed columns must change so that equal values get equal keys. key_pair_rule is
 * decided from the column definitions alone, so it can run once per column pair. The two
 * optional-returning functions then make a plain key for a value and pass it through adjust_key
 * with the rule of that value's own side. Nothing is shared between calls, and a rule used on the
 * wrong side would scale the wrong keys.
 */
#include "sql/execution/join/join_hashtable_key.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/error.h"
#include "types/column_views.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::join_hashtable {

using eval::ScalarKey;
using types::DataType;
using Kind = ScalarKey::Kind;

namespace {

// 10^0 .. 10^18, the powers a signed 64-bit value can be scaled by.
constexpr std::int64_t kJoinKeyPow10[] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000,
                                          1000000000000000000};

// A negative scale counts as 0, as the cast to unsigned would otherwise turn it into a huge one.
std::uint32_t jk_scale_of(const types::ColumnDef& c) {
    return c.data_type == DataType::Decimal ? static_cast<std::uint32_t>(std::max(c.scale, 0)) : 0;
}

// These types are stored as integers, so they can move to a larger scale without rounding.
bool jk_exact(DataType t) { return types::is_integer(t) || t == DataType::Decimal; }

// The real value of `v` (fraction digits `scale`) as the nearest double; one rounding while the unscaled
// value and the power of ten are exact doubles.
double jk_real_value(double v, std::uint32_t scale) {
    // For 1250 at scale 2 the power becomes 100 and the result 12.5. Dividing once at the end
    // rounds once, where dividing by ten at each step could round each time.
    double p = 1.0;
    for (std::uint32_t i = 0; i < scale; ++i) p *= 10.0;
    return v / p;
}

}  // namespace

eval::ScalarKey key_at(const types::ColumnArray& column, std::size_t row) {
    // Read from the buffers: a dictionary through its codes, the other views once made plain.
    const types::ColumnArray& c = column.is<types::DictionaryVarChar>() ? column : column.materialized();
    ScalarKey k;
    k.kind = eval::key_kind(c.data_type());
    k.present = !c.is_null(row);
    // The kind is already set from the column type here, so a NULL key still carries it.
    if (!k.present) return k;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (std::is_same_v<A, types::DictionaryBox>) {
                const types::DictionaryVarChar& d = a.get();
                const std::uint32_t code = d.codes.at(row);
                // A code outside the dictionary leaves the bytes as they were constructed instead
                // of reading past the entries.
                if (code < d.dictionary.len()) k.bytes.assign(d.dictionary.string_at(code));
            } else if constexpr (types::kIsView<A>) {
                common::unreachable("key_at: a view that was not made plain");
            } else if constexpr (types::kIsFixedArray<A>) {
                const auto v = a.values.at(row);
                // The kind is taken again with the element at hand, so that kind and bits come
                // from the same value.
                k.kind = eval::element_key_kind<A::kType>(v);
                k.bits = eval::element_key_bits<A::kType>(v);
            } else if constexpr (types::kIsVarArray<A>) {
                k.bytes.assign(a.data.string_at(row));
            } else {
                const std::span<const float> v = a.row(row);
                k.elements.reserve(v.size());
                // Elements are widened to double and go through the same key function as the
                // converted numbers in adjust_key.
                for (float f : v) k.elements.push_back(types::value_order::float_key_bits(static_cast<double>(f)));
            }
        },
        c);
    return k;
}

// At most one side gets a rule other than plain. Two integers, two floats and non-numeric pairs
// fall through all the branches and keep both keys as they are.
KeyPairRule key_pair_rule(const types::ColumnDef& left, const types::ColumnDef& right) {
    const DataType lt = left.data_type;
    const DataType rt = right.data_type;
    KeyPairRule rule;
    // An exact number against a float: both as doubles (the float side already is one).
    if (jk_exact(lt) && types::is_float(rt)) {
        // The zero is scale_up, which the Double form does not use; the last field is the scale to
        // divide by.
        rule.left = {KeySideRule::Form::Double, 0, jk_scale_of(left)};
        return rule;
    }
    if (types::is_float(lt) && jk_exact(rt)) {
        rule.right = {KeySideRule::Form::Double, 0, jk_scale_of(right)};
        return rule;
    }
    // Exact numbers with a DECIMAL among them: both at the larger scale (an integer has scale 0).
    if (jk_exact(lt) && jk_exact(rt) && (lt == DataType::Decimal || rt == DataType::Decimal)) {
        const std::uint32_t ls = jk_scale_of(left);
        const std::uint32_t rs = jk_scale_of(right);
        // The smaller scale moves up: with scales 2 and 4 the left rule is scale_up 2, so 1.50
        // goes from 150 to 15000, as the right side stores it. Equal scales change neither side.
        if (ls < rs) rule.left = {KeySideRule::Form::ScaledInteger, rs - ls, 0};
        if (rs < ls) rule.right = {KeySideRule::Form::ScaledInteger, ls - rs, 0};
    }
    return rule;
}

std::vector<KeyPairRule> key_pair_rules(std::span<const types::ColumnDef> left_schema,
                                        std::span<const std::size_t> left_keys,
                                        std::span<const types::ColumnDef> right_schema,
                                        std::span<const std::size_t> right_keys) {
    // The shorter key list sets the length, and entries start out plain.
    std::vector<KeyPairRule> rules(std::min(left_keys.size(), right_keys.size()));
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (left_keys[i] < left_schema.size() && right_keys[i] < right_schema.size()) {
            rules[i] = key_pair_rule(left_schema[left_keys[i]], right_schema[right_keys[i]]);
        }
    }
    return rules;
}

// Changes the key in place, but leaves it untouched when it returns false. Keys of a kind other
// than the two integer ones pass unchanged under any rule.
bool adjust_key(eval::ScalarKey& key, const KeySideRule& rule) {
    if (rule.form == KeySideRule::Form::Plain || (key.kind != Kind::Int64 && key.kind != Kind::UInt64)) return true;
    if (rule.form == KeySideRule::Form::ScaledInteger) {
        // A UINT64 beyond the signed range overflows at any larger scale.
        if (key.kind == Kind::UInt64 || rule.scale_up >= std::size(kJoinKeyPow10)) {
            // Zero is the same at every scale, so it survives even a power beyond the table's
            // 10^18. It takes the signed kind to meet the other side's zero.
            if (key.bits != 0) return false;
            key.kind = Kind::Int64;
            return true;
        }
        std::int64_t scaled = 0;
        // 10^17 scaled up by 2 would be 10^19, above the signed 64-bit maximum of about 9.22 *
        // 10^18, so no stored value at the larger scale can equal it.
        if (__builtin_mul_overflow(static_cast<std::int64_t>(key.bits), kJoinKeyPow10[rule.scale_up], &scaled)) {
            return false;
        }
        key.bits = static_cast<std::uint64_t>(scaled);
        return true;
    }
    // The kind decides how the bits are read: those of a signed -1 would be about 1.8 * 10^19 if
    // taken as unsigned.
    const double v = key.kind == Kind::UInt64 ? static_cast<double>(key.bits)
                                              : static_cast<double>(static_cast<std::int64_t>(key.bits));
    key.kind = Kind::Float;
    // Beyond 2^53 neighbouring integers can share a double: 2^53 and 2^53 + 1 give the same key at
    // scale 0.
    key.bits = types::value_order::float_key_bits(jk_real_value(v, rule.scale));
    return true;
}

std::optional<eval::ScalarKey> key_at(const types::ColumnArray& column, std::size_t row, const KeySideRule& rule) {
    ScalarKey k = key_at(column, row);
    // The presence test comes first because adjust_key expects a payload. Callers get the same
    // empty result for NULL and for a value without an equal.
    if (!k.present || !adjust_key(k, rule)) return std::nullopt;
    return k;
}

std::optional<eval::ScalarKey> key_from_scalar(const types::ScalarValue& value, const KeySideRule& rule) {
    // The qualified call makes the plain key; from there a constant takes the same steps as a row,
    // so the two can be compared.
    ScalarKey k = eval::key_from_scalar(value);
    if (!k.present || !adjust_key(k, rule)) return std::nullopt;
    return k;
}

}  // namespace korvel::sql::execution::join_hashtable
