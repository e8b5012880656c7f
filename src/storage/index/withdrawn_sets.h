#pragma once
// The two lookup sets through which a probe or a merge tells whether a stored location was withdrawn: the
// full path (with "\" read as "/") and the file name alone, each with the row. A location that names the
// same file and row in another directory counts as withdrawn, since the writer that recorded the withdrawal
// may have spelled the directory differently. Kept beside `deleted_locations` and changed with it, so a
// probe never rebuilds them. Not thread-safe: its owner locks around it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace korvel::storage::index {
struct RowLocation;
}  // namespace korvel::storage::index

namespace korvel::storage::index::state_ops {

// The last component of a path ("\" and "/" both separate), lossy UTF-8; none for an empty path, a root or
// prefix only, or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

struct PathRowHash {
    std::size_t operator()(const std::pair<std::string, std::uint64_t>& v) const;
};
using PathRowSet = std::unordered_set<std::pair<std::string, std::uint64_t>, PathRowHash>;

struct DeletedLocationSets {
    PathRowSet full_paths;
    PathRowSet file_names;

    void add(const RowLocation& location);
    bool empty() const { return full_paths.empty(); }
    void clear() {
        full_paths.clear();
        file_names.clear();
    }
};

}  // namespace korvel::storage::index::state_ops
