#pragma once
// An UPDATE's key checks: which unique keys (and the primary key) the statement can change and where their
// columns are, the new keys it stages, and their clashes with the rows it leaves alone, asked of the indexes
// or found by a scan of the key columns of every other live segment row. An UPDATE that assigns no key
// column checks nothing. Run under the table's mutation locks, so the segments listed do not change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/execution/dml_update/staged_segment_delete.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_update {

// The name the primary key goes by among the unique keys.
inline constexpr std::string_view kPrimaryKeyName = "PRIMARY";

// A key by its column names, as the catalog holds them.
struct KeyDescriptor {
    std::string name;
    std::vector<std::string> columns;
    friend bool operator==(const KeyDescriptor&, const KeyDescriptor&) = default;
};

// A key by the schema positions of its columns, in the key's column order.
struct ResolvedKey {
    std::string name;
    std::vector<std::uint64_t> positions;
    friend bool operator==(const ResolvedKey&, const ResolvedKey&) = default;
};

// True when a column of `key` resolves (`Schema::column_index`: ASCII case ignored, former names too) to
// an assigned position; names that resolve to nothing are ignored.
bool key_touches_columns(const KeyDescriptor& key, std::span<const types::ColumnDef> schema,
                         const std::set<std::uint64_t>& assigned);

// The unique keys (table order) with an assigned column, then "PRIMARY" with every primary-key column in
// schema order when one of them is assigned. `assigned` holds the SET list's schema positions.
std::vector<KeyDescriptor> touched_keys(std::span<const storage::catalog::schema::UniqueIndexMeta> unique_keys,
                                        std::span<const types::ColumnDef> schema,
                                        const std::set<std::uint64_t>& assigned);

// The key's column positions; none when one of its columns no longer exists (the key is not checked).
std::optional<ResolvedKey> resolve_key_columns(std::span<const types::ColumnDef> schema, const KeyDescriptor& key);

// Gets one batch of the key columns of a row group's live rows, in the projection schema (the key
// columns' definitions, in `key_columns` order). Records what it finds in its own captures; it cannot
// stop the scan, but what it throws ends it.
using KeyBatchCheck = std::function<void(const types::RecordBatch& keys)>;

// Hands `check` the key columns of every live row of every segment `table_dir` lists, one row group at
// a time, leaving out the rows deleted already and the rows `staged` marks (the statement rewrites
// them). A segment written before an ADD COLUMN gives the new column's default. Memtable rows are not
// read. A missing directory (every row still in memtables) calls nothing; listing, open and read errors
// are thrown before anything was written.
void scan_keys_for_validation(storage::segment_manager::SegmentManager& segments,
                              const std::filesystem::path& table_dir, std::span<const types::ColumnDef> schema,
                              std::span<const std::uint64_t> key_columns, const StagedBitmaps& staged,
                              const KeyBatchCheck& check);

// Key hashing with a seed of its own per set, drawn from the system's random source: the order in which a
// set hands out its keys says nothing an outsider could aim at.
struct SeededKeyHash {
    std::size_t seed = 0;
    std::size_t operator()(const storage::index::KeyTuple& key) const;
};
using SeededKeySet = std::unordered_set<storage::index::KeyTuple, SeededKeyHash, storage::index::KeyTupleEq>;

// The new keys of one UPDATE, per affected constraint, and the checks against them. Rows with a NULL in a
// key column have no key and clash with nothing. Every staged key is charged to a statement budget (the
// tracker's own unless `use_budget` points it at the statement's) and refunded by `release`. Owned by one
// statement; not synchronised.
class UniqueKeyTracker {
  public:
    // `projection` holds the definitions of the key columns the batches are read by; a constraint with a
    // column not among them is not tracked.
    UniqueKeyTracker(std::string table, std::span<const types::ColumnDef> projection,
                     std::span<const KeyDescriptor> constraints);
    UniqueKeyTracker(const UniqueKeyTracker&) = delete;
    UniqueKeyTracker& operator=(const UniqueKeyTracker&) = delete;

    void use_budget(StatementBudget& budget) { external_ = &budget; }

    // Adds the keys of rows [from, to); projection column i of the tracker is `columns[key_positions[i]]`.
    // The first key already staged is the duplicate error; a charge past the budget is the budget error.
    void stage_rows(std::span<const types::ColumnArray> columns, std::span<const std::size_t> key_positions,
                    std::size_t from, std::size_t to);
    // The duplicate error for the first row of `batch` (not in `excluded`) whose key was staged.
    void probe_existing(const types::RecordBatch& batch, std::span<const std::size_t> key_positions,
                        std::span<const std::uint32_t> excluded) const;
    // The staged keys of the constraint named exactly `name`; null when it is not tracked.
    const SeededKeySet* keys_of(std::string_view name) const;
    const std::vector<KeyDescriptor>& tracked() const { return names_; }
    // Gives the staged bytes back to the budget and drops the keys.
    void release();

  private:
    struct Tracked {
        std::vector<std::size_t> positions;  // within the projection
        SeededKeySet keys;
    };
    std::optional<storage::index::KeyTuple> key_of(std::span<const types::ColumnArray> columns,
                                                   std::span<const std::size_t> key_positions,
                                                   const Tracked& t, std::size_t row) const;

    std::string table_;
    std::vector<KeyDescriptor> names_;
    std::vector<Tracked> tracked_;
    StatementBudget own_;
    StatementBudget* external_ = nullptr;
    std::uint64_t charged_ = 0;
};

// What the key checks of one UPDATE read.
struct UpdateKeyCheck {
    engine::EngineServices& engine;
    std::string_view database;
    std::string_view table;
    const std::filesystem::path& table_dir;
    std::span<const types::ColumnDef> schema;
    // The key columns of every affected constraint: schema positions ascending, and their definitions.
    std::span<const std::uint64_t> projection;
    std::span<const types::ColumnDef> projection_defs;
    std::span<const KeyDescriptor> constraints;
    std::span<const types::RecordBatch> new_images;  // table layout
    std::span<const MemtableUpdate> memtable_images;
    std::span<const StagedSegmentDelete> footer_changes;
};

// The new keys are unique among themselves, against every memtable row the statement leaves alone and
// against every stored row it does not delete: found through each constraint's index, or by one scan of
// the key columns of every segment once an index cannot answer. The key sets count against `budget` only
// while the check runs. The first clash is `Sql` "duplicate unique key '{}' for table '{}': ({})".
void check_update_keys(const UpdateKeyCheck& check, StatementBudget& budget);

}  // namespace korvel::sql::execution::dml_update
