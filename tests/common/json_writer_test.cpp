/*
 * Checks the text the JSON writer appends to a string, and that the reader gets the same values
 * back from it. The float tests go through two helpers that write one bare number with a fresh
 * compact writer, first against tables at the points where the notation changes, then over random
 * bit patterns read back bit for bit. The layout tests issue begin, key, value and end calls in
 * document order and compare the whole text. String escaping is tested on the quoting function
 * directly.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/json/float_format.h"
#include "common/json/reader.h"

namespace korvel::common::json {
namespace {

std::string f64(double v) {
    std::string out;
    Writer w(out, Style::Compact);
    w.f64_value(v);
    return out;
}

// Not routed through f64: 0.1f widened to double is 0.10000000149011612, while the shortest text
// that identifies the float is 0.1.
std::string f32(float v) {
    std::string out;
    Writer w(out, Style::Compact);
    w.f32_value(v);
    return out;
}

TEST(JsonWriter, FloatsUseShortestDigitsWithinTheirPositionalRange) {
    struct Case {
        double v;
        const char* text;
    };
    // Positional form runs from 0.00001 up to below 1e16: 1e15 is spelled out and 1e16 becomes
    // 1e+16. Whole numbers keep a ".0", and NaN and the infinities become null because JSON has no
    // literal for them.
    const Case cases[] = {
        {100.0, "100.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-12.25, "-12.25"},
        {0.001, "0.001"},
        {1e20, "1e+20"},
        {1.5e-7, "1.5e-7"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1234567.125, "1234567.125"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f64(c.v), c.text);
    }
}

TEST(JsonWriter, Float32HasItsOwnThresholds) {
    struct Case {
        float v;
        const char* text;
    };
    // Positional form reaches one decade lower than for doubles, to 0.000001, but ends much
    // earlier: 1e12 is spelled out and 1e13 is not.
    const Case cases[] = {
        {1e13f, "1e+13"}, {1e12f, "1000000000000.0"},  {1.5f, "1.5"},
        {0.1f, "0.1"},    {1e-6f, "0.000001"},         {1e-7f, "1e-7"},
        {-0.0f, "-0.0"},  {16777216.0f, "16777216.0"}, {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f32(c.v), c.text);
    }
}

TEST(JsonWriter, FloatTextReadsBackToTheSameBits) {
    // The fixed seed gives the same patterns on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int k = 0; k < 20000; ++k) {
        // Random bits rather than random values reach the whole exponent range, both signs and
        // subnormals.
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Non-finite values are written as null and have no bits to compare. The jump also skips
        // the float half of this round.
        if (!std::isfinite(v)) continue;
        std::string text = f64(v);
        Reader r(text);
        double back = r.read_f64();
        // Compared as bytes because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;

        auto fbits = static_cast<std::uint32_t>(bits);
        float fv;
        std::memcpy(&fv, &fbits, sizeof fv);
        if (!std::isfinite(fv)) continue;
        std::string ftext = f32(fv);
        Reader fr(ftext);
        float fback = fr.read_f32();
        ASSERT_EQ(std::memcmp(&fback, &fv, sizeof fv), 0) << ftext;
    }
}

TEST(JsonWriter, PrettyLayoutIndentsByTwoSpacesAndKeepsEmptyContainersOnTheKeyLine) {
    std::string out;
    Writer w(out, Style::Pretty);
    w.begin_object();
    w.key("row_count");
    w.int_value(0);
    w.key("cluster_key");
    w.begin_array();
    w.string_value("a");
    w.string_value("b");
    w.end_array();
    w.key("empty_list");
    w.begin_array();
    // Closed straight after opening, the array stays `[]` on its key's line, whereas cluster_key
    // above breaks the line for each element.
    w.end_array();
    w.key("empty_map");
    w.begin_object();
    w.end_object();
    w.key("nested");
    w.begin_array();
    w.begin_object();
    w.key("x");
    w.bool_value(true);
    w.end_object();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"row_count\": 0,\n"
              "  \"cluster_key\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nested\": [\n"
              "    {\n"
              "      \"x\": true\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(JsonWriter, CompactLayoutHasNoWhitespace) {
    std::string out;
    Writer w(out, Style::Compact);
    w.begin_object();
    w.key("name");
    w.string_value("t1");
    w.key("row_count");
    w.uint_value(0);
    w.key("columns");
    w.begin_array();
    w.end_array();
    w.key("m");
    w.begin_object();
    w.end_object();
    w.key("l");
    w.begin_array();
    w.int_value(-1);
    w.null_value();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"name":"t1","row_count":0,"columns":[],"m":{},"l":[-1,null]})");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlBytes) {
    const std::string text = "q\"b\\t\t1\x01 /\x7f\x1f\b\f\n\r\xc3\xa9";
    std::string out;
    append_quoted(out, text);
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\t1\\u0001 /\x7f\\u001f\\b\\f\\n\\r\xc3\xa9\"");
    Reader r(out);
    EXPECT_EQ(r.read_string(), text);
}

}  // namespace
}  // namespace korvel::common::json
