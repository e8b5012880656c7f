/*
 * Pins the JSON text that aggregate accumulators are spilled as, and what the reader accepts and
 * refuses. Groups go through the writer and back, and are compared as values; two tests also fix
 * the exact text. Further tests feed handwritten text straight to the reader, once for the looser
 * spellings it takes and once for the message and column of each refusal. The outcome helper turns
 * a read into a string, so that success and failure can be compared the same way.
 */
#include "sql/execution/operators/aggregate/spill_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::sql::execution::operators::aggregate {
namespace {

using types::DataType;
using types::ScalarValue;

std::string write(const std::vector<Accumulator>& accs) {
    std::string out;
    spill_json::write_accumulators(accs, out);
    return out;
}

// Only reader errors become text, with their line and column. Another exception type would leave
// this function and fail the test.
std::string outcome(std::string_view text) {
    try {
        spill_json::read_accumulators(text);
        return "ok";
    } catch (const json::Error& e) {
        return e.display();
    }
}

TEST(SpillState, ExampleGroupTextIsExact) {
    const std::vector<Accumulator> group = {
        {Accumulator::Count{3, CountArg::star()}},
        {Accumulator::Avg{7.5, 3, true, std::nullopt}},
        {Accumulator::Min{ScalarValue::int64(2)}},
    };
    const std::string text = write(group);
    // The order of the keys is part of the expected text. An argument-less variant such as Star is
    // a bare string, and an absent scale is written as null instead of being left out.
    EXPECT_EQ(text, R"([{"Count":{"count":3,"col":"Star"}},{"Avg":{"sum":7.5,"count":3,"any":true,)"
                    R"("decimal_scale":null}},{"Min":{"Int64":2}}])");
    EXPECT_EQ(spill_json::read_accumulators(text), group);
    EXPECT_EQ(write({}), "[]");
    EXPECT_TRUE(spill_json::read_accumulators(" [ ] \n").empty());
}

TEST(SpillState, EveryVariantRoundTrips) {
    // The two keys differ only in their last byte, so a round trip that cut or merged keys would
    // change the set.
    Accumulator::Distinct d{AggFunc::Sum, {}, false};
    d.seen.insert({2, 1, 7});
    d.seen.insert({2, 1, 9});
    // Min without a value and Max holding a typed NULL are different states and must stay apart.
    // The Avg count is the largest 64-bit unsigned value, which neither a signed integer nor a
    // double could carry exactly.
    const std::vector<Accumulator> group = {
        {Accumulator::Count{0, CountArg::column(2)}},
        {Accumulator::Min{std::nullopt}},
        {Accumulator::Max{ScalarValue::varchar("z")}},
        {Accumulator::Max{ScalarValue::null(DataType::Int32)}},
        {Accumulator::SumI{-9}},
        {Accumulator::SumI{std::nullopt}},
        {Accumulator::SumF{2.5}},
        {Accumulator::SumF{std::nullopt}},
        {Accumulator::Avg{-12.0, 18446744073709551615ull, true, -2}},
        {d},
        {Accumulator::Distinct{AggFunc::Count, {}, true}},
    };
    EXPECT_EQ(spill_json::read_accumulators(write(group)), group);
}

TEST(SpillState, NonFiniteSumsAndValuesSurviveASpill) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Accumulator> group = {
        {Accumulator::SumF{inf}},
        {Accumulator::SumF{-inf}},
        {Accumulator::Avg{inf, 2, true, std::nullopt}},
        {Accumulator::Max{ScalarValue::float64(inf)}},
        {Accumulator::Min{ScalarValue::float32(-std::numeric_limits<float>::infinity())}},
        {Accumulator::Max{
            ScalarValue::vector(ScalarValue::FloatList{1.0f, std::numeric_limits<float>::infinity()})}},
    };
    // JSON has no number for an infinity, so it is written as a string wherever a float may stand:
    // in a sum, in a scalar and inside a vector next to ordinary numbers.
    const std::string text = write(group);
    EXPECT_EQ(text,
              R"([{"SumF":"Infinity"},{"SumF":"-Infinity"},{"Avg":{"sum":"Infinity","count":2,"any":true,)"
              R"("decimal_scale":null}},{"Max":{"Float64":"Infinity"}},{"Min":{"Float32":"-Infinity"}},)"
              R"({"Max":{"Vector":[1.0,"Infinity"]}}])");
    EXPECT_EQ(spill_json::read_accumulators(text), group);

    // NaN is unequal to itself, so comparing whole groups would fail even after a correct round
    // trip. These two states are taken out and tested with isnan.
    auto nan = spill_json::read_accumulators(
        write({{Accumulator::SumF{std::nan("")}}, {Accumulator::Avg{std::nan(""), 1, true, std::nullopt}}}));
    EXPECT_TRUE(std::isnan(*std::get<Accumulator::SumF>(nan[0].state).sum));
    EXPECT_TRUE(std::isnan(std::get<Accumulator::Avg>(nan[1].state).sum));
    // The spelling of the names matters: lower-case nan is just a string where a number is
    // expected. Column 14 is the closing quote of that string.
    EXPECT_EQ(outcome(R"([{"SumF":"nan"}])"),
              "invalid type: string \"nan\", expected f64 at line 1 column 14");
}

TEST(SpillState, LooseFormsReadTheSame) {
    // Using at(0) makes an empty result throw instead of reading past the end.
    auto one = [](const char* text) { return spill_json::read_accumulators(text).at(0); };
    // A struct may also be an array of its fields in order, here count and then col.
    EXPECT_EQ(one(R"([{"Count":{"count":0,"col":{"Column":2}}}])"), one(R"([{"Count":[0,{"Column":2}]}])"));
    // Keys may come in another order, and an unknown key is skipped with its whole nested value.
    EXPECT_EQ(one(R"([{"Count":{"col":"Star","count":5,"extra":[1,{"a":2}]}}])"),
              (Accumulator{Accumulator::Count{5, CountArg::star()}}));
    EXPECT_EQ(one(R"([{"Count":{"count":1,"col":{"Star":null}}}])"),
              (Accumulator{Accumulator::Count{1, CountArg::star()}}));
    // A missing decimal_scale reads as no scale, and the integer 1 is taken as the double 1.0. The
    // field any has no such default, as the first case of ReaderMessages shows.
    EXPECT_EQ(one(R"([{"Avg":{"sum":1,"count":1,"any":true}}])"),
              (Accumulator{Accumulator::Avg{1.0, 1, true, std::nullopt}}));
    EXPECT_EQ(std::get<Accumulator::Distinct>(
                  one(R"([{"Distinct":{"func":{"Sum":null},"seen":[],"is_count_star":false}}])").state)
                  .func,
              AggFunc::Sum);
    // The keys land in a set, so [1,2] given twice leaves one entry.
    EXPECT_EQ(std::get<Accumulator::Distinct>(
                  one(R"([{"Distinct":{"func":"Count","seen":[[1,2],[1,2]],"is_count_star":true}}])").state)
                  .seen.size(),
              1u);
}

TEST(SpillState, ReaderMessages) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Columns count from 1 and mostly point at the last character read: the missing any is noticed
    // at the closing brace, column 29, and 256 is refused at its last digit, column 41. A wrong
    // top-level type is reported at column 0, before anything is consumed. The integer limits are
    // tried one step outside the range: 256 for a byte, 2147483648 for i32 and -1 for the unsigned
    // types. An accumulator object holds exactly one variant, so a second key is an error.
    const Case cases[] = {
        {R"([{"Avg":{"sum":1.0,"count":1}}])", "missing field `any` at line 1 column 29"},
        {R"(["Min"])", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
        {R"(["Count"])", "invalid type: unit variant, expected struct variant at line 1 column 9"},
        {R"(["Median"])",
         "unknown variant `Median`, expected one of `Count`, `Min`, `Max`, `SumI`, `SumF`, `Avg`, `Distinct` "
         "at "
         "line 1 column 9"},
        {R"([{"Min":{"Int64":1},"Max":null}])", "expected value at line 1 column 19"},
        {R"([{"Avg":[1.0,1,true]}])",
         "invalid length 3, expected struct variant Accumulator::Avg with 4 elements at line 1 column 20"},
        {R"([{"Avg":{"sum":null,"count":1,"any":true,"decimal_scale":null}}])",
         "invalid type: null, expected f64 at line 1 column 19"},
        {R"([{"Distinct":{"func":"Median","seen":[],"is_count_star":false}}])",
         "unknown variant `Median`, expected one of `Count`, `Sum`, `Avg`, `Min`, `Max` at line 1 column 29"},
        {R"([{"Distinct":{"func":"Count","seen":[[256]],"is_count_star":true}}])",
         "invalid value: integer `256`, expected u8 at line 1 column 41"},
        {R"([{"Count":{"count":1,"col":{"Column":-1}}}])",
         "invalid value: integer `-1`, expected usize at line 1 column 39"},
        {R"([{"Count":{"count":1,"col":"Column"}}])",
         "invalid type: unit variant, expected newtype variant at line 1 column 36"},
        {R"([{"Count":{"count":1,"col":"All"}}])",
         "unknown variant `All`, expected `Star` or `Column` at line 1 column 32"},
        {R"([{"Count":{"count":1,"col":{"Star":1}}}])",
         "invalid type: integer `1`, expected unit at line 1 column 36"},
        {R"([{"Count":"x"}])",
         "invalid type: string \"x\", expected struct variant Accumulator::Count at line 1 column 13"},
        {R"([{"Count":{"count":-1,"col":"Star"}}])",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"([{"SumI":1.5}])", "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
        {R"([{"Avg":{"sum":1,"count":1,"any":true,"decimal_scale":2147483648}}])",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 64"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([] x)", "trailing characters at line 1 column 4"},
        {R"([5])", "expected value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(c.text), c.want);
    }
    try {
        // The same text as the first case above, so the tail of the message must match it. This
        // entry point turns the reader error into an internal DbError with a prefix.
        spill_json::decode_accumulators(R"([{"Avg":{"sum":1.0,"count":1}}])");
        ADD_FAILURE();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(),
                  "failed to decode aggregate spill state: missing field `any` at line 1 column 29");
    }
}

}  // namespace
}  // namespace korvel::sql::execution::operators::aggregate
