// Type words and column definitions.

#include <array>

#include "base/error.h"
#include "sql/parser/grammar.h"

namespace korvel::sql::parser {

namespace {

using types::DataType;
using types::DefaultValue;
using types::ScalarValue;

// One spelling of a type. Several words may share a type, but each word must be stored in upper
// case, because the lookup compares it exactly.
struct TypeWord {
    std::string_view word;
    DataType type;
};

// The size must match the list. One entry too many fails to compile, while a size set too high
// adds entries with an empty word, which an empty type name would then match.
constexpr std::array<TypeWord, 33> kTypeWords = {{
    {"BOOL", DataType::Bool},          {"BOOLEAN", DataType::Bool},     {"INT8", DataType::Int8},
    {"TINYINT", DataType::Int8},       {"INT16", DataType::Int16},      {"SMALLINT", DataType::Int16},
    {"INT32", DataType::Int32},        {"INT", DataType::Int32},        {"INTEGER", DataType::Int32},
    {"INT64", DataType::Int64},        {"BIGINT", DataType::Int64},     {"UINT8", DataType::UInt8},
    {"UINT16", DataType::UInt16},      {"UINT32", DataType::UInt32},    {"UINT64", DataType::UInt64},
    {"FLOAT32", DataType::Float32},    {"FLOAT", DataType::Float32},    {"REAL", DataType::Float32},
    {"FLOAT64", DataType::Float64},    {"DOUBLE", DataType::Float64},   {"DECIMAL", DataType::Decimal},
    {"DECIMAL64", DataType::Decimal},  {"DATE", DataType::Date},        {"TIME", DataType::Time},
    {"TIMESTAMP", DataType::Timestamp}, {"DATETIME", DataType::Timestamp}, {"INTERVAL", DataType::Interval},
    {"VARCHAR", DataType::VarChar},    {"TEXT", DataType::VarChar},     {"STRING", DataType::VarChar},
    {"BLOB", DataType::Blob},          {"BYTES", DataType::Blob},       {"VECTOR", DataType::Vector},
}};

// Takes exactly one literal or CURRENT_TIMESTAMP and knows nothing of the column's type, so no
// conversion happens here: DEFAULT 5 yields an int64 value even on a VARCHAR column.
DefaultValue parse_default_value(Parser& p) {
    const Token& t = p.peek();
    switch (t.kind()) {
        case TokenKind::CurrentTimestamp: p.skip(); return DefaultValue::current_timestamp();
        case TokenKind::Integer: {
            // The token is held by reference, so its value is copied out before the parser moves
            // on.
            const auto v = t.int_value();
            p.skip();
            return DefaultValue::literal(ScalarValue::int64(v));
        }
        case TokenKind::Float: {
            const auto v = t.float_number();
            p.skip();
            return DefaultValue::literal(ScalarValue::float64(v));
        }
        case TokenKind::StringLiteral: return DefaultValue::literal(ScalarValue::varchar(p.take_text()));
        // A null value needs a type and the column's is not passed in, so Int64 is used for every
        // column.
        case TokenKind::Null: p.skip(); return DefaultValue::literal(ScalarValue::null(DataType::Int64));
        default: break;
    }
    // TRUE and FALSE have no case in the switch; they are recognized as words once it has fallen
    // through.
    if (t.is_word("TRUE") || t.is_word("FALSE")) {
        const bool v = t.is_word("TRUE");
        p.skip();
        return DefaultValue::literal(ScalarValue::boolean(v));
    }
    throw DbError::sql("unexpected token after DEFAULT: " + t.display());
}

}  // namespace

// The match is case-sensitive, so callers must pass upper case, as parse_column_def does: "INT"
// gives Int32, while "int" throws.
DataType parse_data_type(std::string_view word) {
    for (const TypeWord& w : kTypeWords) {
        if (w.word == word) return w.type;
    }
    throw DbError::sql("unknown data type: '" + message_excerpt(word) + "'");
}

// The clauses after the type are optional but their order is fixed. One out of place is left
// unread for the caller: in "a INT DEFAULT 1 NOT NULL" the definition ends after 1, and CREATE
// TABLE then fails on NOT where it wants a comma or a closing parenthesis.
ColumnDefAst parse_column_def(Parser& p) {
    ColumnDefAst c;
    c.name = p.expect_identifier();
    c.data_type = parse_data_type(ascii_uppercase(p.expect_identifier()));
    // Accepted after any type, so VARCHAR(20) stores 20 as the precision.
    if (p.accept(TokenKind::LeftParen)) {
        c.precision = p.expect_integer();
        if (p.accept(TokenKind::Comma)) c.scale = p.expect_integer();
        p.expect(TokenKind::RightParen);
    }
    if (p.accept(TokenKind::Not)) {
        p.expect(TokenKind::Null);
        c.nullable = false;
    }
    if (p.accept(TokenKind::Autoincrement)) c.auto_increment = true;
    if (p.accept(TokenKind::Primary)) {
        p.expect(TokenKind::Key);
        c.primary_key = true;
    }
    if (p.at_word("UNIQUE")) {
        p.skip();
        c.unique = true;
        if (p.at(TokenKind::Key) || p.at_word("INDEX")) p.skip();
    }
    if (p.accept(TokenKind::Default)) c.default_value = parse_default_value(p);
    // Only decimals have their scale checked: DECIMAL(20,18) passes and DECIMAL(20,19) throws.
    if (c.data_type == DataType::Decimal) {
        if (c.scale < 0) throw DbError::sql("invalid decimal scale " + std::to_string(c.scale));
        if (c.scale > 18) {
            throw DbError::sql("decimal scale " + std::to_string(c.scale) + " exceeds supported maximum 18");
        }
    }
    return c;
}

}  // namespace korvel::sql::parser
