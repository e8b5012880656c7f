/*
 * Converts accumulator states to compact JSON and back, so that partial aggregates can be spilled
 * and resumed. Each accumulator is an object with a single key naming its kind, and a list of them
 * is an array in call order. The constant tables describe the accepted names to the JSON reader,
 * which hands back a position in the table; the readers switch on that position. Writer and reader
 * therefore have to change together with the tables, and both sides must use the same float form.
 */
#include "sql/execution/operators/aggregate/spill_json.h"

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"
#include "storage/catalog/record_json.h"

namespace korvel::sql::execution::operators::aggregate {

namespace {

using storage::catalog::FloatForm;

// The position of an entry is the case number in `read_accumulator`: `SumI` is entry 3 and is read
// by case 3. Reordering or inserting entries without renumbering the cases would load a payload
// into the wrong state.
constexpr json::VariantSpec kAccumulatorVariants[] = {
    {"Count", json::VariantKind::Struct},    {"Min", json::VariantKind::Newtype},
    {"Max", json::VariantKind::Newtype},     {"SumI", json::VariantKind::Newtype},
    {"SumF", json::VariantKind::Newtype},    {"Avg", json::VariantKind::Struct},
    {"Distinct", json::VariantKind::Struct},
};
constexpr json::EnumSpec kAccumulatorSpec{kAccumulatorVariants,
                                          "one of `Count`, `Min`, `Max`, `SumI`, `SumF`, `Avg`, `Distinct`"};

// `Star` is a bare string without payload; `Column` carries the column index.
constexpr json::VariantSpec kCountArgVariants[] = {{"Star", json::VariantKind::Unit},
                                                   {"Column", json::VariantKind::Newtype}};
constexpr json::EnumSpec kCountArgSpec{kCountArgVariants, "`Star` or `Column`"};

// These names must equal what `parser::variant_name` writes for a `Distinct` function, or the
// state could not be read back.
constexpr json::VariantSpec kAggFuncVariants[] = {{"Count"}, {"Sum"}, {"Avg"}, {"Min"}, {"Max"}};
constexpr json::EnumSpec kAggFuncSpec{kAggFuncVariants, "one of `Count`, `Sum`, `Avg`, `Min`, `Max`"};

constexpr json::FieldSpec kCountFields[] = {{"count"}, {"col"}};
constexpr json::StructSpec kCountSpec{"struct variant Accumulator::Count",
                                      "struct variant Accumulator::Count with 2 elements", kCountFields};

// The field positions are the case numbers in `read_avg`. `decimal_scale` may be left out, in
// which case the freshly built state keeps its default.
constexpr json::FieldSpec kAvgFields[] = {
    {"sum"}, {"count"}, {"any"}, {"decimal_scale", json::Presence::Optional}};
constexpr json::StructSpec kAvgSpec{"struct variant Accumulator::Avg",
                                    "struct variant Accumulator::Avg with 4 elements", kAvgFields};

constexpr json::FieldSpec kDistinctFields[] = {{"func"}, {"seen"}, {"is_count_star"}};
constexpr json::StructSpec kDistinctSpec{"struct variant Accumulator::Distinct",
                                         "struct variant Accumulator::Distinct with 3 elements",
                                         kDistinctFields};

// A MIN or MAX that holds no value is written as JSON null, which `read_optional_scalar` takes
// back as an absent value.
void write_optional_scalar(json::Writer& w, const std::optional<types::ScalarValue>& v) {
    if (v) {
        storage::catalog::write_scalar_value(w, *v, FloatForm::Spill);
    } else {
        w.null_value();
    }
}

std::optional<types::ScalarValue> read_optional_scalar(json::Reader& r) {
    return storage::catalog::read_optional_scalar_value(r, FloatForm::Spill);
}

// `i` is the position in `kCountFields`: 0 is the running count, anything else the counted
// argument.
Accumulator::Count read_count(json::Reader& r) {
    Accumulator::Count c;
    json::read_struct(r, kCountSpec, [&](std::size_t i) {
        if (i == 0) {
            c.count = r.read_int<std::uint64_t>("u64");
        } else {
            c.col = read_count_arg(r);
        }
    });
    return c;
}

Accumulator::Avg read_avg(json::Reader& r) {
    Accumulator::Avg a;
    json::read_struct(r, kAvgSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                a.sum = storage::catalog::read_float(r, FloatForm::Spill);
                break;
            case 1:
                a.count = r.read_int<std::uint64_t>("u64");
                break;
            case 2:
                a.any = r.read_bool();
                break;
            case 3:
                // `take_null` consumes a null if one is next, so the integer is read only when a
                // scale is present. The scale is signed 32-bit, and null stays different from a
                // scale of 0.
                if (r.take_null()) {
                    a.decimal_scale.reset();
                } else {
                    a.decimal_scale = r.read_int<std::int32_t>("i32");
                }
                break;
        }
    });
    return a;
}

// Rebuilds the set from an array of byte arrays: `[[1,2],[3]]` gives two keys, of two bytes and
// one byte. Each byte is read as a `u8` number, and a key that occurs twice ends up in the set
// once.
Accumulator::Distinct read_distinct(json::Reader& r) {
    Accumulator::Distinct d;
    json::read_struct(r, kDistinctSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                d.func = read_agg_func(r);
                break;
            case 1:
                d.seen.clear();
                json::read_seq(r, [&] {
                    std::vector<std::uint8_t> key;
                    json::read_seq(r, [&] { key.push_back(r.read_int<std::uint8_t>("u8")); });
                    d.seen.insert(std::move(key));
                });
                break;
            case 2:
                d.is_count_star = r.read_bool();
                break;
        }
    });
    return d;
}

}  // namespace


void write_count_arg(json::Writer& w, const CountArg& c) {
    if (const auto* col = std::get_if<CountArg::Column>(&c.value)) {
        w.begin_object();
        w.key("Column");
        w.uint_value(col->index);
        w.end_object();
    } else {
        w.string_value("Star");
    }
}

CountArg read_count_arg(json::Reader& r) {
    // Starting from star means the `Star` variant needs no action; only position 1, `Column`, has
    // a payload to read.
    CountArg out = CountArg::star();
    json::read_enum(r, kCountArgSpec, [&](std::size_t i) {
        if (i == 1) out = CountArg::column(r.read_int<std::size_t>("usize"));
    });
    return out;
}

AggFunc read_agg_func(json::Reader& r) {
    // The variant tables share the declaration order of AggFunc.
    return static_cast<AggFunc>(json::read_unit_enum(r, kAggFuncSpec));
}

// The visitor picks the key and the payload from the state held, giving for example
// `{"Count":{"count":3,"col":"Star"}}`. Names and payload shapes must agree with the tables above
// and with `read_accumulator`.
void write_accumulator(json::Writer& w, const Accumulator& a) {
    w.begin_object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Accumulator::Count>) {
                w.key("Count");
                w.begin_object();
                w.key("count");
                w.uint_value(s.count);
                w.key("col");
                write_count_arg(w, s.col);
                w.end_object();
            } else if constexpr (std::is_same_v<S, Accumulator::Min>) {
                w.key("Min");
                write_optional_scalar(w, s.value);
            } else if constexpr (std::is_same_v<S, Accumulator::Max>) {
                w.key("Max");
                write_optional_scalar(w, s.value);
            } else if constexpr (std::is_same_v<S, Accumulator::SumI>) {
                w.key("SumI");
                // Null marks a sum that holds no value, kept apart from a sum of 0:
                // `{"SumI":null}` against `{"SumI":0}`. `SumF` follows the same rule.
                if (s.sum) {
                    w.int_value(*s.sum);
                } else {
                    w.null_value();
                }
            } else if constexpr (std::is_same_v<S, Accumulator::SumF>) {
                w.key("SumF");
                if (s.sum) {
                    storage::catalog::write_float(w, *s.sum, FloatForm::Spill);
                } else {
                    w.null_value();
                }
            } else if constexpr (std::is_same_v<S, Accumulator::Avg>) {
                w.key("Avg");
                w.begin_object();
                w.key("sum");
                storage::catalog::write_float(w, s.sum, FloatForm::Spill);
                w.key("count");
                w.uint_value(s.count);
                w.key("any");
                w.bool_value(s.any);
                w.key("decimal_scale");
                if (s.decimal_scale) {
                    w.int_value(*s.decimal_scale);
                } else {
                    w.null_value();
                }
                w.end_object();
            } else {
                // A new accumulator kind without a branch of its own fails to compile here instead
                // of being written as `Distinct`.
                static_assert(std::is_same_v<S, Accumulator::Distinct>);
                w.key("Distinct");
                w.begin_object();
                w.key("func");
                w.string_value(parser::variant_name(s.func));
                w.key("seen");
                w.begin_array();
                // Only the keys in `seen` are written, so values still held in `fixed` have to be
                // moved there with `settle_fixed_values` beforehand. Keys go out as arrays of
                // numbers because raw key bytes need not be valid text; their order does not
                // matter to the reader.
                for (const auto& key : s.seen) {
                    w.begin_array();
                    for (std::uint8_t b : key) w.uint_value(b);
                    w.end_array();
                }
                w.end_array();
                w.key("is_count_star");
                w.bool_value(s.is_count_star);
                w.end_object();
            }
        },
        a.state);
    w.end_object();
}

Accumulator read_accumulator(json::Reader& r) {
    Accumulator out;
    json::read_enum(r, kAccumulatorSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                out.state = read_count(r);
                break;
            case 1:
                out.state = Accumulator::Min{read_optional_scalar(r)};
                break;
            case 2:
                out.state = Accumulator::Max{read_optional_scalar(r)};
                break;
            case 3:
                // Null restores a sum without a value; the check has to come before `read_int`,
                // which expects a number.
                if (r.take_null()) {
                    out.state = Accumulator::SumI{};
                } else {
                    out.state = Accumulator::SumI{r.read_int<std::int64_t>("i64")};
                }
                break;
            case 4:
                if (r.take_null()) {
                    out.state = Accumulator::SumF{};
                } else {
                    out.state = Accumulator::SumF{storage::catalog::read_float(r, FloatForm::Spill)};
                }
                break;
            case 5:
                out.state = read_avg(r);
                break;
            case 6:
                out.state = read_distinct(r);
                break;
        }
    });
    return out;
}

namespace spill_json {

// Array order is the only link between a state and its aggregate call, as no call index is stored.
// Two calls might give `[{"SumI":5},{"Max":null}]`.
void write_accumulators(std::span<const Accumulator> accs, std::string& out) {
    json::Writer w(out, json::Style::Compact);
    w.begin_array();
    for (const Accumulator& a : accs) write_accumulator(w, a);
    w.end_array();
}

// Reads the states back in array order. Malformed text or an unknown variant surfaces as
// `json::Error`; callers wanting a database error use `decode_accumulators`.
std::vector<Accumulator> read_accumulators(std::string_view text) {
    return json::read_document(text, [](json::Reader& r) {
        std::vector<Accumulator> out;
        json::read_seq(r, [&] { out.push_back(read_accumulator(r)); });
        return out;
    });
}

// Only `json::Error` is translated, into an internal error that keeps the parser's message; other
// exceptions pass through unchanged.
std::vector<Accumulator> decode_accumulators(std::string_view text) {
    try {
        return read_accumulators(text);
    } catch (const json::Error& e) {
        throw DbError::internal(fmt::format("failed to decode aggregate spill state: {}", e.display()));
    }
}

}  // namespace spill_json

}  // namespace korvel::sql::execution::operators::aggregate
