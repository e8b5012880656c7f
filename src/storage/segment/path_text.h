#pragma once
// Text forms of paths and file names as the segment directory files store and compare them: journals keep
// paths as UTF-8, directory scans skip names that are not UTF-8, and messages show names lossily.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::storage::segment::path_text {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence (its longest valid-looking prefix, or one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The path's bytes as lossy UTF-8 text.
std::string of(const fs::path& path);
// The file name when it is valid UTF-8; none otherwise (and for a path without a file name).
std::optional<std::string> utf8_file_name(const fs::path& path);

// The path with the part of its file name after the last "." replaced by `extension` (no dot), or with
// ".<extension>" appended when the name has none, as the sidecar and journal names are formed.
fs::path with_extension(const fs::path& path, std::string_view extension);
// The path with `suffix` appended to its file name.
fs::path with_suffix(const fs::path& path, std::string_view suffix);

}  // namespace korvel::storage::segment::path_text
