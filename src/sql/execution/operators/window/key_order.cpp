/*
 * Each key expression is evaluated into one of three forms that `compare` can read, and the row
 * numbers of the batch are then sorted by those keys without moving any row. The sort picks the
 * narrowest comparator the keys allow: the arrays of one or two plain keys, otherwise `row_less`
 * over all of them. Input found already in order is returned as the identity list, and a large
 * list is sorted in parts on the pool and merged. `partition_end` relies on that sorted list,
 * where rows of one partition are adjacent.
 */
#include "sql/execution/operators/window/key_order.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "common/config/engine_settings.h"
#include "common/exec_permits.h"
#include "common/exec_pool.h"
#include "common/query_cancel.h"
#include "sql/execution/operators/window/output_column.h"
#include "sql/execution/sort/row_order.h"
#include "types/column_array.h"
#include "types/compare_scalars.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::operators::window {

namespace {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

bool ko_signed_image(DataType t) {
    return types::is_integer_like(t) && t != DataType::UInt8 && t != DataType::UInt16 && t != DataType::UInt32 &&
           t != DataType::UInt64;
}

// The number an image stands for under the value's type (images of floats are their ordered bits).
double ko_image_number(std::uint64_t image, DataType t) {
    // The image must be in ascending form. With the top bit set the float was positive and only
    // that bit is cleared; otherwise every bit was inverted. So 0xBFF0000000000000 gives 1.0, and
    // 0x400FFFFFFFFFFFFF gives -1.0.
    if (types::is_float(t)) {
        if (image == ~std::uint64_t{0}) return __builtin_nan("");
        const std::uint64_t bits = (image & kSignBit) != 0 ? image & ~kSignBit : ~image;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // Flipping the top bit back restores two's complement: 0x7FFFFFFFFFFFFFFF becomes all ones,
    // which is -1.
    if (ko_signed_image(t)) return static_cast<double>(static_cast<std::int64_t>(image ^ kSignBit));
    return static_cast<double>(image);
}


// Below this many rows a sort runs on the calling thread: a pool round costs more than it saves.
constexpr std::size_t kParallelSortRows = 32 * 1024;

// `positions` stably sorted by `less` in parts on the pool, as many as a scan reads row groups at once, then
// merged pairwise; a merge takes the earlier part's row on a tie, so the order stays stable.
template <class Less>
void ko_parallel_sort(std::vector<std::uint32_t>& positions, const Less& less) {
    const std::size_t n = positions.size();
    const std::size_t width = static_cast<std::size_t>(
        std::max<std::uint64_t>(common::config::buffer_settings().max_parallel_row_groups, 1));
    // Each part gets at least 16,384 rows, so 32,768 rows are the first to split. With 100,000
    // rows and a width of 4, the division gives 6, the width caps it at 4, and the bounds are 0,
    // 25,000, 50,000, 75,000 and 100,000.
    const std::size_t parts = std::min(width, n / (kParallelSortRows / 2));
    if (parts < 2) {
        std::stable_sort(positions.begin(), positions.end(), less);
        return;
    }
    const std::shared_ptr<std::atomic<bool>> cancelled = common::query_cancel::current_cancel_flag();
    const auto stopped = [&] { return cancelled && cancelled->load(std::memory_order_acquire); };
    // Part i holds [bounds[i], bounds[i + 1]).
    std::vector<std::size_t> bounds(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) bounds[i] = n * i / parts;
    const auto at = [](std::vector<std::uint32_t>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    common::exec_pool::for_each(parts, [&](std::size_t i) {
        const common::ExecPermits::Permit cpu = common::ExecPermits::cpu();
        // A cancelled task leaves its part unsorted, so the cancel check has to come before the
        // merging, which needs sorted parts.
        if (!stopped()) std::stable_sort(at(positions, bounds[i]), at(positions, bounds[i + 1]), less);
    });
    common::query_cancel::check_current();
    std::vector<std::uint32_t> other(n);
    while (bounds.size() > 2) {
        const std::size_t runs = bounds.size() - 1;
        std::vector<std::size_t> next;
        // Every second bound survives, since two neighbouring runs become one: bounds 0, a, b, n
        // turn into 0, b, n, then 0, n.
        for (std::size_t i = 0; i < runs; i += 2) next.push_back(bounds[i]);
        next.push_back(n);
        common::exec_pool::for_each((runs + 1) / 2, [&](std::size_t j) {
            const common::ExecPermits::Permit cpu = common::ExecPermits::cpu();
            const std::size_t lo = bounds[2 * j];
            // With an odd number of runs the last one has no partner: `mid` and `hi` both clamp to
            // n, and the merge just copies it. The copy is needed because `other` becomes the list
            // after the swap.
            const std::size_t mid = bounds[std::min(2 * j + 1, runs)];
            const std::size_t hi = bounds[std::min(2 * j + 2, runs)];
            if (stopped()) return;
            std::merge(at(positions, lo), at(positions, mid), at(positions, mid), at(positions, hi), at(other, lo), less);
        });
        common::query_cancel::check_current();
        // After every round the result is back in `positions`, however many rounds it takes, and
        // the old list serves as the next target.
        positions.swap(other);
        bounds = std::move(next);
    }
}

// Rows 0 .. n - 1 stably sorted by `less`; a list already in order (`sorted`, found by a pass over the keys
// when not known) is left as it is.
template <class Less>
std::vector<std::uint32_t> ko_sort(std::size_t n, Less less, std::optional<bool> sorted = std::nullopt) {
    std::vector<std::uint32_t> positions(n);
    std::iota(positions.begin(), positions.end(), std::uint32_t{0});
    if (!sorted) {
        sorted = true;
        for (std::size_t i = 1; i < n; ++i) {
            // Only a strict descent counts as disorder, so equal neighbours keep the list as it
            // is, and zero or one row is in order.
            if (less(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - 1))) {
                sorted = false;
                break;
            }
        }
    }
    if (!*sorted) ko_parallel_sort(positions, less);
    return positions;
}

// Whether one key's array is already in its order, read straight through.
bool ko_in_order(const PlainKey& k, std::size_t n) {
    // Images are already complemented under DESC, so ascending is right for both directions; the
    // integers are read raw and need the reversed test.
    if (k.ints == nullptr) return std::is_sorted(k.images, k.images + n);
    return k.desc ? std::is_sorted(k.ints, k.ints + n, std::greater<>()) : std::is_sorted(k.ints, k.ints + n);
}

}  // namespace

KeyColumn KeyColumn::evaluate(const planner::PlanExpr& e, const types::RecordBatch& batch, bool desc) {
    KeyColumn k;
    k.desc_ = desc;
    k.source_ = std::make_unique<const ArgumentColumn>(ArgumentColumn::evaluate(e, batch));
    const ColumnArray& column = k.source_->column();
    k.type_ = column.data_type();
    k.scale_ = k.source_->def().scale;
    const std::size_t n = column.len();
    k.form_ = types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (types::kIsFixedArray<A>) {
                const bool nulls = a.nulls.any_set();
                if constexpr (std::is_same_v<typename A::Elem, std::int64_t>) {
                    if (!nulls) {
                        // The pointer reaches into the column owned by `source_`, which sits on
                        // the heap, so it stays valid when the key is moved.
                        k.ints_ = a.values.data();
                        return Form::Ints;
                    }
                }
                k.images_ = sort::order_images(column, desc);
                // `nulls_` stays empty without NULLs, and `plain()` depends on that. The images of
                // NULL rows carry no order; `compare` looks at the flags first.
                if (nulls) {
                    k.nulls_.resize(n);
                    for (std::size_t i = 0; i < n; ++i) k.nulls_[i] = a.nulls.is_set(i) ? 1 : 0;
                }
                return Form::Images;
            } else {
                return Form::Values;
            }
        },
        column);
    if (k.form_ == Form::Values) {
        k.values_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) k.values_.push_back(column.scalar(i));
    }
    return k;
}

int KeyColumn::compare_values(std::uint32_t a, std::uint32_t b) const {
    std::weak_ordering o = types::compare_scalars(values_[a], values_[b], types::nulls_first);
    // The reversal covers NULL too, so NULL comes last under DESC, as in the image form.
    if (desc_) o = types::reversed(o);
    return o < 0 ? -1 : o > 0 ? 1 : 0;
}

bool KeyColumn::is_null(std::uint32_t row) const {
    switch (form_) {
        case Form::Ints: return false;
        case Form::Images: return !nulls_.empty() && nulls_[row] != 0;
        case Form::Values: break;
    }
    return values_[row].is_null();
}

std::optional<double> KeyColumn::number(std::uint32_t row) const {
    switch (form_) {
        // The form follows the element type, not the SQL type, so a 64-bit column may still not be
        // a number. Beyond 2^53 the conversion rounds: 2^53 + 1 gives 2^53.
        case Form::Ints: return numeric() ? std::optional<double>(static_cast<double>(ints_[row])) : std::nullopt;
        case Form::Images: {
            if (is_null(row) || !numeric()) return std::nullopt;
            // Undoes the DESC complement, because `ko_image_number` expects the ascending image.
            const std::uint64_t image = desc_ ? ~images_[row] : images_[row];
            return ko_image_number(image, type_);
        }
        case Form::Values: break;
    }
    return values_[row].to_f64();
}

std::vector<std::uint32_t> RowOrder::sorted_positions(std::size_t n) const {
    // Up to two keys that compare by one array each sort with a comparator that reads nothing else.
    std::vector<PlainKey> plain;
    for (const std::vector<KeyColumn>* keys : {&partition_, &order_}) {
        for (const KeyColumn& k : *keys) {
            const std::optional<PlainKey> p = k.plain();
            // One key without a plain array, or a third key, sends the whole sort to `row_less`; a
            // mixed comparator is not attempted.
            if (!p || plain.size() == 2) {
                return ko_sort(n, [this](std::uint32_t a, std::uint32_t b) { return row_less(a, b); });
            }
            plain.push_back(*p);
        }
    }
    if (plain.empty()) return ko_sort(n, [](std::uint32_t, std::uint32_t) { return false; });
    const PlainKey k0 = plain[0];
    if (plain.size() == 1) {
        // The order check reads the array directly and its answer is passed on, which spares
        // `ko_sort` its own pass through the comparator.
        return ko_sort(
            n, [k0](std::uint32_t a, std::uint32_t b) __attribute__((always_inline)) { return k0.less(a, b); },
            ko_in_order(k0, n));
    }
    const PlainKey k1 = plain[1];
    return ko_sort(n, [k0, k1](std::uint32_t a, std::uint32_t b) __attribute__((always_inline)) {
        // The second key decides only on a tie in the first: (1, 9) precedes (2, 3), while (1, 3)
        // precedes (1, 9) when both keys ascend.
        return k0.equal(a, b) ? k1.less(a, b) : k0.less(a, b);
    });
}

std::size_t partition_end(const RowOrder& order, std::span<const std::uint32_t> positions, std::size_t start) {
    if (!order.has_partition_keys()) return positions.size();
    // `start` must be a valid index, as its row is counted without a look. Comparing neighbours
    // suffices in sorted positions: for partition keys A, A, B, start 0 gives 2 and start 2 gives
    // 3.
    std::size_t end = start + 1;
    while (end < positions.size() && order.same_partition(positions[end - 1], positions[end])) ++end;
    return end;
}

}  // namespace korvel::sql::execution::operators::window
