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

// The last component of `path` as `path_file_name` gives it, without a copy when it is valid UTF-8
// (`scratch` holds it otherwise); none where `path_file_name` gives none.
std::optional<std::string_view> path_file_name_view(std::string_view path, std::string& scratch);

// Looked up with a (text view, row) pair as well, so that a probe builds no string.
using PathRowView = std::pair<std::string_view, std::uint64_t>;
struct PathRowHash {
    using is_transparent = void;
    std::size_t operator()(const PathRowView& v) const;
    std::size_t operator()(const std::pair<std::string, std::uint64_t>& v) const {
        return (*this)(PathRowView(v.first, v.second));
    }
};
struct PathRowEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return a.second == b.second && std::string_view(a.first) == std::string_view(b.first);
    }
};
using PathRowSet = std::unordered_set<std::pair<std::string, std::uint64_t>, PathRowHash, PathRowEqual>;

struct DeletedLocationSets {
    PathRowSet full_paths;
    PathRowSet file_names;

    void add(const RowLocation& location);
    bool empty() const { return full_paths.empty(); }
    // `slashed`: the location's path with "\" read as "/"; `file_name`: its `path_file_name`, empty for none.
    bool contains(std::string_view slashed, std::string_view file_name, std::uint64_t row) const {
        return full_paths.contains(PathRowView(slashed, row)) || file_names.contains(PathRowView(file_name, row));
    }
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
