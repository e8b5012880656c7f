/*
 * Exercises the parser for one column definition: a name, a type word with optional numbers in
 * parentheses, then options in a fixed order. The definition parser consumes what it recognises
 * and leaves the cursor on the next token without judging it. The helper column_of therefore
 * returns both the definition and that token, and the tests use the second to tell a completed
 * definition from one that stopped early. Malformed input is checked by its exact message.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"
#include "sql/parser/lexer.h"

namespace korvel::sql::parser {
namespace {

using testing::sql_error;
using types::DataType;
using types::DefaultValue;
using types::ScalarValue;

// The definition and the display text of the token the cursor stopped on.
std::pair<ColumnDefAst, std::string> column_of(std::string_view sql) {
    // No end of input is demanded after the definition, so leftover tokens go unnoticed unless a
    // test looks at the returned text.
    Parser p(lexer::tokenize(sql));
    ColumnDefAst c = parse_column_def(p);
    return {std::move(c), p.peek().display()};
}

// Several words share a type, for instance INT, INTEGER and INT32.
TEST(DataTypeWords, MapEveryTypeWord) {
    struct Case {
        std::string_view word;
        DataType type;
    } cases[] = {
        {"BOOL", DataType::Bool},           {"BOOLEAN", DataType::Bool},      {"INT8", DataType::Int8},
        {"TINYINT", DataType::Int8},        {"INT16", DataType::Int16},       {"SMALLINT", DataType::Int16},
        {"INT32", DataType::Int32},         {"INT", DataType::Int32},         {"INTEGER", DataType::Int32},
        {"INT64", DataType::Int64},         {"BIGINT", DataType::Int64},      {"UINT8", DataType::UInt8},
        {"UINT16", DataType::UInt16},       {"UINT32", DataType::UInt32},     {"UINT64", DataType::UInt64},
        {"FLOAT32", DataType::Float32},     {"FLOAT", DataType::Float32},     {"REAL", DataType::Float32},
        {"FLOAT64", DataType::Float64},     {"DOUBLE", DataType::Float64},    {"DECIMAL", DataType::Decimal},
        {"DECIMAL64", DataType::Decimal},   {"DATE", DataType::Date},         {"TIME", DataType::Time},
        {"TIMESTAMP", DataType::Timestamp}, {"DATETIME", DataType::Timestamp}, {"INTERVAL", DataType::Interval},
        {"VARCHAR", DataType::VarChar},     {"TEXT", DataType::VarChar},      {"STRING", DataType::VarChar},
        {"BLOB", DataType::Blob},           {"BYTES", DataType::Blob},        {"VECTOR", DataType::Vector},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_data_type(c.word), c.type) << c.word;
    // The lookup itself matches upper case only. Lower-case types still work in a definition
    // because the word is upper-cased before the lookup, as the message for "c numeric" shows by
    // naming 'NUMERIC'.
    EXPECT_EQ(sql_error([] { parse_data_type("int"); }), "unknown data type: 'int'");
    EXPECT_EQ(sql_error([] { parse_data_type("NUMERIC"); }), "unknown data type: 'NUMERIC'");
}

// This text holds the options in the one order in which they are all taken; reaching EOF proves
// that none was left behind.
TEST(ColumnDefParser, ReadsTheOptionsInTheirOrder) {
    auto [full, rest] = column_of("id INT64 NOT NULL AUTO_INCREMENT PRIMARY KEY UNIQUE DEFAULT 0");
    EXPECT_EQ(full.name, "id");
    EXPECT_EQ(full.data_type, DataType::Int64);
    EXPECT_FALSE(full.nullable);
    EXPECT_TRUE(full.auto_increment);
    EXPECT_TRUE(full.primary_key);
    EXPECT_TRUE(full.unique);
    EXPECT_EQ(full.default_value, DefaultValue::literal(ScalarValue::int64(0)));
    EXPECT_EQ(rest, "EOF");

    // A quoted word is accepted as a type too. With no options the column is nullable, and a
    // precision and scale of 0 mean that no numbers were given.
    auto [plain, plain_rest] = column_of("c \"int\"");
    EXPECT_EQ(plain.data_type, DataType::Int32);
    EXPECT_TRUE(plain.nullable);
    EXPECT_FALSE(plain.auto_increment || plain.primary_key || plain.unique || plain.default_value);
    EXPECT_EQ(plain.precision, 0);
    EXPECT_EQ(plain.scale, 0);

    // The first number lands in precision and the second in scale whatever the type, so a VARCHAR
    // length and a VECTOR dimension are both found in precision. INT32(10, 99) passes because the
    // scale limit of 18 is applied to DECIMAL, and DECIMAL(10, 18) shows that the scale may exceed
    // the precision.
    struct Params {
        std::string_view sql;
        DataType type;
        std::int32_t precision;
        std::int32_t scale;
    } params[] = {
        {"price DECIMAL(18, 4)", DataType::Decimal, 18, 4},
        {"p DECIMAL(10, 18)", DataType::Decimal, 10, 18},
        {"p decimal64", DataType::Decimal, 0, 0},
        {"name VARCHAR(255)", DataType::VarChar, 255, 0},
        {"v VECTOR(128)", DataType::Vector, 128, 0},
        {"n INT32(10, 99)", DataType::Int32, 10, 99},
    };
    for (const auto& c : params) {
        SCOPED_TRACE(c.sql);
        auto [col, r] = column_of(c.sql);
        EXPECT_EQ(col.data_type, c.type);
        EXPECT_EQ(col.precision, c.precision);
        EXPECT_EQ(col.scale, c.scale);
    }
}

// A default takes its type from the literal, not from the column: NULL on an INT32 column is
// stored as an INT64 NULL. The minus sign is folded into the number, and CURRENT_TIMESTAMP is kept
// as a marker of its own instead of a fixed value.
TEST(ColumnDefParser, ReadsLiteralDefaults) {
    struct Case {
        std::string_view sql;
        DefaultValue value;
    } cases[] = {
        {"c VARCHAR DEFAULT 'abc'", DefaultValue::literal(ScalarValue::varchar("abc"))},
        {"c FLOAT64 DEFAULT 1.5", DefaultValue::literal(ScalarValue::float64(1.5))},
        {"c INT64 DEFAULT -1", DefaultValue::literal(ScalarValue::int64(-1))},
        {"c INT64 DEFAULT 9000000000", DefaultValue::literal(ScalarValue::int64(9000000000LL))},
        {"c BOOL DEFAULT TRUE", DefaultValue::literal(ScalarValue::boolean(true))},
        {"c BOOL DEFAULT false", DefaultValue::literal(ScalarValue::boolean(false))},
        {"c INT32 DEFAULT NULL", DefaultValue::literal(ScalarValue::null(DataType::Int64))},
        {"c TIMESTAMP DEFAULT CURRENT_TIMESTAMP", DefaultValue::current_timestamp()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(column_of(c.sql).first.default_value, c.value);
    }
}

// An option out of order or repeated raises no error at this level; the definition ends before it
// and the caller has to deal with the token. A bare NULL is not an option either. After UNIQUE,
// the word KEY or INDEX is consumed, so the cursor stops on the name uk.
TEST(ColumnDefParser, EndsBeforeAnOptionOutOfOrder) {
    struct Case {
        std::string_view sql;
        std::string_view rest;
    } cases[] = {
        {"id INT64 PRIMARY KEY NOT NULL", "NOT"},
        {"x INT32 NULL", "NULL"},
        {"x INT32 UNIQUE KEY uk", "uk"},
        {"x INT32 UNIQUE INDEX uk", "uk"},
        {"x INT32 DEFAULT 1 NOT NULL", "NOT"},
        {"x INT32 AUTO_INCREMENT AUTO_INCREMENT", "AUTOINCREMENT"},
        {"x INT32, y INT32", ","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(column_of(c.sql).second, c.rest);
    }
}

// "INT32" alone is taken as the column's name, so the message complains about the type missing at
// EOF. After DEFAULT, a call, a parenthesis and a placeholder are all refused.
TEST(ColumnDefParser, RefusesMalformedDefinitions) {
    // The big numbers would turn into plausible values if cut to 32 bits: 4294967551 is 2^32 + 255
    // and would become a length of 255, and 4294967295 would become -1. They must fail as
    // integers, before the scale check that rejects a written -1.
    struct Case {
        std::string_view sql;
        std::string_view message;
    } cases[] = {
        {"c CHAR(10)", "unknown data type: 'CHAR'"},
        {"c numeric", "unknown data type: 'NUMERIC'"},
        {"c TABLE", "expected identifier, got 'TABLE'"},
        {"INT32", "expected identifier, got 'EOF'"},
        {"p DECIMAL(10, -1)", "invalid decimal scale -1"},
        {"p DECIMAL(10, 19)", "decimal scale 19 exceeds supported maximum 18"},
        {"p DECIMAL(10, 4294967295)", "invalid integer '4294967295': number too large to fit in target type"},
        {"v VARCHAR(4294967551)", "invalid integer '4294967551': number too large to fit in target type"},
        {"p DECIMAL(10 2)", "expected ')', got '2'"},
        {"p DECIMAL(x)", "expected integer, got 'x'"},
        {"c INT32 NOT 5", "expected 'NULL', got '5'"},
        {"c INT32 PRIMARY", "expected 'KEY', got 'EOF'"},
        {"c INT64 DEFAULT now()", "unexpected token after DEFAULT: now"},
        {"c INT64 DEFAULT (1)", "unexpected token after DEFAULT: ("},
        {"c INT64 DEFAULT ?", "unexpected token after DEFAULT: ?"},
        {"c INT64 DEFAULT", "unexpected token after DEFAULT: EOF"},
        // DEFAULT is read before the scale is checked.
        {"p DECIMAL(10, 20) DEFAULT now", "unexpected token after DEFAULT: now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sql_error([&] { column_of(c.sql); }), c.message);
    }
}

}  // namespace
}  // namespace korvel::sql::parser
