#pragma once
// The subqueries in a SELECT's expressions, planned once before the SELECT itself is: one that runs on its
// own is folded into its value (a boolean, a constant, an IN list). One that fails on its own for a name
// its FROM clause does not bind, at the top level of the query, is correlated: its local part becomes a
// standalone SELECT whose outer references are parameter markers, the WHERE conjuncts that reach outward
// are held apart, its tables are read once, and the subquery becomes a `Correlated` expression that the
// runtime evaluates per outer row (or decorrelation turns into a join).
//
//   plan_statement_subqueries(stmt, runner, &outer_scope, true);
//
// One level of correlation only; a correlated subquery is a single SELECT without parameter markers. A
// scalar's column is its SELECT's as planned over the tables' schemas, before anything runs. What runs (the
// standalone tries, the derived tables, the reads) is the runner's; planning only decides and rewrites.

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/planner/context.h"

namespace korvel::sql::parser {
struct FromClause;
struct Statement;
}  // namespace korvel::sql::parser
namespace korvel::sql::planner {

struct FromColumns;

// What subquery planning asks of the engine that runs queries, in one statement's database and
// transaction. Each call passes the errors of what it runs unchanged.
class SubqueryRunner {
  public:
    // The tables one correlated subquery reads, held until `keep` hands them to the runtime.
    class Reads {
      public:
        virtual ~Reads() = default;
        // Reads every table `from` names, a derived one from those `run_derived_tables` ran, and gives
        // their schemas by qualified name; valid until `keep`.
        virtual const TableSchemaMap& read_tables(const parser::FromClause& from) = 0;
        // Hands what was read (nothing, without a FROM clause) to the runtime: the id the `Correlated`
        // form names.
        virtual std::uint64_t keep() = 0;
    };

    virtual ~SubqueryRunner() = default;

    // The subquery run on its own and folded into its value: EXISTS a boolean literal (`negated` applied),
    // a scalar the literal of its value, IN (`lhs` its tested expression) the answer's shared list.
    virtual parser::Expr fold(parser::CorrelatedSubquery::Kind kind, bool negated, const parser::Expr* lhs,
                              const parser::Statement& subquery) = 0;
    // Every subquery of `statement` folded as an uncorrelated one, in place.
    virtual void fold_all(parser::Statement& statement) = 0;
    // Runs the derived tables of `statement`'s own FROM clause and rewrites each into its table entry;
    // the reads of the subquery start here.
    virtual std::unique_ptr<Reads> run_derived_tables(parser::Statement& statement) = 0;
};

// A SELECT's select list (`*` skipped), WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET in that
// order; a set operation's operands and its own clauses without an outer scope. Without `outer` or off the
// top level nothing becomes correlated: every subquery folds or its error is thrown as it is. The first
// error ends the walk.
void plan_statement_subqueries(parser::Statement& statement, SubqueryRunner& runner,
                               const FromColumns* outer, bool top_level);

// One subquery: its folded value or its `Correlated` form. `lhs` is IN's tested expression (kind In only).
// `Sql` "correlated subqueries must be a single SELECT", "parameter markers (?) are not supported inside
// correlated subqueries", "nested correlated subqueries are not supported (only one level of correlation
// is supported): {}" (the inner error's display text), the errors of name resolution and of the reads.
parser::Expr plan_correlated_subqueries(SubqueryRunner& runner, parser::CorrelatedSubquery::Kind kind,
                                        bool negated, const parser::Expr* lhs, const parser::Statement& subquery,
                                        const FromColumns* outer, bool top_level);

// AND's conjuncts, left side first, recursively; anything else is one conjunct.
std::vector<parser::Expr> split_conjuncts(parser::Expr expr);

}  // namespace korvel::sql::planner
