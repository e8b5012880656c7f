// LIKE, the DML orderings and equality, and sorting a batch by key columns.

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/execution/helpers/value_compare.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::helpers::scalar_utils {
namespace {

using filter::compare_values;
using filter::value_like;
using filter::values_equal;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Reads up to the terminating NUL, so a text with an embedded NUL cannot be built this way.
ScalarValue vc_text(const char* s) { return ScalarValue::varchar(std::string(s)); }

// The pattern must cover the whole text, and letter case counts. `%` takes a run of characters,
// possibly empty, and `_` takes exactly one character rather than one byte, so it matches `ñ`. A
// backslash makes a following `%`, `_` or backslash literal; before another character, or at the
// end of the pattern, it stands for itself.
TEST(ValueLike, MatchesCharactersWildcardsAndEscapes) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // Backslashes are doubled by C++, so "50\\%" is the pattern 50\%. For "abcbc" against "%bc"
    // the matcher has to go back: stopping at the first `bc` leaves two characters over, so `%`
    // must grow to take "abc".
    const Case cases[] = {
        {"abc", "a%", true},     {"abc", "A%", false},     {"abc", "_b_", true},  {"ab", "_", false},
        {"", "%", true},         {"", "", true},           {"", "_", false},      {"aXbXc", "%b%c", true},
        {"ñ", "_", true},        {"50%", "50\\%", true},   {"50x", "50\\%", false}, {"a\\b", "a\\b", true},
        {"ab\\", "ab\\", true},  {"a_c", "a\\_c", true},   {"abc", "a\\_c", false}, {"x\\", "%\\\\", true},
        {"abcbc", "%bc", true},  {"abd", "%bc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_like(vc_text(c.text), c.pattern), c.match) << c.text << " LIKE " << c.pattern;
    }
    // A value that is not text is matched through its text form: 123 becomes "123", and `_` takes
    // the 3.
    EXPECT_TRUE(value_like(ScalarValue::int64(123), "12_"));
    // `%` matches even the empty text, so these two cases show that NULL is kept apart from it.
    EXPECT_FALSE(value_like(ScalarValue::null(DataType::Int64), "%"));
    EXPECT_FALSE(value_like(ScalarValue::null(DataType::VarChar), "%"));
}

// An empty result means the values have no order, which is not the same as equivalent. It comes
// from NaN, from a NULL on one side, and from types that do not meet, such as text with a number.
// A date and a timestamp both built from 1 have no order either: their raw numbers are not
// compared.
TEST(CompareValues, OrdersNumbersAcrossTypesAndSameTypeValues) {
    using O = std::optional<std::weak_ordering>;
    const O less = std::weak_ordering::less;
    const O equal = std::weak_ordering::equivalent;
    const O greater = std::weak_ordering::greater;
    struct Case {
        ScalarValue a;
        ScalarValue b;
        O want;
    };
    const std::vector<Case> cases = {
        {ScalarValue::int8(5), ScalarValue::uint64(5), equal},
        {ScalarValue::int64(1), ScalarValue::float64(0.5), greater},
        {ScalarValue::float64(std::nan("")), ScalarValue::int64(1), std::nullopt},
        {vc_text("ab"), vc_text("abc"), less},
        {ScalarValue::timestamp(5), ScalarValue::timestamp(3), greater},
        {ScalarValue::date(1), ScalarValue::date(2), less},
        {ScalarValue::time(7), ScalarValue::time(7), equal},
        {ScalarValue::interval(-1), ScalarValue::interval(1), less},
        {ScalarValue::boolean(false), ScalarValue::boolean(true), less},
        {ScalarValue::blob(ScalarValue::Bytes{1, 2}), ScalarValue::blob(ScalarValue::Bytes{1, 3}), less},
        {ScalarValue::null(DataType::Int64), ScalarValue::int64(1), std::nullopt},
        {ScalarValue::null(DataType::Date), ScalarValue::date(1), std::nullopt},
        {vc_text("abc"), ScalarValue::int64(5), std::nullopt},
        {ScalarValue::date(1), ScalarValue::timestamp(1), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(compare_values(c.a, c.b), c.want) << c.a.debug() << " vs " << c.b.debug();
}

// Equality here differs from the ordering. Two NULLs of the same type are equal although NULL has
// no order, and Int64 1 does not equal Float64 1.0 although numbers of different types can be
// ordered. Code that needs `7 = 7.0` to hold cannot rest on this function alone.
TEST(ValuesEqual, IntegersByNumberOtherwiseSameTypeEquality) {
    struct Case {
        ScalarValue a;
        ScalarValue b;
        bool want;
    };
    // Int8 -1, widened to 64 bits, has the same bit pattern as the largest UInt64. Comparing by
    // number keeps them apart.
    const std::vector<Case> cases = {
        {ScalarValue::int32(7), ScalarValue::int64(7), true},
        {ScalarValue::int16(7), ScalarValue::int64(7), true},
        {ScalarValue::uint64(7), ScalarValue::int8(7), true},
        {ScalarValue::int8(-1), ScalarValue::uint64(~std::uint64_t{0}), false},
        {ScalarValue::null(DataType::Int64), ScalarValue::null(DataType::Int64), true},
        {ScalarValue::null(DataType::Int32), ScalarValue::int64(1), false},
        {ScalarValue::float64(std::nan("")), ScalarValue::float64(std::nan("")), false},
        {ScalarValue::int64(1), ScalarValue::float64(1.0), false},
        {ScalarValue::decimal(5), ScalarValue::int64(5), false},
    };
    for (const Case& c : cases) EXPECT_EQ(values_equal(c.a, c.b), c.want) << c.a.debug() << " = " << c.b.debug();
}

// The tag is the row's original position, so after a sort it tells which row went where, including
// the two rows that share key 2.
RecordBatch sort_fixture() {
    ColumnArray key = ColumnArray::new_empty(DataType::Int64);
    ColumnArray tag = ColumnArray::new_empty(DataType::Int64);
    const std::optional<std::int64_t> keys[] = {2, std::nullopt, 1, 2};
    // The bound must follow the length of `keys`; the tags are numbered from the same index.
    for (std::size_t i = 0; i < 4; ++i) {
        key.push_scalar(ScalarValue::int64(keys[i]));
        tag.push_scalar(ScalarValue::int64(static_cast<std::int64_t>(i)));
    }
    types::Schema schema{{ColumnDef::make("k", DataType::Int64), ColumnDef::make("tag", DataType::Int64)}};
    return RecordBatch::try_new(schema, {std::move(key), std::move(tag)});
}

// Reads the tag column by its position, 1, so the sorted batch must keep the column order of
// `sort_fixture`.
std::vector<std::string> sorted_tags(const RecordBatch& b) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns()[1].scalar(i).debug());
    return out;
}

// Descending reverses the order of the keys, NULL included, but not the order within ties: rows 0
// and 3 keep their input order both ways. Reading the ascending result backwards would give 1, 3,
// 0, 2 instead of the expected 1, 0, 3, 2.
TEST(SortBatch, StableByKeyWithNullsLastAndDescendingReversed) {
    const RecordBatch b = sort_fixture();
    // Sort keys are column positions, and each flag belongs to the key at the same index, with
    // true for descending.
    const std::uint64_t keys[] = {0};
    const bool asc[] = {false};
    const bool desc[] = {true};
    // Tags: row 2 holds 1, rows 0 and 3 hold 2, row 1 is NULL.
    EXPECT_EQ(sorted_tags(sort_batch(b, keys, asc)),
              (std::vector<std::string>{"Int64(Some(2))", "Int64(Some(0))", "Int64(Some(3))", "Int64(Some(1))"}));
    // With no flags given, a key sorts ascending.
    EXPECT_EQ(sorted_tags(sort_batch(b, keys, {})), sorted_tags(sort_batch(b, keys, asc)));
    EXPECT_EQ(sorted_tags(sort_batch(b, keys, desc)),
              (std::vector<std::string>{"Int64(Some(1))", "Int64(Some(0))", "Int64(Some(3))", "Int64(Some(2))"}));
    // Without keys the rows compare as ties, and stability leaves them in input order.
    EXPECT_EQ(sorted_tags(sort_batch(b, {}, {})), sorted_tags(b));
    // The batch has columns 0 and 1, so 2 is the first position out of range. It is reported as an
    // internal fault, not as an error of the SQL text.
    const std::uint64_t beyond[] = {2};
    EXPECT_THROW(sort_batch(b, beyond, {}), common::InternalFault);
}

}  // namespace
}  // namespace korvel::sql::execution::helpers::scalar_utils
