/*
 * Finds which segment numbers a table directory has used and picks the next name. The free
 * functions work from a directory scan alone, which also counts names listed in pending journals,
 * and they reserve nothing. The manager's methods draw from the counters in the table state, check
 * the drawn name against the disk, and fall back to a scan when the file already exists.
 * `segment_file_seq` joins the two: it scans first, raises the counter, then draws from it.
 */
#include "storage/segment_manager/naming.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;
namespace path_text = segment::path_text;
namespace file_names = segment::file_names;

namespace {

constexpr std::string_view kNamingTarget = "korvel::storage::segment_manager::naming";

}  // namespace

std::vector<std::string> scan_segment_files(const segment::StorageContext& ctx, const fs::path& dir) {
    const platform::FileLayer& files = ctx.files();
    std::vector<std::string> names;
    if (!files.stat(dir)) return names;
    for (const fs::path& entry : files.list(dir)) {
        std::string name = path_text::of(entry.filename());
        if (name.ends_with(".retire") || (name.size() >= 8 && name.ends_with(".replace"))) {
            // Names inside a journal count as taken even if no such file is in the listing. When
            // the read yields no list, only the journal's own name is added.
            if (auto listed = segment::manager_core::read_replace_journal(ctx, entry)) {
                for (const fs::path& p : *listed) {
                    // Just the last path component is kept, and a path without one is skipped.
                    // Listed names land before the journal's own name; the callers here take
                    // maxima, so neither order nor repeats matter to them.
                    if (!p.filename().empty()) names.push_back(path_text::of(p.filename()));
                }
            }
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::uint32_t max_segment_seq(const segment::StorageContext& ctx, const fs::path& dir,
                              std::optional<std::string_view> partition_key) {
    std::uint32_t best = 0;
    for (const std::string& name : scan_segment_files(ctx, dir)) {
        auto seq = partition_key ? file_names::parse_partition_segment_seq(name, *partition_key)
                                 : file_names::parse_segment_seq(name);
        // Names the parser rejects are passed over, and gaps are not refilled: numbers 3, 7 and 5
        // give 7.
        if (seq) best = std::max(best, *seq);
    }
    return best;
}

fs::path segment_path_for_seq(const segment::StorageContext& ctx, const fs::path& dir,
                              std::optional<std::string_view> partition_key) {
    // An empty or missing directory gives 0, so its first name takes number 1. No file is created,
    // so a second call before the caller creates one returns the same path.
    const std::uint32_t next = max_segment_seq(ctx, dir, partition_key) + 1;
    return dir / (partition_key ? file_names::partition_segment_name_for_seq(*partition_key, next)
                                : file_names::segment_name_for_seq(next));
}

std::uint32_t max_segment_seq_in_dir(const segment::StorageContext& ctx, const fs::path& table_dir) {
    std::uint32_t best = 0;
    for (const std::string& name : scan_segment_files(ctx, table_dir)) {
        // Both kinds of name feed one maximum: an unpartitioned 4 beside a partition's 9 gives 9.
        if (auto parsed = file_names::parse_any_segment_name(name)) best = std::max(best, parsed->second);
    }
    return best;
}

PartitionSeqMap max_partition_seqs_in_dir(const segment::StorageContext& ctx, const fs::path& table_dir) {
    PartitionSeqMap seeds;
    for (const std::string& name : scan_segment_files(ctx, table_dir)) {
        auto parsed = file_names::parse_any_segment_name(name);
        // Unpartitioned names parse without a key and are left out of the per-key seeds.
        if (!parsed || !parsed->first) continue;
        // A key seen for the first time starts at 0 through `operator[]`. Key a with 2 and 5 and
        // key b with 1 end as a: 5, b: 1.
        std::uint32_t& entry = seeds[*parsed->first];
        entry = std::max(entry, parsed->second);
    }
    return seeds;
}

// ---- the manager's next-path operations

fs::path SegmentManager::next_segment_path(const fs::path& table_dir) {
    // Each pass draws a fresh number, so a rejected one is not tried again. If the counter gives 3
    // and that file exists while the directory reaches 7, the counter is raised with 7 and the
    // loop draws again. A `DbError` from the key look-up goes to the caller.
    for (;;) {
        std::shared_ptr<TableState> state = table_state(table_key_for_dir(table_dir));
        const std::uint32_t seq = state->increment_segment_seq();
        fs::path candidate = table_dir / file_names::segment_name_for_seq(seq);
        if (!ctx_->files().exists(candidate)) return candidate;
        const std::uint32_t dir_max = max_segment_seq(*ctx_, table_dir, std::nullopt);
        log::warn(kNamingTarget, "segment sequence collision; reseeding counter from directory",
                  {{"seq", seq}, {"dir_max", dir_max}, {"table_dir", path_text::of(table_dir)}});
        state->raise_segment_seq(dir_max);
    }
}

fs::path SegmentManager::next_partition_segment_path(const fs::path& table_dir,
                                                     std::string_view partition_key) {
    // Same loop as for unpartitioned names, but counter and scan are both limited to this key, so
    // two partitions may use the same number.
    for (;;) {
        std::shared_ptr<TableState> state = table_state(table_key_for_dir(table_dir));
        const std::uint32_t seq = state->increment_partition_seq(partition_key);
        fs::path candidate = table_dir / file_names::partition_segment_name_for_seq(partition_key, seq);
        if (!ctx_->files().exists(candidate)) return candidate;
        const std::uint32_t dir_max = max_segment_seq(*ctx_, table_dir, partition_key);
        log::warn(kNamingTarget, "partition segment sequence collision; reseeding counter from directory",
                  {{"seq", seq},
                   {"dir_max", dir_max},
                   {"partition_key", partition_key},
                   {"table_dir", path_text::of(table_dir)}});
        state->raise_partition_seq(partition_key, dir_max, false);
    }
}

fs::path SegmentManager::segment_file_seq(const fs::path& table_dir,
                                          std::optional<std::string_view> partition_key) {
    std::string key;
    // Only the key look-up is covered: a `DbError` from the table state or from the scan below
    // still reaches the caller.
    try {
        key = table_key_for_dir(table_dir);
    } catch (const DbError&) {
        // No table owns the directory, so no counter hands out its names: the directory alone decides.
        return segment_path_for_seq(*ctx_, table_dir, partition_key);
    }
    // A name the counter handed out may have no file yet (a flush writes its segment under a temporary and
    // names it in its flush intents first): the directory alone would give that name out again, and the
    // second file would then satisfy the first one's intents. So the counter hands this name out as well,
    // after being raised past what the directory and its journals hold.
    std::shared_ptr<TableState> state = table_state(key);
    // The scan has to come before the draw. The existence check in the next-path loops sees files
    // only, so a name held just by a journal is avoided through this maximum.
    const std::uint32_t dir_max = max_segment_seq(*ctx_, table_dir, partition_key);
    if (partition_key) {
        state->raise_partition_seq(*partition_key, dir_max, true);
        return next_partition_segment_path(table_dir, *partition_key);
    }
    // Raise first, then draw: the other order could return a number that the directory or a
    // journal already uses.
    state->raise_segment_seq(dir_max);
    return next_segment_path(table_dir);
}

}  // namespace korvel::storage::segment_manager
