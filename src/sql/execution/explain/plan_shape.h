#pragma once
// The shape of an optimised plan: one line of text in which whatever varies between runs of the same query
// (literals, IN lists, LIKE patterns, BETWEEN bounds, offsets) is left out, and its fingerprint, the key
// of the query's performance baseline. Pure functions; they never fail and never read the catalog.
//
//   const std::string shape = plan_shape(plan);   // "Filter((c0Gt?);Scan(t;projection=Some([0, 1]);filter=none))"
//   const std::string key = plan_fingerprint(shape);  // "7fe5e0d4c13ec8ac"

#include <string>
#include <string_view>

#include "sql/planner/plan.h"

namespace korvel::sql::execution::explain {

std::string expr_shape(const planner::PlanExpr& expr);
std::string plan_shape(const planner::LogicalPlan& plan);

// FNV-1a 64 over the shape's bytes, as 16 lower-case hexadecimal digits.
std::string plan_fingerprint(std::string_view shape);

}  // namespace korvel::sql::execution::explain
