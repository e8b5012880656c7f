/*
 * Writes aggregated groups to a spill file that the merge can read back in key order.
 * `spill_group_table` and `spill_group_refs` both gather references to groups, fix the column
 * types from the first-seen group, sort by key bytes and end in `spill_group_chunks`, which does
 * the writing. The groups are only referenced, not copied, so their owner must keep them unchanged
 * until the write returns. Each row holds the group values followed by the accumulators as JSON
 * text.
 */
#include "sql/execution/operators/aggregate/spill_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/error.h"
#include "sql/execution/operators/aggregate/group_table.h"
#include "sql/execution/operators/aggregate/spill_json.h"

namespace korvel::sql::execution::operators::aggregate {

// The state column goes last because the run cursor takes every column but the last as key. No
// values give a schema with the state column alone.
types::Schema group_run_schema(std::span<const types::ScalarValue> first_values) {
    types::Schema schema;
    schema.columns.reserve(first_values.size() + 1);
    for (std::size_t i = 0; i < first_values.size(); ++i) {
        schema.columns.push_back(types::ColumnDef::make(fmt::format("group_key_{}", i), first_values[i].data_type()));
    }
    schema.columns.push_back(types::ColumnDef::make("aggregate_state", types::DataType::VarChar));
    return schema;
}

namespace {

// Sorts the groups by key bytes (unique, so no tie-break) and writes them under `columns`.
storage::spill::SpillFile sr_sort_and_spill(const storage::spill::SpillPlace& place, const types::Schema& columns,
                                            std::vector<SpillGroupRef>& groups, std::uint64_t spill_batch_rows) {
    // This must be the same order as the merge heap's: unsigned bytes, a proper prefix first. If
    // the two differed, one group's states could come off the heap apart and be output as several
    // rows.
    std::sort(groups.begin(), groups.end(), [](const SpillGroupRef& a, const SpillGroupRef& b) {
        return std::ranges::lexicographical_compare(a.key, b.key);
    });
    return spill_groups(place, columns, groups, std::max<std::uint64_t>(spill_batch_rows, 1));
}

}  // namespace

storage::spill::SpillFile spill_group_table(const storage::spill::SpillPlace& place, const GroupTable& table,
                                            std::uint64_t spill_batch_rows) {
    std::vector<SpillGroupRef> groups;
    groups.reserve(table.groups.size());
    for (const GroupEntry& g : table.groups) {
        const auto it = table.index.find(g.key);
        // A group without an index entry has no accumulators to write and is left out of the run.
        if (it == table.index.end()) continue;
        groups.push_back(SpillGroupRef{g.key, g.values, it->second});
    }
    // The list's first entry types the key columns, written or not.
    const types::Schema columns =
        group_run_schema(table.groups.empty() ? std::span<const types::ScalarValue>() : table.groups[0].values);
    return sr_sort_and_spill(place, columns, groups, spill_batch_rows);
}

storage::spill::SpillFile spill_group_refs(const storage::spill::SpillPlace& place,
                                           std::vector<SpillGroupRef> groups, std::uint64_t spill_batch_rows) {
    // Has to happen before the sort, which moves another group to the front; the types come from
    // the first-seen group.
    const types::Schema columns =
        group_run_schema(groups.empty() ? std::span<const types::ScalarValue>() : groups[0].values);
    return sr_sort_and_spill(place, columns, groups, spill_batch_rows);
}

storage::spill::SpillFile spill_groups(const storage::spill::SpillPlace& place, const types::Schema& columns,
                                       std::span<const SpillGroupRef> sorted, std::uint64_t chunk_rows) {
    return spill_group_chunks(place, columns, sorted.size(), chunk_rows,
                              [&](std::size_t at, std::size_t end, std::vector<SpillGroupRef>& refs) {
                                  // Copies only the references for [at, end), not the groups
                                  // behind them.
                                  refs.assign(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                                              sorted.begin() + static_cast<std::ptrdiff_t>(end));
                              });
}

storage::spill::SpillFile spill_group_chunks(const storage::spill::SpillPlace& place, const types::Schema& columns,
                                             std::size_t count, std::uint64_t chunk_rows, const GroupChunkFill& fill) {
    // Guards the subtraction below, which would wrap on an empty schema.
    if (columns.columns.empty()) throw InternalFault("aggregate run without a state column");
    const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_rows, 1));
    const std::size_t keys = columns.columns.size() - 1;
    const auto schema = std::make_shared<const types::Schema>(columns);
    storage::spill::SpillWriter writer = storage::spill::SpillWriter::create(place, *schema, chunk);
    std::string text;
    std::vector<SpillGroupRef> refs;
    // Five groups in chunks of 2 are filled as [0,2), [2,4) and [4,5). With no groups the loop is
    // skipped and the run is finished without rows.
    for (std::size_t at = 0; at < count; at += chunk) {
        const std::size_t end = std::min(count, at + chunk);
        refs.clear();
        fill(at, end, refs);
        // `fill` is supplied by the caller; a wrong count would drop or repeat groups in the run.
        if (refs.size() != end - at) throw InternalFault("aggregate run chunk of the wrong size");
        std::vector<types::ColumnArray> out;
        out.reserve(keys + 1);
        for (std::size_t k = 0; k < keys; ++k) {
            out.push_back(types::ColumnArray::with_capacity(columns.columns[k].data_type, end - at));
        }
        types::VarCharArray state;
        state.data.reserve(end - at, 0);
        for (const SpillGroupRef& group : refs) {
            // One value is pushed to each key column per row, so a group of another width would
            // leave the columns unequal in length or read past its values.
            if (group.values.size() != keys) throw InternalFault("aggregate group width differs within a run");
            // `write_accumulators` appends, so without this each row would also carry the states
            // of the rows before it.
            text.clear();
            spill_json::write_accumulators(group.accumulators, text);
            for (std::size_t k = 0; k < keys; ++k) out[k].push_scalar(group.values[k]);
            state.data.push_str(text);
        }
        out.emplace_back(std::move(state));
        writer.append_batch(types::RecordBatch::try_new(schema, std::move(out)));
    }
    return writer.finish();
}

}  // namespace korvel::sql::execution::operators::aggregate
