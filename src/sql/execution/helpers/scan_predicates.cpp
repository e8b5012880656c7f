/*
 * Walks down the AND nodes of a predicate and turns each leaf that has one of two simple shapes
 * into an entry. Other leaves are dropped silently, which is sound because the whole predicate
 * still decides each row and an entry only narrows what is read. An OR is not entered, since one
 * side alone would exclude rows that the other side admits.
 */
#include "sql/execution/helpers/scan_predicates.h"

#include <optional>

#include "types/record_batch.h"

namespace korvel::sql::execution::helpers::scan_predicates {

using parser::BinaryOperator;
using parser::Expr;

namespace {

std::optional<std::uint8_t> code_of(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq: return 0;
        case BinaryOperator::Lt: return 1;
        case BinaryOperator::Lte: return 2;
        case BinaryOperator::Gt: return 3;
        case BinaryOperator::Gte: return 4;
        default: return std::nullopt;
    }
}

}  // namespace

void collect_conjuncts(const Expr& predicate, std::span<const types::ColumnDef> schema,
                       std::vector<ScanPredicate>& out) {
    if (const auto* b = predicate.as_if<Expr::BinaryOp>()) {
        if (b->op == BinaryOperator::And) {
            collect_conjuncts(*b->left, schema, out);
            collect_conjuncts(*b->right, schema, out);
            return;
        }
        const auto code = code_of(b->op);
        const auto* col = b->left->as_if<Expr::Column>();
        const auto* lit = b->right->as_if<Expr::Literal>();
        // The literal must be on the right: 5 < x is not turned round and gives no entry.
        if (!code || !col || !lit) return;
        const auto pos = types::Schema::column_index(schema, col->name);
        if (!pos) return;
        // A DECIMAL literal with a scale of its own bounds the stored integers only at that scale.
        if (lit->decimal_scale && lit->value.data_type() == types::DataType::Decimal) {
            const types::ColumnDef& def = schema[*pos];
            const std::int32_t at = def.data_type == types::DataType::Decimal ? def.scale : 0;
            // A column at scale 2 stores 1.50 as 150, while the literal 1.5 at scale 1 holds 15;
            // comparing those integers would bound the wrong rows. A column of another type counts
            // as scale 0.
            if (static_cast<std::int64_t>(*lit->decimal_scale) != at) return;
        }
        out.push_back({lit->value, *pos, *code});
        return;
    }
    if (const auto* no = predicate.as_if<Expr::UnaryNot>()) {
        const auto* is_null = no->expr->as_if<Expr::IsNull>();
        const auto* col = is_null ? is_null->expr->as_if<Expr::Column>() : nullptr;
        if (!col) return;
        if (const auto pos = types::Schema::column_index(schema, col->name)) {
            out.push_back({types::ScalarValue::null(schema[*pos].data_type), *pos, 0});
        }
    }
}

}  // namespace korvel::sql::execution::helpers::scan_predicates
