/*
 * Decides x IN (list) for a whole batch, writing into a vector that starts as unknown, so a NULL x
 * needs no write. An x typed DECIMAL is tried first by binary search over sorted exact keys, then
 * a bare column is probed through a key set, and otherwise x is evaluated for the whole batch and
 * its values are matched one at a time. The matcher splits the list, for one row type, into keyed
 * values and a rest compared singly; the last two routes share it through a cache kept with the
 * list.
 */
#include "sql/execution/filter/in_list.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "sql/execution/eval/dml_compare.h"
#include "sql/execution/filter/compare_scalars.h"
#include "sql/execution/filter/comparison.h"
#include "sql/execution/base/decimal.h"
#include "sql/execution/scan/in_list_set.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::filter {

using planner::PlanExpr;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
using Kind = scan::InListKeySet::Kind;
namespace project = operators::project;

namespace {

// Compared with the full list length, NULLs included: seven values and a NULL already reach it.
constexpr std::size_t kHashedListMin = 8;

bool il_row_hashable(DataType t) {
    return t != DataType::Decimal && t != DataType::Blob && t != DataType::Vector;
}

// The form of a list value that a row of type `row` equals by key exactly when `compare_scalars` finds
// them equal; none when there is no such form (the value is then compared one by one).
std::optional<ScalarValue> il_key_value(const ScalarValue& v, DataType row) {
    // Equal types need no conversion, so this also covers text in a list for text rows.
    const DataType t = v.data_type();
    if (t == row) return v;
    if (types::is_integer(t)) {
        // 128 bits hold both the INT64 and the UINT64 range, so the range checks below cannot
        // overflow.
        const __int128 x = *v.to_i128();
        if (types::is_integer(row) && row != DataType::UInt64) {
            // A UINT64 value such as 9223372036854775808 does not fit the signed key; it goes to
            // the one-by-one list instead of wrapping to a negative number that a row could hold.
            if (x < std::numeric_limits<std::int64_t>::min() ||
                x > std::numeric_limits<std::int64_t>::max()) {
                return std::nullopt;
            }
            return ScalarValue::int64(static_cast<std::int64_t>(x));
        }
        if (row == DataType::UInt64) {
            // Casting -1 would give 18446744073709551615, a value a UINT64 row can really hold, so
            // negatives get no key.
            if (x < 0) return std::nullopt;
            return ScalarValue::uint64(static_cast<std::uint64_t>(x));
        }
        // A float row meets an integer as binary64.
        if (types::is_float(row)) return ScalarValue::float64(*v.to_f64());
        return std::nullopt;
    }
    if (types::is_float(t) && types::is_float(row)) return v;
    if (t == DataType::VarChar) {
        // Text that does not convert gets no key and is left to compare_scalars, so that an
        // unreadable value is not taken for a match or lost here.
        auto converted = eval::text_as_temporal(v, row);
        if (converted && !converted->is_null()) return converted;
    }
    return std::nullopt;
}

// The list for rows of one type: a key set (long lists only) and the values compared one by one.
class InListMatcher {
  public:
    // Keeps pointers into the given list, which must outlive the matcher and stay unmoved. With
    // eight integers and a NULL against an INT32 row, the integers become keys, the NULL only sets
    // the flag and the rest stays empty.
    InListMatcher(const std::vector<ScalarValue>& values, DataType row) : row_(row) {
        std::vector<ScalarValue> keyed;
        const bool hashed = values.size() >= kHashedListMin && il_row_hashable(row);
        for (const ScalarValue& v : values) {
            if (v.is_null()) {
                has_null_ = true;
                continue;
            }
            // Holds every non-NULL value, keyed or not, because keys are valid for one row type
            // only and other types need the whole list.
            all_.push_back(&v);
            std::optional<ScalarValue> k = hashed ? il_key_value(v, row) : std::nullopt;
            if (k) {
                keyed.push_back(std::move(*k));
            } else {
                rest_.push_back(&v);
            }
        }
        // Without any key the set stays null, which tells il_probe_column to decline.
        if (!keyed.empty()) set_ = std::make_unique<scan::InListKeySet>(keyed);
    }

    bool has_null() const { return has_null_; }
    const scan::InListKeySet* set() const { return set_.get(); }
    bool rest_empty() const { return rest_.empty(); }

    // `v` is not NULL.
    bool matches(const ScalarValue& v) const {
        // An evaluated expression may yield another type than the one the keys were made for; the
        // set would then answer for the wrong type, so the whole list is compared.
        if (v.data_type() != row_) return any_equal(all_, v);
        // A miss in the set is not final, since values without a key are found only in the rest.
        if (set_ && set_->contains(eval::key_from_scalar(v))) return true;
        return any_equal(rest_, v);
    }
    bool matches_rest(const ScalarValue& v) const { return any_equal(rest_, v); }

  private:
    static bool any_equal(const std::vector<const ScalarValue*>& list, const ScalarValue& v) {
        return std::any_of(list.begin(), list.end(), [&](const ScalarValue* x) {
            return compare_scalars(v, parser::BinaryOperator::Eq, *x);
        });
    }

    DataType row_;
    bool has_null_ = false;
    std::vector<const ScalarValue*> all_;
    std::vector<const ScalarValue*> rest_;
    std::unique_ptr<scan::InListKeySet> set_;
};

// The list's matcher for rows of type `row`, made once per list (so once per statement, not per batch).
std::shared_ptr<const InListMatcher> il_matcher(const PlanExpr::In& in, DataType row) {
    return in.values.derived<InListMatcher>(
        row, [&] { return std::make_shared<const InListMatcher>(in.values.get(), row); });
}

std::uint8_t il_outcome(bool found, bool negated, bool has_null) {
    // A match decides before the NULL flag is looked at: 1 IN (1, NULL) is TRUE, while 2 IN (1,
    // NULL) and 2 NOT IN (1, NULL) are both unknown. An empty list gives FALSE, or TRUE when
    // negated.
    if (found) return negated ? truth::kFalse : truth::kTrue;
    if (has_null) return truth::kUnknown;
    return negated ? truth::kTrue : truth::kFalse;
}


// A column probed through the key set without building a value per row (a view through its plain copy).
bool il_probe_column(const ColumnArray& viewed, const InListMatcher& m, bool negated, Truths& out) {
    // Returning false leaves the output untouched, so the caller can go on with the evaluated
    // route.
    if (m.set() == nullptr) return false;
    const ColumnArray& column = viewed.materialized();
    const scan::InListKeySet& set = *m.set();
    const std::size_t n = out.size();
    // Writes one row's result. A scalar is built only when the key set missed and unkeyed values
    // remain; NULL rows keep the unknown they started with.
    auto finish = [&](std::size_t i, bool null, bool hit) {
        if (null) return;
        if (!hit && !m.rest_empty()) hit = m.matches_rest(column.scalar(i));
        out[i] = il_outcome(hit, negated, m.has_null());
    };
    // Stays false for array kinds that neither branch below handles, which sends the caller to the
    // evaluated route.
    bool probed = false;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                if constexpr (A::kType != DataType::Decimal) {
                    for (std::size_t i = 0; i < n; ++i) {
                        const bool null = a.nulls.is_set(i);
                        const auto v = a.values[i];
                        // The null test comes first, so whatever value is stored under a NULL row
                        // is never probed.
                        finish(i, null,
                               !null && set.contains_fixed(eval::element_key_kind<A::kType>(v),
                                                           eval::element_key_bits<A::kType>(v)));
                    }
                    probed = true;
                }
            } else if constexpr (std::is_same_v<A, types::VarCharArray>) {
                for (std::size_t i = 0; i < n; ++i) {
                    const bool null = a.nulls.is_set(i);
                    finish(i, null, !null && set.contains_text(a.data.string_at(i)));
                }
                probed = true;
            }
        },
        column);
    return probed;
}

// x typed DECIMAL and evaluated exactly: the values that are numbers, put in x's scale.
void il_exact(const PlanExpr::In& in, const project::DecimalValues& x, Truths& out) {
    bool has_null = false;
    std::vector<__int128> keys;
    for (const ScalarValue& v : in.values) {
        if (v.is_null()) {
            has_null = true;
            continue;
        }
        // At scale 2 the value 1.5 becomes the key 150. A value like 1.005 falls between two steps
        // of that scale and can equal no row, so only exact conversions are kept, and a floor
        // alone would match 1.00 wrongly.
        const std::optional<eval::DecimalConstant> c =
            eval::decimal_constant_at(v, static_cast<std::int32_t>(x.scale));
        if (c && c->exact) keys.push_back(c->floor);
    }
    // Binary search needs the order; duplicates are harmless.
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (x.null[i]) continue;
        out[i] = il_outcome(std::binary_search(keys.begin(), keys.end(), x.values[i]), in.negated, has_null);
    }
}

}  // namespace

Truths in_list_truths(const PlanExpr::In& in, const types::RecordBatch& batch,
                      subquery_runtime::SubqueryRegistry* registry) {
    const std::size_t n = batch.num_rows();
    // Unknown is the starting value that each route relies on for NULL rows.
    Truths out(n, truth::kUnknown);
    const std::optional<std::uint32_t> scale = planner::decimal_operand_scale(*in.expr, batch.schema());
    // Exact decimals go before the column probe. When x cannot be evaluated this way, the routes
    // below still apply.
    if (scale) {
        if (const std::optional<project::DecimalValues> x = project::eval_decimal(*in.expr, batch)) {
            il_exact(in, *x, out);
            return out;
        }
    }
    // A position beyond the batch's columns is not read here but left to evaluate_expr.
    if (const auto* c = in.expr->as_if<PlanExpr::Column>(); c && c->index < batch.columns().size()) {
        const ColumnArray& column = batch.columns()[c->index];
        if (il_probe_column(column, *il_matcher(in, column.data_type()), in.negated, out)) return out;
    }
    const std::vector<ScalarValue> xs = evaluate_expr(*in.expr, batch, registry);
    // Rows evaluated one by one still get the exact comparison when their values can be taken as
    // decimals, so both routes agree.
    if (const std::optional<project::DecimalValues> x = stored_decimal_values(xs, scale)) {
        il_exact(in, *x, out);
        return out;
    }
    std::shared_ptr<const InListMatcher> m;
    for (std::size_t i = 0; i < n; ++i) {
        if (xs[i].is_null()) continue;
        // Built from the first non-NULL value's type and reused for the batch; later values of
        // another type are handled inside matches. A batch of NULLs builds none.
        if (!m) m = il_matcher(in, xs[i].data_type());
        out[i] = il_outcome(m->matches(xs[i]), in.negated, m->has_null());
    }
    return out;
}

}  // namespace korvel::sql::execution::filter
