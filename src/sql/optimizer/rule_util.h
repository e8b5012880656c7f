#pragma once
// Shared pieces of the rule implementations: the in-place form every rule is written in, and saturating
// row counts. Internal to the optimizer.

#include <cstdint>
#include <limits>

#include "sql/optimizer/optimizer.h"

namespace korvel::sql::optimizer::detail {

// Runs an in-place rewrite (`bool fn(LogicalPlan&)`) as a rule: the plan moves in, is changed where it
// stands, and moves out.
template <bool (*Fn)(LogicalPlan&)>
RuleResult run_in_place(LogicalPlan plan) {
    const bool changed = Fn(plan);
    return RuleResult{std::move(plan), changed};
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Replaces `slot` by the child it owns (the child is moved out first, so the old node dies safely).
inline void replace_with_child(LogicalPlan& slot, planner::Box<LogicalPlan>& child) {
    LogicalPlan tmp = std::move(*child);
    slot = std::move(tmp);
}

}  // namespace korvel::sql::optimizer::detail

namespace korvel::sql::optimizer::detail {

// The one input of Filter, Project, Aggregate, Sort, Limit, TopN, Distinct and Window; null for the rest.
inline planner::Box<LogicalPlan>* unary_input(LogicalPlan& p) {
    using P = LogicalPlan;
    if (auto* n = p.as_if<P::Filter>()) return &n->input;
    if (auto* n = p.as_if<P::Project>()) return &n->input;
    if (auto* n = p.as_if<P::Aggregate>()) return &n->input;
    if (auto* n = p.as_if<P::Sort>()) return &n->input;
    if (auto* n = p.as_if<P::Limit>()) return &n->input;
    if (auto* n = p.as_if<P::TopN>()) return &n->input;
    if (auto* n = p.as_if<P::Distinct>()) return &n->input;
    if (auto* n = p.as_if<P::Window>()) return &n->input;
    return nullptr;
}

inline const planner::Box<LogicalPlan>* unary_input(const LogicalPlan& p) {
    return unary_input(const_cast<LogicalPlan&>(p));
}

}  // namespace korvel::sql::optimizer::detail
