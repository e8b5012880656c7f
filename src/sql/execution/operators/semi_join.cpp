/*
 * Returns the outer rows that have a matching inner row, or with anti_ set those that have none,
 * each at most once and with the outer columns only. The constructor splits the join condition
 * into key pairs for a hash table and a residual predicate. The first next_batch reads the whole
 * inner side into the table; after that outer batches are pulled one at a time, probe_batch flags
 * their rows, and the wanted ones are gathered into output batches. The current outer batch, its
 * flags and the next row to look at stay in members between calls, so an output batch may end in
 * the middle of an outer one.
 */
#include "sql/execution/operators/semi_join.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/config/engine_settings.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "sql/execution/filter/evaluate_predicate.h"

namespace korvel::sql::execution::operators {

using join_hashtable::JoinHashTable;
using planner::PlanExpr;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

// Upper bound on the rows of one output batch; the gathering loop stops exactly at it.
constexpr std::size_t kSemiBatchRows = 4096;

types::Schema sj_concat(const types::Schema& a, const types::Schema& b) {
    types::Schema out = a;
    out.columns.insert(out.columns.end(), b.columns.begin(), b.columns.end());
    return out;
}

}  // namespace

namespace semi_join {

// Column indexes in the condition count through the outer columns and then the inner ones. With 3
// outer columns, "column 4 = column 0" gives outer key 0 and inner key 1, whichever side of the
// equality each stands on.
SplitCondition split_condition(const PlanExpr& condition, std::size_t outer_columns) {
    SplitCondition out;
    std::vector<PlanExpr> rest;
    for (PlanExpr& c : PlanExpr::split_conjuncts(condition)) {
        const auto* b = c.as_if<PlanExpr::BinaryOp>();
        const auto* l = b != nullptr && b->op == parser::BinaryOperator::Eq
                            ? b->left->as_if<PlanExpr::Column>()
                            : nullptr;
        const auto* r = b != nullptr && b->op == parser::BinaryOperator::Eq
                            ? b->right->as_if<PlanExpr::Column>()
                            : nullptr;
        if (l != nullptr && r != nullptr) {
            if (l->index < outer_columns && r->index >= outer_columns) {
                out.outer_keys.push_back(l->index);
                out.inner_keys.push_back(r->index - outer_columns);
                continue;
            }
            if (r->index < outer_columns && l->index >= outer_columns) {
                out.outer_keys.push_back(r->index);
                out.inner_keys.push_back(l->index - outer_columns);
                continue;
            }
        }
        // Everything else stays in the residual, including an equality between two columns of the
        // same side, which cannot serve as a key pair.
        rest.push_back(std::move(c));
    }
    out.residual = planner::conjoin_conjuncts(std::move(rest));
    return out;
}

}  // namespace semi_join

SemiJoinExec::SemiJoinExec(std::unique_ptr<Operator> outer, std::unique_ptr<Operator> inner,
                           PlanExpr condition, types::Schema outer_schema, types::Schema inner_schema,
                           bool anti)
    : SemiJoinExec(
          std::move(outer), std::move(inner), std::move(condition), std::move(outer_schema),
          std::move(inner_schema), anti,
          common::QueryMemoryPool::limit_for(common::config::buffer_settings().query_memory_limit_mb)) {}

SemiJoinExec::SemiJoinExec(std::unique_ptr<Operator> outer, std::unique_ptr<Operator> inner,
                           PlanExpr condition, types::Schema outer_schema, types::Schema inner_schema,
                           bool anti, std::uint64_t memory_limit, common::QueryMemoryPool* pool)
    : inner_schema_(std::move(inner_schema)),
      condition_(std::move(condition)),
      outer_(std::move(outer)),
      inner_(std::move(inner)),
      memory_limit_(memory_limit),
      anti_(anti) {
    // The by-value outer_schema is still needed here, for the key rules and for the combined
    // schema, so it is moved into outer_schema_ only after them.
    semi_join::SplitCondition split = semi_join::split_condition(condition_, outer_schema.columns.size());
    outer_keys_ = std::move(split.outer_keys);
    inner_keys_ = std::move(split.inner_keys);
    residual_ = std::move(split.residual);
    const std::vector<std::size_t> outer_keys(outer_keys_.begin(), outer_keys_.end());
    const std::vector<std::size_t> inner_keys(inner_keys_.begin(), inner_keys_.end());
    // Outer side left, inner side right.
    const std::vector<join_hashtable::KeyPairRule> key_rules =
        join_hashtable::key_pair_rules(outer_schema.columns, outer_keys, inner_schema_.columns, inner_keys);
    std::vector<join_hashtable::KeySideRule> build_rules;
    for (const join_hashtable::KeyPairRule& r : key_rules) {
        // The two rule lists stay parallel to the key lists: rule k of the table and rule k of the
        // probe belong to the same key pair.
        build_rules.push_back(r.right);
        probe_rules_.push_back(r.left);
    }
    outer_key_columns_ = outer_keys;
    table_.emplace(inner_keys, std::move(build_rules));
    combined_schema_ = std::make_shared<const types::Schema>(sj_concat(outer_schema, inner_schema_));
    outer_schema_ = std::make_shared<const types::Schema>(std::move(outer_schema));
    if (pool != nullptr) reservation_.emplace("semi join", memory_limit_, *pool);
}

void SemiJoinExec::charge(const RecordBatch& batch) {
    // The sum covers all inner batches so far and saturates, since a wrapped sum would look small
    // and pass the limit.
    memory_used_ = base::saturating_add(memory_used_, join_hashtable::build_charge(batch));
    std::uint64_t wanted = memory_used_;
    std::uint64_t limit = memory_limit_;
    if (memory_used_ <= memory_limit_) {
        if (!reservation_ || reservation_->try_resize_within(memory_used_)) return;
        // The pool is full: what it would hold against its limit.
        const common::QueryMemoryPool& pool = reservation_->pool();
        // This join's old reservation is taken out before its new total is added, so it is not
        // counted twice: with 900 bytes used in the pool, 200 of them held here, growing to 350
        // reports 1050.
        wanted = base::saturating_add(pool.used_bytes() - reservation_->reserved_bytes(), memory_used_);
        limit = pool.limit_bytes();
    }
    throw DbError::resource_busy(
        fmt::format("semi join materialization exceeded the query memory budget"
                    "                  ({} > {} bytes); raise query_memory_limit_mb",
                    wanted, limit));
}

SemiJoinExec::Row SemiJoinExec::row_values(const RecordBatch& batch, std::size_t row, std::size_t columns) {
    Row out;
    out.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        // A missing column still yields a value, so the row has exactly `columns` entries and
        // residual_holds can find the inner values right after the outer ones.
        out.push_back(c < batch.columns().size() ? batch.columns()[c].scalar(row)
                                                 : ScalarValue::null(DataType::Int64));
    }
    return out;
}

// Evaluates the residual on a one-row batch laid out as outer columns then inner columns, the
// numbering its column indexes use. With 3 outer values, column 4 is inner[1].
bool SemiJoinExec::residual_holds(const Row& outer, const Row& inner) const {
    if (!residual_) return true;
    const auto& defs = combined_schema_->columns;
    std::vector<types::ColumnArray> cols;
    cols.reserve(defs.size());
    for (std::size_t k = 0; k < defs.size(); ++k) {
        types::ColumnArray c = types::ColumnArray::with_capacity(defs[k].data_type, 1);
        const ScalarValue* v = k < outer.size()                  ? &outer[k]
                               : k - outer.size() < inner.size() ? &inner[k - outer.size()]
                                                                 : nullptr;
        if (v != nullptr) c.push_scalar(*v);
        cols.push_back(std::move(c));
    }
    const RecordBatch pair = RecordBatch::try_new(combined_schema_, std::move(cols));
    const std::vector<std::uint8_t> mask = filter::evaluate_predicate(*residual_, pair, nullptr);
    return !mask.empty() && mask[0] != 0;
}

void SemiJoinExec::probe_batch(const RecordBatch& batch) {
    const JoinHashTable& table = *table_;
    const std::size_t n = batch.num_rows();
    outer_matched_.assign(n, 0);
    // A single fixed-width key under a plain rule is looked up for the whole column at once; other
    // shapes build a key row by row. Both ways leave in heads_ the first inner row of each outer
    // row's key, or kNoRow.
    if (table.single_fixed_key() && outer_key_columns_.size() == 1 && probe_rules_[0].plain() &&
        outer_key_columns_[0] < batch.columns().size()) {
        table.first_rows_of_column(batch.columns()[outer_key_columns_[0]], heads_);
    } else {
        heads_.assign(n, JoinHashTable::kNoRow);
        for (std::size_t r = 0; r < n; ++r) {
            // A row for which no key can be built keeps kNoRow and counts as unmatched: a semi
            // join drops it, an anti join returns it.
            if (join_hashtable::row_key_into(batch, r, outer_key_columns_, probe_rules_, key_scratch_))
                heads_[r] = table.first_row(key_scratch_);
        }
    }
    std::uint8_t* matched = outer_matched_.data();
    // Without a residual an equal key is already a match, so the chains need not be walked.
    if (!residual_) {
        for (std::size_t r = 0; r < n; ++r) matched[r] = heads_[r] != JoinHashTable::kNoRow ? 1 : 0;
        return;
    }
    const std::size_t outer_columns = outer_schema_->columns.size();
    const std::size_t inner_columns = inner_schema_.columns.size();
    for (std::size_t r = 0; r < n; ++r) {
        if (heads_[r] == JoinHashTable::kNoRow) continue;
        const Row o = row_values(batch, r, outer_columns);
        for (JoinHashTable::RowId g = heads_[r]; g != JoinHashTable::kNoRow; g = table.next_row(g)) {
            // One match settles the row, so the walk ends there: if the chain is 7, 3, 1 and the
            // residual holds for 3, row 1 is not evaluated.
            if (residual_holds(o, table.row_values(table.position_of(g), inner_columns))) {
                matched[r] = 1;
                break;
            }
        }
    }
}

void SemiJoinExec::read_inner() {
    while (std::optional<RecordBatch> batch = inner_->next_batch()) {
        common::query_cancel::check_current();
        // Charged before the table takes the batch, so one that breaks the budget throws without
        // being added.
        charge(*batch);
        table_->append_batch(std::move(*batch));
    }
}

bool SemiJoinExec::next_outer() {
    outer_batch_.reset();
    outer_matched_.clear();
    emit_row_ = 0;
    // Once the outer side has ended it is not pulled again, however often next_batch is called.
    if (outer_done_) return false;
    std::optional<RecordBatch> batch = outer_->next_batch();
    common::query_cancel::check_current();
    if (!batch) {
        outer_done_ = true;
        return false;
    }
    // The flags are sized to this batch, so they and outer_batch_ must be replaced together.
    probe_batch(*batch);
    outer_batch_ = std::move(batch);
    return true;
}

std::optional<RecordBatch> SemiJoinExec::next_batch() {
    if (!read_) {
        read_ = true;
        // The inner side is read to its end before any outer row is judged, because a match may
        // sit in its last batch.
        read_inner();
    }
    // The flag value to emit: for flags 1, 0, 1 a semi join returns rows 0 and 2, an anti join row
    // 1.
    const std::uint8_t wanted = anti_ ? 0 : 1;
    std::vector<types::ColumnArray> out;
    std::size_t collected = 0;
    while (collected < kSemiBatchRows) {
        if (!outer_batch_ || emit_row_ >= outer_batch_->num_rows()) {
            if (!next_outer()) break;
        }
        const RecordBatch& batch = *outer_batch_;
        std::vector<std::uint32_t> rows;
        // Stops at the batch's end or when the output is full. With 4000 rows collected, 96 more
        // are taken, and emit_row_ marks where the next call resumes.
        while (emit_row_ < batch.num_rows() && collected + rows.size() < kSemiBatchRows) {
            if (outer_matched_[emit_row_] == wanted) rows.push_back(static_cast<std::uint32_t>(emit_row_));
            ++emit_row_;
        }
        // Space was left, so finding nothing means the batch is used up and the next turn pulls
        // another.
        if (rows.empty()) continue;
        const std::size_t n = outer_schema_->columns.size();
        if (batch.columns().size() < n) throw DbError::internal("semi join outer batch lacks a column");
        for (std::size_t c = 0; c < n; ++c) {
            types::ColumnArray taken = batch.columns()[c].take(rows);
            // The first batch that contributes rows creates the output columns; later ones append
            // to them.
            if (out.size() <= c) {
                out.push_back(std::move(taken));
            } else {
                out[c].append(std::move(taken));
            }
        }
        collected += rows.size();
    }
    // Reached with nothing collected only when the outer side has ended, so an empty batch is
    // never returned.
    if (collected == 0) return std::nullopt;
    return RecordBatch::try_new_with_rows(outer_schema_, std::move(out), collected);
}

}  // namespace korvel::sql::execution::operators
