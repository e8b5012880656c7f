/*
 * Joins two inputs. The first pull usually builds: one side goes into a hash table, an as-of index
 * or, when an inner join outgrows its memory, partition files. finish_table then picks the probe
 * road. Plain equality keys yield row pairs gathered by column; equality with a simple extra
 * condition gathers candidate pairs and judges them in batches; the rest goes row by row through
 * staged rows. Probing sets a matched flag per build row, from several tasks at once on the
 * batched roads, and outer and anti joins collect unmatched rows only after the probe side is
 * exhausted.
 */
#include "sql/execution/operators/join.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "common/query_profile.h"
#include "sql/execution/join/asof_join.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/execution/join/join_residual.h"
#include "sql/execution/operators/join_spill.h"
#include "sql/execution/operators/schema_adapter.h"
#include "sql/execution/scan/row_group_sink.h"
#include "types/column_views.h"

namespace korvel::sql::execution::operators {

namespace {

using join_hashtable::BuildPosition;
using join_hashtable::JoinHashTable;
using join_hashtable::KeySideRule;
using parser::BinaryOperator;
using parser::JoinType;
using planner::PlanExpr;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Build keys past this count are not handed to the probe side as an IN list.
constexpr std::size_t kMaxInListKeys = 1024;

// Whether `e` is a tree of ANDs over equalities of one left and one right column; counts the equalities.
bool jx_count_equi_pairs(const PlanExpr& e, std::size_t left_count, std::uint64_t& n) {
    const auto* b = e.as_if<PlanExpr::BinaryOp>();
    if (b == nullptr) return false;
    if (b->op == BinaryOperator::And) {
        // When this returns false, n may already hold some equalities; is_plain_equi_join ignores
        // the count in that case.
        return jx_count_equi_pairs(*b->left, left_count, n) && jx_count_equi_pairs(*b->right, left_count, n);
    }
    if (b->op != BinaryOperator::Eq) return false;
    const auto* l = b->left->as_if<PlanExpr::Column>();
    const auto* r = b->right->as_if<PlanExpr::Column>();
    if (l == nullptr || r == nullptr) return false;
    // Two columns of one side make no join key: with a left_count of 3, columns 1 and 4 pass,
    // while 1 and 2, or 4 and 5, do not.
    if ((l->index < left_count) == (r->index < left_count)) return false;
    ++n;
    return true;
}

// A condition judged over gathered batches: comparisons of values (columns, literals, arithmetic and
// function calls over them) and NULL tests of columns, under AND, OR and NOT, which the filter's
// evaluator reads as the pair evaluator does. Anything else (CASE, a value where a truth is needed, an
// aggregate) keeps the row road.
bool jx_simple_operand(const PlanExpr& e) {
    if (e.is<PlanExpr::Column>() || e.is<PlanExpr::Literal>()) return true;
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
        // Relies on the enum listing the arithmetic operators in one run from Add to Mod.
        return b->op >= BinaryOperator::Add && b->op <= BinaryOperator::Mod && jx_simple_operand(*b->left) &&
               jx_simple_operand(*b->right);
    }
    if (const auto* f = e.as_if<PlanExpr::Function>()) {
        // A function without arguments passes, since all_of over nothing is true.
        return std::all_of(f->args.begin(), f->args.end(), [](const PlanExpr& a) { return jx_simple_operand(a); });
    }
    return false;
}

// Works down from the root: AND, OR and NOT recurse, a comparison needs simple operands on both
// sides, and what is left is refused. So `a = b AND c < d + 1` passes, while `a = b AND flag`,
// with a bare column used as a truth, does not.
bool jx_batched_condition(const PlanExpr& e) {
    if (const auto* b = e.as_if<PlanExpr::BinaryOp>()) {
        if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
            return jx_batched_condition(*b->left) && jx_batched_condition(*b->right);
        }
        return parser::is_comparison(b->op) && jx_simple_operand(*b->left) && jx_simple_operand(*b->right);
    }
    if (const auto* n = e.as_if<PlanExpr::Not>()) return jx_batched_condition(*n->expr);
    if (const auto* n = e.as_if<PlanExpr::IsNull>()) return n->expr->is<PlanExpr::Column>();
    if (const auto* n = e.as_if<PlanExpr::IsNotNull>()) return n->expr->is<PlanExpr::Column>();
    return false;
}

// Key types for which a match in the hash table is the final word on equality. A single float,
// decimal, blob or vector key sends the join to the row road, where the condition itself is
// evaluated on the candidate pairs.
bool jx_exact_key_type(DataType t) {
    return !types::is_float(t) && t != DataType::Decimal && t != DataType::Blob && t != DataType::Vector;
}

// Key types whose equal keys are equal values of one form, so that a matched build key reads as its probe key.
bool jx_copied_key_type(DataType t) {
    return types::is_integer(t) || t == DataType::Date || t == DataType::Time || t == DataType::Timestamp;
}

// The NULLs take their types from the schema, so the row can stand in for a missing partner of
// that side.
std::vector<ScalarValue> jx_null_row(const types::Schema& schema) {
    std::vector<ScalarValue> out;
    out.reserve(schema.columns.size());
    for (const types::ColumnDef& c : schema.columns) out.push_back(ScalarValue::null(c.data_type));
    return out;
}

// Per column of a batch: 1 when it holds no value, as a column its input does not read.
std::vector<std::uint8_t> jx_all_null(const RecordBatch& batch) {
    std::vector<std::uint8_t> out;
    out.reserve(batch.columns().size());
    for (const ColumnArray& c : batch.columns()) {
        // A column with a value in its first row is settled without counting its NULLs.
        const bool settled = !c.is<types::Gathered>() && c.len() > 0 && !c.null_bitmap().is_set(0);
        // A batch without rows gives 0 for its columns, so they take the ordinary gather.
        out.push_back(!settled && c.len() > 0 && c.non_null_count() == 0 ? 1 : 0);
    }
    return out;
}

// The rows of `column` at `rows`; an all-NULL column is not gathered, only made anew.
ColumnArray jx_gather(const ColumnArray& column, bool all_null, std::span<const std::uint32_t> rows) {
    if (all_null) return null_rows(column.data_type(), rows.size());
    return column.take(rows);
}

// The build rows `rows` of a dictionary's column as codes into its values.
ColumnArray jx_dictionary_column(const JoinExec::BuildDictionary& d, std::span<const std::uint32_t> rows) {
    types::DictionaryVarChar out;
    out.codes.resize(rows.size());
    out.nulls = types::Bitmap::new_cleared(rows.size());
    std::uint32_t* codes = out.codes.data();
    const std::uint32_t* from = d.codes.data();
    // The NULL question is settled once for the column, so a dictionary without NULLs is copied
    // with no test per row.
    if (!d.any_null) {
        for (std::size_t i = 0; i < rows.size(); ++i) codes[i] = from[rows[i]];
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint32_t code = from[rows[i]];
            const bool null = code == JoinExec::BuildDictionary::kNullCode;
            // kNullCode is no index into the values, so a NULL row is given code 0, which is one,
            // and the bitmap alone says that the row is NULL.
            codes[i] = null ? 0 : code;
            if (null) out.nulls.set(i);
        }
    }
    out.dictionary = d.values;
    return ColumnArray(std::move(out));
}

// Build sides of more rows keep their text as it is: their dictionary would outweigh the batches of
// output rows that share it.
constexpr std::size_t kMaxDictionaryRows = 65536;

// The distinct values of a plain text column and each row's code into them; none for another column.
std::optional<JoinExec::BuildDictionary> jx_build_dictionary(const ColumnArray& column) {
    const auto* text = column.get_if<types::VarCharArray>();
    if (text == nullptr || column.len() > kMaxDictionaryRows) return std::nullopt;
    JoinExec::BuildDictionary d;
    // Rows start out as NULL; the loop overwrites the code of those that hold a value.
    d.codes.resize(column.len(), JoinExec::BuildDictionary::kNullCode);
    // The views in this map point into the column's own text, so the column must stay unchanged
    // while the loop runs.
    std::unordered_map<std::string_view, std::uint32_t> seen;
    seen.reserve(column.len());
    for (std::size_t r = 0; r < column.len(); ++r) {
        if (text->nulls.is_set(r)) {
            d.any_null = true;
            continue;
        }
        const std::string_view v = text->data.string_at(r);
        // The next code is the map's size before the insertion: the values b, a, b get the codes
        // 0, 1, 0, and the dictionary holds b, a.
        const auto [it, fresh] = seen.try_emplace(v, static_cast<std::uint32_t>(seen.size()));
        if (fresh) d.values.push_str(v);
        d.codes[r] = it->second;
    }
    return d;
}

// Reads one row as exactly n scalars. Where the batch has fewer columns than planned, Int64 NULLs
// fill the gap, so that callers can index the row by schema position.
std::vector<ScalarValue> jx_row_values(const RecordBatch& b, std::size_t row, std::size_t n) {
    std::vector<ScalarValue> out;
    out.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
        out.push_back(c < b.columns().size() ? b.columns()[c].scalar(row) : ScalarValue::null(DataType::Int64));
    }
    return out;
}

[[noreturn]] void jx_build_over_budget(std::uint64_t total, std::uint64_t limit) {
    throw DbError::resource_limit(fmt::format(
        "join build side exceeds the query memory limit ({} of {} bytes);                      non-inner joins "
        "have no spill path - reduce the build side or raise                      the limit",
        total, limit));
}

// Gives the reservation back unless the build completed.
struct JxReleaseUnlessBuilt {
    common::MemoryReservation& reservation;
    // A reference, read at destruction: a build function keeps its reservation only if it sets
    // built_ before it returns.
    const bool& built;
    ~JxReleaseUnlessBuilt() {
        if (!built) reservation.release();
    }
};

// The end of the output batch that starts at pair `s` and may reach `limit`: a batch gathers from one build
// batch, so it ends where the next match lies in another. `b` is that build batch.
std::size_t chunk_end(const std::vector<std::uint32_t>& build_batches, std::size_t s, std::size_t limit,
                      std::uint32_t& b) {
    b = 0;
    // Without a list of build batches the table has a single one, so the whole range is one chunk
    // and b stays 0.
    if (build_batches.empty()) return limit;
    // Build batches 0, 0, 1 with s at 0 and a limit of 3 end the chunk at 2; the next one starts
    // there with batch 1. The position s must lie inside the list.
    b = build_batches[s];
    std::size_t t = s;
    while (t < limit && build_batches[t] == b) ++t;
    return t;
}

}  // namespace

JoinSettings JoinSettings::from_limits(const common::config::ExecutionLimits& limits) {
    JoinSettings s;
    s.memory_limit = common::QueryMemoryPool::limit_for(limits.query_memory_limit_mb);
    s.spill_partitions = limits.join_spill_partitions;
    s.spill_batch_rows = limits.spill_batch_rows;
    s.probe_width = limits.max_parallel_row_groups;
    return s;
}

JoinExec::JoinExec(OperatorPtr left, OperatorPtr right, JoinType join_type, PlanExpr condition,
                   types::Schema left_schema, types::Schema right_schema, types::Schema output_schema,
                   JoinSettings settings, storage::spill::SpillPlace place)
    : left_(std::move(left)),
      right_(std::move(right)),
      join_type_(join_type),
      condition_(std::move(condition)),
      left_schema_(std::move(left_schema)),
      right_schema_(std::move(right_schema)),
      output_schema_(std::make_shared<const types::Schema>(std::move(output_schema))),
      settings_(settings),
      place_(std::move(place)),
      reservation_("join", ~std::uint64_t{0}, place_.ctx->query_memory()) {
    if (!left_ || !right_) throw common::InternalFault("a join without both inputs");
    // Entry i of left_keys_ and entry i of right_keys_ come from the same equality. The key rules
    // are made from these lists, so the lists must be filled first and keep their order.
    collect_equi_keys(condition_, left_schema_.columns.size(), left_keys_, right_keys_);
    key_rules_ = join_hashtable::key_pair_rules(left_schema_.columns, left_keys_, right_schema_.columns, right_keys_);
    // Between 1 and the pool's size: a setting of 8 on a pool of 4 gives 4, and a setting of 0
    // gives 1.
    probe_width_ = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(settings_.probe_width, 1, std::max<std::size_t>(common::exec_pool::concurrency(), 1)));
    joined_schema_.columns = left_schema_.columns;
    // Left columns first, then right ones, as the condition's column indexes count them: with 3
    // left columns, index 4 is the second column of the right side.
    joined_schema_.columns.insert(joined_schema_.columns.end(), right_schema_.columns.begin(),
                                  right_schema_.columns.end());
    joined_ptr_ = std::make_shared<const types::Schema>(joined_schema_);
}

JoinExec::~JoinExec() = default;

// Picks the equalities between a left and a right column out of the ANDed parts of the condition
// and passes over the other parts silently; is_plain_equi_join finds out whether there were such
// parts. Right keys are stored as positions in the right schema: with 3 left columns, `column 4 =
// column 1` gives left key 1 and right key 1.
void JoinExec::collect_equi_keys(const PlanExpr& condition, std::size_t left_columns,
                                 std::vector<std::size_t>& left_keys, std::vector<std::size_t>& right_keys) {
    for (const PlanExpr& c : PlanExpr::split_conjuncts(condition)) {
        const auto* b = c.as_if<PlanExpr::BinaryOp>();
        if (b == nullptr || b->op != BinaryOperator::Eq) continue;
        const auto* l = b->left->as_if<PlanExpr::Column>();
        const auto* r = b->right->as_if<PlanExpr::Column>();
        if (l == nullptr || r == nullptr) continue;
        if (l->index < left_columns && r->index >= left_columns) {
            left_keys.push_back(l->index);
            right_keys.push_back(r->index - left_columns);
        } else if (r->index < left_columns && l->index >= left_columns) {
            left_keys.push_back(r->index);
            right_keys.push_back(l->index - left_columns);
        }
    }
}

// Says which input sits in the table, where its rows have flags. Left, semi and anti joins must
// know the fate of each left row and so build on the left; right and full joins must know it for
// right rows and build on the right. Only an inner join is free to choose, through build_left_.
bool JoinExec::build_is_left() const {
    switch (join_type_) {
        case JoinType::Inner: return build_left_;
        case JoinType::Right:
        case JoinType::Full: return false;
        default: return true;
    }
}

std::vector<KeySideRule> JoinExec::build_rules() const {
    std::vector<KeySideRule> out;
    for (const auto& r : key_rules_) out.push_back(build_is_left() ? r.left : r.right);
    return out;
}

// The mirror of build_rules: for each key pair, the rule of the side that probes. Both must follow
// build_is_left, or keys of the two inputs would be formed by the wrong rules.
std::vector<KeySideRule> JoinExec::probe_rules() const {
    std::vector<KeySideRule> out;
    for (const auto& r : key_rules_) out.push_back(build_is_left() ? r.right : r.left);
    return out;
}

// ---- build

std::optional<RecordBatch> JoinExec::next_batch() {
    // Runs on the first pull unless drain_row_groups has built already. A build that throws leaves
    // built_ false.
    if (!built_) build();
    // After a spill the partition files answer alone; table_ was not filled, so none of the roads
    // below could run.
    if (spilled_) return spilled_->next_batch();
    switch (join_type_) {
        case JoinType::Cross: return probe_cross();
        case JoinType::Asof:
        case JoinType::LeftAsof: return asof_->next_batch(*left_);
        case JoinType::Anti: return probe_anti();
        case JoinType::Full:
            if (fast_path_) return probe_equi_batch(true, false);
            return probe_residual();
        case JoinType::Inner:
            // An inner join probes with the side it did not build from, hence the negation.
            if (fast_path_ || batched_residual_) return probe_equi_batch(!build_left_, false);
            return probe_residual();
        case JoinType::Left:
            if (fast_path_ || batched_residual_) return probe_equi_batch(false, false);
            return probe_residual();
        case JoinType::Right:
            if (fast_path_) return probe_equi_batch(true, false);
            return probe_residual();
        case JoinType::Semi:
            // The last argument asks for semi output: left rows from the table, with NULLs in
            // place of the right columns.
            if (fast_path_ || batched_residual_) return probe_equi_batch(false, true);
            return probe_residual();
    }
    return std::nullopt;
}

void JoinExec::build() {
    switch (join_type_) {
        // Nothing to build: probe_cross reads the right side itself once a left batch with rows
        // has turned up.
        case JoinType::Cross: built_ = true; return;
        case JoinType::Asof:
        case JoinType::LeftAsof: build_asof(); return;
        case JoinType::Inner: build_inner(); return;
        default: build_hash(); return;
    }
}

// With a table, the limit and the pool see what it holds with the batch in (its map and row lists double as
// they grow, and narrow rows cost them more than the charge), as for the inner build.
void JoinExec::charge_or_fail(const RecordBatch& batch, std::uint64_t& total, const JoinHashTable* table) {
    total = base::saturating_add(total, join_hashtable::build_charge(batch));
    const std::uint64_t held = table ? std::max(total, table->held_bytes_after(batch)) : total;
    common::profile::record_current_peak_memory(held);
    // Reaching the limit already counts as over it. The pool is asked only when the limit has
    // room, and its refusal ends in the same error.
    if (held >= settings_.memory_limit || !reservation_.try_resize_within(held)) {
        jx_build_over_budget(held, settings_.memory_limit);
    }
}

// Builds the table for left, right, full, semi and anti joins, which cannot spill. Each batch is
// charged before it goes in, so the one that breaks the limit throws while still outside the
// table, and the guard then gives the reservation back.
void JoinExec::build_hash() {
    const JxReleaseUnlessBuilt guard{reservation_, built_};
    const bool from_left = build_is_left();
    JoinHashTable table(from_left ? left_keys_ : right_keys_, build_rules());
    Operator& child = from_left ? *left_ : *right_;
    std::uint64_t total = 0;
    while (std::optional<RecordBatch> b = child.next_batch()) {
        common::query_cancel::check_current();
        charge_or_fail(*b, total, &table);
        table.append_batch(std::move(*b));
    }
    // The flags are indexed by build row across the batches, so they are set up once the last row
    // is in.
    table.reset_matched();
    finish_table(std::move(table));
    // In a left or semi join a right row without a left partner adds nothing to the output, so the
    // right input may leave such rows out. This comes after finish_table because push_build_keys
    // needs table_.
    if (join_type_ == JoinType::Left || join_type_ == JoinType::Semi) {
        if (right_keys_.size() == 1) push_build_keys(*right_, right_keys_[0]);
    }
    built_ = true;
}

// Reads the chosen side into the table until it ends or the next batch would reach the limit. In
// the first case the table is finished and its keys are offered to the probe side. In the second
// the batches read so far, the one in hand and the rest of both inputs go to a spilled join, and
// table_ stays empty.
void JoinExec::build_inner() {
    const JxReleaseUnlessBuilt guard{reservation_, built_};
    const bool from_left = build_left_;
    JoinHashTable table(from_left ? left_keys_ : right_keys_, build_rules());
    Operator& child = from_left ? *left_ : *right_;
    Operator& probe = from_left ? *right_ : *left_;
    std::uint64_t total = 0;
    for (;;) {
        common::query_cancel::check_current();
        std::optional<RecordBatch> b = child.next_batch();
        if (!b) break;
        total = base::saturating_add(total, join_hashtable::build_charge(*b));
        common::profile::record_current_peak_memory(total);
        // The limit holds for what the table would hold with the batch in, weighed before it goes in:
        // the map and the row lists double as they grow, and narrow rows cost them more than the charge.
        // The pool is asked for the same: what the table holds, not the charge alone.
        const std::uint64_t held = std::max(total, table.held_bytes_after(*b));
        // The limit is tested first, so a batch that would reach it makes no request to the pool.
        // A refusal by the pool leads to the spill just as the limit does.
        if (held < settings_.memory_limit && reservation_.try_resize_within(held)) {
            table.append_batch(std::move(*b));
            continue;
        }

        // Over the limit: both inputs go to partition files; the spilled join reserves its own chunks.
        reservation_.release();
        std::vector<RecordBatch> read = std::move(table).take_batches();
        // The batch that did not fit was not appended to the table; left out here, its rows would
        // be missing from the result.
        read.push_back(std::move(*b));
        join_spill::SpilledJoin::Options o;
        // Schema, keys and rules change sides together. Taking one of them from the other input
        // would apply key positions to the wrong columns.
        o.build = {from_left ? left_schema_ : right_schema_, from_left ? left_keys_ : right_keys_, build_rules()};
        o.probe = {from_left ? right_schema_ : left_schema_, from_left ? right_keys_ : left_keys_, probe_rules()};
        o.build_left = from_left;
        o.condition = condition_;
        o.left_schema = left_schema_;
        o.output_schema = output_schema_;
        o.joined_schema = joined_schema_;
        o.fast_path = is_plain_equi_join();
        // At least 1 here and for the output rows, so that a setting of 0 cannot ask for chunks or
        // batches of no size.
        o.chunk_limit = std::max<std::uint64_t>(settings_.memory_limit, 1);
        o.out_rows = std::max<std::uint64_t>(settings_.spill_batch_rows, 1);
        // A bare pointer: the query's pool has to outlive the spilled join.
        o.pool = &place_.ctx->query_memory();
        // The batches already read and the partly read child together make up the whole build
        // side.
        spilled_ = join_spill::spill_join(std::move(read), child, probe, std::move(o),
                                          settings_.spill_partitions, settings_.spill_batch_rows, place_);
        built_ = true;
        return;
    }
    table.reset_matched();
    finish_table(std::move(table));
    // An inner join drops probe rows without a partner anyway, so whichever side probes can be
    // offered the build keys.
    if (from_left) {
        if (right_keys_.size() == 1) push_build_keys(*right_, right_keys_[0]);
    } else if (left_keys_.size() == 1 && right_keys_.size() == 1) {
        push_build_keys(*left_, left_keys_[0]);
    }
    built_ = true;
}

// Keeps the whole right input in memory and indexes it; the left input is streamed through asof_
// on later pulls. The condition is taken apart before the first row is read, since the index is
// built from it. With no hash table here, the batches are charged by build_charge alone.
void JoinExec::build_asof() {
    const JxReleaseUnlessBuilt guard{reservation_, built_};
    asof_join::AsofCondition condition = asof_join::check_on_condition(condition_, left_schema_, right_schema_);
    std::vector<RecordBatch> batches;
    std::uint64_t total = 0;
    while (std::optional<RecordBatch> b = right_->next_batch()) {
        common::query_cancel::check_current();
        charge_or_fail(*b, total);
        batches.push_back(std::move(*b));
    }
    asof_join::AsofIndex index =
        asof_join::AsofIndex::build(std::move(batches), condition, left_schema_, right_schema_);
    asof_ = std::make_unique<asof_join::AsofProbe>(join_type_, std::move(condition), std::move(index), left_schema_,
                                                   right_schema_, output_schema_);
    built_ = true;
}

// Picks the probe road and prepares what it needs. Neither flag set means the row road. The order
// matters: coalescing changes the batches, so the NULL flags and dictionaries, which are kept per
// build batch, come after it. The probe filter and the dictionaries are reserved on top of the
// rows and dropped again if the pool refuses, since the join gives the same rows without them.
void JoinExec::finish_table(JoinHashTable table) {
    fast_path_ = is_plain_equi_join();
    // Exact keys with more beside them: the candidate pairs are found as on the fast path, then judged a
    // gathered batch at a time (a right or full join keeps the row road).
    batched_residual_ = !fast_path_ && !left_keys_.empty() && exact_keys() &&
                        join_residual::batch_condition(condition_) && jx_batched_condition(condition_) &&
                        (join_type_ == JoinType::Inner || join_type_ == JoinType::Left ||
                         join_type_ == JoinType::Semi || join_type_ == JoinType::Anti);
    // The fast path gathers each output batch from one build batch: make that every build row's.
    if (fast_path_ || batched_residual_) table.coalesce_batches();
    // Asked here once; collect_block uses it to skip the walk along chains of equal keys.
    unique_build_keys_ = table.unique_keys();
    table.build_probe_filter();
    // The reservation takes the filter in too; refused, the map answers alone.
    if (table.probe_filter_bytes() > 0 &&
        !reservation_.try_resize_within(
            base::saturating_add(reservation_.reserved_bytes(), table.probe_filter_bytes()))) {
        table.drop_probe_filter();
    }
    // One list per build batch, so gather_chunk finds a batch's flags under the same index as the
    // batch.
    build_all_null_.clear();
    for (const RecordBatch& b : table.batches()) build_all_null_.push_back(jx_all_null(b));
    build_dictionaries_.clear();
    // The codes are indexed by row within a batch, so one set of dictionaries serves only a table
    // with a single batch.
    if (fast_path_ && table.batches().size() == 1) {
        const RecordBatch& b = table.batches()[0];
        std::uint64_t bytes = 0;
        for (std::size_t c = 0; c < b.columns().size(); ++c) {
            std::optional<BuildDictionary> d;
            // An all-NULL column is made anew without reading it, and a dictionary without values
            // would have no entry for the code 0 that NULL rows carry.
            if (build_all_null_[0].at(c) == 0) d = jx_build_dictionary(b.columns()[c]);
            // Text bytes plus 4 for each offset and code, by capacity: 1000 bytes of text, 101
            // offsets and 5000 codes count as 21404.
            if (d) bytes = base::saturating_add(bytes, d->values.bytes.capacity() + 4 * (d->values.offsets.capacity() + d->codes.capacity()));
            // An entry goes in even when there is no dictionary, so that the list can be indexed
            // by build column.
            build_dictionaries_.push_back(std::move(d));
        }
        // Refused by the pool, the text is copied as before.
        if (bytes > 0 && !reservation_.try_resize_within(base::saturating_add(reservation_.reserved_bytes(), bytes))) {
            build_dictionaries_.clear();
        }
    }
    table_.emplace(std::move(table));
}

std::size_t JoinExec::dictionary_columns() const {
    return static_cast<std::size_t>(std::count_if(build_dictionaries_.begin(), build_dictionaries_.end(),
                                                  [](const auto& d) { return d.has_value(); }));
}

// True when the condition is nothing but equalities across the two sides on exact keys, so that a
// key match needs no further judging. The equalities counted in the whole condition must equal the
// keys collected: `a = x AND b = y` counts 2 against 2 keys, while `a = x AND b < y` already fails
// in the count.
bool JoinExec::is_plain_equi_join() const {
    std::uint64_t n = 0;
    if (!jx_count_equi_pairs(condition_, left_schema_.columns.size(), n)) return false;
    if (n == 0 || n != left_keys_.size() || n != right_keys_.size()) return false;
    return exact_keys();
}

// Looks at the planned types of both sides, as one inexact key on either is enough to rule out the
// batched roads. Without any key the answer is false.
bool JoinExec::exact_keys() const {
    if (left_keys_.empty() || left_keys_.size() != right_keys_.size()) return false;
    for (std::size_t k : left_keys_) {
        if (k < left_schema_.columns.size() && !jx_exact_key_type(left_schema_.columns[k].data_type)) return false;
    }
    for (std::size_t k : right_keys_) {
        if (k < right_schema_.columns.size() && !jx_exact_key_type(right_schema_.columns[k].data_type)) return false;
    }
    return true;
}

// Offers the probe input the build side's distinct keys as an IN list, so that it can leave out
// rows with no chance of a match. This only saves work: an early return loses no rows, and the
// child's answer is ignored because the probe looks up whatever rows arrive.
void JoinExec::push_build_keys(Operator& probe, std::uint64_t column) {
    if (left_keys_.size() != 1 || right_keys_.size() != 1 || !table_) return;
    // The filter holds values of the build side's key form: sound only where that is the probe side's
    // too, and never for floats, whose NaN keys meet here but match no IN list.
    if (!key_rules_[0].plain()) return;
    const auto float_key = [](const types::Schema& s, std::size_t k) {
        return k < s.columns.size() && types::is_float(s.columns[k].data_type);
    };
    if (float_key(left_schema_, left_keys_[0]) || float_key(right_schema_, right_keys_[0])) return;
    // The count is asked first so that a large key set is not copied out as scalars only to be
    // thrown away: 1024 keys go on, 1025 do not.
    if (table_->distinct_key_count() > kMaxInListKeys) return;
    std::vector<ScalarValue> values = table_->distinct_keys();
    if (values.empty() || values.size() > kMaxInListKeys) return;
    (void)probe.push_in_list_filter(InListFilter{column, std::move(values)});
}

// ---- probe: fast path

void JoinExec::run_probe_tasks(std::size_t n, const std::function<void(std::size_t)>& task) const {
    // A width of one or a single task runs inline on the calling thread, in order, and takes no
    // permit here.
    if (probe_width_ <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    // Callers read the results straight after this call, so it must not return before the tasks
    // are done. Tasks have no fixed order, which is why each writes to its own block or slot.
    common::exec_pool::for_each(n, [&](std::size_t i) {
        // Held until the end of one task, then given back by its destructor.
        const common::ExecPermits::Permit cpu = common::ExecPermits::cpu();
        task(i);
    });
}

// Decides what finding a pair does to the build row's flag. With a batched condition a key match
// is only a candidate, so nothing is marked here and gather_chunk sets the flag after judging.
// Otherwise a semi join claims the row, outer joins mark it, and an inner join leaves the flags
// alone.
JoinExec::ProbeMark JoinExec::probe_mark(bool semi_output) const {
    if (batched_residual_) return ProbeMark::None;
    if (semi_output) return ProbeMark::Claim;
    const bool outer = join_type_ == JoinType::Left || join_type_ == JoinType::Right || join_type_ == JoinType::Full;
    return outer ? ProbeMark::Mark : ProbeMark::None;
}

// The pull loop of the batched roads. It hands out a gathered batch if there is one, else gathers
// from the blocks in hand, else reads and matches new blocks, and takes the unmatched build rows
// only when the probe side is dry. Taken sooner, a build row that a later probe batch matches
// would also go out as unmatched.
std::optional<RecordBatch> JoinExec::probe_equi_batch(bool probe_left, bool semi_output) {
    const ProbeMark mark = probe_mark(semi_output);
    for (;;) {
        if (ready_front_ < ready_.size()) {
            RecordBatch out = std::move(ready_[ready_front_++]);
            if (ready_front_ == ready_.size()) {
                ready_.clear();
                ready_front_ = 0;
            }
            return out;
        }
        if (gather_ready(probe_left, semi_output)) continue;
        if (probe_blocks(probe_left, mark, semi_output)) continue;
        if (join_type_ == JoinType::Left) take_unmatched(UnmatchedMode::Left);
        if (join_type_ == JoinType::Right || join_type_ == JoinType::Full) take_unmatched(UnmatchedMode::Right);
        return emit_staged_rows();
    }
}

// Reads up to probe_width_ batches with rows on the calling thread, then matches them as parallel
// tasks, one per block. False means that no batch was left; true says nothing about pairs found.
// The earlier blocks must be used up before the call, since they are cleared here.
bool JoinExec::probe_blocks(bool probe_left, ProbeMark mark, bool semi_output) {
    if (probe_exhausted_) return false;
    Operator& child = probe_left ? *left_ : *right_;
    const std::vector<std::size_t>& keys = probe_left ? left_keys_ : right_keys_;
    common::query_cancel::check_current();
    blocks_.clear();
    block_cursor_ = 0;
    pair_cursor_ = 0;
    while (blocks_.size() < probe_width_) {
        std::optional<RecordBatch> b = child.next_batch();
        if (!b) {
            // Remembered so that the child is not pulled again past its end. Blocks read earlier
            // in this round are still probed.
            probe_exhausted_ = true;
            break;
        }
        if (b->num_rows() == 0) continue;
        blocks_.push_back(PairBlock{std::move(*b), {}, {}, {}, {}, false, {}, false, {}});
    }
    if (blocks_.empty()) return false;
    // A block of few pairs is gathered by the task that found them: one round of tasks instead of two.
    run_probe_tasks(blocks_.size(), [&](std::size_t i) {
        collect_block(blocks_[i], keys, mark);
        if (mark != ProbeMark::MarkOnly) pregather_block(i, probe_left, semi_output);
    });
    // Under MarkOnly the flags are the whole result, so the batches can go at once.
    if (mark == ProbeMark::MarkOnly) blocks_.clear();
    return true;
}

// Gathers a small block in the task that matched it. A block with more than kPregatherRows pairs
// and lone rows is left alone, and gather_ready later cuts it into chunks that separate tasks can
// gather.
void JoinExec::pregather_block(std::size_t index, bool probe_left, bool semi_output) {
    PairBlock& block = blocks_[index];
    if (block.probe_rows.size() + block.lone_rows.size() > kPregatherRows) return;
    gather_block(block, probe_left, semi_output, [&](RecordBatch b) { block.out.push_back(std::move(b)); });
    // Set even when no row came out; gather_ready then simply steps over the block.
    block.gathered = true;
}

// Cuts a block into chunks of at most kMaxBatchRows pairs, each from one build batch, and emits
// them in pair order with a full join's lone rows last. If kMaxBatchRows were 1000, then 2500
// pairs from one build batch would make chunks of 1000, 1000 and 500.
void JoinExec::gather_block(PairBlock& block, bool probe_left, bool semi_output,
                            const std::function<void(RecordBatch)>& emit) {
    const std::size_t pairs = block.probe_rows.size();
    for (std::size_t s = 0; s < pairs;) {
        std::uint32_t b = 0;
        const std::size_t e = chunk_end(block.build_batches, s, std::min(pairs, s + kMaxBatchRows), b);
        std::optional<RecordBatch> out = gather_chunk(block, OutputChunk{0, s, e, b, false}, probe_left, semi_output);
        if (out && out->num_rows() > 0) emit(std::move(*out));
        // A chunk holds at least one pair, because the pair at s always lies in its own build
        // batch, so the loop moves on.
        s = e;
    }
    for (std::size_t s = 0; s < block.lone_rows.size(); s += kMaxBatchRows) {
        const OutputChunk c{0, s, std::min(block.lone_rows.size(), s + kMaxBatchRows), 0, true};
        std::optional<RecordBatch> out = gather_chunk(block, c, probe_left, semi_output);
        if (out && out->num_rows() > 0) emit(std::move(*out));
    }
}

// Fills the block's pair lists: probe row probe_rows[i] met build row build_rows[i], in build
// batch build_batches[i] when there are several. Several tasks run this on the same table at once,
// so it only reads the table and goes through atomics for the flags. A single fixed-width key is
// looked up a column at a time; other keys are formed row by row.
void JoinExec::collect_block(PairBlock& block, const std::vector<std::size_t>& keys, ProbeMark mark) {
    const RecordBatch& batch = block.batch;
    if (mark != ProbeMark::MarkOnly) block.all_null = jx_all_null(batch);
    const JoinHashTable& table = *table_;
    std::uint8_t* matched = table_->matched().data();
    // With one build batch a row id is also the row's number in that batch, so build_batches can
    // stay empty.
    const bool one_batch = table.batches().size() <= 1;
    const std::size_t n = batch.num_rows();
    // A full join keeps its probe rows without a partner (a NULL key among them), output with NULL
    // right columns after the block's pairs.
    const bool keep_lone = join_type_ == JoinType::Full;
    // Probe tasks of other batches mark the same build rows: a mark is a relaxed store of 1, and a semi
    // join's claim an exchange, so each build row is output once whichever batch meets it first.
    const auto add = [&](std::uint32_t row, JoinHashTable::RowId head) {
        // Build rows with equal keys form a chain that ends at kNoRow. Probe row 7 meeting the
        // chain 2, 5 gives the pairs (7, 2) and (7, 5); a semi join leaves out those whose build
        // row is already claimed.
        for (JoinHashTable::RowId g = head; g != JoinHashTable::kNoRow; g = table.next_row(g)) {
            std::atomic_ref<std::uint8_t> flag(matched[g]);
            switch (mark) {
                case ProbeMark::None: break;
                case ProbeMark::Mark:
                case ProbeMark::MarkOnly:
                    // Loaded before it is stored, so tasks that keep meeting the same key do not
                    // write the same flag over and over.
                    if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
                    if (mark == ProbeMark::MarkOnly) continue;
                    break;
                case ProbeMark::Claim:
                    // The load settles rows that were claimed long ago. Of several tasks that
                    // still see 0, the exchange returns 0 to just one, and that one outputs the
                    // row.
                    if (flag.load(std::memory_order_relaxed) != 0 || flag.exchange(1, std::memory_order_relaxed) != 0) {
                        continue;
                    }
                    break;
            }
            block.probe_rows.push_back(row);
            if (one_batch) {
                block.build_rows.push_back(g);
            } else {
                const BuildPosition p = table.position_of(g);
                block.build_rows.push_back(static_cast<std::uint32_t>(p.row));
                block.build_batches.push_back(static_cast<std::uint32_t>(p.batch));
            }
        }
    };
    if (table.single_fixed_key() && keys.size() == 1 && keys[0] < batch.columns().size()) {
        const ColumnArray& column = batch.columns()[keys[0]];
        if (one_batch && mark == ProbeMark::None && unique_build_keys_) {
            // Each probe row meets at most one build row, its head: the pairs are the rows that hit.
            table.hits_of_column(column, block.probe_rows, block.build_rows);
            // A whole block pairs probe rows 0 to n-1 in order, once each, which lets gather_chunk
            // move or slice probe columns instead of gathering them. Of 5 rows, 5 hits make it
            // whole and 4 do not.
            block.whole = block.probe_rows.size() == n;
            return;
        }
        // Kept per thread so that their capacity serves the next block too. hits_of_column has to
        // replace what an earlier block left in them.
        thread_local std::vector<std::uint32_t> hit_rows;
        thread_local std::vector<JoinHashTable::RowId> heads;
        table.hits_of_column(column, hit_rows, heads);
        const std::size_t hits = hit_rows.size();
        if (one_batch && mark == ProbeMark::None) {
            // An inner join: every row of each chain, nothing to mark. The lists are written by index
            // and grow by doubling only when chains hold more than one row.
            block.probe_rows.resize(hits);
            block.build_rows.resize(hits);
            std::uint32_t* probe_rows = block.probe_rows.data();
            std::uint32_t* build_rows = block.build_rows.data();
            std::size_t m = 0;
            std::size_t room = hits;
            bool single = true;
            for (std::size_t h = 0; h < hits; ++h) {
                JoinHashTable::RowId g = heads[h];
                // One chain of two or more rows is enough to clear this for the block, since its
                // probe row then appears more than once.
                single = single && table.next_row(g) == JoinHashTable::kNoRow;
                for (; g != JoinHashTable::kNoRow; g = table.next_row(g)) {
                    // The lists start with room for one pair per hit. From 100 they grow to 200
                    // and then 400; from 10 they go straight to 64. Resizing can move the storage,
                    // so both pointers are fetched again.
                    if (m == room) {
                        room = std::max<std::size_t>(2 * room, 64);
                        block.probe_rows.resize(room);
                        block.build_rows.resize(room);
                        probe_rows = block.probe_rows.data();
                        build_rows = block.build_rows.data();
                    }
                    probe_rows[m] = hit_rows[h];
                    build_rows[m] = g;
                    ++m;
                }
            }
            // Cuts off the room past the m pairs written; readers take the list's size as the
            // number of pairs.
            block.probe_rows.resize(m);
            block.build_rows.resize(m);
            // Hits equal to n would not be enough alone: 3 hits over 3 rows with one chain of 2
            // make 4 pairs.
            block.whole = single && hits == n;
            return;
        }
        if (mark != ProbeMark::MarkOnly) {
            block.probe_rows.reserve(hits);
            block.build_rows.reserve(hits);
        }
        if (!keep_lone) {
            for (std::size_t h = 0; h < hits; ++h) add(hit_rows[h], heads[h]);
            return;
        }
        // The rows between two hits have no partner.
        std::size_t h = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Needs the hits in ascending row order: with 4 rows and hits at 0 and 2, rows 1 and 3
            // are the lone ones.
            if (h < hits && hit_rows[h] == i) {
                add(static_cast<std::uint32_t>(i), heads[h++]);
            } else {
                block.lone_rows.push_back(static_cast<std::uint32_t>(i));
            }
        }
        return;
    }
    std::vector<eval::ScalarKey> key;
    for (std::size_t i = 0; i < n; ++i) {
        // A row for which no key can be formed is treated as a miss: dropped, or kept as a lone
        // row in a full join.
        const JoinHashTable::RowId head =
            join_hashtable::row_key_into(batch, i, keys, {}, key) ? table.first_row(key) : JoinHashTable::kNoRow;
        if (head != JoinHashTable::kNoRow) {
            add(static_cast<std::uint32_t>(i), head);
        } else if (keep_lone) {
            block.lone_rows.push_back(static_cast<std::uint32_t>(i));
        }
    }
}

// Turns the blocks in hand into batches in ready_, in block and pair order. True means progress,
// not that ready_ holds something: the chunks may all have come out empty, and the caller just
// comes round again. False means the blocks are used up, so that probe_blocks may replace them.
bool JoinExec::gather_ready(bool probe_left, bool semi_output) {
    // Output batches gathered in one go: enough to keep every probe task busy, few enough that the
    // rows gathered ahead stay a small multiple of the batches in hand.
    const std::size_t most = std::max<std::size_t>(probe_width_, 1) * 2;
    // Blocks their probe task gathered hand their batches on, in block order.
    ready_.clear();
    ready_front_ = 0;
    while (block_cursor_ < blocks_.size() && blocks_[block_cursor_].gathered) {
        for (RecordBatch& b : blocks_[block_cursor_].out) ready_.push_back(std::move(b));
        blocks_[block_cursor_].out.clear();
        ++block_cursor_;
        pair_cursor_ = 0;
    }
    if (!ready_.empty()) return true;
    std::vector<OutputChunk> chunks;
    // Stops short of a block that its own task has gathered: those batches come after these and
    // must not be gathered a second time.
    while (chunks.size() < most && block_cursor_ < blocks_.size() && !blocks_[block_cursor_].gathered) {
        const PairBlock& block = blocks_[block_cursor_];
        const std::size_t total = block.probe_rows.size();
        if (pair_cursor_ >= total) {
            // Then the probe rows without a partner, by position past the pairs.
            const std::size_t lone = pair_cursor_ - total;
            // With 10 pairs in the block, a pair_cursor_ of 12 stands for lone row 2.
            if (lone < block.lone_rows.size()) {
                const std::size_t e = std::min(block.lone_rows.size(), lone + kMaxBatchRows);
                chunks.push_back(OutputChunk{block_cursor_, lone, e, 0, true});
                pair_cursor_ = total + e;
                continue;
            }
            ++block_cursor_;
            pair_cursor_ = 0;
            continue;
        }
        const std::size_t s = pair_cursor_;
        std::uint32_t b = 0;
        const std::size_t e = chunk_end(block.build_batches, s, std::min(total, s + kMaxBatchRows), b);
        chunks.push_back(OutputChunk{block_cursor_, s, e, b, false});
        pair_cursor_ = e;
    }
    if (chunks.empty()) {
        if (block_cursor_ < blocks_.size()) return true;  // a gathered block comes next
        blocks_.clear();
        block_cursor_ = 0;
        pair_cursor_ = 0;
        return false;
    }
    // One slot per chunk: tasks may finish in any order while the output keeps the order of the
    // chunks.
    std::vector<std::optional<RecordBatch>> out(chunks.size());
    run_probe_tasks(chunks.size(), [&](std::size_t i) {
        out[i] = gather_chunk(blocks_[chunks[i].block], chunks[i], probe_left, semi_output);
    });
    ready_.reserve(out.size());
    for (std::optional<RecordBatch>& b : out) {
        if (b && b->num_rows() > 0) ready_.push_back(std::move(*b));
    }
    return true;
}

// Makes one output batch from a range of a block's pairs or of its lone rows. With a batched
// condition it gathers both sides, judges the joined rows and returns what the join type puts out,
// which for an anti join is nothing. Otherwise the pairs are final, and columns are moved, sliced,
// given as dictionary codes or gathered, whichever the block allows. Tasks call it at the same
// time on different chunks.
std::optional<RecordBatch> JoinExec::gather_chunk(PairBlock& block, const OutputChunk& chunk, bool probe_left,
                                                  bool semi_output) {
    if (chunk.lone) {
        // A full join's probe (left) rows without a partner.
        const std::span<const std::uint32_t> rows(block.lone_rows.data() + chunk.start, chunk.end - chunk.start);
        std::vector<ColumnArray> columns;
        if (block.batch.columns().size() < left_schema_.columns.size()) {
            throw common::InternalFault("output column missing from join input");
        }
        for (std::size_t c = 0; c < left_schema_.columns.size(); ++c) {
            columns.push_back(jx_gather(block.batch.columns()[c], block.all_null.at(c) != 0, rows));
        }
        for (const types::ColumnDef& d : right_schema_.columns) columns.push_back(null_rows(d.data_type, rows.size()));
        return RecordBatch::try_new(output_schema_, std::move(columns));
    }
    const std::size_t rows = chunk.end - chunk.start;
    const std::span<const std::uint32_t> probe_rows(block.probe_rows.data() + chunk.start, rows);
    const std::span<const std::uint32_t> build_rows(block.build_rows.data() + chunk.start, rows);
    const RecordBatch& probe = block.batch;
    const RecordBatch& build = table_->batches()[chunk.build_batch];
    const RecordBatch& left_source = probe_left ? probe : build;
    const RecordBatch& right_source = probe_left ? build : probe;
    const std::span<const std::uint32_t> left_rows = probe_left ? probe_rows : build_rows;
    const std::span<const std::uint32_t> right_rows = probe_left ? build_rows : probe_rows;
    const std::vector<std::uint8_t>& build_null = build_all_null_.at(chunk.build_batch);
    const std::vector<std::uint8_t>& left_null = probe_left ? block.all_null : build_null;
    const std::vector<std::uint8_t>& right_null = probe_left ? build_null : block.all_null;
    std::vector<ColumnArray> columns;
    columns.reserve(output_schema_->columns.size());
    const std::size_t nl = left_schema_.columns.size();
    const std::size_t nr = right_schema_.columns.size();
    const bool judged = batched_residual_;
    // Semi output fills the right columns with NULLs and reads none, so a right batch with too few
    // columns matters there only when a condition has to be judged.
    if (left_source.columns().size() < nl || ((judged || !semi_output) && right_source.columns().size() < nr)) {
        throw common::InternalFault("output column missing from join input");
    }
    if (judged) {
        // Every column of both sides, judged as the joined rows; the pairs that join mark their build
        // row (a semi join's claim it, so each is output once).
        for (std::size_t c = 0; c < nl; ++c) {
            columns.push_back(jx_gather(left_source.columns()[c], left_null.at(c) != 0, left_rows));
        }
        for (std::size_t c = 0; c < nr; ++c) {
            columns.push_back(jx_gather(right_source.columns()[c], right_null.at(c) != 0, right_rows));
        }
        RecordBatch joined = RecordBatch::try_new(joined_ptr_, std::move(columns));
        std::vector<std::uint8_t> mask = filter::evaluate_predicate(condition_, joined, nullptr);
        // Pairs that the mask does not reach count as not joining, and the loop below may index it
        // up to rows.
        mask.resize(rows, 0);
        if (join_type_ == JoinType::Inner) {
            return RecordBatch::try_new(output_schema_, std::move(joined).filter(mask).into_columns());
        }
        std::uint8_t* matched = table_->matched().data();
        // build_rows holds positions within one build batch, while the flags run across the
        // batches: row 5 of a batch whose offset is 300 has flag 305.
        const std::uint64_t offset = table_->batch_offsets()[chunk.build_batch];
        std::vector<std::uint32_t> claimed;
        for (std::size_t i = 0; i < rows; ++i) {
            if (mask[i] == 0) continue;
            std::atomic_ref<std::uint8_t> flag(matched[offset + build_rows[i]]);
            if (join_type_ == JoinType::Semi) {
                // Claimed only after the condition has held. Claiming on the key match alone would
                // use up a build row whose pair then fails, and a later pair that does join would
                // find it taken.
                if (flag.load(std::memory_order_relaxed) == 0 && flag.exchange(1, std::memory_order_relaxed) == 0) {
                    claimed.push_back(build_rows[i]);
                }
            } else if (flag.load(std::memory_order_relaxed) == 0) {
                flag.store(1, std::memory_order_relaxed);
            }
        }
        // The flags are all an anti join needs from its pairs; its rows come later, from
        // take_unmatched.
        if (join_type_ == JoinType::Anti) return std::nullopt;
        if (join_type_ == JoinType::Left) {
            return RecordBatch::try_new(output_schema_, std::move(joined).filter(mask).into_columns());
        }
        std::vector<ColumnArray> out;
        // A semi join builds on the left, so the left columns are read from the build batch, at
        // the rows this chunk has just claimed.
        for (std::size_t c = 0; c < nl; ++c) out.push_back(jx_gather(build.columns()[c], build_null.at(c) != 0, claimed));
        for (std::size_t c = 0; c < nr; ++c) out.push_back(null_column(right_schema_.columns[c].data_type, claimed.size()));
        return RecordBatch::try_new(output_schema_, std::move(out));
    }
    // In a whole block a build key column of the probe key's integer-like type holds the probe key's
    // values row for row: a copy of that run instead of a gather.
    std::vector<std::optional<ColumnArray>> key_copies;
    if (block.whole && !semi_output) {
        const std::vector<std::size_t>& build_keys = probe_left ? right_keys_ : left_keys_;
        const std::vector<std::size_t>& probe_keys = probe_left ? left_keys_ : right_keys_;
        const types::Schema& build_schema = probe_left ? right_schema_ : left_schema_;
        const types::Schema& probe_schema = probe_left ? left_schema_ : right_schema_;
        for (std::size_t i = 0; i < build_keys.size() && i < probe_keys.size(); ++i) {
            const std::size_t bc = build_keys[i];
            const std::size_t pc = probe_keys[i];
            // Any doubt about a key pair just leaves its column to the ordinary gather, which
            // gives the same values.
            if (!key_rules_[i].plain() || bc >= build_schema.columns.size() || pc >= probe_schema.columns.size() ||
                bc >= build.columns().size() || pc >= probe.columns().size()) {
                continue;
            }
            const DataType t = build_schema.columns[bc].data_type;
            if (t != probe_schema.columns[pc].data_type || !jx_copied_key_type(t) ||
                build.columns()[bc].data_type() != probe.columns()[pc].data_type() || block.all_null.at(pc) != 0) {
                continue;
            }
            if (key_copies.size() <= bc) key_copies.resize(bc + 1);
            // In a whole block, pair number and probe row are the same number, so the chunk's
            // range can be used on the probe column directly. The copy has to be made here, before
            // the probe columns are moved out further down.
            key_copies[bc] = rows == probe.num_rows() ? ColumnArray(probe.columns()[pc])
                                                      : probe.columns()[pc].slice(chunk.start, chunk.end);
        }
    }
    // A build column with a dictionary, when the chunk has at least as many rows as the dictionary
    // values: the rows take codes.
    const auto build_column = [&](std::size_t c, const ColumnArray& column, bool all_null) -> ColumnArray {
        if (c < key_copies.size() && key_copies[c]) return std::move(*key_copies[c]);
        // The dictionaries belong to build batch 0. A chunk of 100 rows over 5000 distinct values
        // is gathered as plain text instead, since the dictionary would outweigh its rows.
        if (chunk.build_batch == 0 && c < build_dictionaries_.size() && build_dictionaries_[c] &&
            build_dictionaries_[c]->values.len() <= rows) {
            return jx_dictionary_column(*build_dictionaries_[c], build_rows);
        }
        return jx_gather(column, all_null, build_rows);
    };
    // A whole block is one chunk, the only reader of its batch: its columns move to the output.
    std::vector<ColumnArray> moved;
    if (block.whole && !semi_output && chunk.start == 0 && rows == probe.num_rows()) {
        moved = std::move(block.batch).into_columns();
    }
    // Else a whole block's chunk reads a run of probe rows, copied in one piece.
    const auto probe_column = [&](std::size_t c) -> ColumnArray {
        // The loops below ask for each probe column once, so none is moved from twice.
        if (!moved.empty()) return std::move(moved.at(c));
        const bool all_null = block.all_null.at(c) != 0;
        // An all-NULL column skips the slice and is made anew by jx_gather.
        if (block.whole && !all_null) return probe.columns()[c].slice(chunk.start, chunk.end);
        return jx_gather(probe.columns()[c], all_null, probe_rows);
    };
    for (std::size_t c = 0; c < nl; ++c) {
        columns.push_back(probe_left ? probe_column(c) : build_column(c, build.columns()[c], build_null.at(c) != 0));
    }
    for (std::size_t c = 0; c < nr; ++c) {
        if (semi_output) {
            columns.push_back(null_column(right_schema_.columns[c].data_type, rows));
        } else {
            columns.push_back(probe_left ? build_column(c, build.columns()[c], build_null.at(c) != 0) : probe_column(c));
        }
    }
    return RecordBatch::try_new(output_schema_, std::move(columns));
}

// ---- probe: inside the probe side's row-group tasks

// One task's probe: each row group it is fed is probed and gathered as one block, its output handed on to
// the task's state of the consumer above.
class JoinExec::TaskProbeState final : public scan::RowGroupSinkState {
  public:
    TaskProbeState(JoinExec& join, const TaskProbeSink& sink, std::unique_ptr<scan::RowGroupSinkState> inner);
    void consume(RecordBatch batch) override;

    std::unique_ptr<scan::RowGroupSinkState> inner;

  private:
    JoinExec& join_;
    const TaskProbeSink& sink_;
};

// One sink serves a whole drain. It holds the probe settings, which the tasks' states read through
// a reference, and gives each task a state wrapped around one from the consumer above. The sink
// must therefore outlive its states.
class JoinExec::TaskProbeSink final : public scan::RowGroupSink {
  public:
    TaskProbeSink(JoinExec& join, scan::RowGroupSink& inner, bool probe_left, bool semi_output)
        : join(join), probe_left(probe_left), semi_output(semi_output), mark(join.probe_mark(semi_output)),
          inner_(inner) {
        // An anti join's batches only mark build rows; its output is the unmarked rest, after the probe.
        if (join.join_type_ == JoinType::Anti && join.fast_path_) mark = ProbeMark::MarkOnly;
    }
    std::unique_ptr<scan::RowGroupSinkState> make_state() override {
        return std::make_unique<TaskProbeState>(join, *this, inner_.make_state());
    }
    void finish(std::vector<std::unique_ptr<scan::RowGroupSinkState>> states) override {
        scan::finish_inner<TaskProbeState>(inner_, std::move(states));
    }

    JoinExec& join;
    const bool probe_left;
    const bool semi_output;
    ProbeMark mark;

  private:
    scan::RowGroupSink& inner_;
};

JoinExec::TaskProbeState::TaskProbeState(JoinExec& join, const TaskProbeSink& sink,
                                         std::unique_ptr<scan::RowGroupSinkState> inner)
    : inner(std::move(inner)), join_(join), sink_(sink) {}

// Works on a block of its own and leaves blocks_ and ready_ alone, which belong to the pull road.
// What tasks share here is the table, its flags and the atomic counter.
void JoinExec::TaskProbeState::consume(RecordBatch batch) {
    if (batch.num_rows() == 0) return;
    PairBlock block{std::move(batch), {}, {}, {}, {}, false, {}, false, {}};
    join_.collect_block(block, sink_.probe_left ? join_.left_keys_ : join_.right_keys_, sink_.mark);
    join_.probed_in_tasks_.fetch_add(1, std::memory_order_relaxed);
    if (sink_.mark == ProbeMark::MarkOnly) return;
    // An empty build_batches means a single build batch, which is why the chunk can name batch 0
    // for all its pairs.
    if (block.whole && !sink_.semi_output && block.lone_rows.empty() && block.build_batches.empty() &&
        !join_.batched_residual_) {
        // Every probe row met one build row: one output batch as large as the row group, its probe
        // columns moved rather than cut into pieces.
        const OutputChunk all{0, 0, block.probe_rows.size(), 0, false};
        std::optional<RecordBatch> out = join_.gather_chunk(block, all, sink_.probe_left, sink_.semi_output);
        if (out && out->num_rows() > 0) inner->consume(std::move(*out));
        return;
    }
    join_.gather_block(block, sink_.probe_left, sink_.semi_output,
                       [&](RecordBatch b) { inner->consume(std::move(b)); });
}

// Tries to run the probe inside the tasks that read the probe side. The build comes first because
// the road is known only afterwards; if the answer is then false, built_ is set and next_batch
// goes on from the finished table or the spilled join without building again. A join that has
// already built refuses, since probe rows may have been consumed by then.
bool JoinExec::drain_row_groups(scan::RowGroupSink& sink) {
    if (built_) return false;
    build();
    if (spilled_ || !table_ || !(fast_path_ || batched_residual_)) return false;
    // At one thread a map large enough for a probe filter is expected to drop most probe rows: the probe
    // then gains more from the scan's decode running beside it than from running inside the read.
    if (probe_width_ <= 1 && table_->has_probe_filter()) return false;
    bool probe_left = false;
    bool semi_output = false;
    switch (join_type_) {
        case JoinType::Inner: probe_left = !build_left_; break;
        case JoinType::Left: break;
        case JoinType::Right:
        case JoinType::Full:
            if (!fast_path_) return false;
            probe_left = true;
            break;
        case JoinType::Semi:
        case JoinType::Anti: semi_output = true; break;
        default: return false;
    }
    TaskProbeSink probing(*this, sink, probe_left, semi_output);
    // Unmatched build rows are not sent to the sink from here. For left, right, full and anti
    // joins they are left to next_batch, which collects them once it finds the probe side at its
    // end.
    return (probe_left ? *left_ : *right_).drain_row_groups(probing);
}

// ---- probe: residual path

std::optional<std::vector<ScalarValue>> JoinExec::next_probe_row(bool left_side) {
    SideBuffer& buffer = left_side ? left_buffer_ : right_buffer_;
    Operator& child = left_side ? *left_ : *right_;
    const std::size_t n = (left_side ? left_schema_ : right_schema_).columns.size();
    // A loop rather than a single test, so that empty batches are passed over. The row counter
    // starts again at 0 with each new batch.
    while (!buffer.batch || buffer.row >= buffer.batch->num_rows()) {
        if (probe_exhausted_) return std::nullopt;
        std::optional<RecordBatch> b = child.next_batch();
        if (!b) {
            probe_exhausted_ = true;
            buffer.batch.reset();
            return std::nullopt;
        }
        if (b->num_rows() == 0) continue;
        buffer.batch = std::move(b);
        buffer.row = 0;
    }
    return jx_row_values(*buffer.batch, buffer.row++, n);
}

std::vector<ScalarValue> JoinExec::key_values_of_row(const std::vector<ScalarValue>& row,
                                                     const std::vector<std::size_t>& keys) const {
    std::vector<ScalarValue> out;
    out.reserve(keys.size());
    // The position is in range because jx_row_values pads a row to the width of its schema.
    for (std::size_t k : keys) out.push_back(row.at(k));
    return out;
}

// Folds the join type and the build side into one value. The default stands for semi joins:
// next_batch sends only inner, left, right, full and semi joins down the row road, and an anti
// join has its own loop.
JoinExec::ResidualMode JoinExec::residual_mode() const {
    switch (join_type_) {
        case JoinType::Inner: return build_left_ ? ResidualMode::InnerBuildLeft : ResidualMode::InnerBuildRight;
        case JoinType::Left: return ResidualMode::Left;
        case JoinType::Right: return ResidualMode::Right;
        case JoinType::Full: return ResidualMode::Full;
        default: return ResidualMode::Semi;
    }
}

// The row road: takes one probe row, looks up its candidate build rows by key, has the condition
// judged on them and stages the rows that join until a batch is full. A probe row whose candidates
// did not all fit waits in current_probe_ and is resumed after the staged rows have gone out.
std::optional<RecordBatch> JoinExec::probe_residual() {
    const bool probe_left = !build_is_left();
    const ResidualMode mode = residual_mode();
    const std::vector<KeySideRule> rules = probe_rules();
    for (;;) {
        if (emit_cursor_ < staged_rows_.size()) return emit_staged_rows();
        if (!current_probe_) {
            std::optional<std::vector<ScalarValue>> row = next_probe_row(probe_left);
            if (!row) {
                if (join_type_ == JoinType::Left) take_unmatched(UnmatchedMode::Left);
                if (join_type_ == JoinType::Right || join_type_ == JoinType::Full) take_unmatched(UnmatchedMode::Right);
                return emit_staged_rows();
            }
            ProbeState st;
            // The lookup reads the row, so it must come before the next statement moves the row
            // into the state.
            st.candidates = table_->lookup(key_values_of_row(*row, probe_left ? left_keys_ : right_keys_), rules);
            st.values = std::move(*row);
            current_probe_ = std::move(st);
        }
        if (probe_row_with_residual(mode)) return emit_staged_rows();
    }
}

// Judges the remaining candidates of the current probe row and stages those that join. True tells
// the caller to emit: either the batch filled up and the unfinished row was put back, or the row
// is done and left the batch full. A full join's row without a match is staged only after the last
// candidate, since a pause before that cannot know.
bool JoinExec::probe_row_with_residual(ResidualMode mode) {
    ProbeState st = std::move(*current_probe_);
    // Cleared at once and put back only on a pause, so that a finished row is not probed a second
    // time.
    current_probe_.reset();
    JoinHashTable& table = *table_;
    const std::size_t n_build = (build_is_left() ? left_schema_ : right_schema_).columns.size();
    const bool build_values_left =
        mode == ResidualMode::InnerBuildLeft || mode == ResidualMode::Left || mode == ResidualMode::Semi;
    std::vector<std::uint64_t> globals;
    std::vector<std::vector<ScalarValue>> rows;
    while (st.cursor < st.candidates.size()) {
        if (staged_rows_.size() >= kMaxBatchRows) {
            current_probe_ = std::move(st);
            return true;
        }
        // The candidates are judged together, never more than the batch has room for, so that a pause
        // leaves none judged and not staged.
        const std::size_t room = kMaxBatchRows - staged_rows_.size();
        globals.clear();
        rows.clear();
        // With 10 candidates and room for 4, four are judged; if one of them joins, the next round
        // has room for 3.
        while (st.cursor < st.candidates.size() && rows.size() < room) {
            const BuildPosition p = st.candidates[st.cursor++];
            const std::uint64_t g = table.global_row(p);
            // A semi join outputs a build row once, so one that is already flagged need not be
            // judged again.
            if (mode == ResidualMode::Semi && table.matched()[g] != 0) continue;
            globals.push_back(g);
            rows.push_back(table.row_values(p, n_build));
        }
        const std::vector<std::uint8_t> joins = join_residual::eval_pairs(
            condition_, rows, st.values, build_values_left, left_schema_.columns.size(), joined_schema_);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (joins[i] == 0) continue;
            std::vector<ScalarValue>& build_values = rows[i];
            // An inner join has no use for the flags on this road, so it is spared the writes.
            if (mode != ResidualMode::InnerBuildLeft && mode != ResidualMode::InnerBuildRight) {
                table.matched()[globals[i]] = 1;
            }
            if (mode == ResidualMode::Full) st.matched_any = true;
            if (mode == ResidualMode::Semi) {
                staged_rows_.push_back(StagedRow{std::move(build_values), std::nullopt});
            } else if (build_values_left) {
                // The probe values are copied because further candidates of the same row still
                // need them; the build values are used once and can be moved.
                staged_rows_.push_back(StagedRow{std::move(build_values), st.values});
            } else {
                staged_rows_.push_back(StagedRow{st.values, std::move(build_values)});
            }
        }
    }
    if (mode == ResidualMode::Full && !st.matched_any) {
        staged_rows_.push_back(StagedRow{std::move(st.values), jx_null_row(right_schema_)});
    }
    return staged_rows_.size() >= kMaxBatchRows;
}

// ---- probe: anti join

std::optional<RecordBatch> JoinExec::probe_anti() {
    // An anti join puts out nothing until the whole right side has been seen, because a later
    // right row may still strike out a left one. Once that is done, further pulls only continue
    // the staged rows.
    if (probe_exhausted_) return emit_staged_rows();
    if (fast_path_) {
        // Plain keys: the probe batches only mark the build rows they meet.
        while (probe_blocks(false, ProbeMark::MarkOnly, true)) {
        }
        take_unmatched(UnmatchedMode::Anti);
        return emit_staged_rows();
    }
    if (batched_residual_) {
        // The candidate pairs are judged a batch at a time; those that join mark their build row.
        for (;;) {
            // For an anti join the gathering judges pairs and sets flags but yields no batch, so
            // this loop runs until the blocks, and then the right input, are used up.
            if (gather_ready(false, true)) continue;
            if (!probe_blocks(false, ProbeMark::None, true)) break;
        }
        probe_exhausted_ = true;
        take_unmatched(UnmatchedMode::Anti);
        return emit_staged_rows();
    }
    JoinHashTable& table = *table_;
    const std::vector<KeySideRule> rules = probe_rules();
    const std::size_t nl = left_schema_.columns.size();
    const std::size_t nr = right_schema_.columns.size();
    std::vector<std::uint64_t> globals;
    std::vector<std::vector<ScalarValue>> builds;
    while (std::optional<RecordBatch> b = right_->next_batch()) {
        common::query_cancel::check_current();
        for (std::size_t r = 0; r < b->num_rows(); ++r) {
            const std::vector<ScalarValue> values = jx_row_values(*b, r, nr);
            // A probe row's candidates are judged together, as one batch when there are enough of them.
            globals.clear();
            builds.clear();
            for (const BuildPosition& p : table.lookup(key_values_of_row(values, right_keys_), rules)) {
                globals.push_back(table.global_row(p));
                builds.push_back(table.row_values(p, nl));
            }
            const std::vector<std::uint8_t> joins =
                join_residual::eval_pairs(condition_, builds, values, true, nl, joined_schema_);
            for (std::size_t i = 0; i < globals.size(); ++i) {
                // Flags only go from 0 to 1 here, so a left row met by several right rows is
                // simply marked again.
                if (joins[i] != 0) table.matched()[globals[i]] = 1;
            }
        }
    }
    probe_exhausted_ = true;
    take_unmatched(UnmatchedMode::Anti);
    return emit_staged_rows();
}

// ---- unmatched rows and staged output

void JoinExec::take_unmatched(UnmatchedMode mode) {
    // The roads above come here on each pull after the probe side has run dry; without this test
    // the unmatched rows would be collected and put out again.
    if (unmatched_taken_) return;
    unmatched_ = table_->unmatched_rows();
    unmatched_front_ = 0;
    unmatched_mode_ = mode;
    unmatched_taken_ = true;
    stage_unmatched_rows();
}

// Turns the next kMaxBatchRows unmatched positions into staged rows, so that a large remainder
// exists as scalars only one batch at a time. The mode says where the build rows go: on the left
// with NULLs at the right, on the right with NULLs at the left, or on the left alone for an anti
// join.
void JoinExec::stage_unmatched_rows() {
    if (unmatched_front_ >= unmatched_.size()) return;
    if (unmatched_mode_ == UnmatchedMode::Unset) throw common::InternalFault("pointers stashed without a mode");
    const std::size_t end = std::min(unmatched_.size(), unmatched_front_ + kMaxBatchRows);
    const std::size_t n_build = (unmatched_mode_ == UnmatchedMode::Right ? right_schema_ : left_schema_).columns.size();
    for (std::size_t i = unmatched_front_; i < end; ++i) {
        std::vector<ScalarValue> values = table_->row_values(unmatched_[i], n_build);
        switch (unmatched_mode_) {
            case UnmatchedMode::Left:
                staged_rows_.push_back(StagedRow{std::move(values), jx_null_row(right_schema_)});
                break;
            case UnmatchedMode::Right:
                staged_rows_.push_back(StagedRow{jx_null_row(left_schema_), std::move(values)});
                break;
            case UnmatchedMode::Anti: staged_rows_.push_back(StagedRow{std::move(values), std::nullopt}); break;
            case UnmatchedMode::Unset: break;
        }
    }
    unmatched_front_ = end;
    if (unmatched_front_ == unmatched_.size()) {
        unmatched_.clear();
        unmatched_front_ = 0;
    }
}

// Hands out the next staged rows, at most kMaxBatchRows of them, and refills from the unmatched
// positions once the staged ones are used up. None means that both are empty, which callers pass
// on as the end of the stream.
std::optional<RecordBatch> JoinExec::emit_staged_rows() {
    if (emit_cursor_ >= staged_rows_.size() && unmatched_front_ < unmatched_.size()) {
        staged_rows_.clear();
        emit_cursor_ = 0;
        stage_unmatched_rows();
    }
    const std::size_t s = emit_cursor_;
    const std::size_t e = std::min(staged_rows_.size(), s + kMaxBatchRows);
    if (s >= e) return std::nullopt;
    RecordBatch out = join_hashtable::staged_rows_batch(output_schema_, left_schema_.columns.size(),
                                                        std::span(staged_rows_).subspan(s, e - s));
    emit_cursor_ = e;
    // Cleared as soon as it is used up, because probe_row_with_residual works out its free room
    // from the size of staged_rows_.
    if (e == staged_rows_.size()) {
        staged_rows_.clear();
        emit_cursor_ = 0;
    }
    return out;
}

// ---- cross join

std::optional<RecordBatch> JoinExec::probe_cross() {
    // Nested loops that can pause at any row: cross_row_ is the left row, while cross_batch_ and
    // cross_right_row_ give the place in the right side. Two left and three right rows come out as
    // left 0 with right 0, 1, 2 and then left 1 with the same three.
    for (;;) {
        if (!cross_left_) {
            std::optional<RecordBatch> b = left_->next_batch();
            if (!b) return std::nullopt;
            if (b->num_rows() == 0) continue;
            cross_left_ = std::move(b);
            // The right side is read only once a left batch with rows has turned up, and kept
            // whole because each left row runs over it again. In a cross join probe_exhausted_
            // records that this reading is done.
            if (!probe_exhausted_) {
                while (std::optional<RecordBatch> r = right_->next_batch()) {
                    common::query_cancel::check_current();
                    if (r->num_rows() == 0) continue;
                    cross_bytes_ = base::saturating_add(cross_bytes_, join_hashtable::batch_bytes(*r));
                    // A total equal to the limit still passes here, unlike in the hash build,
                    // where reaching the limit is already too much.
                    if (cross_bytes_ > settings_.memory_limit || !reservation_.try_resize_within(cross_bytes_)) {
                        throw DbError::resource_busy(fmt::format(
                            "cross join right side exceeded the query memory budget ({} > {} bytes); raise "
                            "query_memory_limit_mb",
                            cross_bytes_, settings_.memory_limit));
                    }
                    cross_right_.push_back(std::move(*r));
                }
                probe_exhausted_ = true;
            }
            cross_row_ = cross_batch_ = cross_right_row_ = 0;
        }
        std::vector<ColumnArray> columns;
        for (const types::ColumnDef& c : left_schema_.columns) columns.push_back(ColumnArray::new_empty(c.data_type));
        for (const types::ColumnDef& c : right_schema_.columns) columns.push_back(ColumnArray::new_empty(c.data_type));
        const std::size_t nl = left_schema_.columns.size();
        const std::size_t nr = right_schema_.columns.size();
        const RecordBatch& lb = *cross_left_;
        std::size_t produced = 0;
        bool used_up = false;
        while (produced < kMaxBatchRows) {
            if (cross_batch_ < cross_right_.size() && cross_right_row_ < cross_right_[cross_batch_].num_rows()) {
                const RecordBatch& rb = cross_right_[cross_batch_];
                for (std::size_t c = 0; c < nl; ++c) {
                    columns[c].push_scalar(c < lb.columns().size() ? lb.columns()[c].scalar(cross_row_)
                                                                   : ScalarValue::null(DataType::Int64));
                }
                for (std::size_t c = 0; c < nr; ++c) {
                    columns[nl + c].push_scalar(c < rb.columns().size() ? rb.columns()[c].scalar(cross_right_row_)
                                                                        : ScalarValue::null(DataType::Int64));
                }
                ++cross_right_row_;
                ++produced;
            } else if (cross_batch_ < cross_right_.size()) {
                // Steps to the next right batch without producing a row; the loop then tests the
                // new position.
                ++cross_batch_;
                cross_right_row_ = 0;
            } else {
                ++cross_row_;
                cross_batch_ = 0;
                cross_right_row_ = 0;
                if (cross_row_ >= lb.num_rows()) {
                    used_up = true;
                    break;
                }
            }
        }
        // Released only after the loop, since lb refers to this batch throughout.
        if (used_up) cross_left_.reset();
        if (produced > 0) return RecordBatch::try_new(output_schema_, std::move(columns));
        // With an empty right side no left row can produce anything, so the rest of the left input
        // is not read. Otherwise the previous pull ended exactly on this left batch's last row,
        // and the loop goes on to the next left batch.
        if (cross_right_.empty()) return std::nullopt;
    }
}

}  // namespace korvel::sql::execution::operators
