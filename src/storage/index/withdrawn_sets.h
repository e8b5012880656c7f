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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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

// The withdrawn rows of the sets by path, for a walk over many locations of few paths (the merge): a path's
// rows are gathered from both sets the first time it is asked for, so a location then costs one integer
// lookup instead of building two keys. Answers as `is_deleted_location` does. Borrows the sets, which must
// not change meanwhile. Not thread-safe.
class WithdrawnRowsByPath {
  public:
    using Rows = std::unordered_set<std::uint64_t>;

    explicit WithdrawnRowsByPath(const DeletedLocationSets& sets) : sets_(&sets) {}
    WithdrawnRowsByPath(const WithdrawnRowsByPath&) = delete;
    WithdrawnRowsByPath& operator=(const WithdrawnRowsByPath&) = delete;

    // Null when no row of the path is withdrawn; otherwise valid as long as this object.
    const Rows* rows(std::string_view path);

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using RowsOfText = std::unordered_map<std::string_view, std::vector<std::uint64_t>, TextHash>;

    const DeletedLocationSets* sets_;
    bool grouped_ = false;
    RowsOfText by_full_path_;  // views into the sets' texts
    RowsOfText by_file_name_;
    std::unordered_map<std::string, Rows, TextHash, std::equal_to<>> of_path_;
};

}  // namespace korvel::storage::index::state_ops
