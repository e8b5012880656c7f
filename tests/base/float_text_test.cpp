/*
 * Pins the text that floating-point values get when appended to a string. Plain value text is
 * positional even for the largest and smallest doubles, while finite vector elements show a
 * fraction or an exponent, so that 1 reads as 1.0.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/float_plain.h"

namespace korvel::base {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(FloatText, ValueTextIsShortestPositional) {
    struct Case {
        double v;
        std::string text;
    };
    // Negative zero keeps its sign. The largest double has 17 digits and 292 zeros, 309 places in
    // all; the smallest puts its 5 in decimal place 324.
    const Case cases[] = {
        {1e20, "100000000000000000000"}, {100.0, "100"}, {-0.0, "-0"}, {0.1, "0.1"}, {1.5e-7, "0.00000015"},
        {std::nan(""), "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}, {-2.5, "-2.5"},
        // Inexact large values: the shortest digits padded with zeros, not the binary value's exact digits.
        {1e23, "100000000000000000000000"}, {1.2345678901234568e20, "123456789012345680000"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')}, {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_f64_text(out, c.v);
        EXPECT_EQ(out, c.text);
    }
    std::string f32;
    append_f32_text(f32, 0.1f);  // the shortest digits of the 32-bit value, not of its widening
    EXPECT_EQ(f32, "0.1");
    f32.clear();
    // Widened to a double this value is 100000002004087734272, so the zeros show that the 32-bit
    // digits are used.
    append_f32_text(f32, 1e20f);
    EXPECT_EQ(f32, "100000000000000000000");
    std::string plain;
    // The plain form spells it in lower case, unlike the "NaN" above.
    append_f64_plain(plain, std::nan(""));
    EXPECT_EQ(plain, "nan");
}

TEST(FloatText, VectorElementsKeepAFractionOrAnExponent) {
    struct Case {
        float v;
        const char* text;
    };
    // The rows sit on both sides of each switch in notation: 0.0001 and 1e15 are positional,
    // 0.00001 and 1e16 take an exponent.
    const Case cases[] = {
        {1.0f, "1.0"},   {0.5f, "0.5"},   {-0.0f, "-0.0"},    {0.00001f, "1e-5"}, {1e16f, "1e16"},
        {1.5e16f, "1.5e16"}, {-2.5e-7f, "-2.5e-7"}, {0.0001f, "0.0001"}, {123456.0f, "123456.0"}, {1e15f, "1000000000000000.0"},
        {std::nanf(""), "NaN"}, {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_vector_element(out, c.v);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
}  // namespace korvel::base
