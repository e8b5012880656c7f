#pragma once
// What decorrelation reads from outside the plan: the snapshots correlated planning took of each
// subquery's tables, and the evaluators' rules for the constant conditions it folds. Query execution
// implements it over the statement's subquery registry, so that the rewrite itself stays with the
// optimizer. Read on the statement's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/planner/context.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::optimizer::decorrelate {

class DecorrelationSource {
  public:
    using Batches = std::vector<std::shared_ptr<types::RecordBatch>>;

    // The schemas of subquery `id`'s tables by FROM key; none when no snapshot has that id.
    virtual std::optional<planner::TableSchemaMap> snapshot_schemas(std::uint64_t id) const = 0;
    // The batches subquery `id`'s snapshot read of `table`; none when it holds none.
    virtual std::optional<Batches> snapshot_batches(std::uint64_t id, const std::string& table) const = 0;
    // The value of a constant parsed expression as the constant evaluator gives it; none when it fails.
    virtual std::optional<types::ScalarValue> constant_value(const parser::Expr& e) const = 0;
    // Two non-NULL values compared as the row operators compare them.
    virtual bool compare(const types::ScalarValue& a, parser::BinaryOperator op,
                         const types::ScalarValue& b) const = 0;

  protected:
    DecorrelationSource() = default;
    DecorrelationSource(const DecorrelationSource&) = default;
    DecorrelationSource& operator=(const DecorrelationSource&) = default;
    ~DecorrelationSource() = default;
};

}  // namespace korvel::sql::optimizer::decorrelate
