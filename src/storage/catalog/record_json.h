#pragma once
// The JSON forms of the value types that persisted records embed: `DataType` (its variant name),
// `ScalarValue` ({"Int32":5}, {"VarChar":null}), `DefaultValue` ("CurrentTimestamp" or {"Literal":...}) and
// `ColumnDef` (11 keys). One implementation serves every record, in both writer styles.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "types/column_def.h"
#include "types/data_type.h"
#include "types/scalar_value.h"

namespace korvel::storage::catalog {

namespace json = common::json;

// How NaN and infinities are carried.
enum class FloatForm : std::uint8_t {
    // Persisted records: a non-finite FLOAT32/FLOAT64 value is written as null (it reads back as NULL); a
    // VECTOR element has no such escape, since the reader refuses a null element, so the writer refuses it.
    Persisted,
    // The transient spill text: written as the strings "NaN", "Infinity", "-Infinity", which only this form
    // reads back.
    Spill,
};

void write_data_type(json::Writer& w, types::DataType t);
types::DataType read_data_type(json::Reader& r);

// Throws the `Sql` DbError for a VECTOR element that is NaN or infinite.
void write_scalar_value(json::Writer& w, const types::ScalarValue& v, FloatForm form = FloatForm::Persisted);
types::ScalarValue read_scalar_value(json::Reader& r, FloatForm form = FloatForm::Persisted);
// Null gives none; anything else is a scalar value.
std::optional<types::ScalarValue> read_optional_scalar_value(json::Reader& r,
                                                             FloatForm form = FloatForm::Persisted);

// Refuses, with the `Sql` DbError, a value that a persisted record could not read back: a VECTOR holding a
// NaN or infinite element. DDL calls it before such a value reaches a catalog.
void validate_persisted_value(const types::ScalarValue& v);

// A 64-bit float in the given form (`Spill` reads the three tagged strings too); `expecting` is "f64".
void write_float(json::Writer& w, double v, FloatForm form);
double read_float(json::Reader& r, FloatForm form);

void write_default_value(json::Writer& w, const types::DefaultValue& d);
types::DefaultValue read_default_value(json::Reader& r);

void write_column_def(json::Writer& w, const types::ColumnDef& c);
types::ColumnDef read_column_def(json::Reader& r);
void write_column_defs(json::Writer& w, std::span<const types::ColumnDef> cols);
std::vector<types::ColumnDef> read_column_defs(json::Reader& r);

// The whole text of one column definition in the given style.
std::string column_def_json(const types::ColumnDef& c, json::Style style);

}  // namespace korvel::storage::catalog
