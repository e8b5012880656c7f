/*
 * Reduces a stored location to two texts, its path with forward slashes and its bare file name,
 * and records the row under both. The per-path lookup groups both sets by text on first use,
 * merges the rows found under either text and remembers the result for each path asked. Rows added
 * to the sets after that grouping are not seen by the same lookup object.
 */
#include "storage/index/withdrawn_sets.h"

#include <functional>
#include <vector>

#include "storage/index/types.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::index::state_ops {

namespace {

// The last component a path walk sees (empty ones and "." are no names); none for no component, "..",
// or a drive prefix alone ("C:").
std::optional<std::string_view> last_path_component(std::string_view path) {
    std::optional<std::string_view> last;
    bool more = false;
    std::size_t end = path.size();  // one past the component being found
    // Walks backwards, closing a component at each separator and at the start. For "a/b/." it
    // skips ".", takes "b", then meets "a" and stops. The index is unsigned, so the break at 0 has
    // to come before the decrement.
    for (std::size_t i = path.size();; --i) {
        if (i == 0 || path[i - 1] == '/' || path[i - 1] == '\\') {
            const std::string_view part = path.substr(i, end - i);
            if (!part.empty() && part != ".") {
                // A second component decides the drive case: "C:" alone gives none, while "x/C:"
                // gives "C:".
                if (last) {
                    more = true;
                    break;
                }
                last = part;
            }
            if (i == 0) break;
            end = i - 1;
        }
    }
    if (!last || *last == "..") return std::nullopt;
    if (!more && last->size() == 2 && (*last)[1] == ':') return std::nullopt;
    return last;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
    const std::optional<std::string_view> last = last_path_component(path);
    if (!last) return std::nullopt;
    return segment::path_text::utf8_lossy(*last);
}

std::optional<std::string_view> path_file_name_view(std::string_view path, std::string& scratch) {
    const std::optional<std::string_view> last = last_path_component(path);
    if (!last) return std::nullopt;
    // The result points into `path` here and into `scratch` below, so it lives no longer than the
    // one it views.
    if (segment::path_text::is_valid_utf8(*last)) return last;
    scratch = segment::path_text::utf8_lossy(*last);
    return std::string_view(scratch);
}

std::size_t PathRowHash::operator()(const PathRowView& v) const {
    const std::size_t h = std::hash<std::string_view>{}(v.first);
    return h ^ (std::hash<std::uint64_t>{}(v.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

namespace {
std::string withdrawn_slashes(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}
}  // namespace

void DeletedLocationSets::add(const RowLocation& location) {
    full_paths.emplace(withdrawn_slashes(location.segment_path), location.row);
    // A path without a file name is stored under the empty text, the same text `rows` looks up for
    // such a path.
    file_names.emplace(path_file_name(location.segment_path).value_or(std::string()), location.row);
}

const WithdrawnRowsByPath::Rows* WithdrawnRowsByPath::rows(std::string_view path) {
    if (sets_->empty()) return nullptr;
    // An empty remembered set is an answer too: it spares a path with no withdrawn rows a second
    // search.
    if (auto it = of_path_.find(path); it != of_path_.end()) return it->second.empty() ? nullptr : &it->second;
    if (!grouped_) {
        for (const auto& [text, row] : sets_->full_paths) by_full_path_[text].push_back(row);
        for (const auto& [text, row] : sets_->file_names) by_file_name_[text].push_back(row);
        grouped_ = true;
    }
    // A row found under both texts is kept once.
    Rows rows;
    if (auto it = by_full_path_.find(withdrawn_slashes(path)); it != by_full_path_.end()) {
        rows.insert(it->second.begin(), it->second.end());
    }
    if (auto it = by_file_name_.find(path_file_name(path).value_or(std::string()));
        it != by_file_name_.end()) {
        rows.insert(it->second.begin(), it->second.end());
    }
    // Map elements stay in place when the map rehashes, so pointers handed out earlier survive
    // later insertions.
    auto& slot = of_path_.emplace(std::string(path), std::move(rows)).first->second;
    return slot.empty() ? nullptr : &slot;
}

}  // namespace korvel::storage::index::state_ops
