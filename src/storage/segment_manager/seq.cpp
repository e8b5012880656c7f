/*
 * Sorts out what an interrupted run left in a table directory, judging by file names and by what
 * exists on disk. One pass unlinks leftover temporaries and delete journals without a segment; the
 * other goes through replace and retire journals and finishes, discards or sets aside each one.
 * For a replacement the deciding fact is whether its target file exists, since that shows the
 * rename took place. Nothing is remembered between calls, so a journal that stays behind is met
 * again by the next run.
 */
#include "storage/segment_manager/seq.h"

#include <array>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment/snapshot.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;

namespace {

constexpr std::string_view kSeqTarget = "korvel::storage::segment_manager::seq";

// Goes by the name alone, without looking at content or age, so a writer's temporary still in use
// would match too; callers must run this while no writer is working in the directory.
bool is_leftover_temporary(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kSuffixes = {
        ".compact_tmp", ".meta.compact.tmp", ".update_tmp", ".epoch.tmp",
        ".del.tmp",     ".replace.tmp",      ".retire.tmp"};
    for (std::string_view s : kSuffixes) {
        if (name.ends_with(s)) return true;
    }
    if (name.size() >= 12 && name.starts_with(".tail_flush_") && name.ends_with(".tmp")) return true;
    if (platform::is_unique_temporary_name(name)) return true;
    // Here the marker is followed by more text, so it is searched for anywhere in the name instead
    // of at its end.
    return name.find(".merge.tmp.") != std::string_view::npos;
}

template <class F>
void for_each_entry(const segment::StorageContext& ctx, const fs::path& dir, F&& f) {
    for (const fs::path& p : ctx.files().list(dir)) f(p);
}

}  // namespace

namespace partition {

std::vector<std::string> segment_partition_keys(const std::vector<fs::path>& paths) {
    std::vector<std::string> keys;
    for (const fs::path& p : paths) {
        const std::optional<std::string> name = segment::path_text::utf8_file_name(p);
        if (!name) continue;
        if (std::optional<std::string> key = segment::file_names::partition_key_from_file_name(*name))
            keys.push_back(std::move(*key));
    }
    return keys;
}

}  // namespace partition

namespace manager_core {

std::vector<fs::path> resolve_journal_paths(const std::vector<fs::path>& paths, const fs::path& table_dir) {
    std::vector<fs::path> out;
    out.reserve(paths.size());
    for (const fs::path& p : paths) {
        // Only the file name of a listed path counts: "/old/t/a.dat" with table directory
        // "/data/t" gives "/data/t/a.dat". A path ending in a slash has no file name, and joining
        // it would name the table directory itself.
        if (!p.filename().empty()) out.push_back(table_dir / p.filename());
    }
    return out;
}

}  // namespace manager_core

void clean_table_directory(const segment::StorageContext& ctx, const fs::path& table_dir) {
    const platform::FileLayer& files = ctx.files();
    for_each_entry(ctx, table_dir, [&](const fs::path& path) {
        auto name = segment::path_text::utf8_file_name(path);
        if (!name || name->size() < 4) return;
        // The segment's name is the journal's without its last four characters:
        // "seg_00001.dat.del" belongs to "seg_00001.dat".
        if (name->ends_with(".del")) {
            // Only a segment proven gone frees its journal; a failed look-up is thrown by `exists`.
            fs::path segment_path = table_dir / name->substr(0, name->size() - 4);
            if (!files.exists(segment_path)) files.try_unlink(path);
            return;
        }
        if (!is_leftover_temporary(*name)) return;
        // A failure here is logged and the pass goes on, so one stubborn file does not keep the
        // others from being removed.
        try {
            files.unlink(path);
            log::warn(kSeqTarget, "removed incomplete compact temporary file during startup",
                      {{"path", segment::path_text::of(path)}});
        } catch (const DbError& e) {
            log::warn(kSeqTarget, "failed to remove incomplete compact temporary file during startup",
                      {{"path", segment::path_text::of(path)}, {"error", e.display()}});
        }
    });
}

void recover_replace_journals(const segment::StorageContext& ctx, const fs::path& table_dir) {
    const platform::FileLayer& files = ctx.files();
    // Collected first: resuming a retirement removes and renames entries of the directory being listed.
    std::vector<fs::path> journals;
    for_each_entry(ctx, table_dir, [&](const fs::path& path) {
        auto name = segment::path_text::utf8_file_name(path);
        if (!name) return;
        if ((name->size() >= 8 && name->ends_with(".replace")) ||
            (name->size() >= 7 && name->ends_with(".retire"))) {
            journals.push_back(path);
        }
    });
    for (const fs::path& journal : journals) {
        std::string name = journal.filename().native();
        bool replace = name.ends_with(".replace");
        // The suffix is 8 characters for ".replace" and 7 for ".retire", so
        // "seg_00007.dat.replace" has the target "seg_00007.dat".
        fs::path target = table_dir / name.substr(0, name.size() - (replace ? 8 : 7));
        // A retirement has no rename to wait for, so its journal always counts as committed.
        bool committed = !replace || files.exists(target);
        auto listed = segment::manager_core::read_replace_journal(ctx, journal);
        std::optional<std::string> defect;
        // The check applies only to a decoded journal of a committed replacement; the other cases
        // are settled by the branches below.
        if (listed && committed && replace) {
            defect = segment::manager_core::committed_replace_journal_defect(ctx, journal, *listed);
        }
        if (defect) {
            // Resuming it would retire what it names, the replacement perhaps; set aside, it fails every
            // listing until someone looks at the directory.
            fs::path aside = segment::path_text::with_extension(journal, "replace.corrupt");
            // A failed rename is reported in the log entry instead of thrown, so the remaining
            // journals are still handled.
            bool preserved = true;
            try {
                files.rename(journal, aside);
            } catch (const DbError&) {
                preserved = false;
            }
            log::error(kSeqTarget, "replace journal does not match its directory; set aside",
                       {{"journal", segment::path_text::of(journal)},
                        {"preserved_as", segment::path_text::of(aside)},
                        {"preserved", preserved},
                        {"reason", *defect}});
        } else if (listed && committed) {
            // The replacement is already in place, so the only way is forward: the segments the
            // journal lists are retired.
            segment::snapshot::resume_retirement(ctx, table_dir, journal,
                                                 manager_core::resolve_journal_paths(*listed, table_dir));
        } else if (listed) {
            // The target never appeared, so the listed segments still hold the table's rows; only
            // the journal goes and they stay.
            files.try_unlink(journal);
        } else if (!committed) {
            // Unreadable, but nothing was published, so its list of segments is not needed.
            log::debug(kSeqTarget, "discarding journal of a replacement whose rename never committed",
                       {{"journal", segment::path_text::of(journal)}});
            files.try_unlink(journal);
        } else {
            // Without a readable list there is no telling which segments to retire, so none is
            // touched. A ".retire" journal gets the ".replace.corrupt" ending as well, and that
            // ending is not collected by later runs.
            fs::path aside = segment::path_text::with_extension(journal, "replace.corrupt");
            bool preserved = true;
            try {
                files.rename(journal, aside);
            } catch (const DbError&) {
                preserved = false;
            }
            log::error(
                kSeqTarget,
                "replace journal is unreadable but the replacement had committed; the old segments it "
                "listed cannot be retired automatically and scans may double-count their rows until they "
                "are removed manually",
                {{"journal", segment::path_text::of(journal)},
                 {"preserved_as", segment::path_text::of(aside)},
                 {"preserved", preserved},
                 {"final_segment", segment::path_text::of(target)}});
        }
    }
}

}  // namespace korvel::storage::segment_manager
