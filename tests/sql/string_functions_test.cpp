/*
 * Checks the SQL string functions by name through the shared call helpers, without an engine or
 * tables. One table fixes results, including NULL for arguments a function does not take; another
 * fixes the errors for results above the size limit. Between them, upper and lower are compared
 * with a simple bytewise mapping over many lengths and positions. Expected values depend on
 * whether a function counts bytes or characters, which differs from function to function.
 */
#include <limits>

#include <gtest/gtest.h>

#include "function_test_util.h"

namespace korvel::sql::execution::functions {
namespace {

using namespace testing;

// Units differ by function. In "héllo" the é takes two bytes, so length gives 6 and instr finds
// the first l at byte 4, while substring from 2 for 2 counts characters and gives "él". left and
// right count bytes but drop a character that would be cut: left("aéb", 2) is "a".
TEST(StringFunctions, Results) {
    struct Case {
        const char* name;
        std::vector<ScalarValue> args;
        ScalarValue want;
    };
    // As a negative length it must give NULL in right and space, not a huge size.
    const ScalarValue huge = ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max());  // reads as -1
    // Padding mixes both units: the pad characters added are the target minus the byte length of
    // the text. For rpad("a", 4, "éx") that is 4 - 1 = 3 characters, é, x, é, although the result
    // has 6 bytes. For lpad("é", 3, "*") it is 3 - 2 = 1. A text already longer in bytes is cut
    // without splitting a character. An empty search text in replace matches before each character
    // and at the end, so "abc" gets four insertions.
    const Case cases[] = {
        {"length", {text("héllo")}, i64(6)},
        {"length", {i64(42)}, kNullInt},
        {"upper", {text("ß")}, text("SS")},
        {"upper", {text("abc-Z")}, text("ABC-Z")},
        {"upper", {text("straße ǆ")}, text("STRASSE Ǆ")},
        {"lower", {text("ΟΔΟΣ")}, text("οδος")},
        {"lower", {text("ΟΔΟΣ ΚΑΙ")}, text("οδος και")},
        {"lower", {text("ÀB")}, text("àb")},
        {"upper", {i64(42)}, kNullText},
        {"trim", {text("\u3000a\u00a0")}, text("a")},
        {"trim", {text(" \t\n a b \r\u2028")}, text("a b")},
        {"ltrim", {text("  a ")}, text("a ")},
        {"rtrim", {text("  a ")}, text("  a")},
        {"trim", {text("\u200b a")}, text("\u200b a")},  // zero width space is no White_Space
        {"substring", {text("héllo"), i64(2), i64(2)}, text("él")},
        {"substring", {text("abc"), i64(0)}, kNullText},
        {"substring", {text("abc"), i64(2)}, text("bc")},
        {"substring", {text("abc"), i64(2), kNullInt}, text("bc")},
        {"substring", {text("abc"), i64(2), i64(0)}, text("")},
        {"substring", {text("abc"), i64(2), i64(-3)}, text("")},
        {"substring", {text("abc"), i64(9)}, text("")},
        {"substr", {text("abc"), ScalarValue::uint16(2)}, kNullText},
        {"reverse", {text("héllo")}, text("olléh")},
        {"instr", {text("héllo"), text("l")}, i64(4)},
        {"instr", {text("abc"), text("x")}, i64(0)},
        {"instr", {text("abc"), text("")}, i64(1)},
        {"locate", {text("abc"), text("c")}, i64(3)},
        {"instr", {text("abc"), kNullText}, kNullInt},
        {"left", {text("abc"), i64(5)}, text("abc")},
        {"left", {text("abc"), i64(0)}, text("")},
        {"left", {text("abc"), i64(-1)}, kNullText},
        {"left", {text("abc")}, kNullText},
        {"left", {text("é"), i64(1)}, text("")},
        {"left", {text("aéb"), i64(2)}, text("a")},
        {"right", {text("abcdef"), i64(2)}, text("ef")},
        {"right", {text("aé"), i64(1)}, text("")},
        {"right", {text("aé"), i64(2)}, text("é")},
        {"right", {text("abc"), huge}, kNullText},
        {"lpad", {text("ab"), i64(5), text("xy")}, text("xyxab")},
        {"rpad", {text("ab"), i64(5)}, text("ab   ")},
        {"lpad", {text("abcdef"), i64(3), text("x")}, text("abc")},
        {"lpad", {text("ab"), i64(5), text("")}, text("ab")},
        {"lpad", {text("ab"), i64(4), kNullText}, text("  ab")},
        {"lpad", {text("é"), i64(3), text("*")}, text("*é")},
        {"rpad", {text("a"), i64(4), text("éx")}, text("aéxé")},
        {"rpad", {text("aé"), i64(2)}, text("a")},
        {"rpad", {text("a"), i64(3), text("\x80")}, text("a\x80\x80")},  // a stray byte pads as one character
        {"reverse", {text("\x80" "a")}, text("a\x80")},
        {"lpad", {text("ab"), i64(-1)}, kNullText},
        {"concat", {text("a"), kNullText, i64(1), ScalarValue::boolean(true), f64(2.5)}, text("a1true2.5")},
        {"concat", {}, text("")},
        {"concat", {kNullText}, text("")},
        {"concat", {ScalarValue::int16(3), ScalarValue::date(1), f64(1e20), f64(-0.0)},
         text("100000000000000000000-0")},
        {"concat", {ScalarValue::float32(0.1f)}, text("0.1")},
        {"concat_ws", {text("-"), text("a"), kNullText, text("b")}, text("a-b")},
        {"concat_ws", {text("-"), ScalarValue::boolean(true), text("b")}, text("b")},
        {"concat_ws", {text("-"), ScalarValue::float32(1.0f), i64(2), f64(0.5)}, text("2-0.5")},
        {"concat_ws", {kNullText, text("a")}, kNullText},
        {"concat_ws", {text(",")}, text("")},
        {"replace", {text("aaa"), text("aa"), text("b")}, text("ba")},
        {"replace", {text("abc"), text(""), text("x")}, text("xaxbxcx")},
        {"replace", {text("é"), text(""), text("-")}, text("-é-")},
        {"replace", {text("abc"), kNullText, text("x")}, kNullText},
        {"repeat", {text("ab"), i64(0)}, text("")},
        {"repeat", {text("ab"), i64(3)}, text("ababab")},
        {"repeat", {text("ab"), i64(-1)}, kNullText},
        {"repeat", {text(""), i64(std::numeric_limits<std::int64_t>::max())}, text("")},
        {"space", {i64(3)}, text("   ")},
        {"space", {i64(-1)}, kNullText},
        {"space", {ScalarValue::uint16(3)}, kNullText},
        {"space", {huge}, kNullText},
    };
    for (const Case& c : cases) {
        // concat is also called with no arguments, so the first one may be read only after the
        // empty check.
        SCOPED_TRACE(std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0].debug()));
        EXPECT_EQ(call(c.name, c.args), c.want);
    }
}

// ASCII text is mapped a word at a time with overlapping windows; every length and every place of one
// non-ASCII character (which sends the text to the Unicode library) must give the byte-by-byte answer.
TEST(StringFunctions, CaseMappingAgreesAtEveryLengthAndPosition) {
    // Holds the neighbours of both letter ranges, @ and [ around A to Z and ` and { around a to z,
    // where a range test off by one would show.
    const std::string alphabet = "aZ@[`{zA09 mQ~";
    // Starts at the empty text and passes 8, 16 and 32, so full blocks and leftover tails of
    // several sizes both occur.
    for (std::size_t n = 0; n <= 41; ++n) {
        std::string s;
        // The step 5 shares no factor with the 14 characters, so all of them appear before the
        // pattern repeats.
        for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[(i * 5) % alphabet.size()]);
        std::string up = s;
        std::string low = s;
        // Upper and lower ASCII letters lie 32 apart. The expected text is worked out here
        // bytewise, independent of the functions under test.
        for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        SCOPED_TRACE(s);
        EXPECT_EQ(call("upper", {ScalarValue::varchar(s)}), ScalarValue::varchar(up));
        EXPECT_EQ(call("lower", {ScalarValue::varchar(s)}), ScalarValue::varchar(low));
        for (std::size_t at = 0; at < n; ++at) {
            std::string t = s;
            // One byte becomes two, so the text grows by one and everything after it shifts. The
            // same index fits up and low because ASCII mapping keeps the length.
            t.replace(at, 1, "\xc3\xa4");  // ä
            std::string t_up = up;
            t_up.replace(at, 1, "\xc3\x84");  // Ä
            std::string t_low = low;
            t_low.replace(at, 1, "\xc3\xa4");
            EXPECT_EQ(call("upper", {ScalarValue::varchar(t)}), ScalarValue::varchar(t_up)) << at;
            EXPECT_EQ(call("lower", {ScalarValue::varchar(t)}), ScalarValue::varchar(t_low)) << at;
        }
    }
}

// Sizes that come from the query are checked before anything is allocated.
TEST(StringFunctions, RefuseResultsBeyondTheSizeLimit) {
    struct Case {
        const char* name;
        std::vector<ScalarValue> args;
        const char* error;
    };
    const std::string big(1 << 20, 'a');
    // The limit is 2^26 bytes, and each message gives the full size the result would have had. Two
    // bytes repeated 33554433 times make 67108866; repeated 2^63 - 1 times they make 2^64 - 2,
    // which still fits an unsigned 64-bit number. For rpad with é the size is 1 + 2 * (2^40 - 1) =
    // 2199023255551. Replacing the empty text in 2^20 characters inserts 64 bytes at 2^20 + 1
    // places and keeps the original: 67108928 + 1048576 = 68157504.
    const Case cases[] = {
        {"repeat", {text("ab"), i64(33554433)},
         "string function 'repeat' result of 67108866 bytes exceeds the limit of 67108864 bytes"},
        {"repeat", {text("ab"), i64(std::numeric_limits<std::int64_t>::max())},
         "string function 'repeat' result of 18446744073709551614 bytes exceeds the limit of 67108864 bytes"},
        {"space", {i64(67108865)}, "string function 'space' result of 67108865 bytes exceeds the limit of 67108864 bytes"},
        {"lpad", {text("a"), i64(1ll << 40), text("xy")},
         "string function 'lpad' result of 1099511627776 bytes exceeds the limit of 67108864 bytes"},
        {"rpad", {text("a"), i64(1ll << 40), text("é")},
         "string function 'rpad' result of 2199023255551 bytes exceeds the limit of 67108864 bytes"},
        {"replace", {ScalarValue::varchar(big), text("a"), ScalarValue::varchar(std::string(65, 'b'))},
         "string function 'replace' result of 68157440 bytes exceeds the limit of 67108864 bytes"},
        {"replace", {ScalarValue::varchar(big), text(""), ScalarValue::varchar(std::string(64, 'b'))},
         "string function 'replace' result of 68157504 bytes exceeds the limit of 67108864 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_error(c.name, c.args), c.error);
    }
    // A result of exactly the limit is allowed; the space case above is one byte more and is
    // refused.
    EXPECT_EQ(call("space", {i64(67108864)}).as_string().size(), 67108864u);
}

}  // namespace
}  // namespace korvel::sql::execution::functions
