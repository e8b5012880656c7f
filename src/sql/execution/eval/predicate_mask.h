#pragma once
// Selection masks of UPDATE and DELETE: one byte per row of a candidate batch, 1 where the parsed WHERE
// clause is TRUE. The planner binds the clause (`planner::plan_dml_condition`) and the SELECT filter's
// evaluator runs it, so both statements keep the rows a SELECT's WHERE keeps; this file only fits each
// batch to the binding. A statement binds its clause once (`BoundPredicate`) and its tasks share the
// binding; any thread. The storage layer receives a mask of it as its `PredicateMask`.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "sql/parser/expr.h"
#include "sql/planner/dml_condition.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::eval {

using Mask = std::vector<std::uint8_t>;

// A WHERE clause of one statement bound once against the table's columns. A batch of another schema (the
// predicate's columns alone, read narrow; a memtable batch under a column's former name) is bound once for
// that schema too, and the binding kept for the statement's later batches of it. Safe to share between
// the tasks of one statement.
class BoundPredicate {
  public:
    // Nothing fails here: what the binding refuses, and a literal that does not convert to its column's
    // type, fail on `mask` as they would on the first batch, also one without rows.
    BoundPredicate(parser::Expr predicate, std::span<const types::ColumnDef> schema);

    const parser::Expr& expr() const { return predicate_; }
    // What the binding against the table's columns refused, so that a statement fails before its first
    // batch is read.
    void check() const {
        if (binding_.condition.refusal) throw *binding_.condition.refusal;
    }
    Mask mask(const types::RecordBatch& batch, std::span<const types::ColumnDef> schema) const;

    // The clause against one schema.
    struct Binding {
        std::vector<types::ColumnDef> schema;
        planner::DmlCondition condition;
    };

  private:
    // The binding kept for `schema` from an earlier batch; null when there is none.
    const Binding* kept_binding(std::span<const types::ColumnDef> schema) const;

    parser::Expr predicate_;
    Binding binding_;
    // Bindings for the other schemas met, a few at most and never dropped; a list, so that a reference
    // into it stays valid while others are added.
    mutable std::mutex others_mutex_;
    mutable std::list<Binding> others_;
};

// Errors of the evaluator and the refusals of the binding, and conversion errors of a literal compared with a column or bounding its
// BETWEEN (also over a batch without rows), reach the caller.
Mask predicate_mask(const parser::Expr& predicate, const types::RecordBatch& batch,
                    std::span<const types::ColumnDef> schema);

}  // namespace korvel::sql::execution::eval
