#include "storage/durable_tail/recovery.h"

#include <cstring>
#include <limits>
#include <map>

#include "base/log.h"
#include "platform/fs.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail {

namespace log = common::log;

namespace {

constexpr std::string_view kRecoveryTarget = "korvel::storage::durable_tail::recovery";

std::uint32_t recovery_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string path_field(const fs::path& p) {
    return segment::path_text::of(p);
}

}  // namespace

namespace recovery {

// ---- events

void discard_torn_tail(const fs::path& path, std::uint64_t bytes, std::string_view reason) {
    log::warn(kRecoveryTarget,
              "recovery discarded a tail file that could not hold a committed frame (torn before first fsync); its "
              "rows were never visible",
              {{"tail", path_field(path)}, {"bytes", bytes}, {"reason", reason}});
}

void quarantine_tail(const fs::path& path, const DbError& error) {
    log::error(kRecoveryTarget,
               "recovery quarantined a durable tail whose layout predates an ALTER TABLE column change (data written "
               "by an older version); its rows stay on disk but are unavailable — reload the table from a backup "
               "taken before the ALTER",
               {{"tail", path_field(path)}, {"error", error.display()}});
}

void log_unreadable_intent(const fs::path& path, std::string_view reason) {
    log::debug(kRecoveryTarget,
               "flush intent marker unreadable after crash; treated as unsatisfied and the tail stays authoritative",
               {{"intent", path_field(path)}, {"reason", reason}});
}

void log_intent_segment_unopenable(const fs::path& segment, const DbError& error) {
    log::warn(kRecoveryTarget,
              "flush intent names a segment that failed to open; the intent stays unsatisfied and the tail stays "
              "authoritative — the segment may be damaged",
              {{"segment", path_field(segment)}, {"error", error.display()}});
}

// ---- resolution

bool tail_can_hold_committed_frame(const StorageContext& ctx, const fs::path& path) noexcept {
    try {
        platform::File f = ctx.files().open(path, platform::OpenMode::Read);
        const std::uint64_t size = f.size();
        if (size < format::kTailHeaderFixed) return false;
        std::uint8_t head[format::kTailHeaderFixed];
        f.pread_exact(head, 0);
        const std::uint32_t magic = recovery_le32(head);
        if (magic != format::kTailMagic && magic != format::kLegacyTailMagic) return false;
        return size >= format::kTailHeaderFixed + std::uint64_t{recovery_le32(head + 4)};
    } catch (...) {
        return false;
    }
}

bool check_tail_schema(const DbError& error) {
    return error.message().find("column count mismatch") != std::string::npos;
}

std::optional<ResolvedMemtable> resolve_live_tail(const StorageContext& ctx, const fs::path& tail_dir,
                                                  const fs::path& table_dir, const MemtableId& id,
                                                  std::vector<TailFileEntry> entries) {
    generations::sort_newest_first(entries);
    std::vector<SidecarRef> newer;
    const GenerationState state = generations::resolve_generation(ctx, table_dir, entries, true, true, &newer);
    if (state.kind == GenerationState::Kind::Empty) return std::nullopt;
    if (state.kind == GenerationState::Kind::Consumed) {
        if (!state.path) return std::nullopt;
        // Flushed: everything older goes, the intent last and only once the removals are durable.
        generations::retire_others(ctx, tail_dir, id, *state.path, true);
        api::sync_dir(ctx, tail_dir);
        ctx.files().crash_point("tail.flushed.after_retire");
        ctx.files().unlink_if_exists(*state.path);
        return std::nullopt;
    }
    ResolvedMemtable out{*state.path, {}};
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
        if (!sidecar::judge_guarded_sidecar(ctx, tail_dir, table_dir, id, it->unique, it->path)) continue;
        out.ops.push_back(sidecar::read_sidecar(ctx, it->path, it->is_update));
    }
    return out;
}

std::vector<ScannedMemtable> scan_tail_directory(const StorageContext& ctx, const fs::path& table_dir) {
    const fs::path dir = tail_dir_of(table_dir);
    if (!ctx.files().exists(dir)) return {};
    std::map<MemtableId, std::vector<TailFileEntry>> groups;
    for (const fs::path& p : ctx.files().list(dir)) {
        if (p.extension() == ".tmp") {
            ctx.files().try_unlink(p);
            continue;
        }
        std::optional<TailFileEntry> entry = generations::parse_file_entry(p);
        if (!entry) continue;
        api::raise_unique(entry->unique);
        groups[entry->id].push_back(std::move(*entry));
    }
    std::vector<ScannedMemtable> out;
    for (auto& [id, entries] : groups) {
        std::optional<ResolvedMemtable> live = resolve_live_tail(ctx, dir, table_dir, id, entries);
        if (!live) continue;
        generations::retire_entries(ctx, dir, entries, live->tail_path, true);
        out.push_back(ScannedMemtable{id, std::move(live->tail_path), std::move(live->ops)});
    }
    sidecar::remove_orphan_guards(ctx, dir);
    generations::remove_dir_if_empty(ctx, dir);
    return out;
}

std::vector<LiveTailRecord> recover_table_tails(const StorageContext& ctx, const fs::path& table_dir,
                                                std::span<const types::ColumnDef> columns) {
    const fs::path dir = tail_dir_of(table_dir);
    std::vector<LiveTailRecord> records;
    for (ScannedMemtable& m : scan_tail_directory(ctx, table_dir)) {
        fs::path tail = m.tail_path;
        if (!m.ops.empty()) {
            std::optional<format::DecodedTail> decoded;
            try {
                decoded = format::decode_tail_log(ctx, tail, columns);
            } catch (const DbError& e) {
                if (!check_tail_schema(e)) throw;
                quarantine_tail(tail, e);
                continue;
            }
            types::RecordBatch batch = sidecar::apply_sidecars(std::move(decoded->batch), m.ops);
            // Above every file of the memtable, not by this server's clock: on a standby the primary's
            // later sidecars, which keep the primary's numbers, must sort after the consolidated tail.
            const std::uint64_t newest = max_unique(generations::list_memtable_files(ctx, dir, m.memtable_id));
            ctx.files().crash_point("tail.consolidate.before_rewrite");
            api::write_tail_file_numbered(ctx, table_dir, m.memtable_id, decoded->partition_key, batch,
                                          newest == std::numeric_limits<std::uint64_t>::max() ? newest : newest + 1);
            ctx.files().crash_point("tail.consolidate.after_rewrite");
            std::optional<fs::path> current = generations::current_tail_path(ctx, dir, m.memtable_id);
            if (!current) throw DbError::storage("durable tail vanished after sidecar consolidation");
            tail = std::move(*current);
        }
        const Bytes bytes = ctx.files().read_file(tail);
        if (bytes.size() <= 7) {
            discard_torn_tail(tail, bytes.size(), "file shorter than the log header");
            continue;
        }
        const format::TailScan scan = format::scan_frames(bytes);
        const std::uint64_t key_len = recovery_le32(bytes.data() + 4);
        if (!scan.intact) {
            if (bytes.size() < format::kTailHeaderFixed + key_len) {
                discard_torn_tail(tail, bytes.size(), "torn inside the variable-length header");
                continue;
            }
            throw DbError::storage("unsupported or corrupt durable tail version");
        }
        // Cut a torn last frame now, so that the first append after start-up lands on a frame boundary.
        if (scan.complete_end < bytes.size()) api::cut_torn_tail(ctx, tail, bytes);
        std::string key(reinterpret_cast<const char*>(bytes.data() + format::kTailHeaderFixed),
                        static_cast<std::size_t>(key_len));
        if (!segment::path_text::is_valid_utf8(key)) throw DbError::storage("invalid durable tail partition key");
        records.push_back(LiveTailRecord{std::move(key), std::move(tail), m.memtable_id, scan.rows});
    }
    return records;
}

}  // namespace recovery

namespace memtable {

std::optional<std::pair<std::string, types::RecordBatch>> read_spilled_tail(const StorageContext& ctx,
                                                                             const fs::path& table_dir,
                                                                             const MemtableId& id,
                                                                             std::span<const types::ColumnDef> columns) {
    const fs::path dir = tail_dir_of(table_dir);
    std::vector<TailFileEntry> entries = generations::list_memtable_files(ctx, dir, id);
    std::optional<ResolvedMemtable> live = recovery::resolve_live_tail(ctx, dir, table_dir, id, std::move(entries));
    if (!live) return std::nullopt;
    format::DecodedTail decoded = format::decode_tail_log(ctx, live->tail_path, columns);
    types::RecordBatch batch = sidecar::apply_sidecars(std::move(decoded.batch), live->ops);
    return std::pair{std::move(decoded.partition_key), std::move(batch)};
}

}  // namespace memtable
}  // namespace korvel::storage::durable_tail
