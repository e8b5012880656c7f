#pragma once
// The unique-index build from a table's stored rows: a full-table scan hands every (key, location) to an
// external sort with a bounded memory budget (sorted runs spilled into a private build directory and
// merged two at a time like the digits of a binary counter), whose final pass drops repeated keys and
// writes a fresh base file; the base replaces the index's files and a new state is published.
//
//   auto sorter = stream_build::create_build_dir(manager, "db", "t");
//   for (each row) stream_build::push_entry(sorter, key_values, location);
//   stream_build::build_unique_index(manager, "db", "t", "uk", {"a"}, std::move(sorter));

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/query_memory.h"
#include "platform/fs.h"
#include "storage/index/stream_build_entry.h"
#include "storage/index/types.h"

namespace korvel::storage::memtable {
class Memtable;
class MemtableStore;
}  // namespace korvel::storage::memtable

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index {
class IndexManager;
}  // namespace korvel::storage::index

namespace korvel::storage::index::constraints {
struct ScanKeys;
}  // namespace korvel::storage::index::constraints

namespace korvel::storage::index::stream_build {

namespace fs = std::filesystem;

// Sits between the scan and the index builder: a stored key that equals one of the statement's new keys
// ends the scan with the duplicate-key error; every other entry goes on to the next stage unchanged. The
// set of new keys is borrowed and must outlive the step; it is not changed while the scan runs. Called from
// the scanning thread only, one entry after another.
class UniqueConflictStep {
  public:
    UniqueConflictStep(const KeySet& new_keys, std::string table, std::string index, NextStage next)
        : new_keys_(&new_keys), table_(std::move(table)), index_(std::move(index)), next_(std::move(next)) {}

    void operator()(KeyEntry&& entry);

  private:
    const KeySet* new_keys_;
    std::string table_;
    std::string index_;
    NextStage next_;
};

inline UniqueConflictStep unique_conflict_step(const KeySet& new_keys, std::string table, std::string index,
                                               NextStage next) {
    return UniqueConflictStep(new_keys, std::move(table), std::move(index), std::move(next));
}

// ---- the sort

inline constexpr std::string_view kReservationName = "index build";
// Run files and the new base go through buffers of this size.
inline constexpr std::size_t kBuildIoBuffer = 8192;
inline constexpr std::string_view kBuildDirPrefix = ".build-";
inline constexpr std::string_view kBuildBaseTmp = "base.tmp";

// The crash points of a build's install, in order.
inline constexpr std::string_view kBuildBaseSynced = "index_build.base_synced";
inline constexpr std::string_view kBuildBaseRenamed = "index_build.base_renamed";
inline constexpr std::string_view kBuildDeltaRemoved = "index_build.delta_removed";
inline constexpr std::string_view kBuildProgressRemoved = "index_build.progress_removed";
inline constexpr std::string_view kBuildMarkerRemoved = "index_build.marker_removed";

// The byte limits of a build from `query_memory_limit_mb`: the reservation's local limit (the pool's
// limit) and the buffered entry bytes allowed before a spill, min(max(limit / 4, 1), 4 MiB).
struct BuildBudget {
    std::uint64_t limit = 1;
    std::uint64_t buffer_budget = 1;
    friend bool operator==(const BuildBudget&, const BuildBudget&) = default;
};
BuildBudget build_budget(std::uint64_t query_memory_limit_mb);

// What one buffered entry is charged: 2 x key length + path length + 128, saturating.
std::uint64_t entry_cost(std::uint64_t key_length, std::uint64_t path_length);

struct BuildEntry {
    EncodedKey key;
    RowLocation location;
};

// One build's external sort. Owns its build directory, which goes with everything in it when the sorter
// is destroyed, on success and on every failure, as do its reservation and its buffered entries.
// Move-only; one thread.
class IndexBuildSorter {
  public:
    IndexBuildSorter(platform::FileLayer files, fs::path build_dir, BuildBudget budget,
                     common::QueryMemoryPool& pool);
    IndexBuildSorter(IndexBuildSorter&& other) noexcept;
    IndexBuildSorter& operator=(IndexBuildSorter&&) = delete;
    IndexBuildSorter(const IndexBuildSorter&) = delete;
    IndexBuildSorter& operator=(const IndexBuildSorter&) = delete;
    ~IndexBuildSorter();

    // Buffers one entry, spilling the buffer first when the entry would take it past the budget.
    // `ResourceBusy` for an entry costing more than the whole budget, or when the reservation is refused.
    void push(EncodedKey key, RowLocation location);
    // Writes the buffer sorted to the next run file and carries it up the run levels; nothing when empty.
    void spill_run();
    // Merges the run levels, lowest first, into one run: its path, or none without runs.
    std::optional<fs::path> fold_runs();

    const fs::path& build_dir() const { return build_dir_; }
    const std::vector<std::optional<fs::path>>& run_levels() const { return run_levels_; }
    std::uint64_t next_run_number() const { return next_run_number_; }
    std::uint64_t buffer_budget() const { return budget_.buffer_budget; }
    std::uint64_t buffered_bytes() const { return buffered_bytes_; }
    std::size_t buffered_entries() const { return entries_.size(); }
    std::size_t entry_capacity() const { return entries_.capacity(); }
    const platform::FileLayer& files() const { return files_; }
    common::MemoryReservation& reservation() { return reservation_; }

  private:
    fs::path next_run_path();
    // Merges `first` and `second` (ties to `first`) into the next run file, then deletes both inputs.
    fs::path merge_and_remove(const fs::path& first, const fs::path& second);

    platform::FileLayer files_;
    fs::path build_dir_;  // empty once moved from
    BuildBudget budget_;
    std::vector<std::optional<fs::path>> run_levels_;
    std::uint64_t next_run_number_ = 0;
    std::vector<BuildEntry> entries_;
    common::MemoryReservation reservation_;
    std::uint64_t buffered_bytes_ = 0;
};

// Run records: u32 key length, key, u32 path length, path (UTF-8), u64 row; little-endian.
void write_run_record(platform::BufferedWriter& out, const BuildEntry& entry);
// Reads a run file through an 8192-byte buffer. Borrows nothing; one thread.
class RunReader {
  public:
    RunReader(const platform::FileLayer& files, const fs::path& path);
    // False at the end of the run (a record boundary); `Io` "failed to fill whole buffer" for a run that
    // ends inside a record, `Storage` for a path that is not UTF-8. Reuses `out`'s room.
    bool read(BuildEntry& out);

  private:
    void read_exact(void* out, std::size_t n);
    void refill();

    platform::File file_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
};
std::optional<BuildEntry> read_run_record(RunReader& reader);
// Merges two runs into `output` (created or emptied); of equal keys the first run's record comes first.
void merge_runs(const platform::FileLayer& files, const fs::path& first, const fs::path& second,
                const fs::path& output);

// ---- the build

// Creates the table's unique-index directory as needed and a new ".build-<uuid>" inside it (`Io` when it
// cannot, also when it exists), with an empty sorter charged against the global query memory pool.
IndexBuildSorter create_build_dir(IndexManager& manager, std::string_view database, std::string_view table);

// Encodes the key (its error passes on, the entry dropped) and buffers the entry.
void push_entry(IndexBuildSorter& sorter, std::span<const types::ScalarValue> key, RowLocation location);
// The same for an entry a scan or a conflict step hands on.
void push_entry(IndexBuildSorter& sorter, KeyEntry&& entry);

// Finishes the sort, writes the new base, puts it in place of the index's files (base renamed and the
// directory synced before delta, progress and marker go) and publishes a state with an empty delta.
// Consumes the sorter. Until the rename the index's files are untouched. Takes the replaced state's
// `maintenance_lock` for the swap, so the caller must not hold it.
void build_unique_index(IndexManager& manager, std::string_view database, std::string_view table,
                        std::string_view index, const std::vector<std::string>& key_columns,
                        IndexBuildSorter sorter);

// ---- the entry points: a sorter, the full-table scan into it, the build

using MemtableList = std::vector<std::shared_ptr<memtable::Memtable>>;

// After a segment rewrite, under the caller's table lock; the caller hands its memtables in.
void build_for_segment_rewrite(IndexManager& manager, segment_manager::SegmentManager& segments,
                               const MemtableList& memtables, std::string_view database, std::string_view table,
                               std::string_view index, const std::vector<std::string>& key_columns);
// The unique-key check of DML without a usable index: a stored key equal to one of `new_keys` fails the
// build with the duplicate-key error, and nothing is published. `scan_keys`, when given, reads older
// segments through the table's column definitions (former names, defaults).
void build_for_key_validation(IndexManager& manager, const memtable::MemtableStore& memtables,
                              std::string_view database, std::string_view table, std::string_view index,
                              const std::vector<std::string>& key_columns, const KeySet& new_keys,
                              const constraints::ScanKeys* scan_keys = nullptr);
void build_for_replace_bootstrap(IndexManager& manager, const memtable::MemtableStore& memtables,
                                 std::string_view database, std::string_view table, std::string_view index,
                                 const std::vector<std::string>& key_columns);
// REBUILD UNIQUE INDEX, inside the table mutation lock.
void build_for_rebuild_statement(IndexManager& manager, const memtable::MemtableStore& memtables,
                                 std::string_view database, std::string_view table, std::string_view index,
                                 const std::vector<std::string>& key_columns);

}  // namespace korvel::storage::index::stream_build
