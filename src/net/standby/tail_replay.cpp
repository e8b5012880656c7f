#include "net/standby/tail_replay.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/uuid.h"
#include "sql/execution/engine/engine.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/memtable/store.h"

namespace korvel::net::standby {

namespace catalog = storage::catalog;
namespace fs = std::filesystem;
namespace log = common::log;
namespace tail_api = durable_tail::api;

namespace {

constexpr std::string_view kTailReplayTarget = "korvel::storage::replication::standby";

}  // namespace

void apply_tail_append(const TailAppendEvent& event, std::uint64_t seq, Engine& engine, TailRowCache& cache) {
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
        tail = tail_api::append_replicated_tail(ctx, table_dir, id, event.partition_key, event.frames, tail);
        rows = tail->rows;
    } else {
        // A delivery seen before: the total comes from the file, not from what this connection believed.
        const auto [intact, counted] = tail_api::tail_row_count(ctx, tail->path);
        rows = intact ? counted : 0;
        tail->rows = rows;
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

void apply_tail_mutation(const TailSidecarEvent& event, Engine& engine) {
    tail_api::write_replicated_sidecar(*engine.context(), engine.data_dir() / event.database / event.table,
                                       event.memtable_id, event.kind != 0, event.unique, event.bytes);
}

}  // namespace korvel::net::standby
