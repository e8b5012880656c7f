#pragma once
// Row matching of DELETE that reads no segment file: the matching rows of the table's memtables, and the
// narrowing of the segment list by partition, by clustering-key bounds and by an exact key lookup in the
// primary-location or a unique index. The DELETE core still evaluates the whole predicate on every row of
// the segments left. Nothing here changes anything; any thread, one statement per call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_delete/memtable_deletion.h"
#include "sql/execution/scan/read_plan.h"
#include "sql/parser/expr.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::dml_delete {

namespace fs = std::filesystem;

// `ResourceBusy` "DML statement staging exceeded the mutation budget ({} > {} bytes); narrow the statement".
[[noreturn]] void throw_staging_budget(std::uint64_t total, std::uint64_t budget);
std::uint64_t staging_add(std::uint64_t total, std::uint64_t bytes);

// One entry per live memtable of the table (committed, or pending for `txn`) holding a matching row, in
// store order, restricted to `fixed_partition` when given. The images are charged against `budget`; the
// bytes charged are added to `staged` when given.
std::vector<MemtableDeletion> collect_memtable_matches(engine::EngineServices& engine,
                                                       std::string_view database, std::string_view table,
                                                       const eval::BoundPredicate* predicate,
                                                       std::span<const types::ColumnDef> schema,
                                                       const std::optional<std::string>& fixed_partition,
                                                       std::uint64_t txn, std::uint64_t budget,
                                                       std::uint64_t* staged = nullptr);

// `ResourceBusy`: an open transaction has pinned the table, so a statement outside it waits.
[[noreturn]] void throw_pinned(std::string_view database, std::string_view table);

// The names of the plan's unique indexes, in plan order.
std::vector<std::string> unique_index_names(const txn_dml::DmlPlan& plan);

// A statement that could not maintain the table's indexes leaves them to be rebuilt.
void invalidate_dml_indexes(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const txn_dml::DmlPlan& plan);

// The segments of the partition the WHERE clause fixes; the list unchanged when it fixes none. A name
// that carries no partition key is kept.
std::vector<fs::path> prune_segments_by_partition(std::vector<fs::path> segments, const parser::Expr* predicate,
                                                  std::span<const types::ColumnDef> schema,
                                                  const txn_dml::DmlPlan& plan);

// Bounds on the clustering-key column from the ranges on it, in order: an equality fixes both and ends
// the walk; a strict bound wins over an inclusive one at the same value. NULL constants bound nothing.
struct ClusterBounds {
    std::optional<scan::KeyBound> lower;
    std::optional<scan::KeyBound> upper;
};
ClusterBounds cluster_bounds_from_ranges(std::span<const txn_dml::ColumnRange> ranges, std::uint64_t key_column);

// The contiguous run of segments whose clustering-key zones meet the ranges' bounds on the key column.
std::vector<fs::path> prune_segments_by_cluster_key(engine::EngineServices& engine,
                                                    std::vector<fs::path> segments,
                                                    std::span<const types::ColumnDef> schema,
                                                    const txn_dml::DmlPlan& plan,
                                                    std::span<const txn_dml::ColumnRange> ranges);

// For a WHERE clause of only `column = literal` conjuncts covering exactly one index's columns: the
// existing segment files the index names for that key, sorted and distinct (empty: no segment holds it).
// None when no index can answer.
std::optional<std::vector<fs::path>> index_candidate_segments(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    const parser::Expr* predicate, std::span<const types::ColumnDef> schema, const txn_dml::DmlPlan& plan);

// Whether the table's directory exists: false only when it is not there (ENOENT). Any other failure to
// look it up (EACCES, EIO) is thrown: taking it for "no segments" would skip their rows and report success.
bool table_dir_present(engine::EngineServices& engine, const fs::path& table_dir);

// The table's segments a statement with `predicate` may touch: those listed in `table_dir` (none when it
// is missing, `table_dir_present`), narrowed by partition, by clustering-key bounds, then by an exact index
// lookup.
std::vector<fs::path> candidate_segments(engine::EngineServices& engine, const fs::path& table_dir,
                                         std::string_view database, std::string_view table,
                                         const parser::Expr* predicate,
                                         std::span<const types::ColumnDef> schema,
                                         const txn_dml::DmlPlan& plan);

// ---- segment rows as DELETE and UPDATE read them

// One row group of a candidate segment left to match: rows [first, first + count) of group `group` of
// candidate `candidate`. DELETE and UPDATE hand these to the pool one group a task.
struct GroupTask {
    std::size_t candidate = 0;
    std::size_t group = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

}  // namespace korvel::sql::execution::dml_delete
