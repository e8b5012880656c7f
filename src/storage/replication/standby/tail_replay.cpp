/*
 * Replays tail events on a standby by writing their frames and sidecar bytes under the engine's
 * data directory. `apply_tail_append` compares the event's sequence range with the end of the
 * memtable's current tail, which decides between writing, skipping and refusing; it then works out
 * the tail's row total and registers the memtable with it. `TailRowCache` carries the row total
 * and last sequence of a tail, keyed by its path, from event to event, so a run of appends need
 * not read the file again if the caller passes the same cache. `apply_tail_mutation` makes no
 * sequence check and writes on each call.
 */
#include "storage/replication/standby/tail_replay.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/uuid.h"
#include "sql/execution/engine/engine.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/names.h"
#include "storage/memtable/store.h"

namespace korvel::storage::replication::standby {

namespace log = common::log;
namespace tail_api = durable_tail::api;

namespace {

constexpr std::string_view kTailReplayTarget = "korvel::storage::replication::standby";

std::uint64_t tail_replay_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Steps from frame to frame by the length at the start and sums the row count stored 8 bytes in.
// It stops at a remainder shorter than the frame overhead or a length reaching past the end, and
// returns the sum so far. `at` stays within the span, so the subtractions can't wrap, and the sum
// saturates instead of wrapping.
std::uint64_t frame_rows(std::span<const std::uint8_t> frames) {
    constexpr std::uint64_t kOverhead = durable_tail::format::kFrameOverhead;
    std::uint64_t rows = 0;
    std::uint64_t at = 0;
    while (frames.size() - at >= kOverhead) {
        const std::uint64_t len = tail_replay_u64(frames.data() + at);
        if (len > frames.size() - at - kOverhead) break;
        const std::uint64_t n = tail_replay_u64(frames.data() + at + 8);
        rows = n > std::numeric_limits<std::uint64_t>::max() - rows ? std::numeric_limits<std::uint64_t>::max()
                                                                   : rows + n;
        at += kOverhead + len;
    }
    return rows;
}

void apply_tail_append(const TailAppendEvent& event, std::uint64_t seq, Engine& engine, TailRowCache& cache) {
    const segment::StorageContext& ctx = *engine.context();
    const fs::path table_dir = engine.data_dir() / event.database / event.table;
    const segment::MemtableId& id = event.memtable_id;

    bool write = true;
    if (const std::optional<fs::path> live =
            durable_tail::generations::current_tail_path(ctx, durable_tail::tail_dir_of(table_dir), id)) {
        std::optional<std::uint64_t> last;
        if (auto hit = cache.last_lsn.find(live->string()); hit != cache.last_lsn.end()) {
            last = hit->second;
        } else {
            last = tail_api::tail_last_sequence(ctx, *live);
        }
        if (last) {
            // For an event spanning 11..15, a tail ending at 15 or later already holds it and the
            // write is skipped; one ending at 13 throws below, since writing would repeat 11 to
            // 13; one ending at 10 gets the frames.
            if (*last >= event.last_sequence) {
                write = false;
            } else if (*last >= event.first_sequence) {
                throw DbError::storage(fmt::format(
                    "replication replay for memtable {} partially applied (tail ends at lsn {}, event spans "
                    "{}..{}); the tail needs manual inspection",
                    platform::uuid_text(id), *last, event.first_sequence, event.last_sequence));
            }
        }
    }
    if (write) tail_api::write_replicated_tail(ctx, table_dir, id, event.partition_key, event.frames);

    std::uint64_t rows = 0;
    const std::optional<fs::path> tail = tail_api::current_tail_path(ctx, table_dir, id);
    if (tail) {
        const std::string key = tail->string();
        // After a skip the frames are already part of the tail, so adding them to a cached total
        // would count them twice. Erasing the entry forces a recount from the file.
        if (!write) cache.rows.erase(key);
        if (cache.rows.size() > TailRowCache::kMaxEntries) {
            cache.rows.clear();
            cache.last_lsn.clear();
        }
        if (auto hit = cache.rows.find(key); hit != cache.rows.end()) {
            const std::uint64_t added = frame_rows(event.frames);
            rows = added > std::numeric_limits<std::uint64_t>::max() - hit->second
                       ? std::numeric_limits<std::uint64_t>::max()
                       : hit->second + added;
        } else {
            // The count is taken after the write, so it already includes this event's frames and
            // nothing is added to it.
            const auto [intact, counted] = tail_api::tail_row_count(ctx, *tail);
            rows = intact ? counted : 0;
        }
        cache.rows.insert_or_assign(key, rows);
        if (write) {
            cache.last_lsn.insert_or_assign(key, event.last_sequence);
        } else {
            // The tail may end past this event. If it ended at 20 and 15 were stored here, a
            // following event 16..20 would be written a second time; with no entry, its end is
            // read from the file.
            cache.last_lsn.erase(key);
        }
    } else {
        rows = frame_rows(event.frames);
    }

    const std::shared_ptr<const catalog::schema::TableMeta> meta = engine.table_meta(event.database, event.table);
    if (!meta) {
        throw DbError::storage(fmt::format(
            "replicated table '{}.{}' is missing from the standby catalog; re-bootstrap from a fresh backup",
            event.database, event.table));
    }
    // The listing above is this thread's own, just made: nothing else writes a standby's tails.
    if (!tail) throw DbError::storage("tail vanished after append");
    // `rows` is the total for the whole tail, not what this event added.
    engine.memtables()->register_recovered(id, event.database, event.table, event.partition_key, meta->columns, rows,
                                           *tail);
    engine.memtables()->attach_spilled_tail(id, rows);
    log::info(kTailReplayTarget, "standby applied tail append",
              {{"seq", seq}, {"db", event.database}, {"table", event.table}, {"rows", rows}});
}

// The kind is reduced to a flag: 0 gives false, other values give true.
void apply_tail_mutation(const TailSidecarEvent& event, Engine& engine) {
    tail_api::write_replicated_sidecar(*engine.context(), engine.data_dir() / event.database / event.table,
                                       event.memtable_id, event.kind != 0, event.unique, event.bytes);
}

}  // namespace korvel::storage::replication::standby
