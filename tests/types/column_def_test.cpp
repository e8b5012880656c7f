/*
 * Pins the exact text that debug() gives for a column definition and for its default value, along
 * with the state a definition has right after make(). The tests set the public fields directly and
 * compare one whole string, so a field that is added, renamed or moved shows up as a mismatch.
 */
#include "types/column_def.h"

#include <gtest/gtest.h>
#include "types/scalar_value.h"

namespace korvel::types {
namespace {

TEST(ColumnDef, MakeGivesANullableColumnWithZeroFields) {
    const ColumnDef c = ColumnDef::make("id", DataType::Int64);
    EXPECT_EQ(c.name, "id");
    EXPECT_EQ(c.data_type, DataType::Int64);
    EXPECT_TRUE(c.nullable);
    EXPECT_FALSE(c.default_value.has_value());
    EXPECT_EQ(
        c.debug(),
        "ColumnDef { name: \"id\", data_type: Int64, nullable: true, scale: 0, precision: 0, "
        "auto_increment: false, primary_key: false, default_value: None, column_id: 0, previous_names: [], "
        "added_at_micros: None }");
}

TEST(ColumnDef, DebugListsEveryFieldInDeclarationOrder) {
    // The quote inside the name checks escaping: debug() must put a backslash before it, or the
    // printed name would seem to end after p.
    ColumnDef c = ColumnDef::make("p\"x", DataType::Decimal);
    c.nullable = false;
    c.scale = 2;
    c.precision = 10;
    c.primary_key = true;
    c.default_value = DefaultValue::literal(ScalarValue::int32(0));
    c.column_id = 7;
    c.previous_names = {"a", "b"};
    c.added_at_micros = -5;
    EXPECT_EQ(c.debug(),
              "ColumnDef { name: \"p\\\"x\", data_type: Decimal, nullable: false, scale: 2, precision: 10, "
              "auto_increment: false, primary_key: true, default_value: Some(Literal(Int32(Some(0)))), "
              "column_id: 7, previous_names: [\"a\", \"b\"], added_at_micros: Some(-5) }");
}

TEST(DefaultValue, DebugForms) {
    EXPECT_EQ(DefaultValue::current_timestamp().debug(), "CurrentTimestamp");
    // A literal that is itself NULL still prints as a literal, with None only for the inner value.
    EXPECT_EQ(DefaultValue::literal(ScalarValue::varchar(std::nullopt)).debug(), "Literal(VarChar(None))");
    EXPECT_TRUE(DefaultValue::current_timestamp().is_current_timestamp());
    EXPECT_EQ(DefaultValue::literal(ScalarValue::int8(1)).literal_value()->as_i64(), 1);
}

}  // namespace
}  // namespace korvel::types
