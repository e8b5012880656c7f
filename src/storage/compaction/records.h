#pragma once
// The records every compaction step hands to the next: the per-call context with its statistics, the
// fingerprint of an input, the outcome of preparing one partition and the set of temporary files, plus the
// output naming, the ordered-rows writer and the row-size estimate they share. A context belongs to one
// caller; its statistics may be read from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::compaction {

namespace fs = std::filesystem;

struct CompactionStats {
    std::uint64_t segments_read = 0;
    std::uint64_t segments_written = 0;
    std::uint64_t rows_written = 0;
    std::uint64_t rows_dropped = 0;
    std::uint64_t rows_dropped_ttl = 0;

    CompactionStats& operator+=(const CompactionStats& o);
    friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
};

// One call's context, owned by the caller: sealing and publication are the manager's own operations.
class CompactionContext {
  public:
    CompactionContext(fs::path data_dir, std::shared_ptr<segment_manager::SegmentManager> manager);
    CompactionContext(const CompactionContext&) = delete;
    CompactionContext& operator=(const CompactionContext&) = delete;

    const fs::path& data_dir() const { return data_dir_; }
    segment_manager::SegmentManager& manager() const { return *manager_; }
    const std::shared_ptr<segment_manager::SegmentManager>& manager_ptr() const { return manager_; }

    CompactionStats take_stats() const;
    void reset_stats();
    void add_stats(const CompactionStats& s);

  private:
    fs::path data_dir_;
    std::shared_ptr<segment_manager::SegmentManager> manager_;
    mutable std::mutex stats_mu_;
    CompactionStats stats_;
};

struct InputFingerprint {
    std::uint64_t file_size = 0;
    std::uint64_t row_count = 0;
    std::uint64_t deleted_rows = 0;
    friend bool operator==(const InputFingerprint&, const InputFingerprint&) = default;
};

// Temporary files whose removal (file and metadata sidecar, failures ignored) is owed by whoever holds the
// set; dropping the set discards them. Move-only.
class TempFileSet {
  public:
    TempFileSet() = default;
    explicit TempFileSet(std::shared_ptr<segment_manager::SegmentManager> manager) : manager_(std::move(manager)) {}
    TempFileSet(TempFileSet&& o) noexcept = default;
    TempFileSet& operator=(TempFileSet&& o) noexcept;
    TempFileSet(const TempFileSet&) = delete;
    TempFileSet& operator=(const TempFileSet&) = delete;
    ~TempFileSet() { discard(); }

    void add(fs::path p) { paths_.push_back(std::move(p)); }
    const std::vector<fs::path>& paths() const { return paths_; }
    // Removes every file and sidecar now; the set is empty afterwards.
    void discard() noexcept;

  private:
    std::shared_ptr<segment_manager::SegmentManager> manager_;
    std::vector<fs::path> paths_;
};

namespace outcome {
struct Noop {};
struct EmptyInput {
    std::vector<fs::path> inputs;
    // Keeps the inputs registered as compaction inputs on their table state while the outcome lives.
    std::shared_ptr<const void> registration;
    std::vector<InputFingerprint> fingerprints;
    std::uint64_t segments_read = 0;
    std::uint64_t rows_dropped = 0;
    std::uint64_t rows_dropped_ttl = 0;
};
struct Replacement {
    TempFileSet temp_outputs;
    std::vector<fs::path> inputs;
    std::shared_ptr<const void> registration;
    std::vector<InputFingerprint> fingerprints;
    fs::path tmp_path;
    fs::path final_path;
    std::uint64_t segments_read = 0;
    std::uint64_t rows_written = 0;
    std::uint64_t rows_dropped = 0;
    std::uint64_t rows_dropped_ttl = 0;
};
}  // namespace outcome

// The error alternative of the outcome is a thrown `DbError`.
using CompactionOutcome = std::variant<outcome::Noop, outcome::EmptyInput, outcome::Replacement>;

// The partition's label in events: the key, or `absent` for an unpartitioned table.
std::string partition_label(const std::optional<std::string>& key, std::string_view absent = "<unpartitioned>");

namespace compactor {
// Registers `inputs` on the table's state until the returned handle goes; none, and nothing registered,
// when an active writer (or a seal in flight) holds one of them.
std::shared_ptr<const void> register_inputs(segment_manager::SegmentManager& manager, std::string_view db,
                                            std::string_view table, std::vector<fs::path> inputs);
// (file length, rows, deleted rows); none when the file or its reader cannot be had.
std::optional<InputFingerprint> segment_fingerprint(segment_manager::SegmentManager& manager, const fs::path& segment);
}  // namespace compactor

namespace runs {
// The estimated bytes of one row, the sum of its cells' estimates.
std::uint64_t estimated_row_bytes(const types::RecordBatch& batch, std::size_t row);
// The same summed over rows [start, end), saturating.
std::uint64_t estimated_range_bytes(const types::RecordBatch& batch, std::size_t start, std::size_t end);

// `estimated_row_bytes` for many rows of one batch: the fixed part once, then only the variable-width
// cells per row. Borrows the batch.
class RowEstimator {
  public:
    explicit RowEstimator(const types::RecordBatch& batch);
    std::uint64_t row(std::size_t i) const;

  private:
    const types::RecordBatch* batch_;
    std::uint64_t fixed_ = 0;
    std::vector<const std::vector<std::uint32_t>*> offsets_;  // plain VARCHAR, BLOB: 2 x len + 16
    std::vector<const std::vector<std::uint32_t>*> vectors_;  // plain VECTOR: 8 x elements + 48
    std::vector<std::size_t> others_;                          // columns estimated cell by cell
};
}  // namespace runs

namespace clustered {
// "<final name>.<uuid>.compact_tmp" beside the final path.
fs::path compaction_tmp_path(const fs::path& final_path);

// How an ordered write is logged and whether its file is synced at the seal.
struct OutputNames {
    std::string_view db;
    std::string_view table;
    std::string_view partition;  // "<unpartitioned>" for an unpartitioned table
};
// Writes the rows of `batch` in `order` into a new sealed segment at `path`. `sync` false leaves the file
// unsynced (run files, which never outlive a crash).
void write_compacted_output(segment_manager::SegmentManager& manager, const OutputNames& names, const fs::path& path,
                            const std::vector<types::ColumnDef>& schema, std::span<const std::uint64_t> plain_columns,
                            const types::RecordBatch& batch, std::span<const std::uint32_t> order,
                            std::uint64_t row_group_rows, int level, bool sync = true);
}  // namespace clustered

// "compaction {} needs {} bytes, exceeding its {} byte budget".
[[noreturn]] void throw_budget(std::string_view what, std::uint64_t need, std::uint64_t budget);

}  // namespace korvel::storage::compaction
