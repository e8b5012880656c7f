#include "sql/execution/operators/window/key_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "sql/execution/filter/evaluate_expr.h"
#include "sql/execution/sort/compare_scalars.h"
#include "types/column_array.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators::window {

namespace {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;
namespace vo = types::value_order;

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

bool ko_signed_image(DataType t) {
    return types::is_integer_like(t) && t != DataType::UInt8 && t != DataType::UInt16 && t != DataType::UInt32 &&
           t != DataType::UInt64;
}

// The order image of a non-NULL value of a fixed-width type, as its column's elements give it.
std::uint64_t ko_scalar_image(const ScalarValue& v) {
    const DataType t = v.data_type();
    if (types::is_float(t)) return vo::order_image(v.as_f64());
    if (t == DataType::Bool) return v.as_bool() ? 1 : 0;
    if (ko_signed_image(t)) return vo::order_image(v.as_i64());
    return vo::order_image(v.as_u64());
}

// The number an image stands for under the value's type (images of floats are their ordered bits).
double ko_image_number(std::uint64_t image, DataType t) {
    if (types::is_float(t)) {
        if (image == ~std::uint64_t{0}) return __builtin_nan("");
        const std::uint64_t bits = (image & kSignBit) != 0 ? image & ~kSignBit : ~image;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    if (ko_signed_image(t)) return static_cast<double>(static_cast<std::int64_t>(image ^ kSignBit));
    return static_cast<double>(image);
}

bool ko_numeric(DataType t) {
    return types::is_integer(t) || types::is_float(t) || t == DataType::Decimal;
}

// Rows 0 .. n - 1 stably sorted by `less`; a list already in order is left as it is.
template <class Less>
std::vector<std::uint32_t> ko_sort(std::size_t n, Less less) {
    std::vector<std::uint32_t> positions(n);
    std::iota(positions.begin(), positions.end(), std::uint32_t{0});
    bool sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        if (less(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i - 1))) {
            sorted = false;
            break;
        }
    }
    if (!sorted) std::stable_sort(positions.begin(), positions.end(), less);
    return positions;
}

}  // namespace

KeyColumn KeyColumn::evaluate(const planner::PlanExpr& e, const types::RecordBatch& batch, bool desc) {
    KeyColumn k;
    k.desc_ = desc;
    const std::size_t n = batch.num_rows();
    const std::uint64_t flip = desc ? ~std::uint64_t{0} : 0;

    const auto* ref = e.as_if<planner::PlanExpr::Column>();
    if (ref != nullptr && ref->index < batch.columns().size()) {
        const ColumnArray& column = batch.columns()[ref->index].materialized();
        const bool imaged = types::visit_column(
            [&]<class A>(const A& a) {
                if constexpr (types::kIsFixedArray<A>) {
                    k.images_.resize(n);
                    for (std::size_t i = 0; i < n; ++i) k.images_[i] = vo::order_image(a.values[i]) ^ flip;
                    if (a.nulls.any_set()) {
                        k.nulls_.resize(n);
                        for (std::size_t i = 0; i < n; ++i) k.nulls_[i] = a.nulls.is_set(i) ? 1 : 0;
                    }
                    return true;
                } else {
                    return false;
                }
            },
            column);
        if (imaged) {
            k.by_images_ = true;
            if (column.non_null_count() != 0) k.type_ = column.data_type();
            return k;
        }
        k.values_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) k.values_.push_back(column.scalar(i));
    } else {
        k.values_ = filter::evaluate_expr(e, batch, nullptr);
    }

    // Values of one fixed-width type compare as images too.
    bool one_type = true;
    for (const ScalarValue& v : k.values_) {
        if (v.is_null()) continue;
        if (!k.type_) k.type_ = v.data_type();
        if (v.data_type() != *k.type_) one_type = false;
    }
    if (!one_type || (k.type_ && !types::is_fixed_width(*k.type_))) return k;
    k.by_images_ = true;
    k.images_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ScalarValue& v = k.values_[i];
        if (v.is_null()) {
            if (k.nulls_.empty()) k.nulls_.resize(n);
            k.nulls_[i] = 1;
        } else {
            k.images_[i] = ko_scalar_image(v) ^ flip;
        }
    }
    k.values_.clear();
    k.values_.shrink_to_fit();
    return k;
}

int KeyColumn::compare_values(std::uint32_t a, std::uint32_t b) const {
    std::weak_ordering o = sort::compare_scalars(values_[a], values_[b], sort::nulls_first);
    if (desc_) o = sort::reversed(o);
    return o < 0 ? -1 : o > 0 ? 1 : 0;
}

bool KeyColumn::is_null(std::uint32_t row) const {
    if (by_images_) return !nulls_.empty() && nulls_[row] != 0;
    return values_[row].is_null();
}

std::optional<double> KeyColumn::number(std::uint32_t row) const {
    if (!by_images_) return values_[row].to_f64();
    if (is_null(row) || !type_ || !ko_numeric(*type_)) return std::nullopt;
    const std::uint64_t image = desc_ ? ~images_[row] : images_[row];
    return ko_image_number(image, *type_);
}

ScalarValue KeyColumn::value(std::uint32_t row) const {
    if (!by_images_) return values_[row];
    // Image keys are numbers, temporal values or BOOL; only their NULL rows are asked for.
    return ScalarValue::null(type_.value_or(DataType::Int64));
}

std::vector<std::uint32_t> RowOrder::sorted_positions(std::size_t n) const {
    // Keys that compare as images without NULLs sort with a comparator that reads nothing else.
    std::array<const std::uint64_t*, 2> images{};
    std::size_t imaged = 0;
    bool all_images = partition_.size() + order_.size() <= images.size();
    for (const std::vector<KeyColumn>* keys : {&partition_, &order_}) {
        for (const KeyColumn& k : *keys) {
            if (!all_images) break;
            const std::uint64_t* p = k.plain_images();
            if (p == nullptr) {
                all_images = false;
                break;
            }
            images[imaged++] = p;
        }
    }
    if (all_images && imaged == 0) return ko_sort(n, [](std::uint32_t, std::uint32_t) { return false; });
    if (all_images && imaged == 1) {
        const std::uint64_t* k0 = images[0];
        return ko_sort(n, [k0](std::uint32_t a, std::uint32_t b) { return k0[a] < k0[b]; });
    }
    if (all_images && imaged == 2) {
        const std::uint64_t* k0 = images[0];
        const std::uint64_t* k1 = images[1];
        return ko_sort(n, [k0, k1](std::uint32_t a, std::uint32_t b) {
            return k0[a] != k0[b] ? k0[a] < k0[b] : k1[a] < k1[b];
        });
    }
    return ko_sort(n, [this](std::uint32_t a, std::uint32_t b) { return row_less(a, b); });
}

std::size_t partition_end(const RowOrder& order, std::span<const std::uint32_t> positions, std::size_t start) {
    std::size_t end = start + 1;
    while (end < positions.size() && order.same_partition(positions[end - 1], positions[end])) ++end;
    return end;
}

}  // namespace korvel::sql::execution::operators::window
