/*
 * Pins the exact text produced for floating-point values in two forms: plain values, written
 * without an exponent, and vector elements, which may use one. Each case appends to its own empty
 * string, so no text carries over from one case to the next.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/json/float_plain.h"

namespace korvel::common::json {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(FloatText, ValueTextIsShortestPositional) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {1e20, "100000000000000000000"}, {100.0, "100"}, {-0.0, "-0"}, {0.1, "0.1"}, {1.5e-7, "0.00000015"},
        {std::nan(""), "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}, {-2.5, "-2.5"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_f64_text(out, c.v);
        EXPECT_EQ(out, c.text);
    }
    std::string f32;
    append_f32_text(f32, 0.1f);  // the shortest digits of the 32-bit value, not of its widening
    EXPECT_EQ(f32, "0.1");
}

// A whole number gains `.0` here, so 1.0f gives `1.0`, where the plain form of 100.0 is `100`.
// Small magnitudes switch to an exponent between 0.0001f, which stays positional, and 0.00001f,
// which gives `1e-5`.
TEST(FloatText, VectorElementsKeepAFractionOrAnExponent) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "1.0"},   {0.5f, "0.5"},   {-0.0f, "-0.0"},    {0.00001f, "1e-5"}, {1e16f, "1e16"},
        {1.5e16f, "1.5e16"}, {-2.5e-7f, "-2.5e-7"}, {0.0001f, "0.0001"}, {123456.0f, "123456.0"},
        {std::nanf(""), "NaN"}, {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_vector_element(out, c.v);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
}  // namespace korvel::common::json
