/*
 * Pins the behaviour of a JSON reader that callers drive by asking for the type they expect. Most
 * tests feed a small document through `outcome`, which runs a read callback over the whole text
 * and returns either `ok` or the displayed error, so message and position are checked together.
 * Scalars, containers, records and enumerations are covered in turn, along with values that are
 * skipped instead of read. The container helpers take callbacks that must consume the element or
 * value themselves. Columns count bytes, and many expected strings depend on exactly how far the
 * reader has advanced when it gives up.
 */
#include "common/json/reader.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace korvel::common::json {
namespace {

using ReadFn = std::function<void(Reader&)>;

// The displayed error of reading `doc` as a whole document, or "ok".
std::string outcome(std::string_view doc, const ReadFn& read) {
    try {
        // Reading a whole document includes its end: trailing whitespace is accepted, but `1 x`
        // fails at column 3 even though the callback was satisfied with the `1`.
        read_document(doc, read);
        return "ok";
    } catch (const Error& e) {
        return e.display();
    }
}

// Accepts a value of whatever type, so errors seen through it come from the syntax alone and not
// from a type mismatch.
const ReadFn kAny = [](Reader& r) { r.skip_value(); };

// Errors found at a byte count that byte: in `{"a" 1}` the `1` is the sixth byte, hence column 6.
// Running out of input gives the number of bytes read on the current line, so an empty document
// reports column 0, and a newline starts the count again. Bad UTF-8 is reported only once the
// string has closed: a quote, the byte 0xff and a quote give column 3.
TEST(JsonReader, SyntaxErrorsNameTheOffendingBytePosition) {
    struct Case {
        std::string doc;
        ReadFn read;
        const char* want;
    };
    // The callback runs once per element and reads just that element; `read_seq` deals with commas
    // and brackets. Several documents run through both this and `kAny`, since skipping and reading
    // must report the same error.
    const ReadFn seq_of_ints = [](Reader& r) { read_seq(r, [&] { r.read_int<int>("i32"); }); };
    const ReadFn string = [](Reader& r) { r.read_string(); };
    const ReadFn f64 = [](Reader& r) { r.read_f64(); };
    const ReadFn i64 = [](Reader& r) { r.read_int<std::int64_t>("i64"); };
    const Case cases[] = {
        {"", kAny, "EOF while parsing a value at line 1 column 0"},
        {"  \n ", kAny, "EOF while parsing a value at line 2 column 1"},
        {"[1,2", kAny, "EOF while parsing a list at line 1 column 4"},
        {"[1,2", seq_of_ints, "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", kAny, "EOF while parsing an object at line 1 column 6"},
        {"\"abc", string, "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", kAny, "expected `:` at line 1 column 6"},
        {"[1 2]", kAny, "expected `,` or `]` at line 1 column 4"},
        {"[1 2]", seq_of_ints, "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", kAny, "expected `,` or `}` at line 1 column 8"},
        {"trux", kAny, "expected ident at line 1 column 4"},
        {"nul", kAny, "EOF while parsing a value at line 1 column 3"},
        {"x", kAny, "expected value at line 1 column 1"},
        {"\"a\\qb\"", string, "invalid escape at line 1 column 4"},
        {"01", i64, "invalid number at line 1 column 2"},
        {"-x", i64, "invalid number at line 1 column 2"},
        {"1.", f64, "EOF while parsing a value at line 1 column 2"},
        {"1.e5", f64, "invalid number at line 1 column 3"},
        {"1e+", f64, "EOF while parsing a value at line 1 column 3"},
        {"1ex", f64, "invalid number at line 1 column 3"},
        {"1e400", f64, "number out of range at line 1 column 5"},
        {"-1e400", f64, "number out of range at line 1 column 6"},
        {"\"\\u12x4\"", string, "unexpected end of hex escape at line 1 column 6"},
        {"\"\\ud800\"", string, "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", string, "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", string, "invalid unicode code point at line 1 column 7"},
        {"\"a\x01\"", string,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", string, "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\"", string, "invalid unicode code point at line 1 column 3"},
        {"{1:2}", kAny, "key must be a string at line 1 column 2"},
        {"[1,]", seq_of_ints, "trailing comma at line 1 column 4"},
        {"1 x", kAny, "trailing characters at line 1 column 3"},
        {"{\n  \"a\": 1,\n  x\n}", kAny, "key must be a string at line 3 column 3"},
        {"[1,2]\n \t\r\n", seq_of_ints, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcome(c.doc, c.read), c.want);
    }
}

// Separates a wrong type from a value that doesn't fit. 9223372036854775808 is one above the
// signed 64-bit maximum but still an unsigned integer, so it is an invalid value;
// 18446744073709551616 fits no 64-bit integer, is taken as a float and becomes an invalid type.
// `5e0` and `-0` count as floats too, whatever their numeric value.
TEST(JsonReader, IntegersAreStrictAboutFormAndWidth) {
    struct Case {
        const char* doc;
        ReadFn read;
        const char* want;
    };
    const Case cases[] = {
        {"300", [](Reader& r) { r.read_int<std::uint8_t>("u8"); },
         "invalid value: integer `300`, expected u8"},
        {"-1", [](Reader& r) { r.read_int<std::uint32_t>("u32"); },
         "invalid value: integer `-1`, expected u32"},
        {"5.0", [](Reader& r) { r.read_int<std::int64_t>("i64"); },
         "invalid type: floating point `5.0`, expected i64"},
        {"5e0", [](Reader& r) { r.read_int<std::int64_t>("i64"); },
         "invalid type: floating point `5.0`, expected i64"},
        {"\"5\"", [](Reader& r) { r.read_int<std::int64_t>("i64"); },
         "invalid type: string \"5\", expected i64"},
        {"null", [](Reader& r) { r.read_int<std::int32_t>("i32"); }, "invalid type: null, expected i32"},
        {"true", [](Reader& r) { r.read_int<std::int32_t>("i32"); },
         "invalid type: boolean `true`, expected i32"},
        {"[1]", [](Reader& r) { r.read_int<std::int32_t>("i32"); }, "invalid type: sequence, expected i32"},
        {"9223372036854775808", [](Reader& r) { r.read_int<std::int64_t>("i64"); },
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"18446744073709551616", [](Reader& r) { r.read_int<std::uint64_t>("u64"); },
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"-0", [](Reader& r) { r.read_int<std::int64_t>("i64"); },
         "invalid type: floating point `-0.0`, expected i64"},
        {"3000000000", [](Reader& r) { r.read_int<std::int32_t>("i32"); },
         "invalid value: integer `3000000000`, expected i32"},
        {"{\"a\":1}", [](Reader& r) { r.read_bool(); }, "invalid type: map, expected a boolean"},
        {"5", [](Reader& r) { r.read_string(); }, "invalid type: integer `5`, expected a string"},
        {"\"a\\\"b\\n\"", [](Reader& r) { r.read_f64(); },
         "invalid type: string \"a\\\"b\\n\", expected f64"},
        {"null", [](Reader& r) { r.read_f32(); }, "invalid type: null, expected f32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // The column follows from the document. A refused scalar has been consumed, so `300`
        // reports column 3; a refused array or object is reported before its opening bracket is
        // taken, which gives column 0.
        EXPECT_EQ(
            outcome(c.doc, c.read),
            std::string(c.want) + " at line 1 column " +
                std::to_string(c.doc[0] == '[' || c.doc[0] == '{' ? 0 : std::string_view(c.doc).size()));
    }
}

// Covers both ends of the ranges. Too small a number quietly becomes 0.0, as `1e-400` does,
// whereas too large a one, such as `1e400`, is an error in the syntax table above.
TEST(JsonReader, NumbersReadAtTheirFullRange) {
    auto read = [](const char* doc, auto fn) { return read_document(doc, fn); };
    EXPECT_EQ(read("18446744073709551615", [](Reader& r) { return r.read_int<std::uint64_t>("u64"); }),
              18446744073709551615ull);
    EXPECT_EQ(read("-9223372036854775808", [](Reader& r) { return r.read_int<std::int64_t>("i64"); }),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read("1", [](Reader& r) { return r.read_f64(); }), 1.0);
    EXPECT_EQ(read("-2.5E-3", [](Reader& r) { return r.read_f64(); }), -0.0025);
    EXPECT_EQ(read("1e-400", [](Reader& r) { return r.read_f64(); }), 0.0);
    EXPECT_EQ(read("5e-324", [](Reader& r) { return r.read_f64(); }),
              std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(read("1.7976931348623157e308", [](Reader& r) { return r.read_f64(); }),
              std::numeric_limits<double>::max());
    EXPECT_EQ(read("0.1", [](Reader& r) { return r.read_f32(); }), 0.1f);
}

TEST(JsonReader, StringsDecodeEveryEscape) {
    auto s = read_document(R"("\"\\\/\b\f\n\r\t\u00e9\u0000\uD83D\ude00x")",
                           [](Reader& r) { return r.read_string(); });
    // The expected text is joined from pieces because it contains a NUL, at which a plain literal
    // would stop. The first piece is 10 bytes: eight single-byte escapes plus two bytes for
    // U+00E9. The surrogates D83D and DE00 combine to U+1F600, which takes four bytes in UTF-8;
    // their hex digits mix upper and lower case on purpose.
    EXPECT_EQ(s, std::string("\"\\/\b\f\n\r\t\xc3\xa9", 10) + std::string("\0", 1) + "\xf0\x9f\x98\x80x");
}

// A million open brackets would exhaust an ordinary call stack if each level used a call, so
// skipping must track its nesting in some other way. The object in the middle puts each kind of
// value at the deepest level.
TEST(JsonReader, SkipsDeeplyNestedValuesWithoutRecursion) {
    const std::size_t depth = 1'000'000;
    std::string doc(depth, '[');
    doc += "{\"k\":[1,-2.5e3,\"s\",true,false,null,{}]}";
    doc.append(depth, ']');
    EXPECT_EQ(outcome(doc, kAny), "ok");
    // With one closing bracket gone, the outermost list is still open at the end. The document is
    // a single line of 2,000,038 bytes, so the expected column equals its size.
    doc.pop_back();
    EXPECT_EQ(outcome(doc, kAny), "EOF while parsing a list at line 1 column " + std::to_string(doc.size()));
}

// A record with every kind of field, for the shared record rules.
struct Rec {
    std::string name;
    std::uint8_t count = 0;
    std::optional<std::string> tag;
    bool flag = true;
};
// The position in this table is the index that `read_struct` hands to its callback and also the
// field's place in the array form. Reordering it means changing the switch in `read_rec` as well.
constexpr FieldSpec kRecFields[] = {
    {"name"}, {"count"}, {"tag", Presence::Optional}, {"flag", Presence::Defaulted}};
constexpr StructSpec kRecSpec{"struct Rec", "struct Rec with 4 elements", kRecFields};
constexpr FieldSpec kTagOnly[] = {{"tag", Presence::Optional}};

// Fields that don't appear in the input keep the initial values of `Rec`, because the callback
// runs only for those that do. That is how a missing `flag` ends up true.
Rec read_rec(Reader& r) {
    Rec x;
    read_struct(r, kRecSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                x.name = r.read_string();
                break;
            case 1:
                x.count = r.read_int<std::uint8_t>("u8");
                break;
            case 2:
                // An explicit null has to be taken before `read_string`, which would refuse it.
                // `flag` has no such step, so a null there is an error although leaving the field
                // out is fine.
                x.tag = r.take_null() ? std::nullopt : std::optional(r.read_string());
                break;
            case 3:
                x.flag = r.read_bool();
                break;
        }
    });
    return x;
}

// An unknown key's value is refused where and why the same value would be under a known key: keys of equal
// length, so the positions must agree too.
TEST(JsonReader, SkippedValuesAreValidatedAsReadOnes) {
    struct Case {
        std::string value;
        ReadFn read_known;  // reads the value of the known key "tag"
        const char* want;
    };
    const ReadFn string = [](Reader& r) { r.read_string(); };
    const ReadFn number = [](Reader& r) { r.read_f64(); };
    const ReadFn map = [](Reader& r) { read_map(r, [&](std::string) { r.skip_value(); }); };
    const Case cases[] = {
        {"\"\xff\"", string, "invalid unicode code point at line 1 column 10"},
        {"\"\\udc00\"", string, "invalid unicode code point at line 1 column 14"},
        {"\"\\ud800\"", string, "lone leading surrogate in hex escape at line 1 column 15"},
        {"\"\xc0\x80\"", string, "invalid unicode code point at line 1 column 11"},
        {"{\"\xff\":1}", map, "invalid unicode code point at line 1 column 11"},
        {"1e999999", number, "number out of range at line 1 column 15"},
        {"-1e999999", number, "number out of range at line 1 column 16"},
        {"-", number, "invalid number at line 1 column 9"},
        {"[\"a\",\"\\ud83d\\u0041\"]", [](Reader& r) { read_strings(r); },
         "lone leading surrogate in hex escape at line 1 column 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Reads the value under a key the record knows. `{"tag":` and `{"zzz":` are both 7 bytes,
        // so a three-byte bad string ends at column 10 in either document.
        std::string known = outcome("{\"tag\":" + c.value + "}", [&](Reader& r) {
            read_struct(r, StructSpec{"struct T", "struct T with 1 element", kTagOnly},
                        [&](std::size_t) { c.read_known(r); });
        });
        EXPECT_EQ(known, c.want);
        // `zzz` is not a field of `Rec`, so its value is skipped. The value's own error must come
        // first, ahead of the missing `name` that would be reported at the closing brace.
        EXPECT_EQ(outcome("{\"zzz\":" + c.value + "}", [](Reader& r) { read_rec(r); }), c.want);
        // Repeats the comparison inside an array, again skipping on one side and reading on the
        // other; only agreement matters here, not a particular message.
        EXPECT_EQ(outcome("[" + c.value + "]", kAny), outcome("[" + c.value + "]", [&](Reader& r) {
                      read_seq(r, [&] { c.read_known(r); });
                  }));
    }
}

// `read_unit_enum` returns the position in this table, so the order of the names is part of the
// result: `Relaxed` gives 1.
constexpr VariantSpec kModes[] = {{"Strict"}, {"Relaxed"}};
constexpr EnumSpec kModeSpec{kModes, "`Strict` or `Relaxed`"};

// A record may be an object or an array, with different rules for gaps. In an object an optional
// `tag` can be left out, but `["a",1]` is too short, since an array has no names to show which
// field is absent; only the defaulted `flag` may be dropped from its end. Missing fields are
// reported in table order, so `{}` names `name`. A duplicate is refused right after its key, at
// column 18 for a second `name`, and even when the first value was null.
TEST(JsonReader, RecordRulesCoverBothFormsAndTheirMessages) {
    struct Case {
        const char* doc;
        const char* want;
    };
    const Case cases[] = {
        {R"({"name":"a","count":1})", "ok"},
        {R"({"count":1,"zzz":{"deep":[[{"x":[]}]]},"name":"a","tag":null})", "ok"},
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"count":1})", "missing field `name` at line 1 column 11"},
        {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        {R"({"name":"a","name":"a","count":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","count":1,"tag":null,"tag":null})", "duplicate field `tag` at line 1 column 38"},
        {R"({"name":"a","count":300})", "invalid value: integer `300`, expected u8 at line 1 column 23"},
        {R"({"name":"a","count":1,"flag":null})",
         "invalid type: null, expected a boolean at line 1 column 33"},
        {R"(["a",1,null])", "ok"},
        {R"(["a",1])", "invalid length 2, expected struct Rec with 4 elements at line 1 column 7"},
        {"[]", "invalid length 0, expected struct Rec with 4 elements at line 1 column 2"},
        {R"(["a",1,null,true,5])", "trailing characters at line 1 column 18"},
        {R"(["a",1,null,true,])", "trailing comma at line 1 column 18"},
        {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
        {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
        {R"({"name":"a","count":1,})", "trailing comma at line 1 column 23"},
        {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcome(c.doc, [](Reader& r) { read_rec(r); }), c.want);
    }
    Rec x = read_document(R"(["a",7,"t"])", read_rec);
    EXPECT_EQ(x.tag, "t");
    EXPECT_TRUE(x.flag);
}

// A variant can be written as its name or as an object with that name as the only key and null as
// the value. Names are case-sensitive. A second member is refused at column 14, directly after the
// first null, because the reader expects the closing brace there.
TEST(JsonReader, EnumerationsReadFromANameOrAOneMemberObject) {
    struct Case {
        const char* doc;
        const char* want;
    };
    const Case cases[] = {
        {R"("Relaxed")", "ok"},
        {R"({"Relaxed":null})", "ok"},
        {R"( { "Strict" : null } )", "ok"},
        {R"("relaxed")", "unknown variant `relaxed`, expected `Strict` or `Relaxed` at line 1 column 9"},
        {R"({"Strict":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"Strict":null,"Relaxed":null})", "expected value at line 1 column 14"},
        {R"({"Strict":null)", "EOF while parsing an object at line 1 column 14"},
        {"{}", "expected value at line 1 column 2"},
        {"{Strict:null}", "key must be a string at line 1 column 2"},
        {R"({"Strict" null})", "expected `:` at line 1 column 11"},
        {"null", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcome(c.doc, [](Reader& r) { read_unit_enum(r, kModeSpec); }), c.want);
    }
    EXPECT_EQ(read_document(R"({"Relaxed":null})", [](Reader& r) { return read_unit_enum(r, kModeSpec); }),
              1u);
}

// `read_map` passes each key on as it comes, repeats included, and leaves it to the caller what a
// duplicate means. The vector keeps both `b` entries, which a map type would merge.
TEST(JsonReader, MapsKeepEveryEntryInOrderAndRefuseOtherValues) {
    std::vector<std::pair<std::string, int>> got;
    read_document(R"({"b":1,"a\u0000x":2,"b":3})", [&](Reader& r) {
        read_map(r, [&](std::string k) { got.emplace_back(std::move(k), r.read_int<int>("i32")); });
    });
    ASSERT_EQ(got.size(), 3u);
    // The escaped NUL must arrive as a real byte inside the key, so the expected string is built
    // with its length of 3.
    EXPECT_EQ(got[1].first, std::string("a\0x", 3));
    EXPECT_EQ(outcome("[]", [](Reader& r) { read_map(r, [&](std::string) { r.skip_value(); }); }),
              "invalid type: sequence, expected a map at line 1 column 0");
}

}  // namespace
}  // namespace korvel::common::json
