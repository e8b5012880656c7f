#pragma once
// The start-up warm-up of HOT tables' hot stores, and the same with another row cap.

#include <cstdint>

namespace korvel::sql::execution::engine {

class Engine;

// Rows loaded per table at most; the cap is tested before each segment and each row group, so a table may
// end above it by one row group.
inline constexpr std::uint64_t kWarmUpRowCap = 20'000'000;

// Start-up, once: each HOT table's hot store refilled from its segments written after its last close
// (all of them when never closed), residency marked and `hot_mirror_covers_from` recorded. Problems are
// logged and pass the table or segment over; never fails.
void warm_up_hot_stores(Engine& engine);
// `warm_up_hot_stores` with another cap, for tests that cannot afford the real one.
void warm_up_hot_stores_capped(Engine& engine, std::uint64_t row_cap);

}  // namespace korvel::sql::execution::engine
