#pragma once
// Detaching active segments from their table's writer map and sealing them outside it. Detaching (under
// the map's mutex) moves each writer out and registers its path as an in-flight seal in the same critical
// section, so a path is never missing from both; sealing runs after the map is released and ends each
// registration when that segment is done.
//
//   std::vector<lifecycle::DetachedSegment> detached;
//   {
//       TableState::LockedWriters w = state->lock_active_writers();
//       detached = lifecycle::detach_active_segments(state, w.writers, {"p1"});
//   }
//   std::uint64_t rows = lifecycle::seal_detached_segments(manager, std::move(detached), std::nullopt);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {

class SegmentManager;

namespace lifecycle {

// Ends the in-flight registration of one segment when released (waking the table's seal waiters), then
// lets go of the table. Move-only; one owner.
class InflightSealGuard {
  public:
    InflightSealGuard(fs::path path, std::shared_ptr<TableState> table)
        : path_(std::move(path)), table_(std::move(table)) {}
    InflightSealGuard(InflightSealGuard&& other) noexcept = default;
    InflightSealGuard& operator=(InflightSealGuard&& other) noexcept;
    InflightSealGuard(const InflightSealGuard&) = delete;
    InflightSealGuard& operator=(const InflightSealGuard&) = delete;
    ~InflightSealGuard() { release(); }

    const fs::path& path() const { return path_; }
    const std::shared_ptr<TableState>& table() const { return table_; }
    void release() noexcept;

  private:
    fs::path path_;
    std::shared_ptr<TableState> table_;
};

// One active segment taken out of its map and not sealed yet. Members go in reverse order: the guard
// first (the registration ends), then the writer (its file closes), then the key.
struct DetachedSegment {
    std::string partition_key;
    std::unique_ptr<ActiveSegmentWriter> writer;
    InflightSealGuard guard;

    const fs::path& path() const { return guard.path(); }
};

// Takes the writers of `keys` out of `writers` (whose mutex the caller holds), in the order of the keys,
// registering each as an in-flight seal of `table`. Keys without a writer are skipped. Never fails.
std::vector<DetachedSegment> detach_active_segments(const std::shared_ptr<TableState>& table,
                                                    ActiveWriterMap& writers,
                                                    const std::vector<std::string>& keys);

// Seals the segments one by one, announcing each sealed one to replication and, with a reason, logging it
// at info. Returns the rows written into row groups before each seal, summed. The first failure is logged
// ("segment seal failed outside the locks") and thrown; that writer and every later one go back into
// their table's map when their key is free (a later flush or append retries them), and are released with
// an error event only when a new writer took the key. Any other exception puts them back the same way.
// The caller holds no writer map.
std::uint64_t seal_detached_segments(SegmentManager& manager, std::vector<DetachedSegment> detached,
                                     std::optional<std::string_view> reason);

}  // namespace lifecycle
}  // namespace korvel::storage::segment_manager
