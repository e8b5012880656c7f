#pragma once
// The operator above each input of a join: it reshapes every batch of its child to the schema the planner
// expects for that input (the same columns, in the same order, under the expected definitions), looking
// columns up by name and supplying an all-NULL column for one the child lacks. It refuses IN-list filters,
// so a join's filter stops here. Owns its child; used by the query's thread only.

#include <cstddef>
#include <optional>
#include <vector>

#include "sql/execution/base/operator.h"
#include "types/column_array.h"
#include "types/column_def.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::operators {

// A column of `rows` NULLs of type `type`.
types::ColumnArray null_column(types::DataType type, std::size_t rows);
// The same rows for a column nothing reads: of an integer-like type as runs of no value, which cost only
// the NULL bitmap; of another type as `null_column`.
types::ColumnArray null_rows(types::DataType type, std::size_t rows);

class SchemaAdapterExec final : public Operator {
  public:
    SchemaAdapterExec(std::vector<types::ColumnDef> expected, OperatorPtr child);

    // ---- rows
    // A batch whose names (exactly) and types already match passes untouched. Otherwise each expected
    // column is found in the batch by `Schema::column_index` (ASCII case ignored, former names too) or
    // made all NULL; a found column of another type fails the batch's construction (`Internal`).
    std::optional<types::RecordBatch> next_batch() override;
    // The child's rows fed inside its row-group tasks, each batch reshaped there.
    bool drain_row_groups(scan::RowGroupSink& sink) override;
    bool drains_in_place() const override { return child_->drains_in_place(); }
    // One batch reshaped as `next_batch` does; safe from any thread.
    types::RecordBatch reshape(types::RecordBatch batch) const;

    const types::Schema& expected() const { return *expected_; }
    const Operator& child() const { return *child_; }

  private:
    std::shared_ptr<const types::Schema> expected_;
    OperatorPtr child_;
};

}  // namespace korvel::sql::execution::operators
