#pragma once
// `IndexKeyTracker`: the keys and segment locations of the rows a DELETE or UPDATE removes, per unique
// index and for the primary-location index, gathered while the rows are matched and applied to the indexes
// once the removals are durable. Bounded by a row cap and a key-byte budget: past either it gives up and the
// statement invalidates the indexes instead. Owned by one statement; not synchronised; the index manager
// it maintains must outlive the call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/index/unique_key.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index

namespace korvel::storage::table_write {

// The 65,536th row is still tracked; the next one makes the tracker give up.
inline constexpr std::uint64_t kTrackedRowCap = 65536;
inline constexpr std::uint64_t kKeyByteBudgetCap = 8388608;

// min(mutation budget / 8, 8 MiB).
std::uint64_t key_byte_budget(std::uint64_t mutation_budget);
// What one key costs in a set: 64 + 32 per value + text and byte lengths + 4 per vector element.
std::uint64_t key_cost(std::span<const types::ScalarValue> key);

class IndexKeyTracker {
  public:
    struct TrackedIndex {
        std::string name;
        std::vector<std::uint64_t> positions;  // key columns in the table schema, index order
    };

    // The unique indexes given (their key columns resolved in `schema`), then the primary-location index
    // over the primary-key columns; the byte budget from the process's mutation budget.
    IndexKeyTracker(std::vector<TrackedIndex> unique_indexes, std::span<const types::ColumnDef> schema);
    // The same with an explicit mutation budget.
    IndexKeyTracker(std::vector<TrackedIndex> unique_indexes, std::span<const types::ColumnDef> schema,
                    std::uint64_t mutation_budget);

    const std::vector<TrackedIndex>& indexes() const { return indexes_; }
    bool has_indexes() const { return !indexes_.empty(); }
    bool collecting() const { return collecting_; }
    std::uint64_t tracked_rows() const { return tracked_rows_; }
    std::uint64_t charged_bytes() const { return charged_bytes_; }
    std::uint64_t byte_budget() const { return byte_budget_; }
    const index::KeySet& keys(std::size_t index) const { return sets_[index]; }
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& locations() const { return locations_; }

    std::uint32_t source_id(std::string_view name);
    // `key_positions[i]` are tracked index i's key columns within `batch`.
    void track_segment_row(std::uint32_t source, std::uint64_t row, const types::RecordBatch& batch,
                           std::size_t position, std::span<const std::vector<std::size_t>> key_positions);
    // A memtable row: keys at the schema positions, no location.
    void track_memtable_row(const types::RecordBatch& batch, std::size_t position);
    // The same with each tracked index's key columns within `batch`; an empty list leaves that index's
    // entry alone (an UPDATE that keeps the key).
    void track_memtable_row(const types::RecordBatch& batch, std::size_t position,
                            std::span<const std::vector<std::size_t>> key_positions);
    void give_up();

    // Run once after every removal is durable: true when every tracked index was maintained, false when
    // the caller must invalidate them (a warning names the failed step). Never fails.
    bool maintain_indexes(index::IndexManager& indexes, std::string_view database, std::string_view table);

  private:
    // Step 2 of tracking: false when the row cap made the tracker give up.
    bool admit_row();
    void track_keys(const types::RecordBatch& batch, std::size_t position,
                    std::span<const std::vector<std::size_t>> key_positions);

    std::vector<TrackedIndex> indexes_;
    std::vector<std::vector<std::size_t>> schema_positions_;  // `indexes_` positions as batch positions
    std::vector<index::KeySet> sets_;
    std::vector<std::string> sources_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> locations_;
    std::uint64_t tracked_rows_ = 0;
    std::uint64_t charged_bytes_ = 0;
    std::uint64_t byte_budget_ = 0;
    bool collecting_ = true;
};

}  // namespace korvel::storage::table_write
