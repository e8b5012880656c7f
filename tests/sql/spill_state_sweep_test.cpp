// Hostile aggregate spill texts: read or refused with a reader error, within bounded memory.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sql/execution/operators/aggregate/spill_json.h"
#include "support/json_hostile.h"
#include "support/sweep.h"

namespace korvel::sql::execution::operators::aggregate {
namespace {

namespace sweep = test::sweep;
using types::DataType;
using types::ScalarValue;

// Builds the text of one group that holds each of the seven variants the reader knows; both tests
// start from it. The stamps and the marker further down name literal fragments of this text, so it
// must keep a negative decimal_scale, a sum of -12.0 and an Avg object.
std::string sample() {
    Accumulator::Distinct d{AggFunc::Sum, {}, false};
    d.seen.insert({2, 1, 7});
    d.seen.insert({255, 0});
    const std::vector<Accumulator> group = {
        {Accumulator::Count{3, CountArg::star()}},
        {Accumulator::Count{0, CountArg::column(2)}},
        {Accumulator::Avg{7.5, 3, true, std::nullopt}},
        {Accumulator::Avg{-12.0, 18446744073709551615ull, true, -2}},
        {Accumulator::Min{ScalarValue::int64(2)}},
        {Accumulator::Max{ScalarValue::varchar("z\"\u00e9")}},
        {Accumulator::Max{ScalarValue::null(DataType::Int32)}},
        {Accumulator::SumI{-9}},
        {Accumulator::SumF{std::numeric_limits<double>::infinity()}},
        {d},
    };
    std::string out;
    spill_json::write_accumulators(group, out);
    return out;
}

void read_and_check(std::span<const std::uint8_t> in) {
    auto accs = spill_json::read_accumulators({reinterpret_cast<const char*>(in.data()), in.size()});
    std::string again;
    spill_json::write_accumulators(accs, again);
    // Compares values, not text: an accepted input may use a loose form, such as extra spaces,
    // that the writer does not reproduce. If the first read throws, this check is not reached.
    ASSERT_EQ(spill_json::read_accumulators(again), accs);
}

TEST(SpillStateSweep, HostileTextsGiveReaderErrors) {
    const std::string text = sample();
    std::vector<sweep::Seed> seeds = {sweep::text_seed(
        "group", text,
        {sweep::decimal_stamp(text, "\"count\":"), sweep::decimal_stamp(text, "\"decimal_scale\":-"),
         sweep::decimal_stamp(text, "\"sum\":-12.0,\"count\":")})};
    auto tally = sweep::run<json::Error>(seeds, read_and_check);
    // Zero failures would also be the tally of a run that gave no results at all.
    EXPECT_GT(tally.results, 0u);
    EXPECT_EQ(tally.failures, 0u);
}

TEST(SpillStateSweep, UnknownKeysCarryNoInvalidText) {
    const std::string text = sample();
    for (const auto& c : test::json_hostile::kUnknownKeyValues) {
        SCOPED_TRACE(c.value);
        try {
            // A well-formed unknown key is skipped by the reader, so the error expected here comes
            // from the added value: skipped text is still checked.
            spill_json::read_accumulators(test::json_hostile::with_unknown_key(text, "{\"Avg\":{", c.value));
            ADD_FAILURE() << "accepted";
        } catch (const json::Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::operators::aggregate
