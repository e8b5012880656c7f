#pragma once
// Rewrites every tree of inner joins of three or more relations into the cheapest left-deep order the
// estimates find: exhaustively up to eight relations, greedily above (checking the query's cancellation at
// each step, as the exhaustive search does per set of relations). Only the order of the inner joins
// and the placement of their conditions change; a Project restores the column order and names. Runs in
// query execution after the optimizer rules, on the query's thread; fails only by the query's cancellation
// (a tree it declines stays as it was).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/optimizer/cardinality.h"
#include "sql/optimizer/join_size.h"
#include "sql/planner/plan.h"

namespace korvel::sql::optimizer::join_order {

// Up to this many relations every left-deep order is searched.
inline constexpr std::size_t kExhaustiveRelations = 8;
// Above, each greedy step weighs at most this many of the smallest relations that connect to the order so far.
inline constexpr std::size_t kGreedyCandidates = 16;

// A leaf of a flattened tree. Its columns carry global ids: consecutive per relation, in flattening order
// (left before right), so output column k of the tree before reordering has id k.
struct JoinRelation {
    const planner::LogicalPlan* plan = nullptr;  // borrowed from the tree being reordered
    types::Schema schema;
    std::vector<std::uint64_t> ids;
    DistinctCountMap distinct_counts;  // by global id
    std::vector<KeySet> key_sets;      // by global id
    std::uint64_t rows = 1;            // at least 1
    std::uint32_t index = 0;
};

// One AND-conjunct of the tree's join conditions, over global ids, and the relations it reads.
struct JoinPredicate {
    planner::PlanExpr expr;
    std::vector<std::uint32_t> relations;  // ascending, without repeats
};

// One flattened tree: owned by one call of `reorder_joins`, borrowing the leaves of the tree it came from.
struct JoinGraph {
    std::vector<JoinRelation> relations;
    std::vector<JoinPredicate> predicates;  // deeper joins' conditions first
};

// A partial left-deep order and its estimates; the plan is built only for the winner.
struct JoinCandidate {
    std::vector<std::uint64_t> ids;  // output columns in join order
    DistinctCountMap distinct_counts;
    std::vector<KeySet> key_sets;
    unsigned __int128 cost = 0;  // saturating
    std::vector<std::uint32_t> order;
    std::uint64_t rows = 0;
};

// Membership of relations in a candidate, by relation index.
using RelationSet = std::vector<char>;

planner::LogicalPlan reorder_plan(planner::LogicalPlan plan, const StatisticsSource& ctx);
// `join` is an Inner Join; none means it stays as it is.
std::optional<planner::LogicalPlan> reorder_joins(const planner::LogicalPlan& join, const StatisticsSource& ctx);

// None when the tree cannot be flattened safely (a condition reading a subquery or a column outside its join).
std::optional<JoinGraph> flatten_join_tree(const planner::LogicalPlan& join, const StatisticsSource& ctx);
std::vector<const planner::PlanExpr*> connecting_predicates(const JoinGraph& g, const RelationSet& in_candidate,
                                                            std::uint32_t relation);
JoinCandidate relation_candidate(const JoinRelation& r);
JoinCandidate extend_candidate(const JoinCandidate& c, const JoinRelation& r,
                               std::span<const planner::PlanExpr* const> predicates);
// (cost, rows, order) compared in that sequence.
bool candidate_less(const JoinCandidate& a, const JoinCandidate& b);
// Predicates reading at most one relation: no join step uses them.
std::vector<const planner::PlanExpr*> residual_predicates(const JoinGraph& g);
// The joined tree of a complete order, with its residual Filter and, where the column order moved, the
// Project that restores it under the names of `output`.
planner::LogicalPlan build_ordered_plan(const JoinGraph& g, const JoinCandidate& winner,
                                        std::span<const types::ColumnDef> output);

}  // namespace korvel::sql::optimizer::join_order
