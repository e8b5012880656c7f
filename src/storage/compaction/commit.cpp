#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/compaction/compactor.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/names.h"
#include "storage/segment/reader.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reserve_path.h"

namespace korvel::storage::compaction::compactor {

namespace log = common::log;

namespace {

constexpr std::string_view kCommitTarget = "korvel::storage::compaction::compactor";

// A group flush whose cleanup failed leaves its memtables' tails beside intents that recovery trusts only
// while their target holds the rows: an input merged or retired away would let the tails replay beside its
// rows. So before inputs go, each intent naming one is settled. One the input satisfies has its cleanup
// finished now (the memtable's tails, then the intent); an error there fails the commit with nothing
// retired. One the input does not satisfy never had its rows there: its tails stay what holds them, and
// recovery drops it once its target is gone. One that does not decode names no target and stays as it is.
void commit_finish_flush_cleanups(const segment::StorageContext& ctx, const fs::path& table_dir,
                                  const std::vector<fs::path>& inputs) {
    std::set<std::string> names;
    for (const fs::path& p : inputs) names.insert(p.filename().string());
    const fs::path tails = durable_tail::tail_dir_of(table_dir);
    std::vector<durable_tail::FlushIntent> satisfied;
    for (const durable_tail::TailFileEntry& e : durable_tail::generations::list_entries(ctx, tails)) {
        if (e.kind != durable_tail::TailFileKind::Flush) continue;
        std::vector<std::uint8_t> bytes;
        try {
            bytes = ctx.files().read_file(e.path);
        } catch (const DbError& err) {
            if (err.os_code() == ENOENT) continue;  // its flush's own cleanup took it meanwhile
            throw;
        }
        durable_tail::FlushIntentRecord record;
        try {
            record = durable_tail::flush_intent::decode(bytes);
        } catch (const DbError&) {
            continue;
        }
        if (!names.contains(record.target)) continue;
        if (durable_tail::flush_intent::is_satisfied(ctx, table_dir, bytes)) satisfied.push_back({e.path, e.id});
    }
    if (satisfied.empty()) return;
    log::info(kCommitTarget, "finishing flush cleanups that name compaction inputs",
              {{"table_dir", segment::path_text::of(table_dir)}, {"intents", satisfied.size()}});
    durable_tail::generations::remove_flushed_generations(ctx, table_dir, std::move(satisfied));
}

// Asked of the storage context, which cannot be built without the open transactions.
bool commit_txn_pinned(CompactionContext& ctx, std::string_view db, std::string_view table) {
    return ctx.manager().ctx().txn_mutations().is_table_pinned(db, table);
}

}  // namespace

bool check_inputs_unchanged(CompactionContext& ctx, std::string_view db, std::string_view table,
                            std::string_view partition, const std::vector<fs::path>& inputs,
                            const std::vector<InputFingerprint>& fingerprints, std::string_view reason) {
    auto& m = ctx.manager();
    bool changed = false;
    if (!inputs.empty() && inputs.front().has_parent_path()) {
        try {
            segment_manager::PathSet listed;
            for (auto& p : segment::snapshot::list_segments(m.ctx(), inputs.front().parent_path())) listed.insert(p);
            changed = std::any_of(inputs.begin(), inputs.end(), [&](const fs::path& p) { return !listed.contains(p); });
        } catch (const DbError&) {
            changed = true;
        }
    }
    // An input without a fingerprint cannot be shown unchanged.
    if (!changed && fingerprints.size() < inputs.size()) changed = true;
    for (std::size_t i = 0; !changed && i < inputs.size(); ++i) {
        auto now = segment_fingerprint(m, inputs[i]);
        if (!now || *now != fingerprints[i]) changed = true;
    }
    if (changed) {
        log::info(kCommitTarget, fmt::format("compact inputs changed while rewriting; {}", reason),
                  {{"db", db}, {"table", table}, {"partition_key", partition}});
        return true;
    }
    if (commit_txn_pinned(ctx, db, table)) {
        log::info(kCommitTarget, fmt::format("transaction pinned the table during compaction; {}", reason),
                  {{"db", db}, {"table", table}, {"partition_key", partition}});
        return true;
    }
    return false;
}

CompactionStats finish_partition_compaction(CompactionContext& ctx, std::string_view db, std::string_view table,
                                            const fs::path& table_dir, const std::optional<std::string>& partition_key,
                                            CompactionOutcome outcome) {
    auto& m = ctx.manager();
    const std::string label = partition_label(partition_key);
    const std::string full = fmt::format("{}.{}", db, table);
    CompactionStats stats;
    if (auto* e = std::get_if<outcome::EmptyInput>(&outcome)) {
        stats.segments_read = e->segments_read;
        if (check_inputs_unchanged(ctx, db, table, label, e->inputs, e->fingerprints, "deferring empty-input cleanup")) {
            ctx.add_stats(stats);
            return stats;
        }
        if (!e->inputs.empty()) {
            commit_finish_flush_cleanups(m.ctx(), table_dir, e->inputs);
            segment::snapshot::retire_segments(m.ctx(), table_dir, e->inputs, m);
        }
        m.advance_flush_epoch(db, table);
        stats.rows_dropped = e->rows_dropped;
        stats.rows_dropped_ttl = e->rows_dropped_ttl;
        log::info(kCommitTarget, "compact partition removed empty/deleted segments",
                  {{"db", db},
                   {"table", table},
                   {"table_full_name", full},
                   {"partition_key", label},
                   {"segments_read", e->segments_read},
                   {"rows_dropped", e->rows_dropped}});
    } else if (auto* r = std::get_if<outcome::Replacement>(&outcome)) {
        stats.segments_read = r->segments_read;
        if (check_inputs_unchanged(ctx, db, table, label, r->inputs, r->fingerprints, "discarding prepared replacement")) {
            r->temp_outputs.add(r->tmp_path);
            r->temp_outputs.discard();
            ctx.add_stats(stats);
            return stats;
        }
        fs::path final_path = r->final_path;
        try {
            commit_finish_flush_cleanups(m.ctx(), table_dir, r->inputs);
            if (m.ctx().files().exists(final_path)) {
                final_path = segment_manager::reserve_segment_path(m, table_dir, partition_key);
            }
            m.retire_replaced_segment(r->tmp_path, final_path, r->inputs);
        } catch (...) {
            r->temp_outputs.discard();
            throw;
        }
        log::info(kCommitTarget, "compact partition completed",
                  {{"db", db},
                   {"table", table},
                   {"table_full_name", full},
                   {"partition_key", label},
                   {"final_path", segment::path_text::of(final_path)},
                   {"segments_read", r->segments_read},
                   {"rows_written", r->rows_written},
                   {"rows_dropped", r->rows_dropped}});
        r->temp_outputs.discard();
        stats.segments_written = 1;
        stats.rows_written = r->rows_written;
        stats.rows_dropped = r->rows_dropped;
        stats.rows_dropped_ttl = r->rows_dropped_ttl;
    }
    ctx.add_stats(stats);
    return stats;
}

}  // namespace korvel::storage::compaction::compactor
