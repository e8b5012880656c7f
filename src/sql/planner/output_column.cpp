/*
 * Derives the name, type and decimal details of one projected expression from the columns it
 * reads. output_column_def tries its rules from the most specific to the general and returns at
 * the first that applies, so their order decides the result. Copying an input definition keeps the
 * details that column already carries; type inference is the fallback when there is none to copy.
 */
#include "sql/planner/output_column.h"

#include "base/ascii.h"
#include "sql/planner/decimal_scale.h"
#include "sql/planner/expr_type.h"

namespace korvel::sql::planner {

using types::ColumnDef;
using types::DataType;

namespace {

constexpr std::string_view kUnnamed = "expr";

// Matches a bare column reference only, not arithmetic over one. An index past the input gives
// null instead of a read out of range. The pointer leads into `input`, so callers copy the
// definition out.
const ColumnDef* oc_decimal_reference(const PlanExpr& e, const types::Schema& input) {
    const auto* c = e.as_if<PlanExpr::Column>();
    if (c == nullptr || c->index >= input.columns.size()) return nullptr;
    const ColumnDef& d = input.columns[c->index];
    return d.data_type == DataType::Decimal ? &d : nullptr;
}

// "sum(": what the names of an aggregate call's output columns start with, in lower case.
std::string oc_aggregate_prefix(planner::AggFunc f) {
    std::string out(parser::variant_name(f));
    for (char& c : out) c = common::ascii_lower(c);
    out += '(';
    return out;
}

// Only `name` is folded, so `prefix` must already be in lower case: "SUM(x)" matches "sum(", but
// nothing would match "SUM(".
bool oc_lower_starts_with(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (common::ascii_lower(name[k]) != prefix[k]) return false;
    }
    return true;
}

ColumnDef oc_named(ColumnDef d, const std::optional<std::string>& alias) {
    if (alias) d.name = *alias;
    return d;
}

}  // namespace

std::optional<ColumnDef> case_decimal_column(const PlanExpr::Case& c, const types::Schema& input) {
    for (const auto& [when, then] : c.when_clauses) {
        if (const ColumnDef* d = oc_decimal_reference(then, input)) return *d;
    }
    if (c.else_clause) {
        if (const ColumnDef* d = oc_decimal_reference(*c.else_clause, input)) return *d;
    }
    return std::nullopt;
}

ColumnDef output_column_def(const PlanExpr& e, const types::Schema& input,
                            const std::optional<std::string>& alias) {
    // A CASE without a direct DECIMAL branch falls through to type inference at the end.
    if (const auto* c = e.as_if<PlanExpr::Case>()) {
        if (std::optional<ColumnDef> d = case_decimal_column(*c, input)) {
            d->name = alias ? *alias : std::string(kUnnamed);
            return std::move(*d);
        }
    }
    if (const auto* a = e.as_if<PlanExpr::Aggregate>()) {
        // A prefix test: "count(*)" starts with "count(" as well.
        const std::string prefix = oc_aggregate_prefix(a->func);
        // If no input column has the prefix, the aggregate is not a column reference either and
        // ends at type inference.
        for (const ColumnDef& d : input.columns) {
            if (oc_lower_starts_with(d.name, prefix)) return oc_named(d, alias);
        }
    }
    if (const auto* c = e.as_if<PlanExpr::Column>(); c && c->index < input.columns.size()) {
        return oc_named(input.columns[c->index], alias);
    }
    ColumnDef d = ColumnDef::make(alias ? *alias : std::string(kUnnamed), infer_expr_type(e, input));
    // When the scale cannot be derived, scale and precision stay as ColumnDef::make set them.
    if (d.data_type == DataType::Decimal) {
        if (const std::optional<std::uint32_t> s = decimal_scale(e, input)) {
            d.scale = static_cast<std::int32_t>(*s);
            d.precision = 18;
        }
    }
    return d;
}

}  // namespace korvel::sql::planner
