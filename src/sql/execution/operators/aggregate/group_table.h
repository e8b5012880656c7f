#pragma once
// The in-memory groups of the hash aggregation: an index from a group's key bytes to its accumulators, and
// the groups in the order first met. Owned by the consuming call of the aggregate (or a spill merge);
// one thread.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sql/execution/operators/aggregate/accumulator.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::operators::aggregate {

// One group as first met: its key bytes (the concatenated `append_key_bytes` of its group columns) and
// the group columns' values of that first row.
struct GroupEntry {
    std::vector<std::uint8_t> key;
    std::vector<types::ScalarValue> values;
    friend bool operator==(const GroupEntry&, const GroupEntry&) = default;
};

// Key bytes -> one accumulator per aggregate call, in call order; hashed with the per-process seed.
using GroupIndex = std::unordered_map<std::vector<std::uint8_t>, std::vector<Accumulator>, ByteStringHash,
                                      ByteStringEqual>;

struct GroupTable {
    static constexpr std::size_t kInitialGroups = 1024;

    GroupIndex index;
    std::vector<GroupEntry> groups;

    GroupTable() { index.reserve(kInitialGroups); }
    std::size_t size() const { return index.size(); }
    bool empty() const { return index.empty(); }
    void clear() {
        index.clear();
        groups.clear();
    }
};

}  // namespace korvel::sql::execution::operators::aggregate
