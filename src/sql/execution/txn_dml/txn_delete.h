#pragma once
// A DELETE inside an explicit transaction, staged under the statement's lock scope: the transaction's own
// pending rows go at once (nobody else sees them), rows of committed memtables and segments become
// deletions COMMIT applies, with the images their change events need taken now while the rows are there.
// Any request worker, one statement per call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/execution/base/dml_plan.h"

namespace korvel::sql::execution::engine {
class EngineServices;
}  // namespace korvel::sql::execution::engine
namespace korvel::storage::pubsub {
class ChangeSink;
}  // namespace korvel::storage::pubsub

namespace korvel::sql::execution::txn_dml {

struct TxnDeleteStaging {
    std::string_view database;
    std::string_view table;
    const DmlPlan& plan;
    // The lock scope the statement holds (none: the whole table), recorded for COMMIT to take again.
    std::optional<std::vector<std::string>> partitions;
    std::filesystem::path table_dir;
    // Asked whether anyone listens; the engine's hub when null.
    const storage::pubsub::ChangeSink* subscriptions = nullptr;
};

// The rows deleted: own pending rows, committed memtable rows and segment rows, each counted once per
// transaction. Run with the scope's locks held. Nothing of the transaction's buffer changes on failure.
// `ResourceBusy` "table '{}.{}' is being modified by another open transaction; ...", the deferred budget's
// "transaction deferred mutations would charge ..." and the charge's "transaction in-memory mutation budget
// exceeded: ..."; `Internal` "transactional DELETE target left pending state" when a flush took over one
// of the transaction's own memtables; matching, listing and read errors as they come.
std::uint64_t stage_transactional_delete(engine::EngineServices& engine, std::uint64_t txn,
                                         const TxnDeleteStaging& in);

}  // namespace korvel::sql::execution::txn_dml
