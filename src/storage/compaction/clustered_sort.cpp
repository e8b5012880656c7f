/*
 * Permutes row indices into cluster-key order, choosing the method by the leading key column. A
 * plain fixed-width lead is sorted through 64-bit images, a plain varchar lead is grouped by
 * distinct string, and anything else goes through a comparison sort over whole rows. The first two
 * settle only the leading key themselves and leave rows that tie on it to the same row comparison,
 * started at the second key. That comparison rests on the cell comparison that is also offered to
 * callers, so the methods must agree with it on value order and on NULLs last.
 */
#include "storage/compaction/clustered_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <tbb/parallel_sort.h>

#include "base/log.h"
#include "common/exec_pool.h"
#include "common/key_row_sort.h"
#include "types/compare_scalars.h"
#include "types/value_order.h"

namespace korvel::storage::compaction::clustered {

namespace log = common::log;
using types::ColumnArray;
using types::RecordBatch;
using types::ScalarValue;
namespace value_order = types::value_order;

namespace {

constexpr std::string_view kClusteredSortTarget = "korvel::storage::compaction::clustered";

bool sort_cell_null(const ColumnArray& c, std::size_t i) { return c.null_bitmap().is_set(i); }

// The row comparison over the listed (in-range) key columns, ties by row index.
struct SortRowLess {
    const std::vector<const ColumnArray*>* cols;
    // Set to 1 by callers whose rows already tie on the leading key, so that it is not compared
    // again.
    std::size_t first = 0;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
        for (std::size_t k = first; k < cols->size(); ++k) {
            const ColumnArray& c = *(*cols)[k];
            const auto o = compare_cluster_keys(c, a, c, b);
            if (o != 0) return o < 0;
        }
        // Makes the order strict and total over distinct rows, so sorts that are not stable still
        // give one result.
        return a < b;
    }
};

namespace key_row_sort = common::key_row_sort;
using SortPair = key_row_sort::KeyRow;

// Leading key plain and fixed-width: sort (image, row) pairs, then settle equal images by the other keys.
template <class E>
void sort_fixed_leading(std::vector<std::uint32_t>& order, const std::vector<E>& values, const types::Bitmap& nulls,
                        const std::vector<const ColumnArray*>& cols) {
    const std::size_t workers = key_row_sort::workers();
    const std::size_t slices = key_row_sort::slice_count(order.size(), workers);
    // Uninitialised, and filled and read back in parallel slices: on many cores the sequential fill and the
    // page faults of a zeroed vector were a large part of the whole.
    std::unique_ptr<SortPair[]> pairs(new SortPair[order.size()]);
    // Counts the non-NULL rows, which end up in order[0, m); the NULL rows follow. For values 7,
    // NULL, 5, 7 in rows 0 to 3, m is 3, the sorted pairs give rows 2, 0, 3, and row 1 goes last.
    std::size_t m = 0;
    std::vector<std::uint32_t> null_rows;
    if (!nulls.any_set()) {
        m = order.size();
        key_row_sort::for_slices(m, slices, [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) pairs[i] = {value_order::order_image(values[order[i]]), order[i]};
        });
    } else {
        // NULL rows get no image, since no image value is reserved for them; they are set aside
        // because `order` is overwritten below.
        for (std::uint32_t r : order) {
            if (nulls.is_set(r)) {
                null_rows.push_back(r);
            } else {
                pairs[m++] = {value_order::order_image(values[r]), r};
            }
        }
    }
    key_row_sort::sort(pairs.get(), m, workers);
    // From here `pairs` and `order` run in parallel up to m, which lets the next step find ties by
    // image while it sorts the row indices.
    key_row_sort::for_slices(m, slices, [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) order[i] = pairs[i].row;
    });
    std::size_t out = m;
    if (cols.size() > 1) {
        const SortRowLess rest{&cols, 1};
        // Walks the runs [i, j) of equal images. Sorting inside a run cannot disturb the leading
        // key: with images 5, 7, 7 only positions 1 and 2 are reordered.
        std::size_t i = 0;
        while (i < m) {
            std::size_t j = i + 1;
            while (j < m && pairs[j].key == pairs[i].key) ++j;
            if (j - i > 1) std::sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                                     order.begin() + static_cast<std::ptrdiff_t>(j), rest);
            i = j;
        }
        // NULLs tie with each other on the leading key, so they form one more run for the
        // remaining keys.
        std::sort(null_rows.begin(), null_rows.end(), rest);
    } else {
        std::sort(null_rows.begin(), null_rows.end());
    }
    for (std::uint32_t r : null_rows) order[out++] = r;
}

// Hashes rows into one group per distinct string, so strings are ordered once per distinct key
// rather than once per row. Leads b, a, b in rows 0, 1, 2 give groups {0, 2} and {1}; ordering the
// keys visits the second group first, and the result is 1, 0, 2. The map and `keys` hold views
// into the column's data, which must outlive the call.
void sort_grouped_varchar(std::vector<std::uint32_t>& order, const types::VarCharArray& lead,
                          const std::vector<const ColumnArray*>& cols) {
    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<std::string_view> keys;
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<std::uint32_t> null_group;
    const std::size_t len = lead.data.len();
    for (std::uint32_t r : order) {
        if (lead.nulls.is_set(r)) {
            null_group.push_back(r);
            continue;
        }
        if (r >= len) {
            log::error(kClusteredSortTarget, "cluster sort: leading-key row index out of range; keeping row in null group",
                       {{"row_idx", r}, {"len", len}});
            // Dropping the row would leave fewer rows than `order` has slots, and the final copy
            // would no longer be a permutation.
            null_group.push_back(r);
            continue;
        }
        const std::string_view k = lead.data.string_at(r);
        // The candidate number is the index the next group would get, so groups[i] and keys[i]
        // stay matched.
        auto [it, fresh] = index.try_emplace(k, static_cast<std::uint32_t>(groups.size()));
        if (fresh) {
            keys.push_back(k);
            groups.emplace_back();
        }
        groups[it->second].push_back(r);
    }
    // Sized before the NULL group is appended, so that group, which has no entry in `keys`, stays
    // out of the key sort.
    std::vector<std::uint32_t> by_key(groups.size());
    for (std::uint32_t g = 0; g < by_key.size(); ++g) by_key[g] = g;
    auto as_bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return value_order::bytes_order(as_bytes(keys[a]), as_bytes(keys[b])) < 0; });
    const SortRowLess rest{&cols, 1};
    groups.push_back(std::move(null_group));
    // Each task sorts its own vector and only reads the columns, so the groups need no locking.
    // With a single key column, `rest` has no key left and orders by row index.
    common::exec_pool::run(groups.size(), [&](std::size_t g) {
        if (groups[g].size() > 1) std::sort(groups[g].begin(), groups[g].end(), rest);
    });
    std::size_t out = 0;
    for (std::uint32_t g : by_key) {
        for (std::uint32_t r : groups[g]) order[out++] = r;
    }
    // The NULL group was appended last, hence back().
    for (std::uint32_t r : groups.back()) order[out++] = r;
}

}  // namespace

// Images are computed for every cell without looking at the NULL bitmap, so a caller has to test
// for NULL before relying on one.
bool sort_key_images(const ColumnArray& column, std::vector<std::uint64_t>& out) {
    if (column.form() != types::ColumnForm::Plain) return false;
    bool done = false;
    types::visit_column(
        [&]<class A>(const A& x) {
            // Decided at compile time per array type: those without an Elem type leave `done`
            // false and `out` untouched.
            if constexpr (requires { typename A::Elem; }) {
                out.resize(x.values.size());
                for (std::size_t i = 0; i < x.values.size(); ++i) out[i] = value_order::order_image(x.values[i]);
                done = true;
            }
        },
        column);
    return done;
}

// Compares without building scalars when both cells sit in plain columns of the same array type,
// and falls back to scalars for other forms or types.
std::weak_ordering compare_cluster_keys(const ColumnArray& ca, std::size_t a, const ColumnArray& cb, std::size_t b) {
    const bool an = sort_cell_null(ca, a);
    const bool bn = sort_cell_null(cb, b);
    // NULLs are settled before any value is read, so whatever is stored under a NULL cell never
    // affects the order.
    if (an || bn) {
        if (an && bn) return std::weak_ordering::equivalent;
        return an ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    // Equal type indices are what allow `cb` to be read as the array type visited in `ca`.
    if (ca.index() == cb.index() && ca.form() == types::ColumnForm::Plain && cb.form() == types::ColumnForm::Plain) {
        std::optional<std::weak_ordering> r;
        types::visit_column(
            [&]<class A>(const A& x) {
                if constexpr (requires { typename A::Elem; }) {
                    const auto& y = cb.stored<A>();
                    r = value_order::element_order(x.values[a], y.values[b]);
                } else if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                    const auto& y = cb.stored<A>();
                    r = value_order::bytes_order(x.data.bytes_at(a), y.data.bytes_at(b));
                }
            },
            ca);
        // Still empty for array types that are neither fixed-width, varchar nor blob; those go on
        // to the scalar comparison.
        if (r) return *r;
    }
    return types::compare_scalars(ca.scalar(a), cb.scalar(b), types::nulls_last);
}

void sort_by_cluster_key(std::vector<std::uint32_t>& order, const RecordBatch& batch,
                         std::span<const std::uint64_t> cluster_key) {
    if (cluster_key.empty() || order.size() < 2) return;
    const auto& columns = batch.columns();
    std::vector<const ColumnArray*> cols;
    for (std::uint64_t k : cluster_key) {
        if (k < columns.size()) cols.push_back(&columns[static_cast<std::size_t>(k)]);
    }
    if (cols.empty()) return;
    const ColumnArray& lead = *cols.front();
    // When the first key position lies beyond the batch, `lead` is really a later key, and the
    // general sort handles it.
    if (cluster_key.front() < columns.size() && lead.form() == types::ColumnForm::Plain) {
        if (const auto* v = lead.get_if<types::VarCharArray>()) {
            sort_grouped_varchar(order, *v, cols);
            return;
        }
        // Stays false when the visited type has no Elem, such as a plain blob column, which then
        // reaches the general sort.
        bool done = false;
        types::visit_column(
            [&]<class A>(const A& x) {
                if constexpr (requires { typename A::Elem; }) {
                    sort_fixed_leading(order, x.values, x.nulls, cols);
                    done = true;
                }
            },
            lead);
        if (done) return;
    }
    // The library's parallel sort moves elements between threads where the thread sanitizer cannot see it.
#if defined(__SANITIZE_THREAD__)
    std::sort(order.begin(), order.end(), SortRowLess{&cols, 0});
#else
    // This sort is not stable; the row-index tie-break keeps its result independent of how the
    // work is split.
    tbb::parallel_sort(order.begin(), order.end(), SortRowLess{&cols, 0});
#endif
}

}  // namespace korvel::storage::compaction::clustered
