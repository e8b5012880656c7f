/*
 * Turns paths into lossy UTF-8 text and compares them component by component, so that two
 * spellings of one path count as the same. The header's forward walk feeds the component list and
 * the key, while the equality test walks backward with its own cursor. Both walks must apply the
 * same separator, root and "." rules, or paths found equal would get different keys. Nothing here
 * looks at the file system.
 */
#include "storage/segment/path_text.h"

#include <vector>

#include "base/utf8.h"

namespace korvel::storage::segment::path_text {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The components of a path text from the last one back to the first, as `path_components` lists them, so
// that two paths of one directory usually part at their file names without a split of either.
class PathTextBackward {
  public:
    explicit PathTextBackward(std::string_view text) : text_(text), end_(text.size()) {}

    std::optional<std::string_view> next() {
        for (;;) {
            while (end_ > 0 && is_path_separator(text_[end_ - 1])) --end_;
            if (end_ == 0) {
                // The root comes out last, since the walk runs backward: "/a" gives "a", then "/",
                // then none. `root_left_` keeps it from being given twice.
                if (root_left_ && !text_.empty() && is_path_separator(text_.front())) {
                    root_left_ = false;
                    return std::string_view("/");
                }
                return std::nullopt;
            }
            std::size_t start = end_;
            while (start > 0 && !is_path_separator(text_[start - 1])) --start;
            const std::string_view part = text_.substr(start, end_ - start);
            end_ = start;
            if (part != ".") return part;
        }
    }

  private:
    std::string_view text_;
    std::size_t end_;
    bool root_left_ = true;
};

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    return utf8_lossy(as_bytes(bytes));
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    base::append_utf8_lossy(out, bytes);
    return std::string(out.begin(), out.end());
}

std::string of(const fs::path& path) {
    return utf8_lossy(path.native());
}

std::vector<std::string_view> path_components(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_path_component(text, [&](std::string_view part) { out.push_back(part); });
    return out;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
    const std::string_view x = a.native(), y = b.native();
    if (x.size() == y.size() && x == y) return true;
    PathTextBackward xs(x), ys(y);
    for (;;) {
        const std::optional<std::string_view> p = xs.next(), q = ys.next();
        // Equal only when both walks end in the same step: "/a/./b/" and "/a/b" both give "b",
        // "a", "/" and then none, while "a/b" against "b" ends on one side first.
        if (!p || !q) return !p && !q;
        if (*p != *q) return false;
    }
}

std::string path_key(const fs::path& path) {
    std::string key;
    key.reserve(path.native().size());
    for_each_path_component(path.native(), [&key](std::string_view part) {
        // The root already ends in a separator: "/", "a", "b" join to "/a/b", not "//a/b".
        if (!key.empty() && key != "/") key.push_back('/');
        key.append(part);
    });
    return key;
}

std::optional<std::string> utf8_file_name(const fs::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
    fs::path out = path;
    out.replace_extension(fs::path(std::string(extension)));
    return out;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

}  // namespace korvel::storage::segment::path_text
