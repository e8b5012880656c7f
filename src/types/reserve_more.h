// Growth rule for buffers that take batch after batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::types {

// Room for `extra` more items: exact on an empty vector (one-shot builds know their size), geometric after,
// so a column appended to again and again is not copied whole on every reserve.
template <typename T, typename Alloc>
void reserve_more(std::vector<T, Alloc>& v, std::size_t extra) {
    const std::size_t need = extra > SIZE_MAX - v.size() ? SIZE_MAX : v.size() + extra;
    if (need > v.capacity()) v.reserve(v.empty() ? need : std::max(need, 2 * v.capacity()));
}

}  // namespace korvel::types
