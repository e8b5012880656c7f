#include "storage/segment_writer/active_files.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/exec_pool.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/file_names.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/naming.h"
#include "storage/segment_manager/seq.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::segment_manager {

namespace {

constexpr std::string_view kActiveFilesTarget = "korvel::storage::segment_manager::active_writer";
// A name another creator took between the free-name check and the exclusive create: take the next one.
constexpr int kActiveFilesCreateTries = 16;

using segment::path_text::of;

// The header, footer and row count of a candidate, by pread only: a small file may be cut meanwhile.
std::optional<UnsealedSegment> active_files_read_candidate(const segment::StorageContext& ctx, const fs::path& p,
                                                           std::uint64_t size) {
    try {
        {
            platform::File f = ctx.files().open(p, platform::OpenMode::Read);
            std::uint8_t header[segment::kHeaderSize];
            f.pread_exact(header, 0);
            const std::uint32_t version = base::load_u32(header + 4);
            if (base::load_u32(header) != segment::kSegmentMagic || version < segment::kMinSegmentVersion ||
                version > segment::kSegmentVersion) {
                return std::nullopt;
            }
        }
        segment::FooterBytes fb = segment::reader::load_footer_bytes(ctx, p, size);
        if (fb.data_end < segment::kHeaderSize || fb.data_end > size) return std::nullopt;
        segment::FooterIndex idx = segment::reader::index_footer(fb.footer);
        return UnsealedSegment{p, std::move(idx.columns), idx.total_rows};
    } catch (const DbError&) {
        return std::nullopt;
    }
}

// Listed files of one kind of name, highest sequence number first.
std::optional<UnsealedSegment> active_files_examine(const segment::StorageContext& ctx,
                                                    std::vector<std::pair<std::uint32_t, fs::path>> files,
                                                    std::uint64_t size_limit, const PathSet& excluded,
                                                    const buffered_write::SkipSegment& also_skip) {
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second) > std::tie(b.first, b.second);
    });
    for (const auto& [seq, p] : files) {
        if (excluded.contains(p) || (also_skip && also_skip(p))) continue;
        std::optional<platform::FileStat> st = ctx.files().stat(p);
        if (!st || st->size < segment::kHeaderSize || st->size >= size_limit) continue;
        std::optional<UnsealedSegment> c = active_files_read_candidate(ctx, p, st->size);
        if (c && c->rows > 0) return c;
    }
    return std::nullopt;
}

std::shared_ptr<pubsub::ChangeSink> active_files_hub(const SegmentManager& manager) { return manager.pubsub_hub(); }

active_writer::ActiveSegmentWriter& active_files_own(segment_manager::ActiveSegmentWriter& w) {
    auto* own = dynamic_cast<active_writer::ActiveSegmentWriter*>(&w);
    if (!own) throw InternalFault("active segment writer of another kind in the active-writer map");
    return *own;
}

// Resumes the candidate; none when it shrank below a header meanwhile.
std::unique_ptr<active_writer::ActiveSegmentWriter> active_files_resume(SegmentManager& manager,
                                                                        const fs::path& table_dir,
                                                                        const UnsealedSegment& c,
                                                                        std::string_view key) {
    const segment::StorageContext& ctx = manager.ctx();
    common::log::info(kActiveFilesTarget, "resuming unsealed segment for append",
                      {{"path", of(c.path)}, {"partition_key", key}, {"existing_rows", c.rows}});
    std::optional<platform::FileStat> st = ctx.files().stat(c.path);
    if (!st) throw DbError::io_errno(ENOENT);
    if (st->size < segment::kHeaderSize) return nullptr;
    // Looked up before the file is touched, so a failure leaves it as it was.
    const std::uint32_t level = manager.table_compression_level_for_dir(table_dir);
    manager.invalidate_segment_caches(c.path);

    segment::SegmentReader r = segment::SegmentReader::open(ctx, c.path, true);
    active_writer::ActiveSegmentWriter::ResumedFile file;
    file.schema = r.columns();
    file.row_groups.reserve(r.row_group_count());
    for (std::size_t g = 0; g < r.row_group_count(); ++g) file.row_groups.push_back(r.row_group(g));
    file.delete_bitmap = r.delete_bitmap();
    file.deleted_rows = r.deleted_count();
    file.rows = r.total_rows();
    file.data_end = r.data_end();

    // The cut drops an embedded footer; unless a sidecar already describes this data end, one synced full
    // record of the footer must exist first, or a crash right after the cut leaves the file unreadable.
    std::optional<segment::FooterBytes> side;
    try {
        side = segment::meta::read_sidecar(ctx, c.path);
    } catch (const DbError&) {
        side.reset();
    }
    if (!side || side->data_end != file.data_end) {
        segment::FooterBytes fb = segment::reader::load_footer_bytes(ctx, c.path, st->size);
        if (fb.data_end != file.data_end) {
            throw DbError::storage(fmt::format("segment footer of '{}' changed while it was resumed", of(c.path)));
        }
        segment::meta::write_sidecar(ctx, c.path, segment::kSidecarKindFull, fb.data_end, fb.footer);
    }
    ctx.files().crash_point("active_segment.resume.after_sidecar");

    const std::uint64_t groups = file.row_groups.size();
    const std::uint64_t data_end = file.data_end;
    auto w = active_writer::ActiveSegmentWriter::resume(ctx, c.path, std::move(file),
                                                        manager.sizing().row_group_rows, level,
                                                        active_files_hub(manager));
    common::log::info(kActiveFilesTarget, "recovered active segment from unsealed file",
                      {{"path", of(c.path)}, {"data_end", data_end}, {"existing_rows", c.rows}, {"row_groups", groups}});
    return w;
}

std::uint64_t active_files_max_bytes(const SegmentManager& manager) {
    return std::max(manager.sizing().max_segment_bytes, manager.sizing().min_seal_bytes);
}

// What follows an append, under the active-writer lock: true when the segment is full and must be sealed.
bool active_files_follow(SegmentManager& manager, active_writer::ActiveSegmentWriter& w, bool publish_meta) {
    if (w.bytes_written() >= active_files_max_bytes(manager)) return true;
    if (w.rows_buffered() > 0 || w.rows_written() > 0) {
        if (publish_meta) {
            w.flush_pending_rows();
            w.flush_meta(manager);
        } else if (w.rows_buffered() > 0) {
            w.flush_pending_rows();
        }
    } else if (w.meta_dirty() && publish_meta) {
        w.flush_meta(manager);
    }
    return false;
}

std::unique_ptr<active_writer::DetachedSegment> active_files_detach(const std::shared_ptr<TableState>& state,
                                                                    TableState::LockedWriters& writers,
                                                                    std::string_view key) {
    auto it = writers.writers.find(key);
    std::unique_ptr<segment_manager::ActiveSegmentWriter> w = std::move(it->second);
    writers.writers.erase(it);
    state->begin_inflight_seal(w->path());
    return std::make_unique<active_writer::DetachedSegment>(state, std::string(key), std::move(w));
}

std::uint64_t active_files_held_rows(const segment_manager::ActiveSegmentWriter& w) {
    return w.rows_written() + w.rows_buffered();
}

// Said once a writer could not even be put back: its file keeps what reached it, its buffer is gone.
void active_files_lost_writer(const fs::path& path) noexcept {
    try {
        common::log::error(kActiveFilesTarget, "unsealed segment writer could not be kept after a failed seal",
                           {{"path", of(path)}});
    } catch (...) {
    }
}

}  // namespace

namespace buffered_write {

bool columns_match(const std::vector<types::ColumnDef>& file, const std::vector<types::ColumnDef>& rows) {
    if (file.size() != rows.size()) return false;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i].name != rows[i].name || file[i].data_type != rows[i].data_type) return false;
        if (file[i].data_type == types::DataType::Decimal && file[i].scale != rows[i].scale) return false;
        // A column dropped and added again under its name is another column: its rows go to another file.
        if (file[i].column_id != 0 && rows[i].column_id != 0 && file[i].column_id != rows[i].column_id) return false;
    }
    return true;
}

std::optional<UnsealedSegment> find_unsealed_segment(const segment::StorageContext& ctx, const fs::path& table_dir,
                                                     std::string_view partition_key, std::uint64_t size_limit,
                                                     const PathSet& excluded, const SkipSegment& also_skip) {
    std::vector<fs::path> listed;
    try {
        listed = segment::snapshot::list_segments(ctx, table_dir);
    } catch (const DbError&) {
        return std::nullopt;
    }
    std::vector<std::pair<std::uint32_t, fs::path>> files;
    for (fs::path& p : listed) {
        auto name = segment::path_text::utf8_file_name(p);
        if (!name) continue;
        // The key is matched in its escaped form only, so "7" never takes "7_1"'s files.
        if (auto seq = segment::file_names::parse_partition_segment_seq(*name, partition_key))
            files.emplace_back(*seq, std::move(p));
    }
    return active_files_examine(ctx, std::move(files), size_limit, excluded, also_skip);
}

std::optional<UnsealedSegment> find_unsealed_table_segment(const segment::StorageContext& ctx,
                                                           const fs::path& table_dir, std::uint64_t size_limit,
                                                           const PathSet& excluded, const SkipSegment& also_skip) {
    std::vector<std::pair<std::uint32_t, fs::path>> files;
    for (fs::path& p : segment::snapshot::list_segments(ctx, table_dir)) {
        auto name = segment::path_text::utf8_file_name(p);
        if (!name || segment::file_names::partition_key_from_file_name(*name)) continue;
        if (auto seq = segment::file_names::parse_segment_seq(*name)) files.emplace_back(*seq, std::move(p));
    }
    return active_files_examine(ctx, std::move(files), size_limit, excluded, also_skip);
}

std::optional<UnsealedSegment> find_resumable(const segment::StorageContext& ctx, TableState& state,
                                              TableState::LockedWriters& writers, const fs::path& table_dir,
                                              std::string_view partition_key, std::uint64_t size_limit) {
    // An open transaction's deferred deletes go into sealed files at COMMIT, and a restart before its rows are
    // durable puts back the footer from before them: a file grown meanwhile would lose its new groups.
    if (ctx.txn_mutations().is_table_pinned(segment::path_text::of(table_dir.parent_path().filename()),
                                            segment::path_text::of(table_dir.filename()))) {
        return std::nullopt;
    }
    PathSet excluded = state.inflight_seal_paths();
    for (const TableState::FailedSeal& f : state.failed_seals(writers)) {
        if (f.writer) excluded.insert(f.writer->path());
    }
    // A statement's journal holds the footer from before its deletes, for a restart to put back until the
    // rows it waits on are durable (a REPLACE settles it after its locks are gone): a file grown meanwhile
    // would no longer match it, and the table would stay unreadable.
    const SkipSegment compacting = [&state, &ctx](const fs::path& p) {
        return state.is_compaction_input(p) || ctx.files().exists(segment::delete_journal_path(p));
    };
    // The table decides, not the key: a partitioned table's empty key names "p_NNNN.dat" files.
    return partition_key.empty() && !state.partitioned()
               ? find_unsealed_table_segment(ctx, table_dir, size_limit, excluded, compacting)
               : find_unsealed_segment(ctx, table_dir, partition_key, size_limit, excluded, compacting);
}

}  // namespace buffered_write

std::unique_ptr<active_writer::ActiveSegmentWriter> create_active_segment(SegmentManager& manager,
                                                                          const fs::path& table_dir,
                                                                          std::vector<types::ColumnDef> schema,
                                                                          std::string_view partition_key) {
    const segment::StorageContext& ctx = manager.ctx();
    // Looked up first: a failure here must not leave a header-only file behind.
    const std::uint32_t level = manager.table_compression_level_for_dir(table_dir);
    for (int attempt = 1;; ++attempt) {
        fs::path p = partition_key.empty() && !manager.table_partitioned_for_dir(table_dir)
                         ? manager.next_segment_path(table_dir)
                         : manager.next_partition_segment_path(table_dir, partition_key);
        // A sidecar an earlier file of this name left would be read before the new file's own footer.
        segment::meta::remove_sidecar(ctx, p);
        try {
            return active_writer::ActiveSegmentWriter::create(ctx, std::move(p), schema, manager.sizing().row_group_rows,
                                                              level, active_files_hub(manager), partition_key);
        } catch (const DbError& e) {
            if (e.kind() != ErrorKind::Io || e.os_code() != EEXIST || attempt >= kActiveFilesCreateTries) throw;
        }
    }
}

void open_or_recover_active_segment(SegmentManager& manager, TableState& state, TableState::LockedWriters& writers,
                                    const fs::path& table_dir, const std::vector<types::ColumnDef>& schema,
                                    std::string_view partition_key) {
    if (writers.writers.contains(partition_key)) return;
    std::optional<UnsealedSegment> c = buffered_write::find_resumable(manager.ctx(), state, writers, table_dir,
                                                                       partition_key, manager.sizing().min_seal_bytes);
    std::unique_ptr<active_writer::ActiveSegmentWriter> w;
    if (c && buffered_write::columns_match(c->schema, schema)) w = active_files_resume(manager, table_dir, *c, partition_key);
    if (!w) w = create_active_segment(manager, table_dir, schema, partition_key);
    writers.writers.emplace(std::string(partition_key), std::move(w));
}

std::uint64_t append_batch(SegmentManager& manager, std::string_view database, std::string_view table,
                           std::string_view partition_key, types::RecordBatch batch, bool publish_meta,
                           bool publish_rows, const BatchRelayout& relayout) {
    const std::uint64_t n = batch.num_rows();
    if (n == 0) return 0;
    const fs::path table_dir = join_table_dir(manager.data_dir(), database, table);
    manager.ctx().files().create_directories(table_dir);
    return manager.with_partition_lock(database, table, partition_key, [&]() -> std::uint64_t {
        std::shared_ptr<TableState> state = manager.table_state(SegmentManager::table_key(database, table));
        helpers::ensure_table_not_removed(*state, database, table);
        if (relayout) relayout(batch);
        std::unique_ptr<active_writer::DetachedSegment> full;
        bool reached = false;
        std::optional<DbError> failure;
        // Unique-index states trust an unchanged epoch: any row that reached the segment changes it, also when
        // a fault or an allocation failure ends the append.
        ScopeExit advance_on_fault([&] {
            if (!reached) return;
            try {
                manager.advance_flush_epoch(database, table);
            } catch (...) {
                // Already unwinding; the epoch file is only a hint for the next start.
            }
        });
        {
            TableState::LockedWriters writers = state->lock_active_writers();
            open_or_recover_active_segment(manager, *state, writers, table_dir, batch.schema().columns, partition_key);
            auto& w = active_files_own(*writers.writers.find(partition_key)->second);
            const std::uint64_t before = active_files_held_rows(w);
            ScopeExit note_taken([&] { reached = reached || active_files_held_rows(w) > before; });
            try {
                w.append_checked(std::move(batch), publish_rows);
                reached = true;
                if (active_files_follow(manager, w, publish_meta)) full = active_files_detach(state, writers, partition_key);
            } catch (const DbError& e) {
                failure = e;
            }
        }
        if (!failure && full) {
            try {
                active_writer::seal_detached(manager, *full);
            } catch (const DbError& e) {
                failure = e;
            }
        }
        full.reset();
        advance_on_fault.dismiss();
        if (reached) manager.advance_flush_epoch(database, table);
        if (failure) throw *failure;
        return n;
    });
}

void append_to_active_segment(SegmentManager& manager, const fs::path& table_dir,
                              const std::shared_ptr<TableState>& state, std::string_view partition_key,
                              const types::RecordBatch& batch, const BeforeGroupAppend& before_append,
                              bool* rows_taken) {
    const types::RecordBatch* one = &batch;
    append_batches_to_active_segment(manager, table_dir, state, partition_key, std::span(&one, 1), before_append,
                                     rows_taken);
}

void append_batches_to_active_segment(SegmentManager& manager, const fs::path& table_dir,
                                      const std::shared_ptr<TableState>& state, std::string_view partition_key,
                                      std::span<const types::RecordBatch* const> batches,
                                      const BeforeGroupAppend& before_append, bool* rows_taken) {
    if (batches.empty()) return;
    const types::RecordBatch& batch = *batches.front();
    std::unique_ptr<active_writer::DetachedSegment> full;
    {
        TableState::LockedWriters writers = state->lock_active_writers();
        open_or_recover_active_segment(manager, *state, writers, table_dir, batch.schema().columns, partition_key);
        auto& w = active_files_own(*writers.writers.find(partition_key)->second);
        // The group append writes unchecked: a writer of other columns would put one layout under another's
        // footer.
        if (!buffered_write::columns_match(w.schema(), batch.schema().columns)) {
            if (w.schema().size() != batch.columns().size()) {
                throw DbError::internal(fmt::format("active segment append column count mismatch: {} != {}",
                                                    batch.columns().size(), w.schema().size()));
            }
            throw DbError::internal("active segment append column type mismatch");
        }
        const std::uint64_t before = active_files_held_rows(w);
        std::uint64_t rows = 0;
        for (const types::RecordBatch* b : batches) rows += b->num_rows();
        std::optional<active_writer::ActiveSegmentWriter::PreparedBatches> prepared;
        if (before_append && w.can_prepare(rows)) {
            // The caller's step (flush intents: file syncs) runs beside the copy and the encoding of the
            // rows, which change nothing; the rows are taken only once it has returned.
            const std::string name = buffered_write::segment_file_name(w.path());
            common::exec_pool::Pending step = common::exec_pool::submit([&] { before_append(name, before); });
            std::exception_ptr failed;
            try {
                prepared = w.prepare_batches(batches);
            } catch (...) {
                failed = std::current_exception();
            }
            step.wait();
            if (failed) std::rethrow_exception(failed);
        } else if (before_append) {
            before_append(buffered_write::segment_file_name(w.path()), before);
        }
        {
            // Rows the writer took are in the segment however the append ends.
            ScopeExit note_taken([&] {
                if (rows_taken && active_files_held_rows(w) > before) *rows_taken = true;
            });
            if (prepared) {
                w.take_prepared(std::move(*prepared));
            } else {
                w.append_batches(batches, false);
            }
        }
        if (rows_taken) *rows_taken = true;
        if (active_files_follow(manager, w, true)) full = active_files_detach(state, writers, partition_key);
    }
    if (full) active_writer::seal_detached(manager, *full);
}

namespace active_writer {

void keep_after_failed_seal(DetachedSegment& detached) {
    std::unique_ptr<segment_manager::ActiveSegmentWriter> w = detached.take_writer();
    if (!w) return;
    const std::shared_ptr<TableState>& state = detached.table_state();
    if (!state || state->removed()) return;
    TableState::LockedWriters writers = state->lock_active_writers();
    if (!writers.writers.contains(detached.partition_key())) {
        writers.writers.emplace(detached.partition_key(), std::move(w));
    } else {
        state->failed_seals(writers).push_back({detached.partition_key(), std::move(w)});
    }
}

void seal_detached(SegmentManager& manager, DetachedSegment& detached) {
    segment_manager::ActiveSegmentWriter& w = detached.writer();
    const fs::path path = w.path();
    bool sealed = false;
    // However the seal ends unfinished (an allocation failure or an internal fault too), the writer and its
    // buffered rows go back; dropped with the record they would be gone.
    ScopeExit keep([&] {
        if (sealed) return;
        try {
            keep_after_failed_seal(detached);
        } catch (...) {
            active_files_lost_writer(path);
        }
    });
    try {
        w.seal(manager, manager);
    } catch (const DbError& e) {
        common::log::warn(kActiveFilesTarget, "segment seal failed; writer kept for a retry",
                          {{"path", of(path)}, {"partition_key", detached.partition_key()}, {"error", e.message()}});
        throw;
    }
    sealed = true;
    manager.emit_segment_event(path);
}

std::size_t retry_failed_seals(SegmentManager& manager, const std::shared_ptr<TableState>& state) {
    std::vector<TableState::FailedSeal> taken;
    {
        TableState::LockedWriters writers = state->lock_active_writers();
        taken.swap(state->failed_seals(writers));
        for (const TableState::FailedSeal& f : taken) state->begin_inflight_seal(f.writer->path());
    }
    std::size_t sealed = 0;
    std::optional<DbError> first;
    std::size_t next = 0;
    // An exception other than a `DbError` ends the pass: the writers not tried yet go back on the list.
    ScopeExit keep_untried([&] {
        for (; next < taken.size(); ++next) {
            if (!taken[next].writer) continue;
            try {
                DetachedSegment d(state, taken[next].partition_key, std::move(taken[next].writer));
                keep_after_failed_seal(d);
            } catch (...) {
                active_files_lost_writer({});
            }
        }
    });
    for (; next < taken.size(); ++next) {
        TableState::FailedSeal& f = taken[next];
        DetachedSegment d(state, f.partition_key, std::move(f.writer));
        try {
            seal_detached(manager, d);
            ++sealed;
        } catch (const DbError& e) {
            if (!first) first = e;
        }
    }
    if (first) throw *first;
    return sealed;
}

}  // namespace active_writer
}  // namespace korvel::storage::segment_manager
