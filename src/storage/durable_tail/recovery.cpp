#include "storage/durable_tail/recovery.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "base/little_endian.h"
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

std::string path_field(const fs::path& p) {
    return segment::path_text::of(p);
}

// One memtable's files and what start-up found them to mean, from reads alone.
struct MemtablePlan {
    MemtableId id{};
    std::vector<TailFileEntry> entries;  // newest first
    GenerationState state;
    std::vector<fs::path> dead_intents;
    // Tail only: the sidecars judged, oldest first, and the ops of those that take effect.
    std::vector<std::pair<SidecarRef, sidecar::GuardVerdict>> judged;
    std::vector<SidecarOp> ops;
};

MemtablePlan plan_memtable(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& table_dir,
                           const MemtableId& id, std::vector<TailFileEntry> entries) {
    MemtablePlan plan{id, std::move(entries), {}, {}, {}, {}};
    generations::sort_newest_first(plan.entries);
    std::vector<SidecarRef> newer;
    plan.state = generations::decide_generation(ctx, table_dir, plan.entries, true, &newer, &plan.dead_intents);
    if (plan.state.kind != GenerationState::Kind::Tail) return plan;
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
        sidecar::GuardVerdict verdict = sidecar::judge_guard(ctx, tail_dir, table_dir, id, it->unique);
        if (verdict.takes_effect()) plan.ops.push_back(sidecar::read_sidecar(ctx, it->path, it->is_update));
        plan.judged.emplace_back(*it, std::move(verdict));
    }
    return plan;
}

void log_repair_failed(std::string_view what, const fs::path& path, const DbError& error) {
    log::warn(kRecoveryTarget, "recovery left a repair for the next start",
              {{"step", what}, {"path", path_field(path)}, {"error", error.display()}});
}

// The deletions the plan proved right. A consumed memtable's files go before its intent, the intent only
// once their removal is durable; a failure stops there and leaves the intent in front of what remains.
void apply_memtable(const StorageContext& ctx, const fs::path& tail_dir, const MemtablePlan& plan) {
    for (const fs::path& p : plan.dead_intents) ctx.files().try_unlink(p);
    if (plan.state.kind == GenerationState::Kind::Consumed && plan.state.path) {
        try {
            generations::retire_others(ctx, tail_dir, plan.id, *plan.state.path, true);
            api::sync_dir(ctx, tail_dir);
            ctx.files().crash_point("tail.flushed.after_retire");
            ctx.files().unlink_if_exists(*plan.state.path);
        } catch (const DbError& e) {
            log_repair_failed("retire a flushed memtable", *plan.state.path, e);
        }
        return;
    }
    for (const auto& [ref, verdict] : plan.judged) sidecar::settle_guard(ctx, tail_dir, plan.id, ref.unique, verdict, ref.path);
}

std::optional<ResolvedMemtable> resolved(MemtablePlan plan) {
    if (plan.state.kind != GenerationState::Kind::Tail) return std::nullopt;
    return ResolvedMemtable{std::move(*plan.state.path), std::move(plan.ops)};
}

// The memtable ids of a directory with their entries, the temporaries beside them; none for a missing
// directory. Every unique number found raises the generator.
struct Listing {
    std::map<MemtableId, std::vector<TailFileEntry>> groups;
    std::vector<fs::path> temporaries;
};

std::optional<Listing> list_tail_directory(const StorageContext& ctx, const fs::path& dir) {
    std::vector<fs::path> names;
    try {
        names = ctx.files().list(dir);
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
    Listing out;
    for (const fs::path& p : names) {
        if (p.extension() == ".tmp") {
            out.temporaries.push_back(p);
            continue;
        }
        std::optional<TailFileEntry> entry = generations::parse_file_entry(p);
        if (!entry) continue;
        api::raise_unique(entry->unique);
        out.groups[entry->id].push_back(std::move(*entry));
    }
    return out;
}

// A live tail as read and checked before anything changes, with its sidecars folded in when it has any.
struct LiveTail {
    MemtablePlan plan;
    fs::path path;
    std::string partition_key;
    format::TailScan scan;
    std::uint64_t size = 0;
    std::optional<types::RecordBatch> folded;  // the rows with the ops applied
    bool quarantined = false;
};

LiveTail read_live_tail(const StorageContext& ctx, MemtablePlan plan, std::span<const types::ColumnDef> columns,
                        recovery::SidecarFold fold) {
    LiveTail t{std::move(plan), {}, {}, {}, 0, std::nullopt, false};
    t.path = *t.plan.state.path;
    const Bytes bytes = ctx.files().read_file(t.path);
    t.size = bytes.size();
    t.scan = format::scan_frames(bytes);
    if (!t.scan.intact) throw format::corrupt_tail(t.path, t.scan);
    t.partition_key.assign(reinterpret_cast<const char*>(bytes.data() + format::kTailHeaderFixed),
                           static_cast<std::size_t>(base::load_u32(bytes.data() + 4)));
    if (!segment::path_text::is_valid_utf8(t.partition_key)) throw DbError::storage("invalid durable tail partition key");
    if (t.scan.last_sequence) format::raise_frame_sequence(*t.scan.last_sequence);
    if (t.plan.ops.empty() || fold == recovery::SidecarFold::Keep) return t;
    try {
        t.folded = sidecar::apply_sidecars(format::decode_tail_bytes(bytes, columns, path_field(t.path)).batch, t.plan.ops);
    } catch (const DbError& e) {
        if (!recovery::check_tail_schema(e)) throw;
        recovery::quarantine_tail(t.path, e);
        t.quarantined = true;
    }
    return t;
}

// Folds the sidecars into a new tail numbered above every file of the memtable; the path that holds the
// rows afterwards. When the new tail cannot be written the old one and its sidecars still say the same.
fs::path consolidate(const StorageContext& ctx, const fs::path& table_dir, const fs::path& tail_dir, const LiveTail& t) {
    // Above every file of the memtable, not by this server's clock: on a standby the primary's later
    // sidecars, which keep the primary's numbers, must sort after the consolidated tail.
    const std::uint64_t newest = max_unique(t.plan.entries);
    const std::uint64_t unique = newest == std::numeric_limits<std::uint64_t>::max() ? newest : newest + 1;
    const fs::path written = tail_dir / (file_base(t.plan.id, unique) + ".tail");
    try {
        ctx.files().crash_point("tail.consolidate.before_rewrite");
        api::write_tail_file_numbered(ctx, table_dir, t.plan.id, t.partition_key, *t.folded, unique);
        ctx.files().crash_point("tail.consolidate.after_rewrite");
    } catch (const DbError& e) {
        log_repair_failed("fold sidecars into a new tail", t.path, e);
        // Renamed before the failure: the new tail is the newest file and holds the folded rows.
        if (!ctx.files().exists(written)) return t.path;
    }
    return written;
}

}  // namespace

namespace recovery {

// ---- events

void quarantine_tail(const fs::path& path, const DbError& error) {
    log::error(kRecoveryTarget,
               "recovery quarantined a durable tail whose layout predates an ALTER TABLE column change (data written "
               "by an older version); its rows stay on disk but are unavailable — reload the table from a backup "
               "taken before the ALTER",
               {{"tail", path_field(path)}, {"error", error.display()}});
}

// ---- resolution

bool tail_can_hold_committed_frame(const StorageContext& ctx, const fs::path& path) {
    platform::File f = ctx.files().open(path, platform::OpenMode::Read);
    const std::uint64_t size = f.size();
    if (size < format::kTailHeaderFixed) return false;
    std::uint8_t head[format::kTailHeaderFixed];
    f.pread_exact(head, 0);
    const std::uint32_t magic = base::load_u32(head);
    if (magic != format::kTailMagic && magic != format::kLegacyTailMagic) return false;
    return size >= format::kTailHeaderFixed + std::uint64_t{base::load_u32(head + 4)};
}

bool check_tail_schema(const DbError& error) {
    return error.message().find("column count mismatch") != std::string::npos;
}

std::optional<ResolvedMemtable> resolve_live_tail(const StorageContext& ctx, const fs::path& tail_dir,
                                                  const fs::path& table_dir, const MemtableId& id,
                                                  std::vector<TailFileEntry> entries) {
    MemtablePlan plan = plan_memtable(ctx, tail_dir, table_dir, id, std::move(entries));
    apply_memtable(ctx, tail_dir, plan);
    return resolved(std::move(plan));
}

std::vector<ScannedMemtable> scan_tail_directory(const StorageContext& ctx, const fs::path& table_dir) {
    const fs::path dir = tail_dir_of(table_dir);
    std::optional<Listing> listing = list_tail_directory(ctx, dir);
    if (!listing) return {};
    std::vector<MemtablePlan> plans;
    for (auto& [id, entries] : listing->groups) plans.push_back(plan_memtable(ctx, dir, table_dir, id, std::move(entries)));
    for (const fs::path& p : listing->temporaries) ctx.files().try_unlink(p);
    std::vector<ScannedMemtable> out;
    for (MemtablePlan& plan : plans) {
        apply_memtable(ctx, dir, plan);
        const MemtableId id = plan.id;
        std::vector<TailFileEntry> entries = plan.entries;
        std::optional<ResolvedMemtable> live = resolved(std::move(plan));
        if (!live) continue;
        try {
            generations::retire_entries(ctx, dir, entries, live->tail_path, true);
        } catch (const DbError& e) {
            log_repair_failed("retire older files", live->tail_path, e);
        }
        out.push_back(ScannedMemtable{id, std::move(live->tail_path), std::move(live->ops)});
    }
    sidecar::remove_orphan_guards(ctx, dir);
    generations::remove_dir_if_empty(ctx, dir);
    return out;
}

std::vector<LiveTailRecord> recover_table_tails(const StorageContext& ctx, const fs::path& table_dir,
                                                std::span<const types::ColumnDef> columns, SidecarFold fold) {
    const fs::path dir = tail_dir_of(table_dir);
    std::optional<Listing> listing = list_tail_directory(ctx, dir);
    if (!listing) return {};

    // Reads and judgements: whatever fails here fails before anything changed.
    std::vector<MemtablePlan> consumed;
    std::vector<LiveTail> live;
    for (auto& [id, entries] : listing->groups) {
        MemtablePlan plan = plan_memtable(ctx, dir, table_dir, id, std::move(entries));
        if (plan.state.kind == GenerationState::Kind::Tail) {
            live.push_back(read_live_tail(ctx, std::move(plan), columns, fold));
        } else {
            consumed.push_back(std::move(plan));
        }
    }

    // Repairs of what the reads proved.
    for (const fs::path& p : listing->temporaries) ctx.files().try_unlink(p);
    for (const MemtablePlan& plan : consumed) apply_memtable(ctx, dir, plan);
    std::vector<LiveTailRecord> records;
    for (const LiveTail& t : live) {
        apply_memtable(ctx, dir, t.plan);
        // A quarantined tail keeps every file it had.
        if (t.quarantined) continue;
        try {
            generations::retire_entries(ctx, dir, t.plan.entries, t.path, true);
        } catch (const DbError& e) {
            log_repair_failed("retire older files", t.path, e);
        }
        if (t.folded) {
            records.push_back(LiveTailRecord{t.partition_key, consolidate(ctx, table_dir, dir, t), t.plan.id,
                                             t.folded->num_rows()});
            continue;
        }
        // The first append after start-up lands on a frame boundary; the commit thread cuts again before
        // it appends, so a cut that fails here costs nothing.
        try {
            api::cut_torn_tail(ctx, t.path, t.scan, t.size);
        } catch (const DbError& e) {
            log_repair_failed("cut a torn last frame", t.path, e);
        }
        records.push_back(LiveTailRecord{t.partition_key, t.path, t.plan.id, t.scan.rows});
    }
    sidecar::remove_orphan_guards(ctx, dir);
    generations::remove_dir_if_empty(ctx, dir);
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
