/*
 * Copies the primary's files into a list of replication events and registers the standby at the
 * position that copy stands for. `take_repl_snapshot` hands one closure to the commit thread and
 * blocks on a future; there `collect` walks the data directory, calling `table_events` for each
 * table a catalog names, and only then is the standby's sender given to the log. In the list,
 * catalogs and the user store come before table data. A catalog, user store or sidecar that cannot
 * be read counts as empty, while a tail that cannot be read or is damaged fails the whole
 * snapshot.
 */
#include "net/repl_snapshot.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/little_endian.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/catalog/schema/database_catalog.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/names.h"
#include "storage/segment/file_names.h"

namespace korvel::net {

namespace fs = std::filesystem;
namespace log = common::log;
namespace repl = storage::replication;
namespace schema = storage::catalog::schema;
namespace tail = storage::durable_tail;
using sql::execution::engine::Engine;

namespace {

constexpr std::string_view kSnapshotTarget = "korvel::storage::replication";

repl::SharedEvent shared(repl::ReplicationEvent e) { return std::make_shared<const repl::ReplicationEvent>(std::move(e)); }

// The file's bytes; empty when it is not there (a database dropped meanwhile), as the primary ships it.
std::vector<std::uint8_t> bytes_or_empty(const platform::FileLayer& files, const fs::path& path) {
    try {
        return files.read_file(path);
    } catch (const DbError&) {
        return {};
    }
}

// A directory that cannot be listed counts as one with no entries. Sorting makes the order of the
// events depend on the file names, not on the order the listing happens to have.
std::vector<fs::path> sorted_entries(const platform::FileLayer& files, const fs::path& dir) {
    std::vector<fs::path> out;
    try {
        out = files.list(dir);
    } catch (const DbError&) {
        return {};
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The tail's frames as one append, when it holds any of the current layout.
std::optional<repl::TailAppendEvent> tail_append(const platform::FileLayer& files, const fs::path& path,
                                                 const std::string& db, const std::string& table,
                                                 const storage::segment::MemtableId& id) {
    const std::vector<std::uint8_t> bytes = files.read_file(path);
    // The size is tested first, so the magic and the key length below are read only from a buffer
    // that holds the whole fixed header.
    if (bytes.size() < tail::format::kTailHeaderFixed ||
        base::load_u32(bytes.data()) != tail::format::kTailMagic) {
        log::warn(kSnapshotTarget, "replication snapshot left out a tail of an older layout",
                  {{"tail", path.string()}});
        return std::nullopt;
    }
    // Held in 64 bits, so adding the fixed header to a large 32-bit length cannot wrap. The frames
    // begin right behind the key: with a 10-byte key, `start` is `kTailHeaderFixed` + 10.
    const std::uint64_t key_len = base::load_u32(bytes.data() + 4);
    const std::uint64_t start = tail::format::kTailHeaderFixed + key_len;
    const tail::format::TailScan scan = tail::format::scan_frames(bytes);
    if (!scan.intact) throw tail::format::corrupt_tail(path, scan);
    // A tail with a header and no complete frame gives no event. Past this test at least one frame
    // lies at `start`, which the read of the first sequence below relies on.
    if (scan.frames == 0 || !scan.last_sequence || scan.complete_end <= start) return std::nullopt;
    repl::TailAppendEvent e;
    e.database = db;
    e.table = table;
    e.partition_key.assign(reinterpret_cast<const char*>(bytes.data()) + tail::format::kTailHeaderFixed, key_len);
    // Header and key travel as fields of their own; `frames` holds just the range from `start` to
    // `complete_end`, so bytes after the last complete frame are not sent.
    e.frames.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(scan.complete_end));
    e.memtable_id = id;
    e.first_sequence = base::load_u64(bytes.data() + start + 16);
    e.last_sequence = *scan.last_sequence;
    return e;
}

// One table: its segments to fetch, then per memtable its tail and the sidecars beside it.
void table_events(const Engine& engine, const std::string& db, const std::string& table,
                  std::vector<repl::SharedEvent>& out) {
    const platform::FileLayer& files = engine.files();
    const storage::segment::StorageContext& ctx = *engine.context();
    const fs::path dir = engine.data_dir() / db / table;
    for (const fs::path& p : sorted_entries(files, dir)) {
        const std::string name = p.filename().string();
        if (!storage::segment::file_names::is_segment_file_name(name)) continue;
        out.push_back(shared({storage::segment::SegmentEvent{
            db, table, name, repl::SegmentUpdateKind::kNamedSegment, {}}}));
    }
    // One memtable may have several files here. Only the path `current_tail_path` picks is sent as
    // its tail, and it goes out ahead of that memtable's sidecars.
    for (const auto& [id, entries] : tail::generations::group_by_memtable(ctx, tail::tail_dir_of(dir))) {
        if (const std::optional<fs::path> current = tail::api::current_tail_path(ctx, dir, id)) {
            if (std::optional<repl::TailAppendEvent> e = tail_append(files, *current, db, table, id)) {
                out.push_back(shared({std::move(*e)}));
            }
        }
        std::vector<tail::TailFileEntry> sidecars;
        for (const tail::TailFileEntry& e : entries) {
            if (e.kind == tail::TailFileKind::Del || e.kind == tail::TailFileKind::Upd) sidecars.push_back(e);
        }
        // Both kinds are ordered together by `unique`, not kind by kind: a Del with 3, an Upd with
        // 5 and a Del with 7 go out as 3, 5, 7.
        std::sort(sidecars.begin(), sidecars.end(), [](const auto& a, const auto& b) { return a.unique < b.unique; });
        for (const tail::TailFileEntry& e : sidecars) {
            std::vector<std::uint8_t> bytes = bytes_or_empty(files, e.path);
            // Empty also means that the file went away after it was grouped, so there is nothing
            // to send for it.
            if (bytes.empty()) continue;
            out.push_back(shared({repl::TailSidecarEvent{db, table, id,
                                                          static_cast<std::uint8_t>(e.kind == tail::TailFileKind::Upd),
                                                          e.unique, std::move(bytes)}}));
        }
    }
}

// Everything, read from the files alone: no engine lock is taken on the commit thread, where a statement
// holding one may be waiting for that thread.
std::vector<repl::SharedEvent> collect(const Engine& engine) {
    const platform::FileLayer& files = engine.files();
    const fs::path meta = engine.data_dir() / "meta";
    std::vector<repl::SharedEvent> out;
    // Each catalog is read once and kept: the event sent and the table list walked below come from
    // the same bytes, even if the file is replaced in between.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> catalogs;
    for (const fs::path& p : sorted_entries(files, meta / "catalogs")) {
        if (p.extension() != ".json") continue;
        const std::string db = p.stem().string();
        if (!storage::catalog::is_valid_identifier(storage::catalog::IdentifierKind::Database, db)) continue;
        // The name must survive the round trip: a file is taken only if `catalog_path` gives back
        // the very path it was found under for the database read from its stem.
        if (schema::catalog_path(meta, db) != p) continue;
        catalogs.emplace_back(db, bytes_or_empty(files, p));
    }
    for (const auto& [db, bytes] : catalogs) out.push_back(shared({repl::CatalogEvent{db, bytes}}));
    out.push_back(shared({repl::UserStoreEvent{bytes_or_empty(files, meta / "auth.json")}}));
    for (const auto& [db, bytes] : catalogs) {
        // The empty catalog itself was sent above; there is only no table list in it to follow.
        if (bytes.empty()) continue;
        const schema::DatabaseCatalog c = schema::DatabaseCatalog::deserialize(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        std::vector<std::string> tables;
        for (const auto& [name, table] : c.tables) tables.push_back(name);
        std::sort(tables.begin(), tables.end());
        for (const std::string& t : tables) table_events(engine, db, t, out);
    }
    return out;
}

}  // namespace

ReplSnapshot take_repl_snapshot(const std::shared_ptr<Engine>& engine, const std::shared_ptr<repl::ReplicationLog>& log,
                                repl::StandbySender live) {
    const std::shared_ptr<repl::EventCommitter> committer = log->committer();
    if (!committer) throw DbError::storage("replication snapshot failed: no commit thread wired");
    auto done = std::make_shared<std::promise<ReplSnapshot>>();
    std::future<ReplSnapshot> taken = done->get_future();
    // The closure's captures are const, so the sender is reached through a pointer: that lets
    // `std::move(*sender)` hand it to the log from inside.
    auto sender = std::make_shared<repl::StandbySender>(std::move(live));
    const bool queued = committer->run_between_events([engine, log, sender, done] {
        std::optional<repl::StandbyRegistration> registered;
        try {
            ReplSnapshot s;
            s.events = collect(*engine);
            // Registered after `collect`, so a failed copy has no session to undo, and before the
            // append below, so that event reaches the new sender. Both run on the commit thread,
            // where no other event can be numbered between the copy and the registration.
            s.registration = log->register_standby(std::move(*sender));
            // A copy kept outside the `try`, because `s` is already gone when the handler below
            // needs the registration to undo it.
            registered = s.registration;
            s.seq = s.registration.last_seq;
            // A live event right after the position, whatever else is written: the standby learns from it
            // that the copy is whole and records its position.
            (void)log->append({repl::UserStoreEvent{bytes_or_empty(engine->files(), engine->data_dir() / "meta" / "auth.json")}});
            done->set_value(std::move(s));
        } catch (...) {
            if (registered) log->unregister_standby(*registered);
            done->set_exception(std::current_exception());
        }
    });
    if (!queued) throw DbError::storage("replication snapshot failed: the commit queue stayed full");
    if (taken.wait_for(kReplSnapshotWait) != std::future_status::ready) {
        throw DbError::storage("replication snapshot failed: the commit thread did not take it in time");
    }
    try {
        return taken.get();
    } catch (const DbError& e) {
        // Errors from the closure, such as a damaged tail, get the same prefix as the failures
        // found here; an exception of another type passes through unchanged.
        throw DbError::storage(fmt::format("replication snapshot failed: {}", e.message()));
    } catch (const std::future_error&) {
        throw DbError::storage("replication snapshot failed: the commit thread stopped");
    }
}

}  // namespace korvel::net
