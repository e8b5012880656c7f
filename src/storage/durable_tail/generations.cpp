/*
 * Decides which of a memtable's files is authoritative, and applies tails and sidecars replicated
 * from a primary. To answer, it lists the memtable's files, sorts them newest first and goes down
 * to the first one that settles the matter: a tail, or a clear marker or satisfied flush intent
 * that says the rows are consumed. For replication, `replicated_tail` records a log's end,
 * identity and last sequence, and `append_replicated_tail` checks that record against the open
 * file, appends and returns the next one. Sidecars are staged under a temporary name and then
 * committed by a rename. State lives in the files and in the records callers pass back in.
 */
#include "storage/durable_tail/generations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "base/scope_exit.h"
#include "platform/fs.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail {

namespace {

// The scan of `frames` read as a log: whole "VOLT" frames, each with its correct checksum, and nothing else.
// Anything else is a `Storage` error.
format::TailScan scan_whole_frames(std::span<const std::uint8_t> frames) {
    // The frames behind a header with an empty key read exactly as a log does.
    Bytes log = format::encode_tail_header("");
    log.insert(log.end(), frames.begin(), frames.end());
    format::TailScan scan = format::scan_frames(log);
    // The scan alone is too lenient, since it calls a log with a torn end intact. One whole frame
    // plus 10 stray bytes scans as intact with `complete_end` 10 short of the size, and is refused
    // here. Empty input would scan as a valid log without frames, hence its own test.
    if (frames.empty() || !scan.intact || scan.complete_end != log.size()) {
        throw DbError::storage(
            "durable tail replication received bytes that are not whole checksummed frames");
    }
    return scan;
}

// `read()`, or none when the file it reads is not there (ENOENT): a file retired meanwhile is no doubt.
template <class Read>
auto vanished_as_none(Read&& read) -> std::optional<decltype(read())> {
    // ENOENT from whatever the callable touches becomes none, so it should wrap just the read of
    // the one file in question. The `is_satisfied` calls stay outside, as an absent segment is an
    // answer there.
    try {
        return read();
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
}

}  // namespace

namespace generations {

// `sorted` must be newest first, because the first file that settles the state wins. Given an
// update sidecar 9, an unsatisfied intent 8 and a tail 7, it collects 9, notes 8 as dead and
// returns tail 7. Were intent 8 satisfied, the state would be consumed and tail 7 never looked at.
GenerationState decide_generation(const StorageContext& ctx, const fs::path& table_dir,
                                  const std::vector<TailFileEntry>& sorted, bool check_headers,
                                  std::vector<SidecarRef>* sidecars, std::vector<fs::path>* dead_intents) {
    for (const TailFileEntry& e : sorted) {
        switch (e.kind) {
            case TailFileKind::Tail: {
                // Without the header check a tail is accepted by its name; the file is not opened.
                if (!check_headers) return GenerationState::tail(e.path);
                const std::optional<bool> whole = vanished_as_none([&] {
                    return recovery::tail_can_hold_committed_frame(ctx, e.path);
                });
                if (!whole) continue;
                // A damaged tail is an error, not a reason to try an older file: falling back
                // would bring up a superseded generation. The scan built by hand gives
                // `corrupt_tail` its header wording, which names no frame offset.
                if (!*whole) {
                    format::TailScan scan;
                    scan.fault = format::TailFault::Header;
                    throw format::corrupt_tail(e.path, scan);
                }
                return GenerationState::tail(e.path);
            }
            case TailFileKind::Clear: return GenerationState::consumed(std::nullopt);
            case TailFileKind::Flush: {
                const std::optional<Bytes> bytes = vanished_as_none([&] { return ctx.files().read_file(e.path); });
                if (!bytes) continue;
                // A segment that cannot be read throws here, so an intent is listed as dead only
                // once it is proven unsatisfied.
                if (flush_intent::is_satisfied(ctx, table_dir, *bytes)) return GenerationState::consumed(e.path);
                if (dead_intents) dead_intents->push_back(e.path);
                continue;
            }
            case TailFileKind::Del:
            case TailFileKind::Upd:
                // The walk stops at the deciding file, so the sidecars collected are all newer
                // than it, and they arrive newest first.
                if (sidecars) sidecars->push_back(SidecarRef{e.path, e.kind == TailFileKind::Upd, e.unique});
                continue;
        }
    }
    // No file settled the state; sidecars or dead intents may still have been collected.
    return GenerationState::empty();
}

GenerationState resolve_generation(const StorageContext& ctx, const fs::path& table_dir,
                                   const std::vector<TailFileEntry>& sorted, const ResolveOptions& options) {
    std::vector<fs::path> dead;
    const GenerationState state =
        decide_generation(ctx, table_dir, sorted, options.check_headers, options.sidecars, &dead);
    // Runs only after the decision succeeded, so an error removes nothing. An intent whose segment
    // is not written yet is unsatisfied too and would be unlinked, so the option needs a memtable
    // with no flush under way.
    if (options.drop_dead_intents) {
        for (const fs::path& p : dead) ctx.files().try_unlink(p);
    }
    return state;
}

std::map<MemtableId, std::vector<TailFileEntry>> group_by_memtable(const StorageContext& ctx, const fs::path& tail_dir) {
    std::map<MemtableId, std::vector<TailFileEntry>> out;
    // Entries keep the order of the listing, so a group must be sorted before it is resolved.
    for (TailFileEntry& e : list_entries(ctx, tail_dir)) out[e.id].push_back(std::move(e));
    return out;
}

std::optional<fs::path> current_tail_path(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id) {
    std::vector<TailFileEntry> entries = list_memtable_files(ctx, tail_dir, id);
    sort_newest_first(entries);
    // Intents name their segment relative to the table directory, which is the parent of the tail
    // directory.
    const fs::path table_dir = tail_dir.has_parent_path() ? tail_dir.parent_path() : tail_dir;
    GenerationState state = resolve_generation(ctx, table_dir, entries, {.check_headers = true, .drop_dead_intents = true});
    if (state.kind != GenerationState::Kind::Tail) return std::nullopt;
    return std::move(state.path);
}

}  // namespace generations

namespace api {

std::optional<fs::path> current_tail_path(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) {
    return generations::current_tail_path(ctx, tail_dir_of(table_dir), id);
}

// Every failure reads as false, so false does not prove that the memtable has no tail: the
// directory or a segment may have been unreadable.
bool has_current_tail(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) noexcept {
    try {
        std::vector<TailFileEntry> entries = generations::list_memtable_files(ctx, tail_dir_of(table_dir), id);
        generations::sort_newest_first(entries);
        return generations::resolve_generation(ctx, table_dir, entries, {}).kind ==
               GenerationState::Kind::Tail;
    } catch (...) {
        return false;
    }
}

namespace {

template <class Answer>
auto per_id(const StorageContext& ctx, const fs::path& table_dir, std::span<const MemtableId> ids, Answer&& answer) {
    // One listing serves all ids, instead of one directory read for each.
    auto groups = generations::group_by_memtable(ctx, tail_dir_of(table_dir));
    std::map<MemtableId, decltype(answer(GenerationState{}))> out;
    for (const MemtableId& id : ids) {
        GenerationState state;
        if (auto it = groups.find(id); it != groups.end()) {
            // Copied, not moved, so an id that occurs twice in `ids` finds its files both times.
            std::vector<TailFileEntry> entries = it->second;
            generations::sort_newest_first(entries);
            state = generations::resolve_generation(ctx, table_dir, entries, {});
        }
        // An id without files gets the answer for a default state, so each id asked for has an
        // entry in the result.
        out[id] = answer(state);
    }
    return out;
}

}  // namespace

std::map<MemtableId, bool> tails_present(const StorageContext& ctx, const fs::path& table_dir,
                                         std::span<const MemtableId> ids) {
    return per_id(ctx, table_dir, ids,
                  [](const GenerationState& s) { return s.kind == GenerationState::Kind::Tail; });
}

std::map<MemtableId, std::optional<fs::path>> current_tail_paths(const StorageContext& ctx, const fs::path& table_dir,
                                                                  std::span<const MemtableId> ids) {
    return per_id(ctx, table_dir, ids, [](const GenerationState& s) -> std::optional<fs::path> {
        if (s.kind != GenerationState::Kind::Tail) return std::nullopt;
        return s.path;
    });
}

// Asks whether the newest file that counts is something other than a sidecar. Tail 9 over update 7
// gives true, update 9 over tail 7 gives false.
bool tail_is_current(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) {
    const fs::path dir = tail_dir_of(table_dir);
    if (!ctx.files().exists(dir)) return true;
    std::vector<TailFileEntry> entries = generations::list_memtable_files(ctx, dir, id);
    generations::sort_newest_first(entries);
    for (const TailFileEntry& e : entries) {
        switch (e.kind) {
            case TailFileKind::Flush: {
                const std::optional<Bytes> bytes = vanished_as_none([&] { return ctx.files().read_file(e.path); });
                if (!bytes) continue;
                if (flush_intent::is_satisfied(ctx, table_dir, *bytes)) return true;
                // Unsatisfied, so it does not cover the older files; it is removed and the walk
                // goes on to the next one.
                ctx.files().try_unlink(e.path);
                continue;
            }
            case TailFileKind::Tail:
            case TailFileKind::Clear: return true;
            case TailFileKind::Del:
            case TailFileKind::Upd: return false;
        }
    }
    return true;
}

std::uint64_t max_durable_rows(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) {
    const std::optional<std::vector<fs::path>> names =
        vanished_as_none([&] { return ctx.files().list(tail_dir_of(table_dir)); });
    if (!names) return 0;
    // The dot ends the id, so a longer name that merely starts with the same digits does not
    // match. Staged files begin with a dot themselves and are passed over.
    const std::string prefix = id_hex(id) + ".";
    std::uint64_t best = 0;
    for (const fs::path& p : *names) {
        const std::string name = p.filename().native();
        if (!name.starts_with(prefix)) continue;
        const bool tail = name.ends_with(".tail");
        if (!tail && !name.ends_with(".flush")) continue;
        const std::optional<Bytes> bytes = vanished_as_none([&] { return ctx.files().read_file(p); });
        if (!bytes) continue;
        if (tail) {
            const auto [intact, rows] = format::scan_tail_log(*bytes);
            // The largest count wins, not the sum, as files of one memtable can describe the same
            // rows. Intact tails of 25 and 40 rows beside a satisfied intent for 120 give 120. A
            // damaged tail contributes nothing.
            if (intact) best = std::max(best, rows);
            continue;
        }
        // Bytes that fail their checks vouch for nothing; a segment that cannot be read is no answer.
        std::optional<FlushIntentRecord> record;
        try {
            record = flush_intent::decode(*bytes);
        } catch (const DbError&) {
            continue;
        }
        if (flush_intent::is_satisfied(ctx, table_dir, *bytes)) best = std::max(best, record->expected_rows);
    }
    return best;
}

std::array<std::pair<std::string_view, std::uint64_t>, 5> count_files_by_kind(const StorageContext& ctx,
                                                                                 const fs::path& table_dir) {
    std::array<std::pair<std::string_view, std::uint64_t>, 5> out;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = {tail_file_kind_text(kAllTailFileKinds[k]), 0};
    for (const TailFileEntry& e : generations::list_entries(ctx, tail_dir_of(table_dir))) {
        // The kind's numeric value is the index, while the labels above come from
        // `kAllTailFileKinds`, so enum and list must keep the same order. A sixth kind would also
        // need a larger array.
        ++out[static_cast<std::size_t>(e.kind)].second;
    }
    return out;
}

std::uint64_t count_tail_files(const StorageContext& ctx, const fs::path& table_dir) {
    std::uint64_t n = 0;
    for (const auto& [kind, count] : count_files_by_kind(ctx, table_dir)) {
        if (kind != tail_file_kind_text(TailFileKind::Clear)) n += count;
    }
    return n;
}

void write_replicated_tail(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                           std::string_view partition_key, std::span<const std::uint8_t> frames) {
    // Passes no known state, so the current log is read and scanned in full on each call. A caller
    // with a run of deliveries can keep the returned `ReplicatedTail` instead.
    append_replicated_tail(ctx, table_dir, id, partition_key, frames,
                           replicated_tail(ctx, table_dir, id, nullptr));
}

std::optional<ReplicatedTail> replicated_tail(const StorageContext& ctx, const fs::path& table_dir,
                                              const MemtableId& id, const ReplicatedTail* known) {
    if (known) {
        const std::optional<platform::FileStat> st = ctx.files().stat(known->path);
        // An equal size alone would miss a file replaced by another of the same length, hence
        // device and inode. The shortcut looks at this one file, so a caller must drop `known`
        // once a newer generation of the memtable exists.
        if (st && st->size == known->end && st->device == known->device && st->inode == known->inode)
            return *known;
    }
    std::optional<fs::path> current = generations::current_tail_path(ctx, tail_dir_of(table_dir), id);
    if (!current) return std::nullopt;
    platform::File f = ctx.files().open(*current, platform::OpenMode::Read);
    // Size, identity and bytes all come from the one open handle and so describe the same file,
    // even if the path is renamed or removed meanwhile.
    const platform::FileStat st = f.stat();
    Bytes bytes(st.size);
    f.pread_exact(bytes, 0);
    // Frames with 32-byte headers behind an older log's 16-byte ones would read as garbage.
    std::uint32_t magic = 0;
    // A file shorter than 4 bytes leaves `magic` at 0 and is refused below.
    if (bytes.size() >= sizeof magic) std::memcpy(&magic, bytes.data(), sizeof magic);
    if (magic != format::kTailMagic) throw DbError::storage("unsupported durable tail version");
    // Frames behind a damaged one would be acknowledged into a log that no longer reads.
    const format::TailScan scan = format::scan_frames(bytes);
    // A torn end passes as intact. `end` then lies before the torn bytes, which the next append
    // cuts off.
    if (!scan.intact) throw format::corrupt_tail(*current, scan);
    return ReplicatedTail{.path = std::move(*current),
                          .end = scan.complete_end,
                          .last_sequence = scan.last_sequence,
                          .rows = scan.rows,
                          .device = st.device,
                          .inode = st.inode};
}

ReplicatedTail append_replicated_tail(const StorageContext& ctx, const fs::path& table_dir,
                                      const MemtableId& id, std::string_view partition_key,
                                      std::span<const std::uint8_t> frames,
                                      const std::optional<ReplicatedTail>& current, ReplicatedSync sync) {
    // The bytes come from the network: nothing that is not whole, checksummed frames reaches a tail.
    const format::TailScan incoming = scan_whole_frames(frames);
    const fs::path dir = tail_dir_of(table_dir);
    if (current) {
        // A redelivery appended again would double its rows. Sequences only rise along a tail, so a first
        // frame at or below the last one is a delivery seen before, whole or in part.
        std::uint64_t first = 0;
        // The sequence sits at offset 16 of a frame header, after length and row count. The scan
        // above has proved at least one whole frame, so these 8 bytes exist.
        std::memcpy(&first, frames.data() + 16, 8);
        // With 12 as the last sequence held, a delivery of 11 to 13 is refused as a whole,
        // although 13 is new.
        if (current->last_sequence && first <= *current->last_sequence) {
            throw DbError::storage("durable tail replication received a frame whose sequence the tail already holds");
        }
        platform::File tail = ctx.files().open(current->path, platform::OpenMode::AppendExisting);
        const platform::FileStat st = tail.stat();
        // Checks the handle that will be written, not the path, so a file swapped in since the
        // record was taken is noticed. A longer file is accepted, its surplus being treated as
        // torn bytes; a shorter one has lost frames the record counts on.
        if (st.device != current->device || st.inode != current->inode || st.size < current->end) {
            throw DbError::storage("durable tail changed while replicated frames were appended to it");
        }
        // The cut: torn bytes left in place would turn into a complete-length frame with a bad checksum.
        if (st.size > current->end) {
            tail.truncate(current->end);
            // Synced separately, because the sync after the append is skipped unless `sync` is
            // `Now`.
            tail.sync_data();
        }
        // Frames written but not made durable would read as held on the next delivery, which would then
        // skip the write and its sync: a failure takes them back out.
        ScopeExit cut_back([&] {
            try {
                tail.truncate(current->end);
            } catch (const std::exception&) {
                // The frames stay; the file is not trusted past `current->end` by this connection anyway.
            }
        });
        append_frames(tail, frames);
        if (sync == ReplicatedSync::Now) tail.sync_data();
        // Dismissed only after the sync, so a failed sync takes the frames back out just as a
        // failed write does.
        cut_back.dismiss();
        ReplicatedTail after = *current;
        // `end` is also the offset the next append cuts to, so it must grow by exactly the bytes
        // written. Path, device and inode stay as they were.
        after.end += frames.size();
        after.last_sequence = incoming.last_sequence;
        after.rows = base::saturating_add(after.rows, incoming.rows);
        return after;
    }
    create_dir_durable(ctx, dir);
    // Numbered above every file of the memtable rather than by this server's clock, so the primary's
    // sidecars, which keep the primary's numbers, sort after the tail they apply to.
    const std::uint64_t newest = max_unique(generations::list_memtable_files(ctx, dir, id));
    // At the largest number it stays there, as adding 1 would wrap to 0 and sort the new tail
    // below everything else.
    committer::TailLogFile created = committer::create_tail_log_numbered(
        ctx, dir, id, partition_key, newest == std::numeric_limits<std::uint64_t>::max() ? newest : newest + 1);
    append_frames(created.file, frames);
    // Content first, then the rename, then the directory: a crash before the rename leaves only
    // the temporary name, never a partial log under the final one. This branch syncs whatever
    // `sync` says.
    created.file.sync();
    // Taken while the handle is open; a rename keeps device and inode, so the values also hold for
    // the final path.
    const platform::FileStat st = created.file.stat();
    created.file = platform::File();
    ctx.files().crash_point("tail.replicated.before_rename");
    ctx.files().rename(created.temp_path, created.final_path);
    sync_dir(ctx, dir);
    return ReplicatedTail{.path = std::move(created.final_path),
                          .end = st.size,
                          .last_sequence = incoming.last_sequence,
                          .rows = incoming.rows,
                          .device = st.device,
                          .inode = st.inode};
}

void sync_replicated_tail(const StorageContext& ctx, const fs::path& path) {
    // A sync covers the file and not just one handle, so frames appended earlier through another
    // handle become durable too.
    ctx.files().open(path, platform::OpenMode::AppendExisting).sync_data();
}

void cut_replicated_tail(const StorageContext& ctx, const fs::path& path, std::uint64_t end) {
    if (!ctx.files().exists(path)) return;
    platform::File tail = ctx.files().open(path, platform::OpenMode::AppendExisting);
    // Truncating to a larger size would extend the file with zeros: a tail of 500 bytes with `end`
    // 620 must stay as it is. `end` should be a frame boundary, or the cut itself leaves a torn
    // frame.
    if (tail.stat().size <= end) return;
    tail.truncate(end);
    tail.sync_data();
}

void write_replicated_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                              bool is_update, std::uint64_t unique, std::span<const std::uint8_t> bytes) {
    commit_replicated_sidecar(ctx, stage_replicated_sidecar(ctx, table_dir, id, is_update, unique, bytes),
                              ReplicatedSync::Now);
}

StagedSidecar stage_replicated_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                                       bool is_update, std::uint64_t unique, std::span<const std::uint8_t> bytes) {
    // Decoded only to validate; the result is dropped. Bytes that do not parse throw before the
    // disk is touched.
    if (is_update) {
        format::decode_update_sidecar(bytes);
    } else {
        format::decode_delete_sidecar(bytes);
    }
    const fs::path dir = tail_dir_of(table_dir);
    create_dir_durable(ctx, dir);
    raise_unique(unique);
    const std::string base = file_base(id, unique);
    const std::string_view kind = is_update ? "upd" : "del";
    // For a base of "x.7" and an update these are ".x.7.upd.tmp" and "x.7.upd". Both lie in one
    // directory, so the commit is a plain rename within a file system.
    StagedSidecar staged{dir / fmt::format(".{}.{}.tmp", base, kind), dir / fmt::format("{}.{}", base, kind)};
    // The name is the primary's, so a leftover of an earlier delivery of this sidecar may stand in the way.
    ctx.files().unlink_if_exists(staged.temp);
    // Synced before it gets its final name, so after a crash that name cannot stand for missing
    // content.
    format::write_new_file_synced(ctx, staged.temp, bytes);
    return staged;
}

void commit_replicated_sidecar(const StorageContext& ctx, const StagedSidecar& staged, ReplicatedSync sync) {
    ctx.files().rename(staged.temp, staged.target);
    // Without `Now` the new name may be lost in a crash until the directory is synced, which lets
    // a caller commit several sidecars and sync once.
    if (sync == ReplicatedSync::Now) sync_dir(ctx, staged.target.parent_path());
}

}  // namespace api
}  // namespace korvel::storage::durable_tail
