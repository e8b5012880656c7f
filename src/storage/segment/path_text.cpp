#include "storage/segment/path_text.h"

#include <vector>

#include "storage/codec/utf8.h"

namespace korvel::storage::segment::path_text {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    return !codec::validate_utf8(as_bytes(bytes)).has_value();
}

std::string utf8_lossy(std::string_view bytes) {
    return utf8_lossy(as_bytes(bytes));
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    codec::append_utf8_lossy(out, bytes);
    return std::string(out.begin(), out.end());
}

std::string of(const fs::path& path) {
    return utf8_lossy(path.native());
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
