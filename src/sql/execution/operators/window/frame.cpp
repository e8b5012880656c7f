#include "sql/execution/operators/window/frame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/query_cancel.h"
#include "sql/execution/expr_type.h"
#include "sql/execution/operators/aggregate/sum_overflow.h"
#include "sql/execution/operators/project/decimal.h"
#include "sql/execution/operators/window/output_column.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators::window {

namespace {

using planner::AggFunc;
using planner::FrameBound;
using planner::FrameType;
using types::Bitmap;
using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

constexpr std::size_t kCancelEvery = 1024;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();

void fr_check_cancel(std::size_t index) {
    if (index % kCancelEvery == 0) common::query_cancel::check_current();
}

// How a SUM or AVG takes a value: into the integer sum (integers, DECIMAL's stored integer, INTERVAL, and
// for AVG the stored integers of the other temporal types, as the hash aggregate reads them), into the
// float counters, or not at all (it is then not counted either).
enum class Addend : std::uint8_t { Int, Float, None };

Addend fr_addend(AggFunc func, DataType t) {
    if (types::is_float(t)) return Addend::Float;
    if (types::is_integer(t) || t == DataType::Decimal || t == DataType::Interval) return Addend::Int;
    if (func == AggFunc::Avg && types::is_integer_like(t)) return Addend::Int;
    return Addend::None;
}

ScalarValue fr_int_result(DataType t, std::int64_t v) {
    if (t == DataType::Decimal) return ScalarValue::decimal(v);
    if (t == DataType::Interval) return ScalarValue::interval(v);
    return ScalarValue::int64(v);
}

// ---- the frame in use and its bounds

struct FrameInUse {
    FrameType type = FrameType::Rows;
    FrameBound start;
    FrameBound end;
};

FrameInUse fr_frame_in_use(const planner::WindowFuncPlan& f) {
    if (f.frame) return {f.frame->frame_type, f.frame->start, f.frame->end};
    if (!f.order_by.empty()) return {FrameType::Range, {FrameBound::UnboundedPreceding{}}, {FrameBound::CurrentRow{}}};
    // Without ORDER BY every row frames its whole partition.
    return {FrameType::Rows, {FrameBound::UnboundedPreceding{}}, {FrameBound::UnboundedFollowing{}}};
}

bool fr_is_offset(const FrameBound& b) {
    return std::holds_alternative<FrameBound::Preceding>(b.kind) || std::holds_alternative<FrameBound::Following>(b.kind);
}

class FrameBounds {
  public:
    FrameBounds(const FrameInUse& frame, const RowOrder& order, std::span<const std::uint32_t> positions,
                RangeKey range)
        : frame_(frame), order_(order), positions_(positions), range_(range) {}

    // The frame [lo, hi) of the row at sorted index `p` of the partition [ps, pe), its end limited.
    std::pair<std::size_t, std::size_t> at(std::size_t ps, std::size_t pe, std::size_t p) const {
        const std::size_t lo = bound(frame_.start, true, ps, pe, p);
        std::size_t hi = bound(frame_.end, false, ps, pe, p);
        hi = hi < lo ? lo : std::min(hi, pe);
        return {lo, hi};
    }

  private:
    std::size_t bound(const FrameBound& b, bool is_start, std::size_t ps, std::size_t pe, std::size_t p) const {
        const std::uint64_t k = p - ps;
        const std::uint64_t len = pe - ps;
        switch (b.kind.index()) {
            case 0: return ps;  // UNBOUNDED PRECEDING
            case 1: {
                const std::uint64_t n = std::get<FrameBound::Preceding>(b.kind).rows;
                if (frame_.type == FrameType::Rows) {
                    const std::uint64_t reach = is_start ? k : k + 1;
                    return ps + (reach >= n ? reach - n : 0);
                }
                return range_bound(n, is_start, true, ps, pe, p);
            }
            case 2:  // CURRENT ROW
                if (frame_.type == FrameType::Rows) return is_start ? p : p + 1;
                return is_start ? first_peer(ps, p) : after_last_peer(p, pe);
            case 3: {
                const std::uint64_t n = std::get<FrameBound::Following>(b.kind).rows;
                if (frame_.type == FrameType::Rows) {
                    std::uint64_t reach = base_add(k, n);
                    if (!is_start) reach = base_add(reach, 1);
                    return ps + std::min(reach, len);
                }
                return range_bound(n, is_start, false, ps, pe, p);
            }
            default: return pe;  // UNBOUNDED FOLLOWING
        }
    }

    static std::uint64_t base_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

    std::size_t range_bound(std::uint64_t n, bool is_start, bool is_preceding, std::size_t ps, std::size_t pe,
                            std::size_t p) const {
        if (const auto at = range_offset_bound(positions_, range_, ps, pe, p, n, is_start, is_preceding)) return *at;
        return is_start ? first_peer(ps, p) : after_last_peer(p, pe);
    }

    // Peers lie together in the sorted order, so both ends are binary searches.
    std::size_t first_peer(std::size_t ps, std::size_t p) const {
        std::size_t a = ps;
        std::size_t b = p;
        while (a < b) {
            const std::size_t m = a + (b - a) / 2;
            if (rows_are_peers(order_, positions_, m, p)) {
                b = m;
            } else {
                a = m + 1;
            }
        }
        return a;
    }
    std::size_t after_last_peer(std::size_t p, std::size_t pe) const {
        std::size_t a = p + 1;
        std::size_t b = pe;
        while (a < b) {
            const std::size_t m = a + (b - a) / 2;
            if (rows_are_peers(order_, positions_, p, m)) {
                a = m + 1;
            } else {
                b = m;
            }
        }
        return a;
    }

    FrameInUse frame_;
    const RowOrder& order_;
    std::span<const std::uint32_t> positions_;
    RangeKey range_;
};

// Walks one partition: for each row the frame, the slide of `acc` onto it (rows leaving at the front,
// leaving at the back, entering at the front, entering at the back), then the row's result.
// Acc: reset(), enter(row), leave(row), emit(row).
template <class Acc>
void fr_walk(const FrameBounds& bounds, std::span<const std::uint32_t> positions, std::size_t ps, std::size_t pe,
             Acc& acc) {
    acc.reset();
    std::size_t a = ps;
    std::size_t b = ps;
    for (std::size_t p = ps; p < pe; ++p) {
        fr_check_cancel(p);
        const auto [lo, hi] = bounds.at(ps, pe, p);
        for (std::size_t i = a; i < std::min(b, lo); ++i) {
            fr_check_cancel(i);
            acc.leave(positions[i]);
        }
        for (std::size_t i = std::max(a, hi); i < b; ++i) {
            fr_check_cancel(i);
            acc.leave(positions[i]);
        }
        for (std::size_t i = lo; i < std::min(a, hi); ++i) {
            fr_check_cancel(i);
            acc.enter(positions[i]);
        }
        for (std::size_t i = std::max(b, lo); i < hi; ++i) {
            fr_check_cancel(i);
            acc.enter(positions[i]);
        }
        a = lo;
        b = hi;
        acc.emit(positions[p]);
    }
}

// ---- the slides

// Any argument: the evaluated values through a `WindowAccumulator`, results as values.
class ValueSlide {
  public:
    ValueSlide(const planner::WindowFuncKind::Aggregate& agg, DataType output_type,
               std::optional<std::int32_t> avg_scale, std::span<const ScalarValue> values,
               std::vector<ScalarValue>& results)
        : agg_(agg), output_type_(output_type), avg_scale_(avg_scale), values_(values), results_(results),
          acc_(agg.func, agg.distinct, output_type, avg_scale) {}

    void reset() { acc_ = WindowAccumulator(agg_.func, agg_.distinct, output_type_, avg_scale_); }
    void enter(std::uint32_t row) { acc_.update(values_[row], true); }
    void leave(std::uint32_t row) { acc_.update(values_[row], false); }
    void emit(std::uint32_t row) { results_[row] = acc_.finish(); }

  private:
    const planner::WindowFuncKind::Aggregate& agg_;
    DataType output_type_;
    std::optional<std::int32_t> avg_scale_;
    std::span<const ScalarValue> values_;
    std::vector<ScalarValue>& results_;
    WindowAccumulator acc_;
};

// Results of a fixed-width type, one element per row and the NULL bits.
template <class Elem>
struct TypedResults {
    explicit TypedResults(std::size_t n) : values(n), nulls(Bitmap::new_cleared(n)) {}
    std::vector<Elem> values;
    Bitmap nulls;
};

// COUNT, SUM and AVG over the elements of a plain column (`kSums` false: COUNT, which keeps no sums); the
// same arithmetic as `WindowAccumulator`. The 128-bit sum cannot leave its range here: a frame holds at
// most 2^32 values of 64 bits.
enum class SumOut : std::uint8_t { Count, Int, Float, Avg };

template <class Elem, bool kSums>
class ElementSlide {
  public:
    ElementSlide(const Elem* values, const Bitmap* nulls, SumOut out, double avg_divisor,
                 TypedResults<std::int64_t>* ints, TypedResults<double>* floats)
        : values_(values), nulls_(nulls), out_(out), avg_divisor_(avg_divisor), ints_(ints), floats_(floats) {}

    void reset() { sums_ = FrameSums{}; }
    void enter(std::uint32_t row) { move(row, 1); }
    void leave(std::uint32_t row) { move(row, -1); }
    void emit(std::uint32_t row) {
        switch (out_) {
            case SumOut::Count: ints_->values[row] = static_cast<std::int64_t>(sums_.count); return;
            case SumOut::Int:
                if (sums_.count == 0) {
                    ints_->nulls.set(row);
                } else {
                    ints_->values[row] = sums_.int64_sum();
                }
                return;
            case SumOut::Float:
            case SumOut::Avg:
                if (sums_.count == 0) {
                    floats_->nulls.set(row);
                    return;
                }
                double f = sums_.float_total();
                if (out_ == SumOut::Avg) f = f / static_cast<double>(sums_.count) / avg_divisor_;
                floats_->values[row] = f;
                return;
        }
    }

  private:
    void move(std::uint32_t row, int sign) {
        if (nulls_ != nullptr && nulls_->is_set(row)) return;
        sums_.count += static_cast<std::uint64_t>(sign);
        if constexpr (kSums) {
            const Elem v = values_[row];
            if constexpr (std::is_floating_point_v<Elem>) {
                sums_.add_float(static_cast<double>(v), sign);
            } else {
                sums_.int_sum += sign * static_cast<__int128>(v);
            }
        }
    }

    const Elem* values_;
    const Bitmap* nulls_;
    SumOut out_;
    double avg_divisor_;
    TypedResults<std::int64_t>* ints_;
    TypedResults<double>* floats_;
    FrameSums sums_;
};

// COUNT(*): every row of the frame.
class RowCountSlide {
  public:
    explicit RowCountSlide(TypedResults<std::int64_t>& out) : out_(out) {}
    void reset() { count_ = 0; }
    void enter(std::uint32_t) { ++count_; }
    void leave(std::uint32_t) { --count_; }
    void emit(std::uint32_t row) { out_.values[row] = count_; }

  private:
    TypedResults<std::int64_t>& out_;
    std::int64_t count_ = 0;
};

// MIN or MAX over the elements of a plain column: a multiset of elements in the window's value order.
template <class Elem, bool kMax>
class ExtremeSlide {
  public:
    ExtremeSlide(const Elem* values, const Bitmap* nulls, TypedResults<Elem>& out)
        : values_(values), nulls_(nulls), out_(out) {}

    void reset() { set_.clear(); }
    void enter(std::uint32_t row) {
        if (nulls_ != nullptr && nulls_->is_set(row)) return;
        ++set_[values_[row]];
    }
    void leave(std::uint32_t row) {
        if (nulls_ != nullptr && nulls_->is_set(row)) return;
        const auto it = set_.find(values_[row]);
        if (it == set_.end()) throw common::InternalFault("a window value left a frame it never entered");
        if (--it->second == 0) set_.erase(it);
    }
    void emit(std::uint32_t row) {
        if (set_.empty()) {
            out_.nulls.set(row);
            return;
        }
        out_.values[row] = kMax ? std::prev(set_.end())->first : set_.begin()->first;
    }

  private:
    struct ImageLess {
        bool operator()(Elem a, Elem b) const {
            return types::value_order::order_image(a) < types::value_order::order_image(b);
        }
    };
    const Elem* values_;
    const Bitmap* nulls_;
    TypedResults<Elem>& out_;
    std::map<Elem, std::uint64_t, ImageLess> set_;
};

// ---- the partitions of one function

template <class Acc>
void fr_walk_partitions(const FrameBounds& bounds, const RowOrder& order, std::span<const std::uint32_t> positions,
                        Acc& acc) {
    for (std::size_t ps = 0; ps < positions.size();) {
        const std::size_t pe = partition_end(order, positions, ps);
        fr_walk(bounds, positions, ps, pe, acc);
        ps = pe;
    }
}

template <DataType D>
ColumnArray fr_column(TypedResults<types::element_t<D>>&& r) {
    types::FixedArray<D> a;
    a.values = std::move(r.values);
    a.nulls = std::move(r.nulls);
    return ColumnArray(std::move(a));
}

ColumnArray fr_int_column(DataType t, TypedResults<std::int64_t>&& r) {
    if (t == DataType::Decimal) return fr_column<DataType::Decimal>(std::move(r));
    if (t == DataType::Interval) return fr_column<DataType::Interval>(std::move(r));
    return fr_column<DataType::Int64>(std::move(r));
}

// The elements of a plain column argument, when the function slides over them; none sends it to the
// values.
std::optional<ColumnArray> fr_element_road(const planner::WindowFuncKind::Aggregate& agg, const ColumnArray& column,
                                           const FrameBounds& bounds, const RowOrder& order,
                                           std::span<const std::uint32_t> positions, DataType output_type,
                                           std::optional<std::int32_t> avg_scale) {
    const std::size_t n = positions.size();
    return types::visit_column(
        [&]<class A>(const A& a) -> std::optional<ColumnArray> {
            if constexpr (!types::kIsFixedArray<A>) {
                return std::nullopt;
            } else {
                using Elem = typename A::Elem;
                constexpr DataType kType = A::kType;
                const Bitmap* nulls = a.nulls.any_set() ? &a.nulls : nullptr;
                if (agg.func == AggFunc::Min || agg.func == AggFunc::Max) {
                    if (output_type != kType) return std::nullopt;
                    TypedResults<Elem> out(n);
                    if (agg.func == AggFunc::Min) {
                        ExtremeSlide<Elem, false> slide(a.values.data(), nulls, out);
                        fr_walk_partitions(bounds, order, positions, slide);
                    } else {
                        ExtremeSlide<Elem, true> slide(a.values.data(), nulls, out);
                        fr_walk_partitions(bounds, order, positions, slide);
                    }
                    return fr_column<kType>(std::move(out));
                }
                const bool float_out = agg.func == AggFunc::Avg ||
                                       (agg.func == AggFunc::Sum && types::is_float(output_type));
                TypedResults<std::int64_t> ints(float_out ? 0 : n);
                TypedResults<double> floats(float_out ? n : 0);
                if (agg.func == AggFunc::Count) {
                    ElementSlide<Elem, false> slide(a.values.data(), nulls, SumOut::Count, 1, &ints, nullptr);
                    fr_walk_partitions(bounds, order, positions, slide);
                    return fr_column<DataType::Int64>(std::move(ints));
                }
                if constexpr (kType == DataType::Bool) {
                    return std::nullopt;  // no number: the values' road skips them
                } else {
                    if (fr_addend(agg.func, kType) == Addend::None) return std::nullopt;
                    SumOut mode = SumOut::Avg;
                    if (agg.func == AggFunc::Sum) mode = types::is_float(output_type) ? SumOut::Float : SumOut::Int;
                    const double divisor = avg_scale ? std::pow(10.0, *avg_scale) : 1.0;
                    ElementSlide<Elem, true> slide(a.values.data(), nulls, mode, divisor, &ints, &floats);
                    fr_walk_partitions(bounds, order, positions, slide);
                    if (mode == SumOut::Int) return fr_int_column(output_type, std::move(ints));
                    return fr_column<DataType::Float64>(std::move(floats));
                }
            }
        },
        column);
}

bool fr_numeric(DataType t) {
    return types::is_integer(t) || types::is_float(t) || t == DataType::Decimal;
}

}  // namespace

DbError integer_overflow_error() {
    return DbError::sql("window aggregate integer overflow");
}

double FrameSums::float_total() const {
    if (nan_count > 0 || (pos_inf_count > 0 && neg_inf_count > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (pos_inf_count > 0) return kInfinity;
    if (neg_inf_count > 0) return -kInfinity;
    return static_cast<double>(int_sum) + float_sum;
}

std::int64_t FrameSums::int64_sum() const {
    if (int_sum < kI64Min || int_sum > kI64Max) throw integer_overflow_error();
    return static_cast<std::int64_t>(int_sum);
}

void WindowAccumulator::update(const ScalarValue& v, bool entering) {
    if (v.is_null()) return;
    const bool summing = func_ == AggFunc::Sum || func_ == AggFunc::Avg;
    const Addend addend = summing ? fr_addend(func_, v.data_type()) : Addend::None;
    if (summing && addend == Addend::None) return;
    if (func_ == AggFunc::Min || func_ == AggFunc::Max || distinct_) {
        if (entering) {
            const std::uint64_t before = values_[v]++;
            if (before > 0 && distinct_) return;
        } else {
            const auto it = values_.find(v);
            if (it == values_.end()) throw common::InternalFault("a window value left a frame it never entered");
            if (--it->second == 0) {
                values_.erase(it);
            } else if (distinct_) {
                return;
            }
        }
    }
    const int sign = entering ? 1 : -1;
    sums_.count += static_cast<std::uint64_t>(sign);
    if (!summing) return;
    if (addend == Addend::Float) {
        sums_.add_float(v.as_f64(), sign);
        return;
    }
    const __int128 x = v.data_type() == DataType::UInt64 ? static_cast<__int128>(v.as_u64())
                                                         : static_cast<__int128>(v.as_i64());
    if (entering ? __builtin_add_overflow(sums_.int_sum, x, &sums_.int_sum)
                 : __builtin_sub_overflow(sums_.int_sum, x, &sums_.int_sum)) {
        throw integer_overflow_error();
    }
}

ScalarValue WindowAccumulator::finish() const {
    switch (func_) {
        case AggFunc::Count: return ScalarValue::int64(static_cast<std::int64_t>(sums_.count));
        case AggFunc::Min:
            if (values_.empty()) return ScalarValue::null(output_type_);
            return values_.begin()->first;
        case AggFunc::Max:
            if (values_.empty()) return ScalarValue::null(output_type_);
            return std::prev(values_.end())->first;
        case AggFunc::Sum:
        case AggFunc::Avg: break;
    }
    if (sums_.count == 0) return ScalarValue::null(output_type_);
    if (func_ == AggFunc::Avg) {
        const double divisor = avg_scale_ ? std::pow(10.0, *avg_scale_) : 1.0;
        return ScalarValue::float64(sums_.float_total() / static_cast<double>(sums_.count) / divisor);
    }
    if (output_type_ == DataType::Float64) return ScalarValue::float64(sums_.float_total());
    return fr_int_result(output_type_, sums_.int64_sum());
}

std::optional<std::size_t> range_offset_bound(std::span<const std::uint32_t> positions, const RangeKey& key,
                                              std::size_t ps, std::size_t pe, std::size_t p, std::uint64_t n,
                                              bool is_start, bool is_preceding) {
    if (key.key == nullptr) return std::nullopt;
    const KeyColumn& k = *key.key;
    const std::uint32_t current = positions[p];
    const std::optional<double> v = k.number(current);
    if (!v) return std::nullopt;
    const bool desc = k.desc();
    const double d = static_cast<double>(n) * key.unit;
    const double target = is_preceding != desc ? *v - d : *v + d;
    namespace vo = types::value_order;
    // Numbers in the total order (NaN after every number), so the rows before the bound stay a prefix of
    // the partition also where NaN keys sort.
    const auto before = [&](std::uint32_t row) {
        if (k.is_null(row)) return !desc;  // NULL sorts first under ASC, last under DESC
        const std::optional<double> x = k.number(row);
        if (!x) {
            const std::weak_ordering o = sort::compare_scalars(k.value(row), k.value(current), sort::nulls_first);
            return desc ? o > 0 : o < 0;
        }
        const std::weak_ordering o = vo::float_total_order(*x, target);
        if (!desc) return is_start ? o < 0 : o <= 0;
        return is_start ? o > 0 : o >= 0;
    };
    std::size_t a = ps;
    std::size_t b = pe;
    while (a < b) {
        const std::size_t m = a + (b - a) / 2;
        if (before(positions[m])) {
            a = m + 1;
        } else {
            b = m;
        }
    }
    return a;
}

ColumnArray evaluate_aggregate(const planner::WindowFuncPlan& func, const planner::WindowFuncKind::Aggregate& agg,
                               const types::RecordBatch& batch, const RowOrder& order,
                               std::span<const std::uint32_t> positions, DataType output_type) {
    const types::Schema& schema = batch.schema();
    const planner::PlanExpr* arg = agg.arg.get();
    const DataType arg_type = arg != nullptr ? infer_expr_type(*arg, schema) : DataType::Int64;
    if (agg.func == AggFunc::Sum && arg != nullptr) aggregate::check_summable(arg_type);

    const FrameInUse frame = fr_frame_in_use(func);
    RangeKey range;
    if (frame.type == FrameType::Range && order.has_order_keys() && (fr_is_offset(frame.start) || fr_is_offset(frame.end))) {
        range.key = &order.first_order_key();
        const std::optional<DataType> key_type = range.key->value_type();
        if (key_type && !fr_numeric(*key_type)) {
            throw DbError::sql("RANGE with an offset requires a numeric ORDER BY key");
        }
        // An offset counts in the key's own units; a DECIMAL key stores them times 10^scale.
        if (key_type == DataType::Decimal) {
            const auto scale = project::decimal_scale(func.order_by.front().expr, schema);
            range.unit = std::pow(10.0, static_cast<double>(scale.value_or(0)));
        }
    }
    const FrameBounds bounds(frame, order, positions, range);

    std::optional<std::int32_t> avg_scale;
    if (agg.func == AggFunc::Avg && arg != nullptr) {
        if (const auto scale = project::decimal_operand_scale(*arg, schema)) avg_scale = static_cast<std::int32_t>(*scale);
    }

    const std::size_t n = positions.size();
    if (arg == nullptr && !agg.distinct) {
        TypedResults<std::int64_t> out(n);
        RowCountSlide slide(out);
        fr_walk_partitions(bounds, order, positions, slide);
        return fr_column<DataType::Int64>(std::move(out));
    }
    const auto* ref = arg != nullptr ? arg->as_if<planner::PlanExpr::Column>() : nullptr;
    if (ref != nullptr && ref->index < batch.columns().size() && !agg.distinct) {
        const ColumnArray& column = batch.columns()[ref->index].materialized();
        if (auto out = fr_element_road(agg, column, bounds, order, positions, output_type, avg_scale)) {
            return std::move(*out);
        }
    }

    // COUNT(DISTINCT *) counts the one value every row has.
    const std::vector<ScalarValue> values =
        arg != nullptr ? argument_values(*arg, batch)
                       : std::vector<ScalarValue>(batch.num_rows(), ScalarValue::int64(1));
    std::vector<ScalarValue> results(batch.num_rows(), ScalarValue::null(output_type));
    ValueSlide slide(agg, output_type, avg_scale, values, results);
    fr_walk_partitions(bounds, order, positions, slide);
    return output_values(results, output_type);
}

}  // namespace korvel::sql::execution::operators::window
