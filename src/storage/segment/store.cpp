/*
 * Turns a raw directory listing into a sorted list of live segments. A first pass over the names
 * collects the delete journals; a second one reads the retirement and replacement journals,
 * finishes interrupted delete footers and gathers segment paths. A separate check confirms that a
 * table's directory still exists.
 */
#include "storage/segment/store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/replace_journal.h"

namespace korvel::storage::segment::store {

namespace log = common::log;

namespace {

constexpr std::string_view kStoreTarget = "korvel::storage::segment::store";

bool is_segment_name(std::string_view name) {
    return file_names::is_segment_file_name(name);
}

}  // namespace

// A path that exists but is not a directory fails in the same way as an absent one.
void require_table_directory(const StorageContext& ctx, const fs::path& table_dir) {
    const std::optional<platform::FileStat> st = ctx.files().stat(table_dir);
    if (!st || !st->is_directory) {
        throw DbError::storage(fmt::format("table directory is missing: {}", path_text::of(table_dir)));
    }
}

std::vector<fs::path> scan_segment_dir(const StorageContext& ctx, const fs::path& directory) {
    const platform::FileLayer& files = ctx.files();
    if (!files.exists(directory)) return {};
    std::vector<fs::path> segments;
    std::unordered_set<std::string> retired;
    std::vector<fs::path> entries = files.list(directory);
    // Only a journal present when the directory was listed can be a crashed delete's: one written since
    // belongs to a live delete, which finishes its own footer. So the listing, not a look-up per segment,
    // tells which segments to repair.
    std::unordered_set<std::string> delete_journals;
    for (const fs::path& path : entries) {
        if (auto name = path_text::utf8_file_name(path); name && name->ends_with(".del")) {
            delete_journals.insert(std::move(*name));
        }
    }
    for (fs::path& path : entries) {
        auto name = path_text::utf8_file_name(path);
        if (!name) continue;
        // A name such as a.retire.corrupt does not end in .retire, so without this test it would
        // not be taken for a journal and the segments it names would stay in the result.
        if (name->ends_with(".retire.corrupt") || name->ends_with(".replace.corrupt")) {
            throw DbError::storage(
                fmt::format("unresolved corrupt segment retirement journal: {}", path_text::of(path)));
        }
        if (name->ends_with(".del.corrupt")) throw reader::corrupt_delete_journal_error(path);
        // A .retire journal counts as it stands, but a .replace journal counts only when the file
        // it is named after exists: a.replace needs a in the same directory. Otherwise the
        // segments it names stay listed.
        const bool replace = name->ends_with(".replace");
        bool journal =
            name->ends_with(".retire") ||
            (replace &&
             files.exists(directory / name->substr(0, name->size() - std::string_view(".replace").size())));
        if (journal) {
            auto listed = manager_core::read_replace_journal(ctx, path);
            if (!listed) {
                throw DbError::storage(
                    fmt::format("unreadable segment retirement journal: {}", path_text::of(path)));
            }
            if (replace) {
                if (auto defect = manager_core::committed_replace_journal_defect(ctx, path, *listed)) {
                    throw DbError::storage(fmt::format("inconsistent segment replace journal: {} ({})",
                                                       path_text::of(path), *defect));
                }
            }
            // Only the file name is kept, so the filter below matches whatever directory the
            // journal's paths carry.
            for (const fs::path& p : *listed) retired.insert(p.filename().native());
            continue;
        }
        if (!is_segment_name(*name)) continue;
        // The repair runs before all retired names are known, so it can also touch a segment that
        // the filter then drops. Only a failed footer rewrite is tolerated; other exceptions end
        // the scan.
        try {
            if (delete_journals.contains(*name + ".del")) reader::repair_from_delete_journal(ctx, path);
        } catch (const reader::FooterRewriteError& e) {
            log::warn(kStoreTarget, "segment delete-journal repair failed",
                      {{"file", path_text::of(path)}, {"error", e.display()}});
        }
        segments.push_back(std::move(path));
    }

    // Filtering waits until the loop is done because a journal may come after its segments in the
    // listing.
    std::erase_if(segments, [&](const fs::path& p) { return retired.contains(p.filename().native()); });
    std::sort(segments.begin(), segments.end());
    return segments;
}

}  // namespace korvel::storage::segment::store
