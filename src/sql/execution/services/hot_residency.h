#pragma once
// What a feed may claim about a HOT table's resident store after appending a batch: that the store holds
// every row of the whole table, or of some partitions, because the batch was their first data.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvel::sql::execution::engine::bulk {

// The residency selector of one feed.
struct HotResidency {
    enum class Kind : std::uint8_t { None, WholeTable, Partitions };
    Kind kind = Kind::None;
    std::vector<std::string> partitions;  // for `Partitions`, never empty

    static HotResidency whole_table() { return {Kind::WholeTable, {}}; }
    // `None` for an empty list.
    static HotResidency of_partitions(std::vector<std::string> keys) {
        if (keys.empty()) return {};
        return {Kind::Partitions, std::move(keys)};
    }
    bool empty() const { return kind == Kind::None; }
};

// What `Engine::mark_hot_residency` did.
enum class HotResidencyMark : std::uint8_t { NoHotStore, NothingMarked, PartitionsMarked };

}  // namespace korvel::sql::execution::engine::bulk
