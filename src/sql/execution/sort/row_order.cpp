#include "sql/execution/sort/row_order.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/sort/compare_scalars.h"
#include "types/plain_traits.h"
#include "types/row_comparator.h"
#include "types/value_order.h"

namespace korvel::sql::execution::sort {

namespace {

using types::ColumnArray;
using types::ScalarValue;

std::weak_ordering ro_reverse(std::weak_ordering c) { return 0 > c ? std::weak_ordering::greater : 0 < c ? std::weak_ordering::less : c; }

// ---- the order-image sort of fixed-width column keys

// An order image and the row it belongs to: what the radix passes move.
struct ImageRow {
    std::uint64_t image;
    std::uint32_t row;
};

constexpr unsigned kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
// Below this a comparison sort beats the passes' set-up.
constexpr std::size_t kRadixMinRows = 512;

// Stable LSD radix sort by image; a digit that every image shares costs only its share of the counting.
void ro_radix_sort(std::vector<ImageRow>& items) {
    const std::size_t n = items.size();
    if (n < kRadixMinRows) {
        std::stable_sort(items.begin(), items.end(), [](const ImageRow& a, const ImageRow& b) { return a.image < b.image; });
        return;
    }
    std::vector<std::array<std::size_t, kBuckets>> counts(kDigits);
    for (auto& c : counts) c.fill(0);
    for (const ImageRow& it : items) {
        for (unsigned d = 0; d < kDigits; ++d) ++counts[d][(it.image >> (d * kDigitBits)) & (kBuckets - 1)];
    }
    std::vector<ImageRow> scratch(n);
    for (unsigned d = 0; d < kDigits; ++d) {
        std::array<std::size_t, kBuckets>& c = counts[d];
        if (std::find(c.begin(), c.end(), n) != c.end()) continue;  // one bucket holds every row
        std::size_t at = 0;
        for (std::size_t& slot : c) at += std::exchange(slot, at);
        const unsigned shift = d * kDigitBits;
        for (const ImageRow& it : items) scratch[c[(it.image >> shift) & (kBuckets - 1)]++] = it;
        items.swap(scratch);
    }
}

// `order` re-sorted stably by one key: images in the current order, NULL rows with one image so that they
// keep their order among themselves, then moved after (ASC) or before (DESC) the others.
void ro_sort_by_images(std::vector<std::uint32_t>& order, const ColumnArray& column, bool desc) {
    const std::size_t n = order.size();
    const std::vector<std::uint64_t> images = order_images(column, desc);
    std::vector<ImageRow> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {images[order[i]], order[i]};
    ro_radix_sort(items);
    const types::Bitmap& nulls = column.materialized().null_bitmap();
    if (!nulls.any_set()) {
        for (std::size_t i = 0; i < n; ++i) order[i] = items[i].row;
        return;
    }
    std::size_t at = 0;
    const auto place = [&](bool nulls_wanted) {
        for (const ImageRow& it : items) {
            if (nulls.is_set(it.row) == nulls_wanted) order[at++] = it.row;
        }
    };
    place(desc);  // DESC: NULLs first
    place(!desc);
}

// ---- the comparison sort of every other key list

// The keys of one batch prepared for many comparisons: a comparator per column key, the values otherwise.
class ro_PreparedKeys {
  public:
    ro_PreparedKeys(std::span<const SortKeyColumn> columns, std::span<const SortKey> bound) : bound_(bound) {
        for (const SortKeyColumn& c : columns) {
            if (const auto* col = std::get_if<ColumnArray>(&c)) {
                comparators_.emplace_back(std::in_place, *col);
                lists_.push_back(nullptr);
            } else {
                comparators_.emplace_back(std::nullopt);
                lists_.push_back(&std::get<std::vector<ScalarValue>>(c));
            }
        }
    }
    std::weak_ordering operator()(std::size_t a, std::size_t b) const {
        for (std::size_t k = 0; k < lists_.size(); ++k) {
            if (!comparators_[k]) {
                const std::weak_ordering c = compare_key_values((*lists_[k])[a], (*lists_[k])[b], bound_[k].desc);
                if (c != 0) return c;
                continue;
            }
            std::weak_ordering c = (*comparators_[k])(a, b);
            if (bound_[k].desc) c = ro_reverse(c);
            if (c != 0) return c;
        }
        return std::weak_ordering::equivalent;
    }

  private:
    std::span<const SortKey> bound_;
    std::vector<std::optional<types::RowComparator>> comparators_;
    std::vector<const std::vector<ScalarValue>*> lists_;
};

}  // namespace

std::optional<std::size_t> image_key_column(const SortKey& key, const types::Schema& schema) {
    const auto* c = key.expr.as_if<planner::PlanExpr::Column>();
    if (c == nullptr || c->index >= schema.columns.size()) return std::nullopt;
    if (!types::is_fixed_width(schema.columns[c->index].data_type)) return std::nullopt;
    return static_cast<std::size_t>(c->index);
}

std::vector<std::uint64_t> order_images(const ColumnArray& column, bool desc) {
    const ColumnArray& plain = column.materialized();
    const std::size_t n = plain.len();
    std::vector<std::uint64_t> out(n);
    const std::uint64_t flip = desc ? ~std::uint64_t{0} : 0;
    types::visit_column(
        [&]<class A>(const A& arr) {
            if constexpr (types::kIsFixedArray<A>) {
                const auto* values = arr.values.data();
                for (std::size_t i = 0; i < n; ++i) out[i] = types::value_order::order_image(values[i]) ^ flip;
                if (arr.nulls.any_set()) {
                    for (std::size_t i = 0; i < n; ++i) {
                        if (arr.nulls.is_set(i)) out[i] = 0;
                    }
                }
            } else {
                throw InternalFault(fmt::format("order images of a {} column", types::data_type_sql_name(column.data_type())));
            }
        },
        plain);
    return out;
}

std::weak_ordering compare_key_values(const ScalarValue& a, const ScalarValue& b, bool desc) {
    const std::weak_ordering c = compare_scalars(a, b, nulls_last);
    return desc ? ro_reverse(c) : c;
}

std::weak_ordering compare_rows(std::span<const SortKeyColumn> columns, std::size_t a, std::size_t b,
                                std::span<const SortKey> bound) {
    for (std::size_t k = 0; k < columns.size() && k < bound.size(); ++k) {
        std::weak_ordering c = std::visit(
            [&]<class C>(const C& col) {
                if constexpr (std::is_same_v<C, ColumnArray>) {
                    const std::weak_ordering r = col.compare_rows(a, b);
                    return bound[k].desc ? ro_reverse(r) : r;
                } else {
                    return compare_key_values(col[a], col[b], bound[k].desc);
                }
            },
            columns[k]);
        if (c != 0) return c;
    }
    return std::weak_ordering::equivalent;
}

types::RecordBatch sort_batches(std::span<const types::RecordBatch> batches, const types::Schema& schema,
                                std::span<const SortKey> bound) {
    std::size_t total = 0;
    for (const types::RecordBatch& b : batches) total += b.num_rows();
    if (total == 0) return types::RecordBatch::try_new(schema, types::Schema::empty_arrays(schema.columns));
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::resource_busy(fmt::format("sort of {} rows exceeds the {} rows one sort can order", total,
                                                 std::numeric_limits<std::uint32_t>::max()));
    }
    std::vector<ColumnArray> columns = types::Schema::arrays_with_capacity(schema.columns, total);
    for (const types::RecordBatch& b : batches) {
        if (b.num_rows() == 0) continue;
        for (std::size_t c = 0; c < columns.size() && c < b.columns().size(); ++c) columns[c].extend(b.columns()[c]);
    }
    const types::RecordBatch combined = types::RecordBatch::try_new(schema, std::move(columns));

    std::vector<std::uint32_t> order(total);
    std::iota(order.begin(), order.end(), 0u);
    std::vector<std::optional<std::size_t>> images;
    for (const SortKey& k : bound) images.push_back(image_key_column(k, combined.schema()));
    if (std::all_of(images.begin(), images.end(), [](const auto& c) { return c.has_value(); })) {
        // Least significant key first: each stable pass keeps the order of the keys after it.
        for (std::size_t k = bound.size(); k-- > 0;) {
            ro_sort_by_images(order, combined.columns()[*images[k]], bound[k].desc);
        }
    } else {
        const std::vector<SortKeyColumn> keys = evaluate_keys(bound, combined);
        const ro_PreparedKeys cmp(keys, bound);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return cmp(a, b) < 0; });
    }
    return types::RecordBatch::try_new(schema, ColumnArray::take_all(combined.columns(), order));
}

bool merge_before(const SortMergeEntry& a, const SortMergeEntry& b) {
    const std::size_t n = std::min(a.keys.size(), b.keys.size());
    for (std::size_t k = 0; k < n; ++k) {
        const bool desc = a.desc && k < a.desc->size() && (*a.desc)[k];
        if (const std::weak_ordering c = compare_key_values(a.keys[k], b.keys[k], desc); c != 0) return c < 0;
    }
    return a.run < b.run;
}

std::weak_ordering ascending_merge_order(const AscendingMergePosition& a, const AscendingMergePosition& b) {
    const std::size_t n = std::min(a.keys.size(), b.keys.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (const std::weak_ordering c = compare_scalars(a.keys[k], b.keys[k], nulls_last); c != 0) return c;
    }
    if (a.input != b.input) return a.input < b.input ? std::weak_ordering::less : std::weak_ordering::greater;
    return types::value_order::order_of(a.row, b.row);
}

}  // namespace korvel::sql::execution::sort
