// Start-up of the segment manager (the walk of the data directory with the repair of each table directory)
// and the uncached reader opens that must not miss rows still in an active writer.

#include <algorithm>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "storage/codec/block_format.h"
#include "storage/segment/file_names.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment_manager/data_dir_names.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/naming.h"
#include "storage/segment_manager/reader_cache.h"
#include "storage/segment_manager/seq.h"

namespace korvel::storage::segment_manager {

namespace file_names = segment::file_names;
namespace path_text = segment::path_text;

namespace {

bool is_tombstone_directory(std::string_view name) {
    return name == ".korvel-drop-tombstones" || name == ".korvel-rename-tombstones" ||
           name == ".korvel-truncate-tombstones" || name == ".korvel-partition-tombstones";
}

// True when a name may be something the start-up repair acts on: any temporary (every leftover name
// carries "tmp"), a delete journal, a replace or retire journal. A superset, so that a directory without
// any such name can skip the repair steps and their listings.
bool may_need_repair(std::string_view name) {
    return name.find("tmp") != std::string_view::npos || name.ends_with(".del") ||
           name.ends_with(".replace") || name.ends_with(".retire");
}

struct SeqSeeds {
    std::uint32_t segment = 0;
    PartitionSeqMap partitions;
};

void add_to_seeds(SeqSeeds& seeds, std::string_view name) {
    auto parsed = file_names::parse_any_segment_name(name);
    if (!parsed) return;
    seeds.segment = std::max(seeds.segment, parsed->second);
    if (!parsed->first) return;
    std::uint32_t& entry = seeds.partitions[*parsed->first];
    entry = std::max(entry, parsed->second);
}

// Both seeds of `max_segment_seq_in_dir` and `max_partition_seqs_in_dir` from one scan. A scan that fails
// is thrown: zero seeds would let a new file take the name of one a journal still retires.
SeqSeeds scanned_seeds(const segment::StorageContext& ctx, const fs::path& table_dir) {
    SeqSeeds seeds;
    for (const std::string& name : scan_segment_files(ctx, table_dir)) add_to_seeds(seeds, name);
    return seeds;
}

constexpr std::string_view kOpenTarget = "korvel::storage::segment_manager::open";

bool is_segment_file_name(std::string_view name) {
    return file_names::segment_seq_from_file_name(name).has_value();
}

enum class FileEnd { Footer, TooShort, NoFooter };

// How a segment file ends, judged as the embedded-footer read does: too short for any footer, or a trailing
// offset that points outside the file. A file that does not start as a segment counts as ending well: it is
// not this repair's to judge.
FileEnd segment_file_end(const segment::StorageContext& ctx, const fs::path& path) {
    platform::File f = ctx.files().open(path, platform::OpenMode::Read);
    const std::uint64_t size = f.size();
    if (size < segment::kMinFileWithFooter) return FileEnd::TooShort;
    std::uint8_t head[4], tail[8];
    f.pread_exact(head, 0);
    if (codec::load_u32(head) != segment::kSegmentMagic) return FileEnd::Footer;
    f.pread_exact(tail, size - segment::kFooterOffsetSize);
    const std::uint64_t offset = codec::load_u64(tail);
    return offset >= segment::kHeaderSize && offset <= size - segment::kFooterOffsetSize ? FileEnd::Footer
                                                                                          : FileEnd::NoFooter;
}

// A segment file that neither a footer nor a sidecar describes was created and the process ended before its
// first meta flush: none of its rows was ever visible, yet every read of the table would fail on it. One too
// short for a footer holds nothing and goes; a longer one might be a sealed file with a damaged end, so it
// is set aside with its bytes. Files with a sidecar or a delete journal are left to those. A file that
// cannot be looked at or read fails the start with that error: its size or end is not proven.
void take_away_unfinished_segments(const segment::StorageContext& ctx, const fs::path& table_dir,
                                   const std::vector<fs::path>& entries) {
    const platform::FileLayer& files = ctx.files();
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const fs::path& p : entries) names.push_back(path_text::of(p.filename()));
    std::sort(names.begin(), names.end());
    const auto listed = [&](const std::string& n) { return std::binary_search(names.begin(), names.end(), n); };
    for (const std::string& name : names) {
        if (!is_segment_file_name(name) || listed(name + ".del")) continue;
        const fs::path path = table_dir / name;
        if (listed(path_text::of(segment::meta::sidecar_path(path).filename()))) continue;
        const std::optional<platform::FileStat> st = files.stat(path);
        if (!st || st->is_directory) continue;
        const FileEnd end = segment_file_end(ctx, path);
        if (end == FileEnd::Footer) continue;
        if (end == FileEnd::TooShort) {
            files.unlink(path);
            common::log::warn(kOpenTarget, "removed unfinished segment file during startup",
                              {{"path", path_text::of(path)}, {"size", st->size}});
            continue;
        }
        fs::path aside = table_dir / (name + ".unfinished");
        for (int n = 1; files.exists(aside); ++n) aside = table_dir / (name + ".unfinished." + std::to_string(n));
        files.rename(path, aside);
        common::log::error(kOpenTarget, "segment file has no footer and no sidecar; set aside",
                           {{"path", path_text::of(path)}, {"preserved_as", path_text::of(aside)},
                            {"size", st->size}});
    }
}

// Tidies one table directory and returns its seeds. The common directory holds nothing to repair: its one
// listing then gives the seeds too (without journals the names listed are the names present). Every I/O
// error is thrown: a directory left unrepaired or seeded from nothing would be read as if it were whole.
SeqSeeds recover_table_directory(const segment::StorageContext& ctx, const fs::path& table_dir) {
    std::vector<fs::path> entries = ctx.files().list(table_dir);
    const bool repair = std::any_of(entries.begin(), entries.end(), [](const fs::path& p) {
        return may_need_repair(std::string_view(p.filename().native()));
    });
    if (repair) {
        // In this order: statement journals are judged against the segments the replacements left.
        clean_table_directory(ctx, table_dir);
        recover_replace_journals(ctx, table_dir);
        segment::reader::resolve_statement_journals(ctx, table_dir);
        SeqSeeds seeds = scanned_seeds(ctx, table_dir);
        entries = ctx.files().list(table_dir);
        take_away_unfinished_segments(ctx, table_dir, entries);
        return seeds;
    }
    // The seeds still count what is taken away, so no later file takes its name.
    SeqSeeds seeds;
    for (const fs::path& p : entries) add_to_seeds(seeds, path_text::of(p.filename()));
    take_away_unfinished_segments(ctx, table_dir, entries);
    return seeds;
}

bool is_invalid_footer_offset(const DbError& e) {
    return e.kind() == ErrorKind::Storage && e.message().starts_with("invalid embedded footer offset ");
}

}  // namespace

std::shared_ptr<SegmentManager> SegmentManager::open(segment::StorageContextPtr ctx, fs::path data_dir,
                                                     SegmentSizing sizing) {
    std::shared_ptr<SegmentManager> manager = create(std::move(ctx), std::move(data_dir), sizing);
    const segment::StorageContext& c = *manager->ctx_;
    const platform::FileLayer& files = c.files();
    const fs::path& root = manager->data_dir_;
    StringMap<std::shared_ptr<TableState>> registry;

    // Only a data directory that is not there is empty; one that cannot be read fails the open.
    std::vector<fs::path> databases;
    if (files.stat(root)) databases = files.list(root);
    for (const fs::path& db_dir : databases) {
        if (!is_plain_directory(files, db_dir)) continue;
        const std::optional<std::string> database = database_dir_name(db_dir);
        if (!database) continue;
        for (const fs::path& table_dir : files.list(db_dir)) {
            if (!is_plain_directory(files, table_dir)) continue;
            const std::optional<std::string> table = table_dir_name(table_dir);
            if (!table || is_tombstone_directory(*table)) continue;
            SeqSeeds seeds = recover_table_directory(c, table_dir);
            registry.insert_or_assign(table_key(*database, *table),
                                      TableState::create(seeds.segment, std::move(seeds.partitions)));
        }
    }

    // No other thread can reach the manager yet; the lock only keeps the rule that the registry is read
    // under it.
    {
        std::unique_lock write(manager->registry_lock_);
        manager->registry_ = std::move(registry);
    }
    return manager;
}

segment::SegmentReader SegmentManager::open_segment_reader_consistent(const fs::path& path, const CacheKey* epoch_of,
                                                                      std::uint64_t* epoch) {
    const auto open_whole = [&] {
        if (epoch_of) *epoch = caches_->epochs.of(*epoch_of);
        return segment::SegmentReader::open(*ctx_, path, true, reader_options());
    };
    std::shared_ptr<TableState> state = table_state_for_path(path);
    if (!state) return open_whole();
    for (;;) {
        if (state->inflight_seal_paths().contains(path)) state->wait_inflight_seals(limits_.timeout);
        TableState::LockedWriters w = state->lock_active_writers();
        ActiveSegmentWriter* writer = nullptr;
        for (const auto& [key, candidate] : w.writers) {
            if (candidate && paths_equal(candidate->path(), path)) {
                writer = candidate.get();
                break;
            }
        }
        if (writer) {
            if (writer->rows_buffered() != 0) writer->flush_pending_rows(*this);
            if (writer->meta_dirty()) writer->flush_meta(*this);
            return open_whole();
        }
        // A detach between the snapshot above and this lock moved the writer into the seal list (both
        // happen under this mutex): its file may still lack the rows the seal is writing, so wait again.
        if (!state->inflight_seal_paths().contains(path)) return open_whole();
    }
}

segment::SegmentReader SegmentManager::open_segment_reader(const fs::path& path) {
    if (is_active_segment_path(path)) return open_segment_reader_consistent(path);
    // A seal in flight is still writing the last rows and the footer: read once it is done.
    if (std::shared_ptr<TableState> state = table_state_for_path(path);
        state && state->has_inflight_seals() && state->inflight_seal_paths().contains(path)) {
        return open_segment_reader_consistent(path);
    }
    std::optional<platform::FileStat> st = ctx_->files().stat(path);
    if (st && st->size < sizing_.min_seal_bytes) return open_segment_reader_consistent(path);
    try {
        return segment::SegmentReader::open(*ctx_, path, false, reader_options());
    } catch (const DbError& e) {
        if (!is_invalid_footer_offset(e)) throw;
    }
    return open_segment_reader_consistent(path);
}

segment::ReaderOptions SegmentManager::reader_options() const {
    segment::ReaderOptions options;
    options.blocks = caches_->blocks;
    return options;
}

}  // namespace korvel::storage::segment_manager
