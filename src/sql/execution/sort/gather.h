#pragma once
// Rows of several source columns of one type copied into one new column in a chosen order: the output
// step of the sorts and merges, which pick rows from many batches. Fixed-width columns are copied element
// by element (large outputs in slices on the process's cores), others by runs of consecutive rows of one
// source. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/key_row_sort.h"
#include "platform/large_buffer.h"
#include "types/column_array.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::sort {

// `locate(i)` gives output row i's (source index, row in that source) for i in [0, n).
template <class Locate>
types::ColumnArray gather_rows(std::span<const types::ColumnArray* const> sources, types::DataType type,
                               std::size_t n, Locate&& locate) {
    types::ColumnArray out = types::ColumnArray::with_capacity(type, n);
    bool done = false;
    types::visit_column(
        [&]<class A>(A& arr) {
            if constexpr (types::kIsFixedArray<A>) {
                std::vector<const A*> from;
                bool any_null = false;
                for (const types::ColumnArray* s : sources) {
                    const A* a = s->materialized().template get_if<A>();
                    if (a == nullptr) return;  // another form: the general copy below
                    any_null = any_null || a->nulls.any_set();
                    from.push_back(a);
                }
                // A fresh buffer as large as the output: huge pages spare a fault per 4 KiB.
                platform::advise_huge_pages(arr.values.data(), arr.values.capacity() * sizeof(arr.values[0]));
                arr.values.resize(n);
                auto* values = arr.values.data();
                common::key_row_sort::for_slices(
                    n, common::key_row_sort::slice_count(n, common::key_row_sort::workers()),
                    [&](std::size_t, std::size_t first, std::size_t last) {
                        for (std::size_t i = first; i < last; ++i) {
                            const auto [s, r] = locate(i);
                            values[i] = from[s]->values[r];
                        }
                    });
                arr.nulls = types::Bitmap::new_cleared(n);
                if (any_null) {
                    for (std::size_t i = 0; i < n; ++i) {
                        const auto [s, r] = locate(i);
                        if (from[s]->nulls.is_set(r)) arr.nulls.set(i);
                    }
                }
                done = true;
            }
        },
        out);
    if (done) return out;
    for (std::size_t i = 0; i < n;) {
        const auto [s, first] = locate(i);
        std::size_t j = i + 1;
        std::uint32_t last = static_cast<std::uint32_t>(first);
        while (j < n) {
            const auto [s2, r2] = locate(j);
            if (s2 != s || r2 != last + 1) break;
            last = static_cast<std::uint32_t>(r2);
            ++j;
        }
        out.extend_from_range(*sources[s], first, std::size_t{last} + 1);
        i = j;
    }
    return out;
}

}  // namespace korvel::sql::execution::sort
