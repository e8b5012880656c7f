#include "sql/execution/operators/window/frame.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/query_cancel.h"
#include "sql/execution/base/sum_overflow.h"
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

constexpr std::size_t kCancelMask = 1024 - 1;

// `f(i)` for i in [from, to), checking cancellation at every i that is a multiple of 1,024.
template <class F>
[[gnu::always_inline]] inline void fr_each(std::size_t from, std::size_t to, F&& f) {
    // A sliding frame moves a row at a time.
    if (to == from + 1) [[likely]] {
        if ((from & kCancelMask) == 0) common::query_cancel::check_current();
        f(from);
        return;
    }
    while (from < to) {
        if ((from & kCancelMask) == 0) common::query_cancel::check_current();
        const std::size_t stop = std::min(to, (from | kCancelMask) + 1);
        for (; from < stop; ++from) f(from);
    }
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

// One end of the frame, decided once per function: a row offset k + delta clamped into the partition
// (the ROWS bounds, and UNBOUNDED PRECEDING and FOLLOWING as offsets beyond any partition, which holds
// fewer than 2^32 rows); under RANGE a peer bound or an offset search.
struct BoundRule {
    enum class Kind : std::uint8_t { Rows, Peer, RangeOffset };
    static constexpr std::int64_t kFar = std::int64_t{1} << 40;

    Kind kind = Kind::Rows;
    std::int64_t delta = 0;
    std::uint64_t n = 0;  // RangeOffset
    bool preceding = false;

    static BoundRule of(const FrameBound& b, FrameType type, bool is_start) {
        BoundRule r;
        // An end is exclusive: one row further.
        const std::int64_t end_step = is_start ? 0 : 1;
        switch (b.kind.index()) {
            case 0: r.delta = -kFar; return r;  // UNBOUNDED PRECEDING
            case 1:
            case 3: {
                const bool preceding = b.kind.index() == 1;
                const std::uint64_t n = preceding ? std::get<FrameBound::Preceding>(b.kind).rows
                                                  : std::get<FrameBound::Following>(b.kind).rows;
                if (type == FrameType::Range) {
                    r.kind = Kind::RangeOffset;
                    r.n = n;
                    r.preceding = preceding;
                    return r;
                }
                const std::int64_t rows = n > static_cast<std::uint64_t>(kFar) ? kFar : static_cast<std::int64_t>(n);
                r.delta = (preceding ? -rows : rows) + end_step;
                return r;
            }
            case 2:  // CURRENT ROW
                r.kind = type == FrameType::Rows ? Kind::Rows : Kind::Peer;
                r.delta = end_step;
                return r;
            default: r.delta = kFar; return r;  // UNBOUNDED FOLLOWING
        }
    }
};

class FrameBounds {
  public:
    FrameBounds(const FrameInUse& frame, const RowOrder& order, std::span<const std::uint32_t> positions,
                RangeKey range)
        : start_(BoundRule::of(frame.start, frame.type, true)),
          end_(BoundRule::of(frame.end, frame.type, false)),
          order_(order),
          positions_(positions),
          range_(range) {}

    // k + delta clamped into [0, len].
    [[gnu::always_inline]] static std::uint64_t row_offset(BoundRule r, std::uint64_t k, std::uint64_t len) {
        const std::int64_t at = static_cast<std::int64_t>(k) + r.delta;
        return at <= 0 ? 0 : std::min(static_cast<std::uint64_t>(at), len);
    }

    // Whether both ends are row offsets, which need no search.
    bool arithmetic() const { return start_.kind == BoundRule::Kind::Rows && end_.kind == BoundRule::Kind::Rows; }
    const BoundRule& start() const { return start_; }
    const BoundRule& end() const { return end_; }

    // The frame [lo, hi) of the row at sorted index `p` of the partition [ps, pe), its end limited. The
    // rules come by value, so the walk keeps them in registers.
    [[gnu::always_inline]] std::pair<std::size_t, std::size_t> at(BoundRule start, BoundRule end, std::size_t ps,
                                                                  std::size_t pe, std::size_t p) const {
        const std::size_t lo = index(start, true, ps, pe, p);
        std::size_t hi = index(end, false, ps, pe, p);
        hi = hi < lo ? lo : std::min(hi, pe);
        return {lo, hi};
    }

  private:
    // The arithmetic bounds inline; the searches of RANGE frames apart.
    [[gnu::always_inline]] std::size_t index(BoundRule r, bool is_start, std::size_t ps, std::size_t pe,
                                             std::size_t p) const {
        switch (r.kind) {
            case BoundRule::Kind::Rows: return ps + row_offset(r, p - ps, pe - ps);
            case BoundRule::Kind::Peer: return search(false, 0, false, is_start, ps, pe, p);
            case BoundRule::Kind::RangeOffset: return search(true, r.n, r.preceding, is_start, ps, pe, p);
        }
        return ps;
    }

    [[gnu::noinline]] std::size_t search(bool offset, std::uint64_t n, bool preceding, bool is_start, std::size_t ps,
                                         std::size_t pe, std::size_t p) const {
        if (offset) {
            if (const auto at = range_offset_bound(positions_, range_, ps, pe, p, n, is_start, preceding)) return *at;
        }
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

    BoundRule start_;
    BoundRule end_;
    const RowOrder& order_;
    std::span<const std::uint32_t> positions_;
    RangeKey range_;
};

// Walks one partition: for each row the frame, the slide of `acc` onto it (rows leaving at the front,
// leaving at the back, entering at the front, entering at the back), then the row's result.
// Acc: reset(), enter(i), leave(i) and emit(p), all by sorted index.
template <class Acc>
void fr_walk_one(const FrameBounds& bounds, std::size_t ps, std::size_t pe, Acc& acc) {
    acc.reset();
    const BoundRule start = bounds.start();
    const BoundRule end = bounds.end();
    std::size_t a = ps;
    std::size_t b = ps;
    const auto enter = [&acc](std::size_t i) { acc.enter(i); };
    const auto leave = [&acc](std::size_t i) { acc.leave(i); };
    for (std::size_t p = ps; p < pe; ++p) {
        if ((p & kCancelMask) == 0) common::query_cancel::check_current();
        const auto [lo, hi] = bounds.at(start, end, ps, pe, p);
        if (lo >= a && hi >= b) [[likely]] {
            // Frames move forward: rows leave at the front and enter at the back only.
            fr_each(a, std::min(b, lo), leave);
            fr_each(std::max(b, lo), hi, enter);
        } else {
            fr_each(a, std::min(b, lo), leave);
            fr_each(std::max(a, hi), b, leave);
            fr_each(lo, std::min(a, hi), enter);
            fr_each(std::max(b, lo), hi, enter);
        }
        a = lo;
        b = hi;
        acc.emit(p);
    }
}

// The walk of a frame whose ends are row offsets k + delta, clamped into the partition. With the end's
// offset not past the start's every frame is empty; otherwise the frame moves forward, each end at most a
// row a step, and the end stays past the start whenever the start moves: after the first frame at most
// one row leaves at the front and one enters at the back. An end moves at step k while k + delta lies in
// [1, len], so the steps fall into at most five runs in which each end either moves every step or not at
// all, and each run is a loop without tests.
template <class Acc>
void fr_walk_rows(const FrameBounds& bounds, std::size_t ps, std::size_t pe, Acc& acc) {
    acc.reset();
    const auto len = static_cast<std::int64_t>(pe - ps);
    const std::int64_t d_lo = bounds.start().delta;
    const std::int64_t d_hi = bounds.end().delta;
    // Steps [k, to) in chunks that end where the sorted index is a multiple of 1,024, checked there.
    const auto steps = [&](std::int64_t k, std::int64_t to, auto&& step) {
        while (k < to) {
            const std::size_t p = ps + static_cast<std::size_t>(k);
            if ((p & kCancelMask) == 0) common::query_cancel::check_current();
            const std::int64_t stop = std::min<std::int64_t>(to, k + static_cast<std::int64_t>((p | kCancelMask) + 1 - p));
            for (; k < stop; ++k) step(ps + static_cast<std::size_t>(k));
        }
    };
    common::query_cancel::check_current();
    if (d_hi <= d_lo) {
        steps(0, len, [&acc](std::size_t p) { acc.emit(p); });
        return;
    }
    std::size_t a = ps + static_cast<std::size_t>(std::clamp<std::int64_t>(d_lo, 0, len));
    std::size_t b = ps + static_cast<std::size_t>(std::clamp<std::int64_t>(d_hi, 0, len));
    fr_each(a, b, [&acc](std::size_t i) { acc.enter(i); });
    acc.emit(ps);

    // The steps at which each end moves, [first, last] (empty when last < first), within [1, len).
    const auto clip = [len](std::int64_t k) { return std::clamp<std::int64_t>(k, 1, len); };
    const std::int64_t lo_from = clip(1 - d_lo), lo_to = clip(len - d_lo + 1);
    const std::int64_t hi_from = clip(1 - d_hi), hi_to = clip(len - d_hi + 1);
    std::int64_t cuts[] = {1, lo_from, lo_to, hi_from, hi_to, len};
    std::sort(std::begin(cuts), std::end(cuts));
    for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
        const std::int64_t from = cuts[c];
        const std::int64_t to = cuts[c + 1];
        if (from >= to) continue;
        const bool lo_moves = from >= lo_from && from < lo_to;
        const bool hi_moves = from >= hi_from && from < hi_to;
        if (lo_moves && hi_moves) {
            steps(from, to, [&](std::size_t p) {
                acc.leave(a++);
                acc.enter(b++);
                acc.emit(p);
            });
        } else if (lo_moves) {
            steps(from, to, [&](std::size_t p) {
                acc.leave(a++);
                acc.emit(p);
            });
        } else if (hi_moves) {
            steps(from, to, [&](std::size_t p) {
                acc.enter(b++);
                acc.emit(p);
            });
        } else {
            steps(from, to, [&acc](std::size_t p) { acc.emit(p); });
        }
    }
}

// A small accumulator walks as a local copy, whose counters the compiler keeps in registers: stores of the
// results could otherwise alias them.
template <class Acc>
void fr_walk(const FrameBounds& bounds, std::size_t ps, std::size_t pe, Acc& acc) {
    const auto walk = [&](Acc& a) {
        if (bounds.arithmetic()) {
            fr_walk_rows(bounds, ps, pe, a);
        } else {
            fr_walk_one(bounds, ps, pe, a);
        }
    };
    if constexpr (std::is_trivially_copyable_v<Acc>) {
        Acc local = acc;
        walk(local);
    } else {
        walk(acc);
    }
}

template <class Acc>
void fr_walk_partitions(const FrameBounds& bounds, const RowOrder& order, std::span<const std::uint32_t> positions,
                        Acc& acc) {
    for (std::size_t ps = 0; ps < positions.size();) {
        const std::size_t pe = partition_end(order, positions, ps);
        fr_walk(bounds, ps, pe, acc);
        ps = pe;
    }
}

// ---- the slides

// Any argument: its values through a `WindowAccumulator`, results as values.
class ValueSlide {
  public:
    ValueSlide(const planner::WindowFuncKind::Aggregate& agg, DataType output_type,
               std::optional<std::int32_t> avg_scale, std::span<const std::uint32_t> positions,
               std::span<const ScalarValue> values, std::vector<ScalarValue>& results)
        : agg_(agg), output_type_(output_type), avg_scale_(avg_scale), positions_(positions), values_(values),
          results_(results), acc_(agg.func, agg.distinct, output_type, avg_scale) {}

    void reset() { acc_ = WindowAccumulator(agg_.func, agg_.distinct, output_type_, avg_scale_); }
    void enter(std::size_t i) { acc_.update(values_[positions_[i]], true); }
    void leave(std::size_t i) { acc_.update(values_[positions_[i]], false); }
    void emit(std::size_t p) { results_[positions_[p]] = acc_.finish(); }

  private:
    const planner::WindowFuncKind::Aggregate& agg_;
    DataType output_type_;
    std::optional<std::int32_t> avg_scale_;
    std::span<const std::uint32_t> positions_;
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

template <DataType D>
ColumnArray fr_column(TypedResults<types::element_t<D>>&& r) {
    types::FixedArray<D> a;
    a.values = std::move(r.values);
    a.nulls = std::move(r.nulls);
    return ColumnArray(std::move(a));
}

// SUM and AVG over the elements of a column, with the arithmetic of `WindowAccumulator`. The 128-bit sum
// cannot leave its range here: a frame holds at most 2^32 values of 64 bits.
enum class SumOut : std::uint8_t { Int, Float, Avg };

template <class Elem, SumOut kOut>
class ElementSlide {
  public:
    using Out = std::conditional_t<kOut == SumOut::Int, std::int64_t, double>;

    ElementSlide(std::span<const std::uint32_t> positions, const Elem* values, const Bitmap* nulls,
                 double avg_divisor, TypedResults<Out>& out)
        : positions_(positions), values_(values), nulls_(nulls), avg_divisor_(avg_divisor), out_(out.values.data()),
          out_nulls_(&out.nulls) {}

    void reset() { sums_ = FrameSums{}; }
    void enter(std::size_t i) { move<1>(positions_[i]); }
    void leave(std::size_t i) { move<-1>(positions_[i]); }
    void emit(std::size_t p) {
        const std::uint32_t row = positions_[p];
        if (sums_.count == 0) {
            out_nulls_->set(row);
        } else if constexpr (kOut == SumOut::Int) {
            out_[row] = sums_.int64_sum();
        } else if constexpr (kOut == SumOut::Float) {
            out_[row] = sums_.float_total();
        } else {
            out_[row] = sums_.float_total() / static_cast<double>(sums_.count) / avg_divisor_;
        }
    }

  private:
    template <int kSign>
    void move(std::uint32_t row) {
        if (nulls_ != nullptr && nulls_->is_set(row)) return;
        sums_.count += static_cast<std::uint64_t>(kSign);
        const Elem v = values_[row];
        if constexpr (std::is_floating_point_v<Elem>) {
            sums_.add_float(static_cast<double>(v), kSign);
        } else if constexpr (std::is_same_v<Elem, std::uint64_t>) {
            sums_.add_uint<kSign>(v);
        } else {
            sums_.add_int<kSign>(static_cast<std::int64_t>(v));
        }
    }

    std::span<const std::uint32_t> positions_;
    const Elem* values_;
    const Bitmap* nulls_;
    double avg_divisor_;
    Out* out_;
    Bitmap* out_nulls_;
    FrameSums sums_;
};

// COUNT(x): the rows of the frame whose NULL bit is clear, for a column of any type.
class NonNullCountSlide {
  public:
    NonNullCountSlide(std::span<const std::uint32_t> positions, const Bitmap* nulls, TypedResults<std::int64_t>& out)
        : positions_(positions), nulls_(nulls), out_(out.values.data()) {}
    void reset() { count_ = 0; }
    void enter(std::size_t i) { count_ += counts(i); }
    void leave(std::size_t i) { count_ -= counts(i); }
    void emit(std::size_t p) { out_[positions_[p]] = count_; }

  private:
    std::int64_t counts(std::size_t i) const { return nulls_ != nullptr && nulls_->is_set(positions_[i]) ? 0 : 1; }

    std::span<const std::uint32_t> positions_;
    const Bitmap* nulls_;
    std::int64_t* out_;
    std::int64_t count_ = 0;
};

// COUNT(*): every row of the frame.
class RowCountSlide {
  public:
    RowCountSlide(std::span<const std::uint32_t> positions, TypedResults<std::int64_t>& out)
        : positions_(positions), out_(out.values.data()) {}
    void reset() { count_ = 0; }
    void enter(std::size_t) { ++count_; }
    void leave(std::size_t) { --count_; }
    void emit(std::size_t p) { out_[positions_[p]] = count_; }

  private:
    std::span<const std::uint32_t> positions_;
    std::int64_t* out_;
    std::int64_t count_ = 0;
};

// MIN or MAX over the elements of a column. Frames only move forward (rows enter at the back and leave at
// the front), so the frame's extreme is the front of a queue of candidates: each entering value drops the
// candidates it beats or equals, since it outlives them. The result equals the first or last key of the
// frame's ordered multiset.
template <class Elem, bool kMax>
class ExtremeSlide {
  public:
    ExtremeSlide(std::span<const std::uint32_t> positions, const Elem* values, const Bitmap* nulls,
                 TypedResults<Elem>& out)
        : positions_(positions), values_(values), nulls_(nulls), out_(out) {}

    void reset() {
        queue_.clear();
        front_ = back_ = 0;
    }
    void enter(std::size_t i) {
        if (i != back_ && front_ != back_) throw common::InternalFault("a window frame grew other than at its back");
        if (front_ == back_) front_ = i;
        back_ = i + 1;
        const std::uint32_t row = positions_[i];
        if (nulls_ != nullptr && nulls_->is_set(row)) return;
        const std::uint64_t image = types::value_order::order_image(values_[row]);
        while (!queue_.empty() && !beats(queue_.back().image, image)) queue_.pop_back();
        queue_.push_back({i, image, values_[row]});
    }
    void leave(std::size_t i) {
        if (i != front_) throw common::InternalFault("a window frame shrank other than at its front");
        ++front_;
        if (!queue_.empty() && queue_.front().index == i) queue_.pop_front();
    }
    void emit(std::size_t p) {
        const std::uint32_t row = positions_[p];
        if (queue_.empty()) {
            out_.nulls.set(row);
        } else {
            out_.values[row] = queue_.front().value;
        }
    }

  private:
    struct Candidate {
        std::size_t index;
        std::uint64_t image;
        Elem value;
    };
    // Whether a candidate of image `kept` stays before a later value of image `image`.
    static bool beats(std::uint64_t kept, std::uint64_t image) { return kMax ? kept > image : kept < image; }

    std::span<const std::uint32_t> positions_;
    const Elem* values_;
    const Bitmap* nulls_;
    TypedResults<Elem>& out_;
    std::deque<Candidate> queue_;
    std::size_t front_ = 0;  // the frame is [front_, back_)
    std::size_t back_ = 0;
};

// The function over the elements of its argument's column; none sends it to the values.
std::optional<ColumnArray> fr_element_road(const planner::WindowFuncKind::Aggregate& agg, const ColumnArray& column,
                                           const FrameBounds& bounds, const RowOrder& order,
                                           std::span<const std::uint32_t> positions, DataType output_type,
                                           std::optional<std::int32_t> avg_scale) {
    const std::size_t n = positions.size();
    const auto run = [&](auto& slide) { fr_walk_partitions(bounds, order, positions, slide); };
    if (agg.func == AggFunc::Count) {
        const Bitmap& bits = column.null_bitmap();
        TypedResults<std::int64_t> out(n);
        NonNullCountSlide slide(positions, bits.any_set() ? &bits : nullptr, out);
        run(slide);
        return fr_column<DataType::Int64>(std::move(out));
    }
    return types::visit_column(
        [&]<class A>(const A& a) -> std::optional<ColumnArray> {
            if constexpr (!types::kIsFixedArray<A>) {
                return std::nullopt;
            } else {
                using Elem = typename A::Elem;
                constexpr DataType kType = A::kType;
                const Bitmap* nulls = a.nulls.any_set() ? &a.nulls : nullptr;
                const Elem* values = a.values.data();
                if (agg.func == AggFunc::Min || agg.func == AggFunc::Max) {
                    if (output_type != kType) return std::nullopt;
                    TypedResults<Elem> out(n);
                    if (agg.func == AggFunc::Min) {
                        ExtremeSlide<Elem, false> slide(positions, values, nulls, out);
                        run(slide);
                    } else {
                        ExtremeSlide<Elem, true> slide(positions, values, nulls, out);
                        run(slide);
                    }
                    return fr_column<kType>(std::move(out));
                }
                if constexpr (kType == DataType::Bool) {
                    return std::nullopt;  // no number: the values' road skips them
                } else {
                    if (fr_addend(agg.func, kType) == Addend::None) return std::nullopt;
                    if (agg.func == AggFunc::Avg) {
                        TypedResults<double> out(n);
                        const double divisor = avg_scale ? std::pow(10.0, *avg_scale) : 1.0;
                        ElementSlide<Elem, SumOut::Avg> slide(positions, values, nulls, divisor, out);
                        run(slide);
                        return fr_column<DataType::Float64>(std::move(out));
                    }
                    // A SUM of floats is a float, of integers an integer in the argument's kind.
                    if constexpr (std::is_floating_point_v<Elem>) {
                        TypedResults<double> out(n);
                        ElementSlide<Elem, SumOut::Float> slide(positions, values, nulls, 1, out);
                        run(slide);
                        return fr_column<DataType::Float64>(std::move(out));
                    } else {
                        TypedResults<std::int64_t> out(n);
                        ElementSlide<Elem, SumOut::Int> slide(positions, values, nulls, 1, out);
                        run(slide);
                        if (output_type == DataType::Decimal) return fr_column<DataType::Decimal>(std::move(out));
                        if (output_type == DataType::Interval) return fr_column<DataType::Interval>(std::move(out));
                        return fr_column<DataType::Int64>(std::move(out));
                    }
                }
            }
        },
        column);
}

}  // namespace

DbError integer_overflow_error() {
    return DbError::sql("window aggregate integer overflow");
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
    __int128 sum = 0;
    if (entering ? __builtin_add_overflow(sums_.int_sum(), x, &sum) : __builtin_sub_overflow(sums_.int_sum(), x, &sum)) {
        throw integer_overflow_error();
    }
    sums_.set_int_sum(sum);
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
    const std::optional<double> v = k.number(positions[p]);
    if (!v) return std::nullopt;
    const bool desc = k.desc();
    const double d = static_cast<double>(n) * key.unit;
    const double target = is_preceding != desc ? *v - d : *v + d;
    // Numbers in the total order (NaN after every number), so the rows before the bound stay a prefix of
    // the partition also where NaN keys sort. A row without a number is NULL: first under ASC, last under
    // DESC.
    const auto before = [&](std::uint32_t row) {
        const std::optional<double> x = k.number(row);
        if (!x) return !desc;
        const std::weak_ordering o = types::value_order::float_total_order(*x, target);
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
    const FrameInUse frame = fr_frame_in_use(func);
    RangeKey range;
    if (frame.type == FrameType::Range && order.has_order_keys() && (fr_is_offset(frame.start) || fr_is_offset(frame.end))) {
        range.key = &order.first_order_key();
        if (!range.key->numeric()) throw DbError::sql("RANGE with an offset requires a numeric ORDER BY key");
        // An offset counts in the key's own units; a DECIMAL key stores them times 10^scale.
        if (range.key->type() == DataType::Decimal) range.unit = std::pow(10.0, static_cast<double>(range.key->scale()));
    }
    const FrameBounds bounds(frame, order, positions, range);
    const std::size_t n = positions.size();

    if (agg.arg == nullptr && !agg.distinct) {
        TypedResults<std::int64_t> out(n);
        RowCountSlide slide(positions, out);
        fr_walk_partitions(bounds, order, positions, slide);
        return fr_column<DataType::Int64>(std::move(out));
    }

    std::optional<ArgumentColumn> argument;
    std::optional<std::int32_t> avg_scale;
    if (agg.arg != nullptr) {
        argument.emplace(ArgumentColumn::evaluate(*agg.arg, batch));
        const DataType arg_type = argument->def().data_type;
        if (agg.func == AggFunc::Sum) aggregate::check_summable(arg_type);
        if (agg.func == AggFunc::Avg && arg_type == DataType::Decimal) avg_scale = argument->def().scale;
        if (!agg.distinct) {
            if (auto out = fr_element_road(agg, argument->column(), bounds, order, positions, output_type, avg_scale)) {
                return std::move(*out);
            }
        }
    }

    // COUNT(DISTINCT *) counts the one value every row has.
    std::vector<ScalarValue> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) values.push_back(argument ? argument->column().scalar(i) : ScalarValue::int64(1));
    std::vector<ScalarValue> results(n, ScalarValue::null(output_type));
    ValueSlide slide(agg, output_type, avg_scale, positions, values, results);
    fr_walk_partitions(bounds, order, positions, slide);
    ColumnArray out = ColumnArray::with_capacity(output_type, n);
    for (const ScalarValue& v : results) out.push_scalar(v);
    return out;
}

}  // namespace korvel::sql::execution::operators::window
