#pragma once
// An aggregate over one table answered from the table's segment metadata when the fold can, otherwise by
// the ordinary pipeline (a scan under a hash aggregate). The choice is made once, on the first call that
// gets past cancellation; a failed attempt leaves it open for the next call. Owned by its operator tree;
// driven by the query's thread only.
//
//   FoldedAggregateExec op(spec, storage, meta, "db", groups, calls, schema, spill_place);
//   while (auto b = op.next_batch()) { ... }

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/execution/base/operator.h"
#include "sql/execution/operators/aggregate/aggregate_exec.h"
#include "sql/execution/scan/scan_spec.h"
#include "sql/execution/scan/scan_storage.h"
#include "sql/planner/plan.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

class FoldedAggregateExec final : public Operator {
  public:
    // Nothing decided yet.
    struct Unresolved {};
    // The metadata answer until it has been handed out; none afterwards.
    struct Ready {
        std::optional<types::RecordBatch> batch;
    };
    // The ordinary pipeline, to which every call is passed.
    struct Delegated {
        std::unique_ptr<aggregate::AggregateExec> aggregate;
    };
    using FoldedState = std::variant<Unresolved, Ready, Delegated>;

    // `input_schema`: the scan's planned output columns, which the group expressions and calls are bound to
    // and which the fallback scan produces. `spill_place`: where the fallback aggregate spills.
    FoldedAggregateExec(scan::ScanSpec spec, scan::ScanStorage storage,
                        storage::catalog::schema::TableMeta table_meta, std::string database,
                        std::vector<planner::PlanExpr> group_exprs,
                        std::vector<planner::AggregateExpr> aggregates, types::Schema input_schema,
                        storage::spill::SpillPlace spill_place);

    // ---- rows
    // Checks the query's cancellation first on every call, whatever the state.
    std::optional<types::RecordBatch> next_batch() override;

    bool resolved() const { return !std::holds_alternative<Unresolved>(state_); }
    // True once the fold declined and the ordinary pipeline runs.
    bool delegated() const { return std::holds_alternative<Delegated>(state_); }

  private:
    void resolve();

    scan::ScanSpec spec_;
    scan::ScanStorage storage_;
    storage::catalog::schema::TableMeta table_meta_;
    std::string database_;
    // The group expressions and calls, kept in the form the fold takes them.
    scan::AggregateShape shape_;
    types::Schema input_schema_;
    storage::spill::SpillPlace spill_place_;
    FoldedState state_;
};

}  // namespace korvel::sql::execution::operators
