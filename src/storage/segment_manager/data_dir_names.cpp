#include "storage/segment_manager/data_dir_names.h"

#include <algorithm>

#include "base/log.h"
#include "platform/fs.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment_manager {

namespace {

constexpr std::string_view kNamesTarget = "korvel::storage::segment_manager::data_dir_names";

std::optional<std::string> utf8_entry_name(const std::filesystem::path& entry, std::string_view what) {
    std::optional<std::string> name = segment::path_text::utf8_file_name(entry);
    if (!name) {
        common::log::warn(kNamesTarget, "skipping directory whose name is not valid UTF-8",
                          {{"kind", what}, {"path", segment::path_text::of(entry)}});
    }
    return name;
}

}  // namespace

bool is_reserved_data_dir_name(std::string_view name) {
    return name.starts_with(".") ||
           std::find(kReservedDataDirNames.begin(), kReservedDataDirNames.end(), name) != kReservedDataDirNames.end();
}

std::optional<std::string> database_dir_name(const std::filesystem::path& entry) {
    // Reserved names are ASCII: testing the raw bytes first keeps a hidden non-UTF-8 name quiet.
    if (is_reserved_data_dir_name(entry.filename().native())) return std::nullopt;
    return utf8_entry_name(entry, "database");
}

bool is_plain_directory(const platform::FileLayer& files, const std::filesystem::path& path) {
    const platform::StatResult st = files.symlink_stat(path);
    // An entry that could not be looked at is not passed over: a start-up without its tables would look
    // like one that found none.
    if (!st.stat && !st.absent()) platform::throw_errno(st.error);
    return st.stat && st.stat->kind == platform::FileKind::Directory;
}

std::optional<std::string> table_dir_name(const std::filesystem::path& entry) {
    return utf8_entry_name(entry, "table");
}

}  // namespace korvel::storage::segment_manager
