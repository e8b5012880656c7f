// Hostile documents for the JSON reader and the performance baseline records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/performance_baseline/baseline_records.h"
#include "support/json_hostile.h"
#include "support/sweep.h"

namespace korvel::common::performance_baseline {
namespace {

namespace sweep = test::sweep;

// Two entries built from one value: the first has samples and two regression reasons, the second
// reuses it with zero samples and an empty list. The strings hold a quote, a tab and a two-byte
// character, so the writer has to escape some bytes and pass others through.
PerformanceBaselineState sample() {
    PerformanceBaselineEntry e;
    e.database = "Sales";
    e.environment = "default";
    e.version = "v\u00e9";
    e.fingerprint = "f1";
    e.query_shape = "Scan(t) -> Filter \"x\"\t";
    e.samples = 3;
    e.baseline_elapsed_ms = 12.5;
    // Small enough to be written with an exponent, so the sweep also starts from that number form.
    e.last_elapsed_ms = 1e-7;
    e.baseline_peak_memory_bytes = 1048576.0;
    // This is 2^64 - 1, the largest unsigned 64-bit value; a reader going through a signed integer
    // could not hold it.
    e.last_peak_memory_bytes = 18446744073709551615ull;
    e.last_spill_bytes = 7;
    e.baseline_row_error = 1.25;
    e.status = "regression";
    e.regression_reasons = {"elapsed", "cardinality"};
    e.updated_at = -1;
    PerformanceBaselineState s;
    s.entries[entry_key("Sales", "default", "v", "f1")] = e;
    e.samples = 0;
    e.regression_reasons.clear();
    s.entries[entry_key("other", "default", "v", "f2")] = e;
    return s;
}

// A decoded state writes back a text that reads to the same state.
void read_and_check(std::span<const std::uint8_t> in) {
    PerformanceBaselineState s =
        PerformanceBaselineState::deserialize({reinterpret_cast<const char*>(in.data()), in.size()});
    // States are compared, not texts: an accepted input may differ in spacing or carry unknown
    // keys that the written text lacks.
    ASSERT_EQ(PerformanceBaselineState::deserialize(s.serialize()), s);
}

TEST(JsonRecordSweep, BaselineDocumentsGiveCleanErrors) {
    const std::string pretty = sample().serialize();
    // Skipped values of every kind, nested, for the skipping paths.
    const std::string loose = test::json_hostile::with_unknown_key(
        pretty, "f1\": {", R"({"a":[1,-2.5e3,"\u00e9\ud83d\ude00",true,false,null,{}],"b":"x\n"})");
    std::vector<sweep::Seed> seeds = {
        sweep::text_seed(
            "pretty", pretty,
            {sweep::decimal_stamp(pretty, "\"samples\":"), sweep::decimal_stamp(pretty, "\"updated_at\":"),
             sweep::decimal_stamp(pretty, "\"last_peak_memory_bytes\":")}),
        sweep::text_seed("unknown keys", loose),
    };
    auto tally = sweep::run<json::Error>(seeds, read_and_check);
    EXPECT_GT(tally.results, 0u);
    EXPECT_EQ(tally.failures, 0u);
}

TEST(JsonRecordSweep, BaselineUnknownKeysCarryNoInvalidText) {
    const std::string pretty = sample().serialize();
    for (const auto& c : test::json_hostile::kUnknownKeyValues) {
        SCOPED_TRACE(c.value);
        // The first marker is the document's opening brace, the second the opening brace of the f1
        // entry, so the bad value is tried at both nesting levels.
        for (std::string_view marker : {"{", "f1\": {"}) {
            std::string doc = test::json_hostile::with_unknown_key(pretty, marker, c.value);
            try {
                // An exception of another type is not caught here and fails the test.
                PerformanceBaselineState::deserialize(doc);
                ADD_FAILURE() << "accepted " << doc;
            } catch (const json::Error& e) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
}

}  // namespace
}  // namespace korvel::common::performance_baseline
