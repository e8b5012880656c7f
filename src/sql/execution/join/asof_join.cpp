/*
 * Validates the ON condition of an ASOF join and joins left rows to an index of the right input.
 * check_on_condition turns the condition into key positions and a direction; AsofProbe then pulls
 * left rows one by one, finds at most one partner for each, stages the joined row and hands staged
 * rows out in batches. The left batch, the row position in it and the staged rows persist between
 * calls of next_batch, so successive calls must pass the same left operator.
 */
#include "sql/execution/join/asof_join.h"

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/expr_vec/expr_vec.h"

namespace korvel::sql::execution::asof_join {

using parser::BinaryOperator;
using planner::PlanExpr;
using types::DataType;
using types::ScalarValue;

namespace {

// Serves both as the staging limit in next_batch and as the largest slice that emit_staged_rows
// hands out.
constexpr std::size_t kAsofBatchRows = 4096;

bool asof_time_type(DataType t) {
    return t == DataType::Int64 || t == DataType::Float64 || t == DataType::Timestamp;
}

}  // namespace

// Recurses into the left side of an AND and loops on the right side. Results are added to `out`
// without clearing it, so the outermost caller passes an empty condition and a false flag, which
// the recursive calls share to notice a second inequality.
void analyze_on_condition(const PlanExpr& on, std::size_t left_columns, AsofCondition& out,
                          bool& time_key_found) {
    const PlanExpr* node = &on;
    while (true) {
        planner::check_walk_stack();
        const auto* b = node->as_if<PlanExpr::BinaryOp>();
        if (b == nullptr)
            throw DbError::sql("ASOF JOIN ON supports equality keys and one time-key inequality");
        if (b->op == BinaryOperator::And) {
            analyze_on_condition(*b->left, left_columns, out, time_key_found);
            node = b->right.get();
            continue;
        }
        const auto* l = b->left->as_if<PlanExpr::Column>();
        const auto* r = b->right->as_if<PlanExpr::Column>();
        if (l == nullptr || r == nullptr)
            throw DbError::sql("ASOF JOIN ON conditions must compare plain columns");
        std::uint64_t p = l->index;
        std::uint64_t q = r->index;
        BinaryOperator op = b->op;
        // The comparison has to turn round with its columns. With 3 left columns, column 4 <=
        // column 1 becomes column 1 >= column 4, so the direction below can be read with the left
        // side first.
        if (p >= left_columns && q < left_columns) {
            std::swap(p, q);
            op = static_cast<BinaryOperator>(expr_vec::mirrored(static_cast<std::uint8_t>(op)));
        } else if (!(p < left_columns && q >= left_columns)) {
            throw DbError::sql("ASOF JOIN ON conditions must span both join inputs");
        }
        // Positions in ON count across both inputs, while the index counts within the right one:
        // with 3 left columns, position 5 becomes 2.
        q -= left_columns;
        switch (op) {
            case BinaryOperator::Lt:
            case BinaryOperator::Gt:
            case BinaryOperator::Lte:
            case BinaryOperator::Gte:
                // A time range written as two inequalities is therefore refused, even when both
                // name the same columns.
                if (time_key_found) throw DbError::sql("ASOF JOIN accepts exactly one time-key inequality");
                time_key_found = true;
                out.left_time = p;
                out.right_time = q;
                out.direction = op == BinaryOperator::Gte   ? AsofDirection::AtOrBefore
                                : op == BinaryOperator::Gt  ? AsofDirection::Before
                                : op == BinaryOperator::Lte ? AsofDirection::AtOrAfter
                                                            : AsofDirection::After;
                return;
            case BinaryOperator::Eq:
                out.left_keys.push_back(p);
                out.right_keys.push_back(q);
                return;
            default:
                throw DbError::sql("ASOF JOIN ON supports equality keys and one time-key inequality");
        }
    }
}

AsofCondition check_on_condition(const PlanExpr& on, const types::Schema& left_schema,
                                 const types::Schema& right_schema) {
    AsofCondition c;
    bool time_key_found = false;
    analyze_on_condition(on, left_schema.columns.size(), c, time_key_found);
    // Tested before the positions are used, because left_time and right_time default to 0 and
    // would otherwise pass for a real choice of the first columns.
    if (!time_key_found)
        throw DbError::sql("ASOF JOIN requires one time-key inequality in ON, e.g. l.ts >= r.ts");
    if (c.left_keys.empty())
        throw DbError::sql("ASOF JOIN requires at least one equality key besides the time key");
    const auto& lc = left_schema.columns;
    const auto& rc = right_schema.columns;
    // A time column outside its schema fails the type test.
    if (c.left_time >= lc.size() || !asof_time_type(lc[c.left_time].data_type) || c.right_time >= rc.size() ||
        !asof_time_type(rc[c.right_time].data_type)) {
        throw DbError::sql("ASOF JOIN time key must be TIMESTAMP, INT64 or DOUBLE");
    }
    const DataType lt = lc[c.left_time].data_type;
    const DataType rt = rc[c.right_time].data_type;
    // Times of different types have no order in the index, and find_nearest counts such pairs as
    // equal, so without this test it would return partners that have nothing to do with time.
    if (lt != rt) {
        throw DbError::sql(fmt::format("ASOF JOIN time keys must have the same type (left {}, right {})",
                                       types::data_type_sql_name(lt), types::data_type_sql_name(rt)));
    }
    return c;
}

// The index must have been built from this same condition and these schemas, as the probe takes
// the keys from the index but the left time and the direction from the condition. The column types
// are copied because rows are padded to the schema's width and unmatched rows need typed NULLs.
AsofProbe::AsofProbe(parser::JoinType join_type, AsofCondition condition, AsofIndex index,
                     const types::Schema& left_schema, const types::Schema& right_schema,
                     std::shared_ptr<const types::Schema> output_schema)
    : join_type_(join_type),
      condition_(std::move(condition)),
      index_(std::move(index)),
      output_schema_(std::move(output_schema)) {
    for (const auto& d : left_schema.columns) left_types_.push_back(d.data_type);
    for (const auto& d : right_schema.columns) right_types_.push_back(d.data_type);
}

std::optional<std::vector<ScalarValue>> AsofProbe::next_left_row(operators::Operator& left) {
    // A loop, not a single test, so that empty batches are skipped. left_done_ keeps the left
    // operator from being asked again after it has reported its end.
    while (!left_buffer_ || left_row_ >= left_buffer_->num_rows()) {
        if (left_done_) return std::nullopt;
        left_buffer_ = left.next_batch();
        left_row_ = 0;
        if (!left_buffer_) {
            left_done_ = true;
            return std::nullopt;
        }
    }
    const auto& cols = left_buffer_->columns();
    std::vector<ScalarValue> row;
    row.reserve(left_types_.size());
    for (std::size_t c = 0; c < left_types_.size(); ++c) {
        // A column the batch lacks is filled with NULL, so each row has the width of the left
        // schema and the right values start at the same position.
        row.push_back(c < cols.size() ? cols[c].scalar(left_row_) : ScalarValue::null(DataType::Int64));
    }
    ++left_row_;
    return row;
}

std::optional<types::RecordBatch> AsofProbe::next_batch(operators::Operator& left) {
    // Rows staged by an earlier call go first; then rows are staged until a batch is full or the left
    // input ends.
    if (emit_cursor_ < staged_rows_.size()) return emit_staged_rows();
    while (true) {
        std::optional<std::vector<ScalarValue>> row = next_left_row(left);
        // At the end of the left input the partly filled stage goes out; with nothing staged this
        // returns none, which ends the join.
        if (!row) return emit_staged_rows();
        std::optional<AsofPosition> partner;
        const std::vector<AsofEntry>* entries = index_.lookup(*row);
        // The NULL test is needed because find_nearest treats a time without order as equal to the
        // entries and would return a partner for it.
        if (entries != nullptr && condition_.left_time < row->size() &&
            !(*row)[condition_.left_time].is_null()) {
            partner = AsofIndex::find_nearest(*entries, (*row)[condition_.left_time], condition_.direction);
        }
        if (partner) {
            // The row is moved only here, after the lookup and the search have read it.
            staged_rows_.push_back(
                StagedRow{std::move(*row), index_.row_values(*partner, right_types_.size())});
        } else if (join_type_ == parser::JoinType::LeftAsof) {
            // The NULLs take the types of the right columns. For other join types a left row
            // without partner is dropped.
            std::vector<ScalarValue> nulls;
            nulls.reserve(right_types_.size());
            for (DataType t : right_types_) nulls.push_back(ScalarValue::null(t));
            staged_rows_.push_back(StagedRow{std::move(*row), std::move(nulls)});
        }
        if (staged_rows_.size() >= kAsofBatchRows) return emit_staged_rows();
    }
}

// Takes at most 4096 rows from the cursor on: 5000 staged rows would go out as 4096 and then 904.
std::optional<types::RecordBatch> AsofProbe::emit_staged_rows() {
    const std::size_t s = emit_cursor_;
    const std::size_t e = std::min(staged_rows_.size(), s + kAsofBatchRows);
    if (s >= e) return std::nullopt;
    types::RecordBatch out = join_hashtable::staged_rows_batch(output_schema_, left_types_.size(),
                                                               std::span(staged_rows_).subspan(s, e - s));
    emit_cursor_ = e;
    // The stage is emptied only once all of it was handed out, and the cursor must return to 0
    // with it; left at 4096, it would lie beyond the next staged rows and they would be lost.
    if (e == staged_rows_.size()) {
        staged_rows_.clear();
        emit_cursor_ = 0;
    }
    return out;
}

}  // namespace korvel::sql::execution::asof_join
