/*
 * Converts column definitions, data types, scalar values and defaults to JSON through a writer and
 * rebuilds them from a reader. A column definition nests the rest: its default may hold a literal,
 * which is a scalar value, which is an object with the type name as its one key and the payload as
 * its value. Reading goes by position, so the index of a matched name picks the data type or the
 * field, and the tables must keep the order of the code that uses them. The float form is passed
 * down to each float.
 */
#include "storage/catalog/record_json.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::storage::catalog {

using types::ColumnDef;
using types::DataType;
using types::DefaultValue;
using types::ScalarValue;

namespace {

// Variant tables of the two 19-name enumerations, built once from the type's own name table.
struct TypeNames {
    std::array<std::string_view, types::kDataTypeCount> names;
    std::array<json::VariantSpec, types::kDataTypeCount> unit;
    std::array<json::VariantSpec, types::kDataTypeCount> newtype;
    std::string expected;
    json::EnumSpec data_type_spec;
    json::EnumSpec scalar_spec;

    TypeNames() {
        // Slot k of each array describes kAllDataTypes[k], which lets a reader turn the index of a
        // matched name straight back into a type. A bare type name is a Unit variant, as in
        // "Int32"; a scalar value carries a payload under the same name, as in {"Int32":5}, and
        // needs Newtype.
        for (int k = 0; k < types::kDataTypeCount; ++k) {
            names[k] = types::data_type_variant_name(types::kAllDataTypes[k]);
            unit[k] = {names[k], json::VariantKind::Unit};
            newtype[k] = {names[k], json::VariantKind::Newtype};
        }
        expected = json::one_of(names);
        data_type_spec = {unit, expected};
        scalar_spec = {newtype, expected};
    }
};

const TypeNames& type_names() {
    static const TypeNames t;
    return t;
}

// read_default_value tells the variants apart by their position here, with `Literal` at 1.
constexpr json::VariantSpec kDefaultVariants[] = {
    {"CurrentTimestamp", json::VariantKind::Unit},
    {"Literal", json::VariantKind::Newtype},
};
constexpr json::EnumSpec kDefaultSpec{kDefaultVariants, "`CurrentTimestamp` or `Literal`"};

// The order is the numbering that the switch in read_column_def relies on, from 0 for "name" to 10
// for "added_at_micros". A new field needs a matching case there, a key in write_column_def and a
// new count in the spec's text below.
constexpr json::FieldSpec kColumnDefFields[] = {
    {"name"},
    {"data_type"},
    {"nullable"},
    {"scale"},
    {"precision"},
    {"auto_increment"},
    {"primary_key", json::Presence::Defaulted},
    {"default_value", json::Presence::Defaulted},
    {"column_id", json::Presence::Defaulted},
    {"previous_names", json::Presence::Defaulted},
    {"added_at_micros", json::Presence::Defaulted},
};
constexpr json::StructSpec kColumnDefSpec{"struct ColumnDef", "struct ColumnDef with 11 elements",
                                          kColumnDefFields};

constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInf = "Infinity";
constexpr std::string_view kNegInf = "-Infinity";

// Expects a NaN or an infinity; a finite 1.5 would come out as "Infinity". NaN is tested first
// because NaN < 0 is false and it would otherwise get the tag of positive infinity.
std::string_view nonfinite_tag(double v) {
    if (std::isnan(v)) return kNaN;
    return v < 0 ? kNegInf : kInf;
}

// A tagged non-finite float of the spill form, or the number.
double read_spill_float(json::Reader& r, std::string_view expecting) {
    if (r.peek_ws() == '"') {
        r.eat();
        // The opening quote has been consumed, and parse_str takes the rest of the string. Text
        // other than the three tags, such as "nan", fails as a wrong type, because the match is
        // exact.
        std::string_view s = r.parse_str();
        if (s == kNaN) return std::nan("");
        if (s == kInf) return HUGE_VAL;
        if (s == kNegInf) return -HUGE_VAL;
        r.fail_here(json::invalid_type("string " + common::debug_quote(s), expecting));
    }
    // `expecting` is the wording for the error and also picks the width: "f32" reads a float and
    // widens it, which loses nothing, so read_f32 can narrow the result back unchanged.
    return expecting == "f32" ? static_cast<double>(r.read_f32()) : r.read_f64();
}

float read_f32(json::Reader& r, FloatForm form) {
    return form == FloatForm::Spill ? static_cast<float>(read_spill_float(r, "f32")) : r.read_f32();
}

void write_f32(json::Writer& w, float v, FloatForm form) {
    if (form == FloatForm::Spill && !std::isfinite(v)) {
        w.string_value(nonfinite_tag(v));
    } else {
        w.f32_value(v);
    }
}

// `k` counts from 0, so [1.0, NaN] is reported at position 1.
void refuse_nonfinite_vector(std::size_t k, float v) {
    throw DbError::sql(fmt::format(
        "cannot store a VECTOR value with a non-finite element ({} at position {}): NaN and infinity have no "
        "persisted form",
        nonfinite_tag(v), k));
}

// Writes what stands after the type name; the value must not be null, which write_scalar_value
// handles before calling. Types that share a representation share a branch, so a TIMESTAMP and an
// INT64 of 5 both give 5 and only the key tells them apart.
void write_payload(json::Writer& w, const ScalarValue& v, FloatForm form) {
    switch (v.data_type()) {
        case DataType::Bool:
            w.bool_value(v.as_bool());
            return;
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
        case DataType::Int64:
        case DataType::Decimal:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
            w.int_value(v.as_i64());
            return;
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
        case DataType::UInt64:
            w.uint_value(v.as_u64());
            return;
        case DataType::Float32:
            write_f32(w, v.as_f32(), form);
            return;
        case DataType::Float64:
            write_float(w, v.as_f64(), form);
            return;
        case DataType::VarChar:
            w.string_value(v.as_string());
            return;
        case DataType::Blob:
            w.begin_array();
            for (std::uint8_t b : v.as_bytes()) w.uint_value(b);
            w.end_array();
            return;
        case DataType::Vector: {
            const auto& elems = v.as_vector();
            // The whole vector is scanned before the bracket is opened, so a refusal leaves no
            // half-written array. The spill form skips the scan because write_f32 can tag those
            // elements.
            if (form == FloatForm::Persisted) {
                for (std::size_t k = 0; k < elems.size(); ++k) {
                    if (!std::isfinite(elems[k])) refuse_nonfinite_vector(k, elems[k]);
                }
            }
            w.begin_array();
            for (float f : elems) write_f32(w, f, form);
            w.end_array();
            return;
        }
    }
}

template <class T>
std::optional<T> opt_int(json::Reader& r, std::string_view expecting) {
    if (r.take_null()) return std::nullopt;
    return r.read_int<T>(expecting);
}

// The counterpart of write_payload. `t` comes from the key already read and must be known first,
// since the text 5 alone could be an INT8 or a TIMESTAMP.
ScalarValue read_payload(json::Reader& r, DataType t, FloatForm form) {
    // Tested ahead of the switch, so null gives a NULL of type `t` whatever the type. This is also
    // where a persisted FLOAT64 NaN, written as null, comes back as NULL.
    if (r.take_null()) return ScalarValue::null(t);
    switch (t) {
        case DataType::Bool:
            return ScalarValue::boolean(r.read_bool());
        case DataType::Int8:
            return ScalarValue::int8(r.read_int<std::int8_t>("i8"));
        case DataType::Int16:
            return ScalarValue::int16(r.read_int<std::int16_t>("i16"));
        case DataType::Int32:
            return ScalarValue::int32(r.read_int<std::int32_t>("i32"));
        case DataType::Int64:
            return ScalarValue::int64(r.read_int<std::int64_t>("i64"));
        case DataType::UInt8:
            return ScalarValue::uint8(r.read_int<std::uint8_t>("u8"));
        case DataType::UInt16:
            return ScalarValue::uint16(r.read_int<std::uint16_t>("u16"));
        case DataType::UInt32:
            return ScalarValue::uint32(r.read_int<std::uint32_t>("u32"));
        case DataType::UInt64:
            return ScalarValue::uint64(r.read_int<std::uint64_t>("u64"));
        case DataType::Float32:
            return ScalarValue::float32(read_f32(r, form));
        case DataType::Float64:
            return ScalarValue::float64(read_float(r, form));
        case DataType::Decimal:
            return ScalarValue::decimal(r.read_int<std::int64_t>("i64"));
        case DataType::Date:
            return ScalarValue::date(r.read_int<std::int32_t>("i32"));
        case DataType::Time:
            return ScalarValue::time(r.read_int<std::int64_t>("i64"));
        case DataType::Timestamp:
            return ScalarValue::timestamp(r.read_int<std::int64_t>("i64"));
        case DataType::Interval:
            return ScalarValue::interval(r.read_int<std::int64_t>("i64"));
        case DataType::VarChar:
            return ScalarValue::varchar(r.read_string());
        case DataType::Blob: {
            ScalarValue::Bytes bytes;
            json::read_seq(r, [&] { bytes.push_back(r.read_int<std::uint8_t>("u8")); });
            return ScalarValue::blob(std::move(bytes));
        }
        case DataType::Vector: {
            ScalarValue::FloatList elems;
            // The form reaches each element, so in spill text [1.5,"NaN"] reads as two floats.
            json::read_seq(r, [&] { elems.push_back(read_f32(r, form)); });
            return ScalarValue::vector(std::move(elems));
        }
    }
    common::unreachable("every data type has a payload reader");
}

}  // namespace

// ---- DataType ----

void write_data_type(json::Writer& w, DataType t) {
    w.string_value(types::data_type_variant_name(t));
}

DataType read_data_type(json::Reader& r) {
    return types::kAllDataTypes[json::read_unit_enum(r, type_names().data_type_spec)];
}

// ---- ScalarValue ----

void write_scalar_value(json::Writer& w, const ScalarValue& v, FloatForm form) {
    // The type name is written even for a null value, so a NULL VARCHAR becomes {"VarChar":null}
    // and keeps its type.
    w.begin_object();
    w.key(types::data_type_variant_name(v.data_type()));
    if (v.is_null()) {
        w.null_value();
    } else {
        write_payload(w, v, form);
    }
    w.end_object();
}

ScalarValue read_scalar_value(json::Reader& r, FloatForm form) {
    ScalarValue out;
    json::read_enum(r, type_names().scalar_spec,
                    [&](std::size_t i) { out = read_payload(r, types::kAllDataTypes[i], form); });
    return out;
}

std::optional<ScalarValue> read_optional_scalar_value(json::Reader& r, FloatForm form) {
    // A bare null means no value, while {"Int32":null} is a value, a NULL of type INT32; the
    // second falls through to the reader below.
    if (r.take_null()) return std::nullopt;
    return read_scalar_value(r, form);
}

void validate_persisted_value(const ScalarValue& v) {
    // Nullness is settled here because as_vector below needs a vector that is there. Other types
    // pass, even a FLOAT64 NaN, since the persisted form has null for it.
    if (v.data_type() != DataType::Vector || v.is_null()) return;
    const auto& elems = v.as_vector();
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (!std::isfinite(elems[k])) refuse_nonfinite_vector(k, elems[k]);
    }
}

void write_float(json::Writer& w, double v, FloatForm form) {
    if (form == FloatForm::Spill && !std::isfinite(v)) {
        w.string_value(nonfinite_tag(v));
    } else {
        w.f64_value(v);
    }
}

double read_float(json::Reader& r, FloatForm form) {
    return form == FloatForm::Spill ? read_spill_float(r, "f64") : r.read_f64();
}

// ---- DefaultValue ----

void write_default_value(json::Writer& w, const DefaultValue& d) {
    // literal_value gives a null pointer for the other variant, which is written as a bare string
    // rather than an object. The literal uses the persisted form, so a VECTOR default with a NaN
    // element throws.
    if (const ScalarValue* lit = d.literal_value()) {
        w.begin_object();
        w.key("Literal");
        write_scalar_value(w, *lit);
        w.end_object();
    } else {
        w.string_value("CurrentTimestamp");
    }
}

DefaultValue read_default_value(json::Reader& r) {
    // CurrentTimestamp has no payload to read, so index 0 needs no work and leaves this starting
    // value in place.
    DefaultValue out = DefaultValue::current_timestamp();
    json::read_enum(r, kDefaultSpec, [&](std::size_t i) {
        if (i == 1) out = DefaultValue::literal(read_scalar_value(r));
    });
    return out;
}

// ---- ColumnDef ----

void write_column_def(json::Writer& w, const ColumnDef& c) {
    // All eleven keys are written each time, absent values as null, although the reader treats the
    // last five as Defaulted.
    w.begin_object();
    w.key("name");
    w.string_value(c.name);
    w.key("data_type");
    write_data_type(w, c.data_type);
    w.key("nullable");
    w.bool_value(c.nullable);
    w.key("scale");
    w.int_value(c.scale);
    w.key("precision");
    w.int_value(c.precision);
    w.key("auto_increment");
    w.bool_value(c.auto_increment);
    w.key("primary_key");
    w.bool_value(c.primary_key);
    w.key("default_value");
    if (c.default_value) {
        write_default_value(w, *c.default_value);
    } else {
        w.null_value();
    }
    w.key("column_id");
    w.uint_value(c.column_id);
    w.key("previous_names");
    w.begin_array();
    for (const std::string& n : c.previous_names) w.string_value(n);
    w.end_array();
    w.key("added_at_micros");
    if (c.added_at_micros) {
        w.int_value(*c.added_at_micros);
    } else {
        w.null_value();
    }
    w.end_object();
}

ColumnDef read_column_def(json::Reader& r) {
    ColumnDef c;
    json::read_struct(r, kColumnDefSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                c.name = r.read_string();
                break;
            case 1:
                c.data_type = read_data_type(r);
                break;
            case 2:
                c.nullable = r.read_bool();
                break;
            case 3:
                c.scale = r.read_int<std::int32_t>("i32");
                break;
            case 4:
                c.precision = r.read_int<std::int32_t>("i32");
                break;
            case 5:
                c.auto_increment = r.read_bool();
                break;
            case 6:
                c.primary_key = r.read_bool();
                break;
            case 7:
                // A null clears the default, the same form write_column_def uses for a column
                // without one. A default of NULL is a different thing, {"Literal":{"Int32":null}},
                // and is kept.
                if (r.take_null()) {
                    c.default_value.reset();
                } else {
                    c.default_value = read_default_value(r);
                }
                break;
            case 8:
                c.column_id = r.read_int<std::uint32_t>("u32");
                break;
            case 9:
                c.previous_names = json::read_strings(r);
                break;
            case 10:
                c.added_at_micros = opt_int<std::int64_t>(r, "i64");
                break;
        }
    });
    return c;
}

void write_column_defs(json::Writer& w, std::span<const ColumnDef> cols) {
    w.begin_array();
    for (const ColumnDef& c : cols) write_column_def(w, c);
    w.end_array();
}

std::vector<ColumnDef> read_column_defs(json::Reader& r) {
    std::vector<ColumnDef> out;
    json::read_seq(r, [&] { out.push_back(read_column_def(r)); });
    return out;
}

std::string column_def_json(const ColumnDef& c, json::Style style) {
    // The writer fills `out` by reference, so the string is declared first and outlives it.
    std::string out;
    json::Writer w(out, style);
    write_column_def(w, c);
    return out;
}

}  // namespace korvel::storage::catalog
