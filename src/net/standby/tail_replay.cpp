#include "net/standby/tail_replay.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/exec_pool.h"
#include "platform/uuid.h"
#include "sql/execution/engine/engine.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/memtable/store.h"

namespace korvel::net::standby {

namespace catalog = storage::catalog;
namespace fs = std::filesystem;
namespace log = common::log;
namespace tail_api = durable_tail::api;

namespace {

constexpr std::string_view kTailReplayTarget = "korvel::storage::replication::standby";

// The rows the memtable of `id` shows, when it is registered.
std::optional<std::uint64_t> memtable_rows(Engine& engine, const std::string& db, const std::string& table,
                                           const segment::MemtableId& id) {
    for (const storage::memtable::MemtablePtr& m : engine.memtables()->table_memtables(db, table)) {
        if (m->id() == id) return m->row_count();
    }
    return std::nullopt;
}

// Once a sidecar is in place its memtable reads the tail again: one read before would go on showing the
// rows as they were. A removal takes its rows off the memtable's and the table's counts.
std::function<void()> show_sidecar(Engine& engine, const TailSidecarEvent& event) {
    std::vector<std::uint32_t> removed;
    if (event.kind == 0) removed = durable_tail::format::decode_delete_sidecar(event.bytes);
    return [&engine, db = event.database, table = event.table, id = event.memtable_id, removed = std::move(removed)] {
        const std::optional<std::uint64_t> before = memtable_rows(engine, db, table, id);
        if (!before) return;
        // Positions past the memtable's rows remove nothing, as when the sidecar is applied.
        const auto gone = static_cast<std::uint64_t>(
            std::lower_bound(removed.begin(), removed.end(), *before) - removed.begin());
        engine.memtables()->attach_spilled_tail(id, *before - gone);
        if (gone > 0) engine.record_inserted_rows(db, table, -static_cast<std::int64_t>(gone), false, false);
    };
}

}  // namespace

void apply_tail_append(const TailAppendEvent& event, std::uint64_t seq, Engine& engine, TailRowCache& cache,
                       UnsyncedWrites* unsynced) {
    const segment::StorageContext& ctx = *engine.context();
    const fs::path table_dir = engine.data_dir() / event.database / event.table;
    const segment::MemtableId& id = event.memtable_id;

    // Taken out until this append has succeeded: a failure may leave the tail otherwise than it says.
    std::optional<tail_api::ReplicatedTail> known;
    if (auto hit = cache.tails.find(id); hit != cache.tails.end()) {
        known = std::move(hit->second);
        cache.tails.erase(hit);
    }
    std::optional<tail_api::ReplicatedTail> tail =
        tail_api::replicated_tail(ctx, table_dir, id, known ? &*known : nullptr);

    bool write = true;
    if (tail && tail->last_sequence) {
        const std::uint64_t last = *tail->last_sequence;
        if (last >= event.last_sequence) {
            write = false;
        } else if (last >= event.first_sequence) {
            throw DbError::storage(fmt::format(
                "replication replay for memtable {} partially applied (tail ends at lsn {}, event spans "
                "{}..{}); the tail needs manual inspection",
                platform::uuid_text(id), last, event.first_sequence, event.last_sequence));
        }
    }
    std::uint64_t rows = 0;
    if (write) {
        // The tail's frames hold rows its sidecars removed since: the memtable's own count goes on from
        // what it shows.
        const std::optional<std::uint64_t> shown = memtable_rows(engine, event.database, event.table, id);
        const std::uint64_t framed = tail ? tail->rows : 0;
        // Appends to a tail this batch has already appended to keep the end recorded by the first of them.
        if (unsynced && tail && !unsynced->tails.contains(id)) {
            unsynced->tails.emplace(
                id, UnsyncedWrites::Tail{event.database, event.table, tail->path, tail->end, shown.value_or(tail->rows)});
        }
        const tail_api::ReplicatedSync when =
            unsynced && tail ? tail_api::ReplicatedSync::Later : tail_api::ReplicatedSync::Now;
        tail = tail_api::append_replicated_tail(ctx, table_dir, id, event.partition_key, event.frames, tail, when);
        rows = shown && *shown <= framed ? *shown + (tail->rows - framed) : tail->rows;
    } else {
        // A delivery seen before: the total comes from the file, not from what this connection believed.
        const auto [intact, counted] = tail_api::tail_row_count(ctx, tail->path);
        rows = intact ? counted : 0;
        tail->rows = rows;
        // Its frames may be those of an earlier connection that stopped before their sync: synced now,
        // before the event counts as applied.
        if (!unsynced || !unsynced->tails.contains(id)) tail_api::sync_replicated_tail(ctx, tail->path);
    }

    const std::shared_ptr<const catalog::schema::TableMeta> meta = engine.table_meta(event.database, event.table);
    if (!meta) {
        throw DbError::storage(fmt::format(
            "replicated table '{}.{}' is missing from the standby catalog; re-bootstrap from a fresh backup",
            event.database, event.table));
    }
    if (cache.tails.size() > TailRowCache::kMaxEntries) cache.tails.clear();
    const fs::path path = tail->path;
    cache.tails.insert_or_assign(id, std::move(*tail));
    engine.memtables()->register_recovered(id, event.database, event.table, event.partition_key,
                                           meta->columns, rows, path);
    engine.memtables()->attach_spilled_tail(id, rows);
    log::info(kTailReplayTarget, "standby applied tail append",
              {{"seq", seq}, {"db", event.database}, {"table", event.table}, {"rows", rows}});
}

void apply_tail_mutation(const TailSidecarEvent& event, std::uint64_t seq, Engine& engine, UnsyncedWrites* unsynced) {
    const segment::StorageContext& ctx = *engine.context();
    const fs::path table_dir = engine.data_dir() / event.database / event.table;
    if (!unsynced) {
        tail_api::write_replicated_sidecar(ctx, table_dir, event.memtable_id, event.kind != 0, event.unique, event.bytes);
        show_sidecar(engine, event)();
        return;
    }
    std::optional<UnsyncedWrites::Staging> staging;
    if (auto s = unsynced->staging.find(seq); s != unsynced->staging.end()) {
        staging = std::move(s->second);
        unsynced->staging.erase(s);
    } else {
        staging.emplace();
        // Its own copy: the rename, and so this wait, may come after the event is gone.
        staging->done = common::exec_pool::submit([&ctx, e = event, table_dir, out = staging->staged] {
            *out = tail_api::stage_replicated_sidecar(ctx, table_dir, e.memtable_id, e.kind != 0, e.unique, e.bytes);
        });
    }
    // The memtable's tail must be durable before the rename: with appends of this batch still unsynced,
    // the rename waits for the batch's syncs.
    if (unsynced->tails.contains(event.memtable_id)) {
        staging->dir = durable_tail::tail_dir_of(table_dir);
        staging->shown = show_sidecar(engine, event);
        unsynced->renames.push_back(std::move(*staging));
        return;
    }
    staging->done.wait();
    tail_api::commit_replicated_sidecar(ctx, *staging->staged, tail_api::ReplicatedSync::Later);
    unsynced->dirs.insert(durable_tail::tail_dir_of(table_dir));
    show_sidecar(engine, event)();
}

void stage_ahead(std::span<const std::pair<std::uint64_t, const ReplicationEvent*>> events, Engine& engine,
                 const TailRowCache& cache, UnsyncedWrites& unsynced) {
    const segment::StorageContext& ctx = *engine.context();
    for (const auto& [seq, event] : events) {
        if (std::holds_alternative<TailAppendEvent>(event->body)) continue;
        const TailSidecarEvent* e = std::get_if<TailSidecarEvent>(&event->body);
        if (e == nullptr) return;
        if (!cache.tails.contains(e->memtable_id) || unsynced.staging.contains(seq)) continue;
        UnsyncedWrites::Staging staging;
        // Its own copy: the event may be gone from the read-ahead before the task has run.
        staging.done = common::exec_pool::submit(
            [&ctx, e = *e, table_dir = engine.data_dir() / e->database / e->table, out = staging.staged] {
                *out = tail_api::stage_replicated_sidecar(ctx, table_dir, e.memtable_id, e.kind != 0, e.unique, e.bytes);
            });
        unsynced.staging.emplace(seq, std::move(staging));
    }
}

void sync_unsynced(Engine& engine, UnsyncedWrites& unsynced) {
    if (unsynced.empty()) return;
    const segment::StorageContext& ctx = *engine.context();
    // Each file's sync on its own pool thread where one is free: the device serves them together.
    std::vector<std::pair<std::map<segment::MemtableId, UnsyncedWrites::Tail>::iterator, bool>> tails;
    for (auto it = unsynced.tails.begin(); it != unsynced.tails.end(); ++it) tails.emplace_back(it, false);
    // The directories of the sidecars still to be renamed are synced after their renames, the rest at once.
    std::set<fs::path> after_renames;
    for (const UnsyncedWrites::Staging& r : unsynced.renames) after_renames.insert(r.dir);
    std::vector<fs::path> dirs;
    for (const fs::path& d : unsynced.dirs) {
        if (!after_renames.contains(d)) dirs.push_back(d);
    }
    ScopeExit settle([&] {
        for (auto& [it, synced] : tails) {
            if (synced) unsynced.tails.erase(it);
        }
        // What is left did not sync: cut back, with the batch's sidecars delivered again.
        if (!unsynced.tails.empty()) take_back_unsynced(engine, unsynced);
        unsynced.renames.clear();
    });
    // Every sync is tried, whichever fails: a tail that synced is not cut back for another's failure.
    std::mutex mu;
    std::exception_ptr failed;
    const auto each_sync = [&](std::size_t n, const std::function<void(std::size_t)>& sync) {
        common::exec_pool::run(n, [&](std::size_t i) {
            try {
                sync(i);
            } catch (...) {
                std::lock_guard lock(mu);
                if (!failed) failed = std::current_exception();
            }
        });
        if (failed) std::rethrow_exception(failed);
    };
    each_sync(tails.size() + dirs.size() + unsynced.renames.size(), [&](std::size_t i) {
        if (i < tails.size()) {
            tail_api::sync_replicated_tail(ctx, tails[i].first->second.path);
            tails[i].second = true;
        } else if (i < tails.size() + dirs.size()) {
            tail_api::sync_dir(ctx, dirs[i - tails.size()]);
        } else {
            // Its bytes written and synced under the temporary name, beside the tails.
            unsynced.renames[i - tails.size() - dirs.size()].done.wait();
        }
    });
    for (const UnsyncedWrites::Staging& r : unsynced.renames) {
        tail_api::commit_replicated_sidecar(ctx, *r.staged, tail_api::ReplicatedSync::Later);
        if (r.shown) r.shown();
    }
    unsynced.renames.clear();
    const std::vector<fs::path> renamed(after_renames.begin(), after_renames.end());
    each_sync(renamed.size(), [&](std::size_t i) { tail_api::sync_dir(ctx, renamed[i]); });
    unsynced.dirs.clear();
}

void take_back_unsynced(Engine& engine, UnsyncedWrites& unsynced) noexcept {
    // A sidecar renamed without its directory's sync is delivered again and rewritten like any other; one
    // staged and never renamed leaves its temporary for that delivery to replace.
    unsynced.staging.clear();
    unsynced.renames.clear();
    unsynced.dirs.clear();
    for (const auto& [id, t] : unsynced.tails) {
        try {
            tail_api::cut_replicated_tail(*engine.context(), t.path, t.synced_end);
            engine.memtables()->attach_spilled_tail(id, t.synced_rows);
            engine.recount_table_rows(t.database, t.table);
        } catch (const std::exception& e) {
            // The frames stay: the next delivery finds them held and syncs them before it counts them.
            log::warn(kTailReplayTarget, "standby could not take back an unsynced tail append",
                      {{"db", t.database}, {"table", t.table}, {"error", e.what()}});
        }
    }
    unsynced.tails.clear();
}

}  // namespace korvel::net::standby
