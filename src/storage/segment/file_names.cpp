#include "storage/segment/file_names.h"

#include "storage/segment_manager/naming.h"

namespace korvel::storage::partition {

std::optional<std::string> partition_key_from_file_name(std::string_view name) {
    if (!name.starts_with("p")) return std::nullopt;
    const std::string_view rest = name.substr(1);
    const std::size_t cut = rest.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view tail = rest.substr(cut + 1);
    if (!tail.ends_with(".dat")) return std::nullopt;
    const std::string_view digits = tail.substr(0, tail.size() - 4);
    if (digits.size() < 4) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return segment_manager::unescape_partition_key(rest.substr(0, cut));
}

}  // namespace korvel::storage::partition
