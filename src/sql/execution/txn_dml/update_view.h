#pragma once
// What a transactional UPDATE does to the table's memtables, as the transaction sees them, recorded
// without changing any of them: the transaction's own pending rows get a rewritten batch to install at
// once (nobody else sees them); rows of committed memtables get a deletion for COMMIT plus a new version
// the transaction inserts into the same partition. Runs under the table's or the fixed partition's
// mutation lock; the lists belong to the caller. One statement per call.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/dml_update/row_rewrite.h"
#include "sql/parser/expr.h"
#include "storage/table_write/write_types.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::txn_dml {

using dml_update::AssignmentMap;
using dml_update::MatchedMemtableBatch;

struct OwnRowRewrite {
    storage::memtable::MemtablePtr memtable;
    storage::memtable::Memtable::BatchPtr batch_before;
    // What the memtable's pending data is replaced with at write-back.
    std::shared_ptr<types::RecordBatch> updated;
};

struct DeferredMemtableDelete {
    storage::memtable::MemtablePtr memtable;
    // Positions within the memtable's batch, ascending.
    std::vector<std::uint32_t> positions;
};

struct NewVersions {
    std::string partition;  // the old row's memtable partition, byte for byte
    types::RecordBatch batch;
};

// Each list in memtable order.
struct UpdateViewLists {
    std::vector<OwnRowRewrite> own_rewrites;
    std::vector<DeferredMemtableDelete> deferred_deletes;
    std::vector<NewVersions> new_versions;
};

// The statement's side of the staging: its SET values and WHERE clause and the two counters it owns (both
// added to saturating). No images are kept for the change feed: COMMIT announces the new versions'
// memtables as the transaction's later statements leave them.
struct UpdateViewStaging {
    const AssignmentMap& assignments;
    const eval::BoundPredicate* predicate = nullptr;
    std::uint64_t& matched_rows;
    std::uint64_t& staged_bytes;
    UpdateViewLists& lists;
};

// Fills the lists and counters from the live memtables committed or owned by `txn`, restricted to
// `fixed_partition` when given; rows the transaction already deleted are not seen. `ResourceBusy`
// "transaction UPDATE view staging exceeded mutation budget" when own-row rewrites take the staged bytes
// past the mutation budget, `charge_materialized_images`' error for new versions; memtable reload,
// alignment, predicate and batch errors as they come.
void stage_update_view(engine::EngineServices& engine, std::string_view database, std::string_view table,
                       std::span<const types::ColumnDef> schema, std::uint64_t txn,
                       const std::optional<std::string>& fixed_partition, UpdateViewStaging& staging);

// Adds twice the memory of the batch's columns to `staged_bytes` and fails with `ResourceBusy`
// "transaction UPDATE materialized {} bytes of updated row images, exceeding the {} byte in-memory mutation
// budget before write-back; commit or roll back and split the work" once the total passes the budget.
void charge_materialized_images(std::uint64_t& staged_bytes, const types::RecordBatch& images);

}  // namespace korvel::sql::execution::txn_dml
