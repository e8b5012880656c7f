// Changes of what written segments hold: delete bitmaps put into footers, compacted files published in
// place of the segments they replace, and sealed segments whose rows are all deleted retired.
//
// Readers prefer a segment's sidecar to its footer, so a delete removes the sidecar (durably) before it
// rewrites the footer: a crash in between leaves the new or the old footer, never an old sidecar over a
// new footer.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/segment_deletes.h"
#include "storage/segment_manager/write_sections.h"

namespace korvel::storage::segment_manager {

namespace log = common::log;

namespace {

constexpr std::string_view kSegmentDeletesTarget = "korvel::storage::segment_manager::segment_deletes";

fs::path segment_deletes_dir(const fs::path& segment) {
    return segment.has_parent_path() ? segment.parent_path() : fs::path(".");
}

// The sidecar goes, and its removal is durable, before the footer changes.
void segment_deletes_drop_sidecar(const segment::StorageContext& ctx, const fs::path& segment) {
    segment::meta::remove_sidecar(ctx, segment);
    ctx.files().sync_directory(segment_deletes_dir(segment));
}

// True when the file's own footer begins at the sidecar's data end and says what the sidecar says.
bool segment_deletes_footer_matches(const segment::StorageContext& ctx, const fs::path& segment,
                                    const segment::FooterBytes& side) {
    const std::optional<segment::WholeFooter> whole = segment::reader::embedded_footer_if_whole(ctx, segment);
    if (!whole || whole->footer_offset != side.data_end) return false;
    const std::optional<segment::SegmentFooter> own = segment::reader::self_checked_footer(whole->bytes);
    if (!own) return false;
    const segment::SegmentFooter described = segment::reader::parse_footer(side.footer);
    return own->total_rows == described.total_rows && own->deleted_count == described.deleted_count &&
           own->row_groups.size() == described.row_groups.size() && own->delete_bitmap == described.delete_bitmap;
}

// A file no writer owns whose sidecar is still there was being appended to when an earlier process ended:
// its footer was cut for new groups, or one went out past what the sidecar describes (rows its flush never
// made the segment's, which the tails still hold). Readers go by the sidecar, so its footer is put back at
// its data end before the sidecar may go; a crash meanwhile leaves the sidecar, and the next delete does it
// again. A sidecar no reader would take is left to the readers' fallback.
void segment_deletes_settle_footer(const segment::StorageContext& ctx, const fs::path& segment) {
    std::optional<segment::FooterBytes> side;
    try {
        side = segment::meta::read_sidecar(ctx, segment);
    } catch (const DbError& e) {
        if (e.kind() == ErrorKind::Io) throw;
        return;
    }
    if (!side) return;
    const std::optional<platform::FileStat> st = ctx.files().stat(segment);
    if (!st || side->data_end < segment::kHeaderSize || side->data_end > st->size) return;
    try {
        (void)segment::reader::index_footer(side->footer);
    } catch (const DbError& e) {
        if (e.kind() == ErrorKind::Io) throw;
        return;
    }
    if (segment_deletes_footer_matches(ctx, segment, *side)) return;
    segment::reader::rewrite_footer(ctx, segment, side->data_end, side->footer);
    ctx.files().crash_point("segment_deletes.sealed_after_footer_restore");
    log::warn(kSegmentDeletesTarget, "restored the footer of an interrupted segment append from its sidecar",
              {{"path", segment::path_text::of(segment)}, {"data_end", side->data_end}, {"size", st->size}});
}

// A file name fit for a replication event: present and UTF-8.
std::optional<std::string> segment_deletes_event_name(const fs::path& path) {
    if (!path.has_filename()) return std::nullopt;
    std::string name = path.filename().native();
    if (name.empty() || !segment::path_text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

void SegmentManager::apply_segment_deletes(const fs::path& segment, std::span<const std::uint8_t> bitmap,
                                           std::uint64_t deleted,
                                           const std::optional<std::vector<segment::StatementJournalEntry>>& journal) {
    const segment::StorageContext& ctx = *ctx_;
    std::shared_ptr<TableState> state = table_state_for_path(segment);
    invalidate_segment_caches(segment);
    const auto rewrite_sealed = [&] {
        segment_deletes_settle_footer(ctx, segment);
        segment_deletes_drop_sidecar(ctx, segment);
        ctx.files().crash_point("segment_deletes.sealed_after_sidecar_remove");
        segment::reader::write_delete_bitmap(ctx, segment, bitmap, deleted, journal);
    };
    if (!state) {
        rewrite_sealed();
    } else {
        for (;;) {
            // A seal still writing this footer (a FLUSH runs without the mutation locks) finishes first.
            if (state->inflight_seal_paths().contains(segment)) state->wait_inflight_seals(limits_.timeout);
            // Seals detach under the writers' mutex: what it shows of this path holds while it is held.
            TableState::LockedWriters w = state->lock_active_writers();
            if (state->inflight_seal_paths().contains(segment)) continue;
            ActiveSegmentWriter* writer = nullptr;
            for (auto& [key, candidate] : w.writers) {
                if (candidate && paths_equal(candidate->path(), segment)) writer = candidate.get();
            }
            // A writer whose seal failed is sealed again later, from what it holds.
            for (TableState::FailedSeal& f : state->failed_seals(w)) {
                if (!writer && f.writer && paths_equal(f.writer->path(), segment)) writer = f.writer.get();
            }
            if (!writer) {
                w.lock.unlock();
                rewrite_sealed();
                break;
            }
            // Its next metadata flush would write the old bitmap back: refuse before anything changes.
            auto* install = dynamic_cast<DeleteBitmapInstall*>(writer);
            if (!install)
                throw DbError::internal("active segment writer cannot take a delete bitmap: " +
                                        segment::path_text::of(segment));
            if (writer->rows_buffered() != 0) writer->flush_pending_rows(*this);
            if (writer->meta_dirty()) writer->flush_meta(*this);
            segment_deletes_drop_sidecar(ctx, segment);
            ctx.files().crash_point("segment_deletes.active_after_sidecar_remove");
            segment::reader::write_delete_bitmap(ctx, segment, bitmap, deleted, journal);
            ctx.files().crash_point("segment_deletes.active_after_footer_rewrite");
            const segment::EmbeddedFooter footer = segment::reader::read_embedded_footer_bytes(ctx, segment);
            segment::meta::write_sidecar(ctx, segment, 1, footer.footer_offset, footer.footer);
            install->install_delete_bitmap(bitmap, deleted);
            break;
        }
    }
    // A reader opened during the rewrite must not stay cached.
    invalidate_segment_caches(segment);
    bump_content_epoch_for_segment(segment);
    segment::emit_delete_bitmap_event(ctx, segment, bitmap, deleted);
}

void SegmentManager::retire_replaced_segment(const fs::path& temporary, const fs::path& target,
                                             const std::vector<fs::path>& replaced) {
    if (!target.has_parent_path()) throw DbError::storage("segment has no parent directory");
    const segment::StorageContext& ctx = *ctx_;
    // The target among the replaced paths would be retired right after it was published.
    std::vector<fs::path> retired;
    retired.reserve(replaced.size());
    for (const fs::path& old : replaced) {
        if (!paths_equal(old, target)) retired.push_back(old);
    }
    segment::snapshot::publish_replacement(ctx, target.parent_path(), target, temporary, retired, *this);
    // Published: what follows only tidies, warms the cache and reports.
    try {
        segment::meta::remove_sidecar(ctx, temporary);
    } catch (const DbError&) {
    }
    try {
        cached_segment_reader(target);
    } catch (const DbError&) {
    }
    bump_content_epoch_for_segment(target);
    std::shared_ptr<segment::ReplicationLog> log = replication_log();
    if (!log) return;
    const std::optional<std::pair<std::string, std::string>> names = segment_path_components(target);
    const std::optional<std::string> added = segment_deletes_event_name(target);
    if (!names || !added) return;
    segment::SegmentReplacementEvent event{names->first, names->second, {*added}, {}};
    for (const fs::path& old : replaced) {
        if (paths_equal(old, target)) continue;
        if (std::optional<std::string> name = segment_deletes_event_name(old)) event.removed.push_back(*name);
    }
    log->submit_replacement_event(std::move(event));
}

std::uint64_t SegmentManager::full_delete_cleanup(std::string_view database, std::string_view table,
                                                  const fs::path& table_dir) {
    return with_table_mutation_lock(database, table, [&]() -> std::uint64_t {
        if (ctx_->txn_mutations().is_table_pinned(database, table)) {
            log::debug(kSegmentDeletesTarget, "table pinned by an open transaction, skipping fully-deleted cleanup",
                       {{"db", database}, {"table", table}});
            return 0;
        }
        std::uint64_t removed = 0;
        for (const fs::path& path : list_sealed_segments(database, table, table_dir)) {
            bool fully_deleted = false;
            {
                std::shared_ptr<const segment::SegmentReader> reader = cached_segment_reader(path);
                fully_deleted = reader->total_rows() > 0 && reader->deleted_count() >= reader->total_rows();
            }
            if (!fully_deleted) continue;
            // Journaled and pin-aware: a running scan keeps the file until it ends, and a crash cannot
            // leave a sidecar for a later segment of this number to take as its own.
            segment::snapshot::retire_segments(*ctx_, table_dir, {path}, *this);
            ++removed;
        }
        return removed;
    });
}

}  // namespace korvel::storage::segment_manager
