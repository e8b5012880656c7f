#pragma once
// The text of a spilled group's aggregation state: the compact JSON list of its accumulators, one per
// aggregate in the operator's order. Transient: it lives as long as its spill file.
//
// NaN and infinities survive the spill as the strings "NaN", "Infinity" and "-Infinity" in every float
// position (SUM, AVG, and MIN/MAX values); only this reader accepts them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "sql/execution/operators/aggregate/accumulator.h"

namespace korvel::sql::execution::operators::aggregate {

namespace json = common::json;

void write_accumulator(json::Writer& w, const Accumulator& a);
Accumulator read_accumulator(json::Reader& r);
void write_count_arg(json::Writer& w, const CountArg& c);
CountArg read_count_arg(json::Reader& r);
// A string naming the function, or a one-member object whose key names it and whose value is null.
AggFunc read_agg_func(json::Reader& r);

namespace spill_json {

// Appends the compact list of one group's accumulators.
void write_accumulators(std::span<const Accumulator> accs, std::string& out);
// Reads one whole text; throws json::Error.
std::vector<Accumulator> read_accumulators(std::string_view text);
// `read_accumulators` for the merge: a reader error becomes the `Internal` DbError
// "failed to decode aggregate spill state: {}".
std::vector<Accumulator> decode_accumulators(std::string_view text);

}  // namespace spill_json

}  // namespace korvel::sql::execution::operators::aggregate
