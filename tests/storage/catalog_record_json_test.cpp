/*
 * Pins the JSON form of data types, scalar values, column defaults and column definitions. Values
 * are written to a string and read back, and fixed documents are read for their exact result or
 * their exact error text and column. The exact texts matter because stored records must stay
 * readable, so a changed key, order or default shows up here. Floats have two forms, persisted and
 * spill, and a value must be read in the form it was written in.
 */
#include "storage/catalog/record_json.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"

#include "catalog_test_util.h"

namespace korvel::storage::catalog {
namespace {

using types::ColumnDef;
using types::DataType;
using types::DefaultValue;
using types::ScalarValue;

// The writer appends to `out` and holds a reference to it, so the string has to outlive the
// writer.
std::string scalar_text(const ScalarValue& v, json::Style style, FloatForm form = FloatForm::Persisted) {
    std::string out;
    json::Writer w(out, style);
    write_scalar_value(w, v, form);
    return out;
}

// Reads the whole document as one scalar. Failures leave as exceptions, so cases that expect an
// error go through outcomes::read instead.
ScalarValue scalar_from(std::string_view doc, FloatForm form = FloatForm::Persisted) {
    return json::read_document(doc, [&](json::Reader& r) { return read_scalar_value(r, form); });
}

// The tail of each "unknown variant" message, in the order the reader lists the names. A new type
// or a changed order has to be carried over here.
constexpr const char* kAllTypes =
    "one of `Bool`, `Int8`, `Int16`, `Int32`, `Int64`, `UInt8`, `UInt16`, `UInt32`, `UInt64`, `Float32`, "
    "`Float64`, `Decimal`, `Date`, `Time`, `Timestamp`, `Interval`, `VarChar`, `Blob`, `Vector`";

TEST(CatalogRecordJson, DataTypeNamesRoundTripAndUnknownNamesListAllNineteen) {
    // Driven by the library's own list of types, so a type added there is covered without a change
    // here.
    for (DataType t : types::kAllDataTypes) {
        std::string out;
        json::Writer w(out, json::Style::Compact);
        write_data_type(w, t);
        EXPECT_EQ(json::read_document(out, read_data_type), t) << out;
    }
    // A variant without data may also be written as a map from its name to null. A value other
    // than null is refused at that value, column 10 for the 0 below.
    EXPECT_EQ(json::read_document(R"({"Int32":null})", read_data_type), DataType::Int32);
    // Names are case-sensitive. The error stands at the closing quote, the 7th byte.
    EXPECT_EQ(outcomes::read(R"("int64")", read_data_type),
              std::string("unknown variant `int64`, expected ") + kAllTypes + " at line 1 column 7");
    EXPECT_EQ(outcomes::read(R"({"Int32":0})", read_data_type),
              "invalid type: integer `0`, expected unit at line 1 column 10");
    EXPECT_EQ(outcomes::read("5", read_data_type), "expected value at line 1 column 1");
}

TEST(CatalogRecordJson, EveryScalarKindRoundTripsInBothStyles) {
    // Takes integer types to an end of their range, where a reader going through a narrower or
    // signed type would lose the value. Empty strings, blobs and vectors stand beside the NULLs of
    // the same types, because the two must stay distinct: [] or "" against null.
    const ScalarValue values[] = {
        ScalarValue::boolean(true),
        ScalarValue::int8(-128),
        ScalarValue::int16(300),
        ScalarValue::int32(5),
        ScalarValue::int64(std::numeric_limits<std::int64_t>::min()),
        ScalarValue::uint8(255),
        ScalarValue::uint16(65535),
        ScalarValue::uint32(4294967295u),
        ScalarValue::uint64(std::numeric_limits<std::uint64_t>::max()),
        ScalarValue::float32(1.5f),
        ScalarValue::float64(0.1),
        ScalarValue::decimal(-123),
        ScalarValue::date(190),
        ScalarValue::time(360),
        ScalarValue::timestamp(170),
        ScalarValue::interval(-864),
        ScalarValue::varchar("a\"b\n\xc3\xa9"),
        ScalarValue::varchar(""),
        ScalarValue::blob(ScalarValue::Bytes{0, 1, 255}),
        ScalarValue::blob(ScalarValue::Bytes{}),
        ScalarValue::vector(ScalarValue::FloatList{1.0f, 2.5f, -0.0f}),
        ScalarValue::vector(ScalarValue::FloatList{}),
        ScalarValue::null(DataType::VarChar),
        ScalarValue::null(DataType::Blob),
        ScalarValue::null(DataType::Vector),
        ScalarValue::null(DataType::Int32),
    };
    for (const ScalarValue& v : values) {
        for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
            std::string text = scalar_text(v, style);
            // The trace shows the written text, so a failure tells whether the writer or the
            // reader went wrong.
            SCOPED_TRACE(text);
            EXPECT_EQ(scalar_from(text), v);
        }
    }
}

// A null `pretty` means that only the compact text is compared. Whole floats keep their ".0", and
// an empty list stays "[]" in the pretty style too, without a line break inside.
TEST(CatalogRecordJson, ScalarTextsAreExact) {
    struct Case {
        ScalarValue v;
        const char* compact;
        const char* pretty;
    };
    const Case cases[] = {
        {ScalarValue::int32(5), R"({"Int32":5})", "{\n  \"Int32\": 5\n}"},
        {ScalarValue::uint64(18446744073709551615ull), R"({"UInt64":18446744073709551615})", nullptr},
        {ScalarValue::float64(100.0), R"({"Float64":100.0})", nullptr},
        {ScalarValue::float64(std::nan("")), R"({"Float64":null})", nullptr},
        {ScalarValue::float32(std::numeric_limits<float>::infinity()), R"({"Float32":null})", nullptr},
        {ScalarValue::varchar(std::nullopt), R"({"VarChar":null})", nullptr},
        {ScalarValue::blob(ScalarValue::Bytes{1, 2, 255}), R"({"Blob":[1,2,255]})",
         "{\n  \"Blob\": [\n    1,\n    2,\n    255\n  ]\n}"},
        {ScalarValue::vector(ScalarValue::FloatList{1.0f, 2.5f}), R"({"Vector":[1.0,2.5]})", nullptr},
        {ScalarValue::vector(ScalarValue::FloatList{}), R"({"Vector":[]})", "{\n  \"Vector\": []\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact);
        EXPECT_EQ(scalar_text(c.v, json::Style::Compact), c.compact);
        if (c.pretty) {
            EXPECT_EQ(scalar_text(c.v, json::Style::Pretty), c.pretty);
        }
    }
    // A NaN does not survive a persisted record: it comes back as the NULL of its type.
    EXPECT_EQ(scalar_from(R"({"Float64":null})"), ScalarValue::null(DataType::Float64));
    // Whitespace is allowed around the document and around its key and colon.
    EXPECT_EQ(scalar_from(" { \"Int8\" : 7 } "), ScalarValue::int8(7));
    // An integer is accepted where a float is due. The reverse is refused: 1.0 for an Int32 is an
    // error in the reader cases below.
    EXPECT_EQ(scalar_from(R"({"Float64":1})"), ScalarValue::float64(1.0));
}

TEST(CatalogRecordJson, ScalarReaderMessages) {
    struct Case {
        const char* doc;
        std::string want;
    };
    // The column counts bytes from 1 and points at the last byte of the offending token. In
    // {"UInt64":-1} the key ends at 9, the colon is 10 and -1 takes 11 and 12, so the error says
    // 12. A second key is reported at column 10, the end of the first value, since a scalar map
    // holds exactly one entry.
    const Case cases[] = {
        {R"({"UInt64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"Int32":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 12"},
        {R"({"Int8":300})", "invalid value: integer `300`, expected i8 at line 1 column 11"},
        {R"({"Int64":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 12"},
        {R"({"Vector":[1.0,null]})", "invalid type: null, expected f32 at line 1 column 19"},
        {R"({"Blob":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
        {R"({"VarChar":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"Blob":"ab"})", "invalid type: string \"ab\", expected a sequence at line 1 column 12"},
        {R"({"Int32":5,"Int64":6})", "expected value at line 1 column 10"},
        {"{}", "expected value at line 1 column 2"},
        {R"("Int32")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
        {R"({"int32":5})",
         std::string("unknown variant `int32`, expected ") + kAllTypes + " at line 1 column 8"},
        {R"({"Int32":5)", "EOF while parsing an object at line 1 column 10"},
        {"null", "expected value at line 1 column 1"},
        {R"({"Float64":"NaN"})", "invalid type: string \"NaN\", expected f64 at line 1 column 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // The lambda drops the value, as only the outcome text is compared.
        EXPECT_EQ(outcomes::read(c.doc, [](json::Reader& r) { read_scalar_value(r); }), c.want);
    }
}

TEST(CatalogRecordJson, NonFiniteVectorElementsNeverReachAPersistedRecord) {
    for (float bad :
         {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        // The bad element has index 1, and the message must name that position, counted from 0.
        ScalarValue v = ScalarValue::vector(ScalarValue::FloatList{1.0f, bad});
        // The refusal has to come from the writer itself. A null in its place would give a record
        // that cannot be loaded, because the reader does not take null for a vector element.
        try {
            scalar_text(v, json::Style::Pretty);
            ADD_FAILURE() << "writer accepted a non-finite vector element";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_NE(e.message().find("position 1"), std::string::npos) << e.message();
        }
        // The same rule as a check that writes nothing, so a value can be refused before any
        // output exists.
        EXPECT_THROW(validate_persisted_value(v), DbError);
        // The spill form keeps them readable.
        std::string text = scalar_text(v, json::Style::Compact, FloatForm::Spill);
        ScalarValue back = scalar_from(text, FloatForm::Spill);
        ASSERT_EQ(back.as_vector().size(), 2u);
        // NaN does not equal itself, so it is compared by kind. Infinities are compared by value
        // as well, which also catches a lost sign.
        EXPECT_EQ(std::isnan(back.as_vector()[1]), std::isnan(bad)) << text;
        if (!std::isnan(bad)) {
            EXPECT_EQ(back.as_vector()[1], bad) << text;
        }
    }
    EXPECT_NO_THROW(validate_persisted_value(ScalarValue::vector(ScalarValue::FloatList{1.0f})));
    // A lone NaN is allowed, unlike one in a vector: it is written as null, which reads back as a
    // typed NULL.
    EXPECT_NO_THROW(validate_persisted_value(ScalarValue::float64(std::nan(""))));
}

std::string default_outcome(const char* doc) {
    return outcomes::read(doc, [](json::Reader& r) { read_default_value(r); });
}

// A default is either the bare word CurrentTimestamp, also accepted as a map to null, or a Literal
// that must carry a scalar.
TEST(CatalogRecordJson, DefaultValueForms) {
    auto read = [](const char* doc) { return json::read_document(doc, read_default_value); };
    EXPECT_TRUE(read(R"("CurrentTimestamp")").is_current_timestamp());
    EXPECT_TRUE(read(R"({"CurrentTimestamp":null})").is_current_timestamp());
    // The null belongs to the inner scalar, so this is a default of NULL with type Int32 and not a
    // missing default.
    EXPECT_EQ(read(R"({"Literal":{"Int32":null}})"),
              DefaultValue::literal(ScalarValue::null(DataType::Int32)));
    EXPECT_EQ(default_outcome(R"("Literal")"),
              "invalid type: unit variant, expected newtype variant at line 1 column 9");
    EXPECT_EQ(default_outcome(R"("now")"),
              "unknown variant `now`, expected `CurrentTimestamp` or `Literal` at line 1 column 5");
    EXPECT_EQ(default_outcome(R"({"CurrentTimestamp":1})"),
              "invalid type: integer `1`, expected unit at line 1 column 21");
    // The inner map closes at column 22. The outer one has to close right after it, so the comma
    // is refused before the key "x" is looked at.
    EXPECT_EQ(default_outcome(R"({"Literal":{"Int32":1},"x":1})"), "expected value at line 1 column 22");

    std::string out;
    json::Writer w(out, json::Style::Compact);
    write_default_value(w, DefaultValue::literal(ScalarValue::int32(5)));
    EXPECT_EQ(out, R"({"Literal":{"Int32":5}})");
}

TEST(CatalogRecordJson, ColumnDefWritesAllElevenKeys) {
    // Fields at their defaults are written too, so the text shows the complete record and its key
    // order.
    EXPECT_EQ(column_def_json(ColumnDef::make("id", DataType::Int64), json::Style::Compact),
              R"({"name":"id","data_type":"Int64","nullable":true,"scale":0,"precision":0,)"
              R"("auto_increment":false,"primary_key":false,"default_value":null,"column_id":0,)"
              R"("previous_names":[],"added_at_micros":null})");

    ColumnDef c = ColumnDef::make("a", DataType::Int32);
    // Fills the fields that are null, empty or zero above, with a negative scale, the highest
    // 32-bit id and a negative timestamp.
    c.default_value = DefaultValue::literal(ScalarValue::int32(5));
    c.previous_names = {"b"};
    c.scale = -1;
    c.column_id = 4294967295u;
    c.added_at_micros = -7;
    EXPECT_EQ(column_def_json(c, json::Style::Pretty),
              "{\n"
              "  \"name\": \"a\",\n"
              "  \"data_type\": \"Int32\",\n"
              "  \"nullable\": true,\n"
              "  \"scale\": -1,\n"
              "  \"precision\": 0,\n"
              "  \"auto_increment\": false,\n"
              "  \"primary_key\": false,\n"
              "  \"default_value\": {\n"
              "    \"Literal\": {\n"
              "      \"Int32\": 5\n"
              "    }\n"
              "  },\n"
              "  \"column_id\": 4294967295,\n"
              "  \"previous_names\": [\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"added_at_micros\": -7\n"
              "}");
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
        EXPECT_EQ(json::read_document(column_def_json(c, style), read_column_def), c);
    }
}

TEST(CatalogRecordJson, ColumnDefReaderDefaultsAndMessages) {
    // These six fields are the required ones. The other five may be missing and then take the
    // values that ColumnDef::make gives.
    const ColumnDef six = json::read_document(
        R"({"name":"a","data_type":"Int32","nullable":true,"scale":0,"precision":0,"auto_increment":false})",
        read_column_def);
    EXPECT_EQ(six, ColumnDef::make("a", DataType::Int32));
    // A record may also come as an array in field order, and it may stop after the required six.
    EXPECT_EQ(json::read_document(R"(["a","Int32",true,0,0,false])", read_column_def), six);
    // Key order does not matter, and the unknown key "comment" is skipped along with its nested
    // value. An explicit null for the default means the same as leaving it out.
    EXPECT_EQ(
        json::read_document(R"({"comment":[1,{"x":null}],"auto_increment":false,"precision":0,"scale":0,)"
                            R"("nullable":true,"data_type":{"Int32":null},"name":"a","default_value":null})",
                            read_column_def),
        six);

    // Without braces, so each case can add one faulty field. The base is 93 bytes long and ends at
    // column 94 after the brace. The added ,"column_id":-1 takes 15 more, which gives the expected
    // column 109.
    const std::string base = R"("name":"a","data_type":"Int32","nullable":true,"scale":0,"precision":0,)"
                             R"("auto_increment":false)";
    struct Case {
        std::string doc;
        std::string want;
    };
    // Optional does not mean nullable: null is refused for primary_key and previous_names, though
    // both may be left out. When several fields are missing the first in field order is named, so
    // the document without name and scale reports name. An array of 5 is too short, and a 12th
    // element is trailing text at column 50.
    const Case cases[] = {
        {"{" + base + R"(,"primary_key":null})",
         "invalid type: null, expected a boolean at line 1 column 113"},
        {"{" + base + R"(,"column_id":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 109"},
        {"{" + base + R"(,"column_id":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 117"},
        {"{" + base + R"(,"previous_names":null})",
         "invalid type: null, expected a sequence at line 1 column 116"},
        {"{" + base + R"(,"name":"a"})", "duplicate field `name` at line 1 column 101"},
        {"{" + base + R"(,"default_value":"Literal"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 121"},
        {R"({"data_type":"Int32","nullable":true,"precision":0,"auto_increment":false})",
         "missing field `name` at line 1 column 74"},
        {R"({"name":"a","data_type":"int64"})",
         std::string("unknown variant `int64`, expected ") + kAllTypes + " at line 1 column 31"},
        {R"(["a","Int32",true,0,0])",
         "invalid length 5, expected struct ColumnDef with 11 elements at line 1 column 22"},
        {R"(["a","Int32",true,0,0,false,false,null,0,[],null,1])", "trailing characters at line 1 column 50"},
        {"5", "invalid type: integer `5`, expected struct ColumnDef at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcomes::read(c.doc, [](json::Reader& r) { read_column_def(r); }), c.want);
    }
    // The type is judged by looking at the brace without consuming it, so the position is still
    // column 0.
    EXPECT_EQ(outcomes::read("{}", [](json::Reader& r) { read_column_defs(r); }),
              "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_TRUE(json::read_document("[]", read_column_defs).empty());
}

}  // namespace
}  // namespace korvel::storage::catalog
