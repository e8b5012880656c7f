#pragma once
// UPDATE inside an explicit transaction: committed rows are left as others see them and get a deletion for
// COMMIT, their new versions become pending rows of the transaction in the partition the old row lived in,
// and the transaction's own pending rows are rewritten in place. The new rows are first written under a
// private statement id and handed to the transaction only once every step has succeeded, so a failed
// statement leaves the transaction exactly as it was. Runs under the statement's lock scope; one statement
// per call, on the statement's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"
#include "sql/execution/dml_update/assignments.h"
#include "sql/execution/txn_dml/txn_entry.h"
#include "sql/execution/txn_dml/update_view.h"

namespace korvel::storage::pubsub {
class ChangeSink;
}  // namespace korvel::storage::pubsub
namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::txn_dml {

// Named steps of the write-back: after the new versions were appended under the statement id, and before
// they are discarded again after a failure.
inline constexpr std::string_view kTxnUpdateAfterNewVersions = "txn_update.after_new_versions";
inline constexpr std::string_view kTxnUpdateBeforeDiscard = "txn_update.before_discard";

// What the statement hands the staging; plain references the caller keeps alive for the call.
struct TxnUpdateInputs {
    engine::EngineServices& engine;
    std::uint64_t txn = 0;
    std::string database;
    std::string table;
    const DmlPlan& plan;
    const dml_update::AssignmentMap& assignments;
    std::filesystem::path table_dir;
};

// The statement's accumulators: the memtable side as `stage_update_view` fills it, the segment side
// appended to the same re-insert and event lists.
struct StagedTxnUpdate {
    std::uint64_t updated_rows = 0;
    // Twice the memory of every new-image batch built so far, plus own-row rewrites' image bytes.
    std::uint64_t materialized_bytes = 0;
    UpdateViewLists memtables;
    std::vector<SegmentDeleteEntry> segments;  // segment order
};

// The whole statement under the lock scope: the pinned-table refusal, the staging of both sides, the total
// charge check, the write-back under a fresh statement id and, on its failure, the discard of that id's rows
// and buffer entries. The rows updated.
std::uint64_t stage_transactional_update(const TxnUpdateInputs& in);

// The segment side: for each listed segment, the rows the predicate matches that are neither deleted in the
// segment nor already deferred by the transaction, their new images (charged by
// `charge_materialized_images`) appended to the re-insert list under the segment file's partition key, and
// one entry per segment with a match. Reader, read, predicate and SET errors as they come; nothing changes.
void stage_segment_row_updates(const TxnUpdateInputs& in, std::span<const std::filesystem::path> segments,
                               StagedTxnUpdate& staged);

// What the transaction would be charged once the statement is written back: its current charge plus every
// re-insert batch, own-row image bytes and 48 bytes per deferred row, saturating.
std::uint64_t txn_update_total_charge(engine::EngineServices& engine, std::uint64_t txn,
                                      const StagedTxnUpdate& staged);

// The write-back under `statement_id`: new versions appended as the id's pending rows, the id's charge moved
// onto the transaction, the deferred deletes recorded, own memtables rewritten, the id's
// memtables handed to the transaction. Each step undoes its own buffer changes on failure; the caller
// discards the id's rows.
void apply_staged_update(const TxnUpdateInputs& in, StagedTxnUpdate& staged, std::uint64_t statement_id);

}  // namespace korvel::sql::execution::txn_dml
