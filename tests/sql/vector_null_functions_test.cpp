/*
 * Calls SQL functions by name with scalar arguments and compares the scalar that comes back, first
 * for vectors and then for the functions that choose by null. Many cases pin down edges: arguments
 * a vector function cannot use give a null of its result type, while an unknown metric is an
 * error. One test goes below the functions and reads vector arguments directly, to settle which
 * texts count as a vector.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "function_test_util.h"
#include "sql/functions/vector.h"

namespace korvel::sql::execution::functions {
namespace {

using namespace testing;

// vector_scale accepts an Int64 or a floating factor, but an Int32 one, or none, gives a null
// vector. Adding vectors of different lengths gives null as well, while two empty ones add up to
// an empty one.
TEST(VectorFunctions, Results) {
    struct Case {
        const char* name;
        std::vector<ScalarValue> args;
        ScalarValue want;
    };
    // Between (1,2) and (4,6) the differences are 3 and 4, so the default L2 gives 5 and manhattan
    // 7; dot is the negated product, -(4 + 12) = -16. Cosine with a zero vector is fixed at 1,
    // where the formula would divide by zero. A null vector gives null even beside the metric
    // "bogus", so the vectors are looked at before the metric's name.
    const Case cases[] = {
        {"vector_distance", {text("1,2"), text("4,6")}, f64(5.0)},
        {"vector_distance", {text("1,2"), text("4,6"), text("L2")}, f64(5.0)},
        {"vector_distance", {text("1,2"), text("4,6"), text("EUCLIDEAN")}, f64(5.0)},
        {"vector_distance", {text("1,2"), text("4,6"), text("manhattan")}, f64(7.0)},
        {"vector_distance", {text("1,2"), text("4,6"), text("dot")}, f64(-16.0)},
        {"vector_distance", {text("1,2"), text("4,6"), text("cosine")},
         f64(static_cast<double>(1.0f - 16.0f / (std::sqrt(52.0f) * std::sqrt(5.0f))))},
        {"vector_distance", {text("0,0"), text("1,1"), text("cosine")}, f64(1.0)},
        {"vector_distance", {text("1,2"), text("1,2,3")}, kNullFloat},
        {"vector_distance", {null_of(DataType::VarChar), text("1"), text("bogus")}, kNullFloat},
        {"vector_distance", {vec({}), vec({})}, f64(-0.0)},
        {"vector_distance", {vec({}), vec({}), text("dot")}, f64(0.0)},
        {"vector_distance", {vec({1, 2}), text("1, 2"), null_of(DataType::VarChar)}, f64(0.0)},
        {"vector_norm", {text("3,4")}, f64(5.0)},
        {"vector_norm", {vec({})}, f64(-0.0)},
        {"vector_normalize", {text("0,0")}, vec({0, 0})},
        {"vector_normalize", {text("3,4")}, vec({0.6f, 0.8f})},
        {"vector_scale", {text("1,2"), i64(2)}, vec({2, 4})},
        {"vector_scale", {text("1,2"), ScalarValue::int32(2)}, kNullVector},
        {"vector_scale", {text("1,2"), f64(0.5)}, vec({0.5f, 1})},
        {"vector_scale", {text("1,2")}, kNullVector},
        {"vector_sub", {text("5,5"), text("1,2")}, vec({4, 3})},
        {"vector_add", {vec({1}), vec({2})}, vec({3})},
        {"vector_add", {vec({}), vec({})}, vec({})},
        {"vector_add", {vec({1}), vec({1, 2})}, kNullVector},
        {"vector_dot", {text("1,2"), text("3,4")}, f64(11.0)},
        {"vector_dot", {vec({}), vec({})}, f64(-0.0)},
        {"vector_dot", {i64(1), i64(1)}, kNullFloat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args[0].debug());
        EXPECT_EQ(call(c.name, c.args), c.want);
    }
    // Both vectors are usable here, so the metric is reached. Its name is lowered before the
    // lookup, beyond ASCII too, and the message shows the lowered form.
    EXPECT_EQ(call_error("vector_distance", {text("1"), text("1"), text("BoGus")}), "unknown distance metric 'bogus'");
    EXPECT_EQ(call_error("vector_distance", {text("1"), text("1"), text("ÄL2")}), "unknown distance metric 'äl2'");
}

TEST(VectorFunctions, TextReadsAsCommaSeparatedFloats) {
    struct Case {
        const char* text;
        std::optional<std::vector<float>> want;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Spaces around a number are dropped, the no-break space included. 1e39 is beyond the range of
    // float and becomes infinity instead of being refused. One empty element, as in "1,,2" or
    // "1,", refuses the whole text.
    const Case cases[] = {
        {" 1 , 2 ", std::vector<float>{1, 2}},
        {"\u00a01e2,-inf,+.5", std::vector<float>{100, -inf, 0.5f}},
        {"1e39", std::vector<float>{inf}},
        {"[1,2]", std::nullopt},
        {"", std::nullopt},
        {"1,,2", std::nullopt},
        {"1,", std::nullopt},
        {"1;2", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ScalarValue arg[] = {text(c.text)};
        EXPECT_EQ(vector::read_vector_arg(arg, 0), c.want);
    }
    // Neither an integer nor an index past the last argument is an error; both read as no vector.
    const ScalarValue none[] = {i64(1)};
    EXPECT_FALSE(vector::read_vector_arg(none, 0));
    EXPECT_FALSE(vector::read_vector_arg(none, 1));
}

TEST(NullFunctions, PickByNullState) {
    struct Case {
        const char* name;
        std::vector<ScalarValue> args;
        ScalarValue want;
    };
    // When all its arguments are null, coalesce returns a null of the first one's type, and of
    // Int64 when it has none. nullif does not hold Int32 1 and Int64 1 equal, nor two NaNs, but it
    // does hold -0.0 and 0.0 equal; the null it gives is Int64 even for Int32 arguments. isnull
    // with one argument answers true or false, and with two it replaces a null as ifnull does.
    const Case cases[] = {
        {"coalesce", {null_of(DataType::Int64), null_of(DataType::Int64), i64(3)}, i64(3)},
        {"coalesce", {}, null_of(DataType::Int64)},
        {"coalesce", {null_of(DataType::VarChar), null_of(DataType::Int64)}, null_of(DataType::VarChar)},
        {"nullif", {i64(1), i64(1)}, null_of(DataType::Int64)},
        {"nullif", {i64(1), i64(2)}, i64(1)},
        {"nullif", {ScalarValue::int32(1), i64(1)}, ScalarValue::int32(1)},
        {"nullif", {null_of(DataType::Int32), null_of(DataType::Int32)}, null_of(DataType::Int64)},
        {"nullif", {f64(std::nan("")), f64(std::nan(""))}, f64(std::nan(""))},
        {"nullif", {f64(-0.0), f64(0.0)}, null_of(DataType::Int64)},
        {"nullif", {i64(1)}, null_of(DataType::Int64)},
        {"isnull", {null_of(DataType::Int64)}, ScalarValue::boolean(true)},
        {"isnull", {i64(5)}, ScalarValue::boolean(false)},
        {"isnull", {}, ScalarValue::boolean(true)},
        {"isnull", {null_of(DataType::Int64), i64(7)}, i64(7)},
        {"ifnull", {null_of(DataType::Int64)}, null_of(DataType::Int64)},
        {"ifnull", {null_of(DataType::Int64), text("b")}, text("b")},
        {"ifnull", {text("a"), text("b")}, text("a")},
    };
    for (const Case& c : cases) {
        // Only the name is traced, because some cases have no arguments and args[0] would read
        // past the end.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.name, c.args), c.want);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::functions
