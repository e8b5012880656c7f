#pragma once
// Text forms of paths and file names as the segment directory files store and compare them: journals keep
// paths as UTF-8, directory scans skip names that are not UTF-8, and messages show names lossily. The one
// path comparison of the storage layer lives here too, below the segment manager and the durable tail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace korvel::storage::segment::path_text {

namespace fs = std::filesystem;

using base::is_valid_utf8;
// Every invalid sequence (its longest valid-looking prefix, or one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The path's bytes as lossy UTF-8 text.
std::string of(const fs::path& path);
// The file name when it is valid UTF-8; none otherwise (and for a path without a file name).
std::optional<std::string> utf8_file_name(const fs::path& path);

inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Calls `part` with each component of a path text, first to last: split at "/" and "\" (both separators),
// repeated and trailing separators adding nothing; a text that starts with a separator has the component
// "/" first, and every "." component is dropped (also a leading one: "./a" is "a"). ".." stays a component
// of its own.
template <class F>
void for_each_path_component(std::string_view text, F&& part) {
    if (!text.empty() && is_path_separator(text.front())) part(std::string_view("/"));
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_path_separator(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_path_separator(text[j])) ++j;
        const std::string_view component = text.substr(i, j - i);
        if (!component.empty() && component != ".") part(component);
        i = j;
    }
}
// Those components as a list.
std::vector<std::string_view> path_components(std::string_view text);
// Equal component lists, each component compared byte for byte (case-sensitive). Never fails.
bool paths_equal(const fs::path& a, const fs::path& b);
// The components joined by "/" (no separator after a leading "/"): equal keys for paths `paths_equal`
// finds equal, and the text under which such paths are hashed.
std::string path_key(const fs::path& path);

// The path with the part of its file name after the last "." replaced by `extension` (no dot), or with
// ".<extension>" appended when the name has none, as the sidecar and journal names are formed.
fs::path with_extension(const fs::path& path, std::string_view extension);
// The path with `suffix` appended to its file name.
fs::path with_suffix(const fs::path& path, std::string_view suffix);

}  // namespace korvel::storage::segment::path_text
