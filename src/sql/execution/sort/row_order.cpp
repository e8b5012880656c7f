/*
 * Orders rows by a list of sort keys, both for whole batches and for the entries of a merge. A
 * batch sort names each row by a 32-bit id, sorts the ids and finally gathers the columns in id
 * order. If all keys are fixed-width column references, the ids are sorted by 64-bit order images,
 * one stable pass per key; otherwise the batches are joined and a comparison sort runs over
 * evaluated keys. Both ways put NULL values last for ascending and first for descending keys, and
 * keep tied rows in input order. The merge comparisons break ties by run, or by input and row.
 */
#include "sql/execution/sort/row_order.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "common/key_row_sort.h"
#include "platform/large_buffer.h"
#include "sql/execution/sort/gather.h"
#include "types/compare_scalars.h"
#include "types/plain_traits.h"
#include "types/row_comparator.h"
#include "types/value_order.h"

namespace korvel::sql::execution::sort {

namespace {

using types::ColumnArray;
using types::ScalarValue;

// ---- the order-image sort of fixed-width column keys

// Every buffer of a sort is fresh and as large as the input: huge pages spare a fault per 4 KiB.
template <class T>
using RoBuffer = std::vector<T, platform::LargeBufferAllocator<T>>;

// A plain column with room for `rows`, its buffers advised for huge pages before anything is written.
ColumnArray ro_column_for(types::DataType type, std::size_t rows) {
    ColumnArray c = ColumnArray::with_capacity(type, rows);
    types::visit_column(
        [&]<class A>(A& arr) {
            if constexpr (types::kIsFixedArray<A>) {
                // The advice has to come before the first write, because a page gets its backing
                // memory when it is first touched. Columns of other kinds are returned without it.
                platform::advise_huge_pages(arr.values.data(), arr.values.capacity() * sizeof(arr.values[0]));
            }
        },
        c);
    return c;
}

// Rows of several batches named by one 32-bit id: the batch in the high bits, the row in the low ones, so
// ids ascend in input order.
struct RoRowIds {
    // With 3 batches of at most 1000 rows, `row_bits` is 10 and `row_mask` 1023: row 5 of batch 2
    // has the id 2 * 1024 + 5 = 2053, and 2053 >> 10 gives back 2, 2053 & 1023 gives 5.
    unsigned row_bits = 0;
    std::uint32_t row_mask = 0;
    // Shifting a 32-bit value by 32 is undefined, so a width of 32 stands for a single source,
    // batch 0.
    std::uint32_t batch(std::uint32_t id) const { return row_bits >= 32 ? 0 : id >> row_bits; }
    std::uint32_t row(std::uint32_t id) const { return id & row_mask; }
};

// `order` (row ids in the current order) re-sorted stably by the fixed-width key column `column` of every
// source: ties keep their place in the current order, which holds the order of the keys sorted before.
// While `order` is still the input order (`input_order`), the ids themselves break ties and the result is
// written in place.
// NULL rows keep their order among themselves and go after (ASC) or before (DESC) the others.
void ro_sort_by_images(RoBuffer<std::uint32_t>& order, std::span<const types::RecordBatch* const> sources,
                       std::size_t column, bool desc, const RoRowIds& ids, bool input_order) {
    const std::size_t n = order.size();
    RoBuffer<common::key_row_sort::KeyRow> items(n);
    std::vector<const types::Bitmap*> nulls;
    bool any_null = false;
    for (const types::RecordBatch* b : sources) {
        nulls.push_back(&b->columns()[column].materialized().null_bitmap());
        any_null = any_null || nulls.back()->any_set();
    }
    // Complementing an image reverses its unsigned order, so one ascending sort serves both
    // directions: 3 < 7, but ~3 > ~7.
    const std::uint64_t flip = desc ? ~std::uint64_t{0} : 0;
    const std::size_t workers = common::key_row_sort::workers();
    const std::size_t slices = common::key_row_sort::slice_count(n, workers);
    types::visit_column(
        [&]<class A>(const A&) {
            if constexpr (types::kIsFixedArray<A>) {
                std::vector<const typename A::Elem*> values;
                for (const types::RecordBatch* b : sources) {
                    const A* arr = b->columns()[column].materialized().template get_if<A>();
                    // The type is taken from the first source below, and the values are read
                    // through raw pointers of that type, so a source in another form has to stop
                    // the sort here.
                    if (arr == nullptr) throw InternalFault("sort key columns of one type differ in form");
                    values.push_back(arr->values.data());
                }
                common::key_row_sort::for_slices(
                    n, slices, [&](std::size_t, std::size_t first, std::size_t last) {
                        for (std::size_t i = first; i < last; ++i) {
                            const std::uint32_t id = order[i];
                            const std::uint32_t bt = ids.batch(id);
                            const std::uint32_t r = ids.row(id);
                            std::uint64_t image = types::value_order::order_image(values[bt][r]) ^ flip;
                            // The value stored under a NULL must not affect the order. One shared
                            // image makes all NULL rows tie, so they keep their current order; the
                            // bitmaps, not the image, separate them from real values later.
                            if (any_null && nulls[bt]->is_set(r)) image = 0;
                            // The second field must rise with the current order for ties to keep
                            // it. Ids do so in the first pass only; afterwards they are shuffled,
                            // and the position `i` takes their place.
                            items[i] = {image, input_order ? id : static_cast<std::uint32_t>(i)};
                        }
                    });
            } else {
                throw InternalFault("order images need a fixed-width column");
            }
        },
        sources.front()->columns()[column].materialized());
    common::key_row_sort::sort(items.data(), n, workers);
    // Writing in place works here because the items already carry the ids and `order` is not read
    // again. In a later pass the items hold positions in `order`, and overwriting it would destroy
    // ids still to be looked up.
    if (!any_null && input_order) {
        common::key_row_sort::for_slices(n, slices, [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) order[i] = items[i].row;
        });
        return;
    }
    const auto id_of = [&](const common::key_row_sort::KeyRow& it) {
        return input_order ? it.row : order[it.row];
    };
    RoBuffer<std::uint32_t> sorted(n);
    if (!any_null) {
        common::key_row_sort::for_slices(n, slices, [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) sorted[i] = order[items[i].row];
        });
    } else {
        std::size_t at = 0;
        // Walks the sorted items and appends those whose NULL state matches, so both groups keep
        // their sorted order. For the values 5, NULL, 3, NULL in rows 0 to 3, ASC gives rows 2, 0,
        // 1, 3 and DESC gives 1, 3, 0, 2.
        const auto place = [&](bool nulls_wanted) {
            for (const auto& it : items) {
                const std::uint32_t id = id_of(it);
                if (nulls[ids.batch(id)]->is_set(ids.row(id)) == nulls_wanted) sorted[at++] = id;
            }
        };
        place(desc);  // DESC: NULLs first
        place(!desc);
    }
    order.swap(sorted);
}

// ---- the comparison sort of every other key list

// The keys of one batch prepared for many comparisons: a comparator per column key, the values otherwise.
class RoPreparedKeys {
  public:
    // Both vectors get one entry per key, a placeholder included, so that index `k` means the same
    // key in each. Pointers into `columns` and the span over `bound` are kept, so both must
    // outlive this object.
    RoPreparedKeys(std::span<const SortKeyColumn> columns, std::span<const SortKey> bound) : bound_(bound) {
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
    // The first key that differs decides. Rows equal in all keys come out equivalent, which leaves
    // their order to the stable sort.
    std::weak_ordering operator()(std::size_t a, std::size_t b) const {
        for (std::size_t k = 0; k < lists_.size(); ++k) {
            if (!comparators_[k]) {
                const std::weak_ordering c =
                    compare_key_values((*lists_[k])[a], (*lists_[k])[b], bound_[k].desc);
                if (c != 0) return c;
                continue;
            }
            std::weak_ordering c = (*comparators_[k])(a, b);
            if (bound_[k].desc) c = types::reversed(c);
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
    // Expressions, references outside the schema and variable-width columns give none, which sends
    // the caller to the comparison sort.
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
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = types::value_order::order_image(values[i]) ^ flip;
                if (arr.nulls.any_set()) {
                    for (std::size_t i = 0; i < n; ++i) {
                        // NULL rows get 0 for both directions, after the flip. Nothing here
                        // reserves 0 for them, so telling a NULL from a value takes the column's
                        // bitmap.
                        if (arr.nulls.is_set(i)) out[i] = 0;
                    }
                }
            } else {
                throw InternalFault(fmt::format("order images of a {} column",
                                                types::data_type_sql_name(column.data_type())));
            }
        },
        plain);
    return out;
}

std::weak_ordering compare_key_values(const ScalarValue& a, const ScalarValue& b, bool desc) {
    const std::weak_ordering c = types::compare_scalars(a, b, types::nulls_last);
    // Reversing the whole result moves NULLs too: last when ascending, first when descending, the
    // same placement as in the image sort.
    return desc ? types::reversed(c) : c;
}

std::weak_ordering compare_rows(std::span<const SortKeyColumn> columns, std::size_t a, std::size_t b,
                                std::span<const SortKey> bound) {
    // Compares up to the shorter of the two lists; keys beyond it do not take part.
    for (std::size_t k = 0; k < columns.size() && k < bound.size(); ++k) {
        std::weak_ordering c = std::visit(
            [&]<class C>(const C& col) {
                if constexpr (std::is_same_v<C, ColumnArray>) {
                    const std::weak_ordering r = col.compare_rows(a, b);
                    return bound[k].desc ? types::reversed(r) : r;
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
    // Returning here also protects the bit widths below: with no rows there would be no sources,
    // and both `max_rows - 1` and `sources.size() - 1` would wrap around.
    if (total == 0) return types::RecordBatch::try_new(schema, types::Schema::empty_arrays(schema.columns));
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::resource_limit(fmt::format("sort of {} rows exceeds the {} rows one sort can order",
                                                 total, std::numeric_limits<std::uint32_t>::max()));
    }
    std::vector<std::size_t> image_columns;
    for (const SortKey& k : bound) {
        const std::optional<std::size_t> c = image_key_column(k, schema);
        // One unsuitable key is enough to leave the list short and turn the image sort off for all
        // keys. With no keys at all both sizes are 0, no pass runs and the rows stay in input
        // order.
        if (!c) break;
        image_columns.push_back(*c);
    }
    const bool by_images = image_columns.size() == bound.size();

    // The batches are read where they lie when their row ids fit 32 bits and their columns are the
    // schema's; otherwise (and for keys compared by value) they are concatenated first.
    std::vector<const types::RecordBatch*> sources;
    std::size_t max_rows = 0;
    bool as_schema = true;
    for (const types::RecordBatch& b : batches) {
        if (b.num_rows() == 0) continue;
        sources.push_back(&b);
        max_rows = std::max(max_rows, b.num_rows());
        as_schema = as_schema && b.columns().size() == schema.columns.size();
        for (std::size_t c = 0; as_schema && c < schema.columns.size(); ++c) {
            as_schema = b.columns()[c].data_type() == schema.columns[c].data_type;
        }
    }
    RoRowIds ids;
    // The width is that of the largest row number, not of the count: 1024 rows need 10 bits, for 0
    // to 1023. A single batch needs 0 batch bits.
    ids.row_bits = static_cast<unsigned>(std::bit_width(max_rows - 1));
    const unsigned batch_bits = static_cast<unsigned>(std::bit_width(sources.size() - 1));
    std::optional<types::RecordBatch> combined;
    // For example, 40000 batches of which the largest has 70000 rows need 16 + 17 = 33 bits, so
    // they are joined even though the total may be small.
    if (!by_images || !as_schema || ids.row_bits + batch_bits > 32) {
        std::vector<ColumnArray> columns;
        for (const types::ColumnDef& d : schema.columns) columns.push_back(ro_column_for(d.data_type, total));
        for (const types::RecordBatch* b : sources) {
            for (std::size_t c = 0; c < columns.size() && c < b->columns().size(); ++c)
                columns[c].extend(b->columns()[c]);
        }
        combined = types::RecordBatch::try_new(schema, std::move(columns));
        // From here on the joined batch is the only source, and ids are plain row numbers in it.
        // `combined` must live until the gathering below has read its columns.
        sources.assign(1, &*combined);
        ids.row_bits = 32;
    }
    ids.row_mask = ids.row_bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << ids.row_bits) - 1;

    RoBuffer<std::uint32_t> order;
    order.reserve(total);
    for (std::uint32_t b = 0; b < sources.size(); ++b) {
        const std::uint32_t base = ids.row_bits >= 32 ? 0 : b << ids.row_bits;
        // Ids are appended in ascending order, which the first image pass relies on to break ties
        // by id. `base` has its low bits clear, so the OR acts as an addition.
        for (std::uint32_t r = 0; r < sources[b]->num_rows(); ++r) order.push_back(base | r);
    }
    if (by_images) {
        // Least significant key first: each stable pass keeps the order of the keys after it.
        for (std::size_t k = bound.size(); k-- > 0;) {
            // For the keys (a, b) and rows (2,1), (1,2), (1,1), the pass over b orders them 0, 2,
            // 1 and the pass over a then gives 2, 1, 0. The last argument is true for the first
            // pass alone, while `order` is untouched.
            ro_sort_by_images(order, sources, image_columns[k], bound[k].desc, ids, k + 1 == bound.size());
        }
    } else {
        // `combined` is set on this path, since keys that cannot use images force the join above.
        // The evaluated keys are therefore indexed directly by id.
        const std::vector<SortKeyColumn> keys = evaluate_keys(bound, *combined);
        const RoPreparedKeys cmp(keys, bound);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return cmp(a, b) < 0; });
    }
    std::vector<ColumnArray> sorted;
    std::vector<const ColumnArray*> from(sources.size());
    for (std::size_t c = 0; c < schema.columns.size(); ++c) {
        for (std::size_t b = 0; b < sources.size(); ++b) from[b] = &sources[b]->columns()[c];
        // All columns are gathered through the same `order`, which keeps the values of a row
        // together.
        sorted.push_back(gather_rows(from, schema.columns[c].data_type, total, [&](std::size_t i) {
            return std::pair<std::size_t, std::size_t>{ids.batch(order[i]), ids.row(order[i])};
        }));
    }
    return types::RecordBatch::try_new(schema, std::move(sorted));
}

bool merge_before(const SortMergeEntry& a, const SortMergeEntry& b) {
    const std::size_t n = std::min(a.keys.size(), b.keys.size());
    for (std::size_t k = 0; k < n; ++k) {
        // The directions come from `a` alone, and a missing flag means ascending. Both entries
        // must therefore carry the same flags, or swapping the arguments could give contradictory
        // answers.
        const bool desc = a.desc && k < a.desc->size() && (*a.desc)[k];
        if (const std::weak_ordering c = compare_key_values(a.keys[k], b.keys[k], desc); c != 0) return c < 0;
    }
    // On equal keys the lower run goes first. An entry is not before itself, as a strict ordering
    // requires.
    return a.run < b.run;
}

std::weak_ordering ascending_merge_order(const AscendingMergePosition& a, const AscendingMergePosition& b) {
    const std::size_t n = std::min(a.keys.size(), b.keys.size());
    for (std::size_t k = 0; k < n; ++k) {
        const std::weak_ordering c = types::compare_scalars(a.keys[k], b.keys[k], types::nulls_last);
        if (c != 0) return c;
    }
    // With equal keys, input 0 row 9 precedes input 1 row 2; the row number counts only within one
    // input.
    if (a.input != b.input) return a.input < b.input ? std::weak_ordering::less : std::weak_ordering::greater;
    return types::value_order::order_of(a.row, b.row);
}

}  // namespace korvel::sql::execution::sort
