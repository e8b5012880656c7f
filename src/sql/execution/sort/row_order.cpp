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

// Whether a key sorts by images: a column reference into the batch whose type is fixed-width.
const ColumnArray* ro_image_column(const SortKey& key, const types::RecordBatch& batch) {
    const auto* c = key.expr.as_if<planner::PlanExpr::Column>();
    if (c == nullptr || c->index >= batch.columns().size()) return nullptr;
    const ColumnArray& col = batch.columns()[c->index];
    if (!types::is_fixed_width(col.data_type())) return nullptr;
    return &col.materialized();
}

// `order` re-sorted stably by one key: images in the current order, NULL rows given one image so that
// they keep their order among themselves, then moved after (ASC) or before (DESC) the others.
void ro_sort_by_images(std::vector<std::uint32_t>& order, const ColumnArray& plain, bool desc) {
    const std::size_t n = order.size();
    std::vector<ImageRow> items(n);
    const types::Bitmap& nulls = plain.null_bitmap();
    const bool any_null = nulls.any_set();
    const std::uint64_t flip = desc ? ~std::uint64_t{0} : 0;
    types::visit_column(
        [&]<class A>(const A& arr) {
            if constexpr (types::kIsFixedArray<A>) {
                const auto* values = arr.values.data();
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t r = order[i];
                    items[i] = {types::value_order::order_image(values[r]) ^ flip, r};
                }
                if (any_null) {
                    for (ImageRow& it : items) {
                        if (nulls.is_set(it.row)) it.image = 0;
                    }
                }
            } else {
                throw InternalFault("order images need a plain fixed-width column");
            }
        },
        plain);
    ro_radix_sort(items);
    if (!any_null) {
        for (std::size_t i = 0; i < n; ++i) order[i] = items[i].row;
        return;
    }
    auto is_null = [&](const ImageRow& it) { return nulls.is_set(it.row); };
    std::size_t at = 0;
    const auto place = [&](bool nulls_wanted) {
        for (const ImageRow& it : items) {
            if (is_null(it) == nulls_wanted) order[at++] = it.row;
        }
    };
    place(desc);   // DESC: NULLs first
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
            std::weak_ordering c = comparators_[k] ? (*comparators_[k])(a, b)
                                                   : compare_scalars((*lists_[k])[a], (*lists_[k])[b], nulls_last);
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

std::weak_ordering compare_rows(std::span<const SortKeyColumn> columns, std::size_t a, std::size_t b,
                                std::span<const SortKey> bound) {
    for (std::size_t k = 0; k < columns.size() && k < bound.size(); ++k) {
        std::weak_ordering c = std::visit(
            [&]<class C>(const C& col) {
                if constexpr (std::is_same_v<C, ColumnArray>) {
                    return col.compare_rows(a, b);
                } else {
                    return compare_scalars(col[a], col[b], nulls_last);
                }
            },
            columns[k]);
        if (bound[k].desc) c = ro_reverse(c);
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
    std::vector<const ColumnArray*> images;
    for (const SortKey& k : bound) images.push_back(ro_image_column(k, combined));
    if (std::all_of(images.begin(), images.end(), [](const ColumnArray* c) { return c != nullptr; })) {
        // Least significant key first: each stable pass keeps the order of the keys after it.
        for (std::size_t k = bound.size(); k-- > 0;) ro_sort_by_images(order, *images[k], bound[k].desc);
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
        std::weak_ordering c = compare_scalars(a.keys[k], b.keys[k], nulls_last);
        if (a.desc && k < a.desc->size() && (*a.desc)[k]) c = ro_reverse(c);
        if (c != 0) return c < 0;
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
