#include "storage/segment/store.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/path_text.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment_manager/seq.h"

namespace korvel::storage::segment::store {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "korvel::storage::segment::store";

bool exists_at(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

bool is_segment_name(std::string_view name) {
    return segment_manager::parse_segment_seq(name).has_value() ||
           segment_manager::partition_key_from_file_name(name).has_value();
}

}  // namespace

std::vector<fs::path> scan_segment_dir(const fs::path& directory) {
    std::error_code ec;
    (void)fs::status(directory, ec);
    if (ec) return {};
    fs::directory_iterator it(directory, ec), end;
    if (ec) throw DbError::io_errno(ec.value());

    std::vector<fs::path> segments;
    std::unordered_set<std::string> retired;
    for (; it != end; it.increment(ec)) {
        if (ec) throw DbError::io_errno(ec.value());
        fs::path path = it->path();
        auto name = path_text::utf8_file_name(path);
        if (!name) continue;
        if (name->ends_with(".retire.corrupt") || name->ends_with(".replace.corrupt")) {
            throw DbError::storage(
                fmt::format("unresolved corrupt segment retirement journal: {}", path_text::of(path)));
        }
        bool journal =
            name->ends_with(".retire") ||
            (name->ends_with(".replace") &&
             exists_at(directory / name->substr(0, name->size() - std::string_view(".replace").size())));
        if (journal) {
            auto listed = manager_core::read_replace_journal(path);
            if (!listed) {
                throw DbError::storage(
                    fmt::format("unreadable segment retirement journal: {}", path_text::of(path)));
            }
            for (const fs::path& p : *listed) retired.insert(p.filename().native());
            continue;
        }
        if (!is_segment_name(*name)) continue;
        try {
            reader::repair_from_delete_journal(path);
        } catch (const DbError& e) {
            log::warn(kTarget, "segment delete-journal repair failed",
                      {{"file", path_text::of(path)}, {"error", e.display()}});
        }
        segments.push_back(std::move(path));
    }
    if (ec) throw DbError::io_errno(ec.value());

    std::erase_if(segments, [&](const fs::path& p) { return retired.contains(p.filename().native()); });
    std::sort(segments.begin(), segments.end());
    return segments;
}

}  // namespace korvel::storage::segment::store
