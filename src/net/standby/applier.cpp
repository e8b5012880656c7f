#include "net/standby/applier.h"

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "net/standby/fetch.h"
#include "net/standby/tail_replay.h"
#include "sql/execution/services/overloaded.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/auth/auth_manager.h"
#include "storage/catalog/identifier.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/store.h"
#include "storage/segment/file_names.h"
#include "storage/replication/seq_files.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/meta.h"
#include "storage/segment_manager/content_gate.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/seq.h"

namespace korvel::net::standby {

namespace catalog = storage::catalog;
namespace log = common::log;
namespace schema = catalog::schema;
using sql::execution::engine::core::Overloaded;
using storage::replication::CatalogEvent;
using storage::replication::SegmentsRemovedEvent;
using storage::replication::UserStoreEvent;

namespace {

constexpr std::string_view kApplierTarget = "korvel::storage::replication::standby";

[[noreturn]] void refuse_name(std::string_view name) {
    throw DbError::storage(fmt::format("replication event refused: unsafe name '{}'", log::escape_text(name)));
}

bool plain_component(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

void check_database(std::string_view db) {
    if (!plain_component(db) || !catalog::is_valid_identifier(catalog::IdentifierKind::Database, db)) refuse_name(db);
}

void check_table(std::string_view db, std::string_view table) {
    check_database(db);
    if (!plain_component(table) || !catalog::is_valid_identifier(catalog::IdentifierKind::Table, table)) refuse_name(table);
}

void check_segment(std::string_view name) {
    if (!plain_component(name)) refuse_name(name);
    if (!storage::segment::file_names::is_segment_file_name(name)) refuse_name(name);
}

// A TRUNCATE names the memtable tails it dropped beside the segments.
std::optional<segment::MemtableId> removed_tail(std::string_view name) {
    if (!plain_component(name)) return std::nullopt;
    std::optional<durable_tail::TailFileEntry> entry = durable_tail::generations::parse_file_entry(fs::path(name));
    if (!entry || entry->kind != durable_tail::TailFileKind::Tail) return std::nullopt;
    return entry->id;
}

// Every name of the event checked before anything is touched.
void check_names(const ReplicationEvent& event) {
    std::visit(Overloaded{
                   [](const TailAppendEvent& e) { check_table(e.database, e.table); },
                   [](const TailSidecarEvent& e) { check_table(e.database, e.table); },
                   [](const segment::DeleteBitmapEvent& e) {
                       check_table(e.database, e.table);
                       check_segment(e.segment);
                   },
                   [](const segment::SegmentEvent& e) {
                       check_table(e.database, e.table);
                       check_segment(e.segment);
                   },
                   [](const segment::SegmentReplacementEvent& e) {
                       check_table(e.database, e.table);
                       for (const std::string& n : e.added) check_segment(n);
                       for (const std::string& n : e.removed) check_segment(n);
                   },
                   [](const SegmentsRemovedEvent& e) {
                       check_table(e.database, e.table);
                       for (const std::string& n : e.segments) {
                           if (!removed_tail(n)) check_segment(n);
                       }
                   },
                   [](const CatalogEvent& e) { check_database(e.database); },
                   [](const UserStoreEvent&) {},
               },
               event.body);
}

fs::path table_dir_of(const Engine& engine, std::string_view db, std::string_view table) {
    return engine.data_dir() / std::string(db) / std::string(table);
}

// Readers must not keep a footer, reader or zone of the file as it was.
void forget_cached(Engine& engine, const fs::path& segment) {
    engine.segment_manager()->invalidate_segment_caches(segment);
    engine.segment_manager()->bump_content_epoch_for_segment(segment);
}

// A fetched segment written and synced beside its target, checked to be a whole segment; it replaces the
// target only at `commit_segment`.
struct StagedSegment {
    fs::path target;
    platform::StagedReplace staged;
};

StagedSegment stage_segment(Engine& engine, const fs::path& target, std::span<const std::uint8_t> bytes) {
    const platform::FileLayer& files = engine.files();
    files.create_directories(target.parent_path());
    platform::StagedReplace staged = files.stage_replace(
        target, [&](platform::File& f) { f.write_all(bytes); },
        {.temp_path = publish_temp_path(target), .before_rename_step = kPublishBeforeRename});
    // A copy that is not a whole segment (a file caught mid-write) never replaces a good one.
    (void)segment::reader::read_footer(*engine.context(), staged.temp_path());
    return StagedSegment{target, std::move(staged)};
}

void commit_segment(Engine& engine, StagedSegment& s) {
    // A sidecar describes the old bytes; the footer inside the new ones is the truth now.
    engine.files().try_unlink(fs::path(s.target).replace_extension("meta"));
    s.staged.commit();
    forget_cached(engine, s.target);
}

// ---- the catalog: tables gone or created again lose their files and memtables

// The same table, not another of its name: the catalog keeps no identity, so the creation time and the
// columns tell. An ALTER keeps the columns' ids (dropped ones stay reserved) and raises the schema version.
bool same_table(const schema::TableMeta& before, const schema::TableMeta& now) {
    if (before.created_at != now.created_at || now.schema_version < before.schema_version) return false;
    if (now.schema_version == before.schema_version) return before.columns == now.columns;
    for (const types::ColumnDef& c : before.columns) {
        const auto kept = [&](const std::vector<types::ColumnDef>& list) {
            return std::any_of(list.begin(), list.end(), [&](const types::ColumnDef& d) {
                return d.column_id == c.column_id && d.data_type == c.data_type;
            });
        };
        if (!kept(now.columns) && !kept(now.dropped_columns)) return false;
    }
    return now.next_column_id >= before.next_column_id;
}

void register_tails(Engine& engine, std::string_view db, std::string_view table, const schema::TableMeta& meta) {
    const segment::StorageContext& ctx = *engine.context();
    const fs::path dir = table_dir_of(engine, db, table);
    for (const auto& [id, entries] :
         durable_tail::generations::group_by_memtable(ctx, durable_tail::tail_dir_of(dir))) {
        (void)entries;
        const std::optional<fs::path> tail = durable_tail::api::current_tail_path(ctx, dir, id);
        if (!tail) continue;
        const auto [intact, rows] = durable_tail::api::tail_row_count(ctx, *tail);
        const std::uint64_t n = intact ? rows : 0;
        std::optional<std::string> key = durable_tail::format::read_tail_key(ctx, *tail);
        engine.memtables()->register_recovered(id, std::string(db), std::string(table), key.value_or(""),
                                               meta.columns, n, *tail);
        engine.memtables()->attach_spilled_tail(id, n);
    }
}

void retire_table(Engine& engine, std::string_view db, std::string_view table, ParkedMemtables& parked) {
    const fs::path dir = table_dir_of(engine, db, table);
    parked.forget_table(db, table);
    engine.memtables()->remove_table(std::string(db), std::string(table));
    engine.invalidate_hot_store(db, table);
    engine.segment_manager()->remove_table_state(db, table);
    engine.segment_manager()->invalidate_table_caches(dir);
    engine.files().remove_all(dir);
    log::info(kApplierTarget, "standby retired the files of a table the primary dropped or created again",
              {{"db", db}, {"table", table}});
}

// Before the new catalog is published: a crash in between finds the old catalog and does this again.
void retire_replaced_tables(Engine& engine, std::string_view db, const schema::DatabaseCatalog* now,
                            ParkedMemtables& parked) {
    std::map<std::string, std::shared_ptr<const schema::TableMeta>> before;
    {
        std::shared_lock read(engine.catalogs()->lock);
        if (const schema::DatabaseCatalog* c = sql::execution::engine::catalog::find_database(engine.catalogs()->map, db)) {
            before.insert(c->tables.begin(), c->tables.end());
        }
    }
    std::set<std::string> claimed;
    for (const auto& [name, meta] : before) {
        const schema::TableMeta* next = now ? now->get_table(name) : nullptr;
        if (next && same_table(*meta, *next)) continue;
        const fs::path dir = table_dir_of(engine, db, name);
        // A rename: the one new table of the same identity whose directory is not here takes the files.
        std::optional<std::string> renamed;
        if (now && !next) {
            for (const auto& [candidate, cmeta] : now->tables) {
                if (before.count(candidate) || claimed.count(candidate) || !same_table(*meta, *cmeta)) continue;
                if (engine.files().exists(table_dir_of(engine, db, candidate))) continue;
                renamed = candidate;
                break;
            }
        }
        if (renamed && engine.files().exists(dir)) {
            claimed.insert(*renamed);
            parked.forget_table(db, name, &*renamed);
            engine.memtables()->remove_table(std::string(db), name);
            engine.invalidate_hot_store(db, name);
            engine.segment_manager()->remove_table_state(db, name);
            engine.segment_manager()->invalidate_table_caches(dir);
            engine.files().rename(dir, table_dir_of(engine, db, *renamed));
            engine.files().sync_directory(engine.data_dir() / std::string(db));
            register_tails(engine, db, *renamed, *now->get_table(*renamed));
            continue;
        }
        if (engine.files().exists(dir) || !engine.memtables()->table_memtables(std::string(db), name).empty()) {
            retire_table(engine, db, name, parked);
        }
    }
    // Files of a table created for the first time are left from an earlier one of the name.
    if (!now) return;
    for (const auto& [name, meta] : now->tables) {
        if (before.count(name) || claimed.count(name)) continue;
        if (engine.files().exists(table_dir_of(engine, db, name))) retire_table(engine, db, name, parked);
    }
}

void apply_catalog(Engine& engine, const CatalogEvent& e, ParkedMemtables& parked) {
    const fs::path file = schema::catalog_path(engine.data_dir() / "meta", e.database);
    if (e.content.empty()) {
        retire_replaced_tables(engine, e.database, nullptr, parked);
        engine.files().try_unlink(file);
        engine.forget_database(e.database);
        durable_tail::generations::remove_dir_if_empty(*engine.context(), engine.data_dir() / e.database);
        return;
    }
    std::optional<schema::DatabaseCatalog> parsed;
    try {
        parsed = schema::DatabaseCatalog::deserialize(
            std::string_view(reinterpret_cast<const char*>(e.content.data()), e.content.size()));
    } catch (const std::exception&) {
        // Published anyway: the reload reports it, and the engine keeps the catalog it has.
    }
    if (parsed) retire_replaced_tables(engine, e.database, &*parsed, parked);
    publish_file(engine.files(), file, e.content);
    engine.reload_database_catalog(e.database);
}

// A snapshot lists the segments of one moment and brings no event that replaced one of them: a segment
// gone since can only be learnt from a newer snapshot.
[[noreturn]] void retake_snapshot(std::string_view db, std::string_view table, std::string_view segment) {
    throw DbError::storage(fmt::format("segment {}.{}/{} went away on the primary while its snapshot was applied; "
                                       "reconnecting for a newer snapshot",
                                       db, table, segment));
}

// The rows of these memtables are in a segment the standby holds now, or gone with one the primary removed.
void drop_memtables(Engine& engine, const fs::path& dir, const std::vector<segment::MemtableId>& ids) {
    if (ids.empty()) return;
    for (const segment::MemtableId& id : ids) durable_tail::api::write_clear_marker(*engine.context(), dir, id);
    engine.memtables()->drop_memtable_data(ids);
}

void apply_segment_update(Engine& engine, const segment::SegmentEvent& e, std::uint64_t seq, ApplyContext& c) {
    const fs::path dir = table_dir_of(engine, e.database, e.table);
    std::optional<std::vector<std::uint8_t>> bytes =
        fetch_segment(c.stream, c.deferred, e.database, e.table, e.segment, fetch_limit(engine), engine.files());
    if (!bytes) {
        if (seq == 0) retake_snapshot(e.database, e.table, e.segment);
        // The flush's rows are only in its memtables here: they stay until the event that took the
        // segment away, which brings its replacement or says the rows are gone.
        if (!e.memtable_ids.empty()) c.parked.park({e.database, e.table, e.segment}, e.memtable_ids);
        log::info(kApplierTarget, "segment already replaced on the primary; its memtables stay until the event that replaced it",
                  {{"seq", seq}, {"db", e.database}, {"table", e.table}, {"segment", e.segment},
                   {"memtables", e.memtable_ids.size()}});
        return;
    }
    StagedSegment staged = stage_segment(engine, dir / e.segment, *bytes);
    log::info(kApplierTarget, "standby fetched segment",
              {{"seq", seq}, {"db", e.database}, {"table", e.table}, {"segment", e.segment}, {"bytes", bytes->size()}});
    // Readers see the flushed rows in the memtables or in the segment, never in both.
    engine.segment_manager()->with_table_write_gate(e.database, e.table, [&] {
        commit_segment(engine, staged);
        drop_memtables(engine, dir, e.memtable_ids);
    });
}

void apply_replacement(Engine& engine, const segment::SegmentReplacementEvent& e, std::uint64_t seq, ApplyContext& c) {
    const fs::path dir = table_dir_of(engine, e.database, e.table);
    std::vector<std::string> gone;
    std::vector<StagedSegment> staged;
    for (const std::string& name : e.added) {
        std::optional<std::vector<std::uint8_t>> bytes =
            fetch_segment(c.stream, c.deferred, e.database, e.table, name, fetch_limit(engine), engine.files());
        if (!bytes) {
            if (seq == 0) retake_snapshot(e.database, e.table, name);
            gone.push_back(name);
            continue;
        }
        staged.push_back(stage_segment(engine, dir / name, *bytes));
    }
    std::vector<segment::MemtableId> released;
    for (const std::string& name : e.removed) {
        for (const segment::MemtableId& id : c.parked.take({e.database, e.table, name})) {
            if (std::find(released.begin(), released.end(), id) == released.end()) released.push_back(id);
        }
    }
    // The rewrite's result and the end of what it replaced, as one change for readers.
    engine.segment_manager()->with_table_write_gate(e.database, e.table, [&] {
        for (StagedSegment& s : staged) commit_segment(engine, s);
        for (const std::string& name : e.removed) {
            remove_segment_file(engine.files(), dir / name);
            forget_cached(engine, dir / name);
        }
        if (gone.empty()) drop_memtables(engine, dir, released);
    });
    if (gone.empty()) return;
    // The replacement was replaced in turn: the rows wait for that event instead.
    for (const std::string& name : gone) {
        if (!released.empty()) c.parked.park({e.database, e.table, name}, released);
    }
    log::info(kApplierTarget, "replacement segment already replaced on the primary",
              {{"seq", seq}, {"db", e.database}, {"table", e.table}, {"segments", gone.size()},
               {"memtables", released.size()}});
}

void apply_removal(Engine& engine, std::string_view db, std::string_view table, const std::vector<std::string>& names,
                   ParkedMemtables& parked) {
    const fs::path dir = table_dir_of(engine, db, table);
    std::vector<segment::MemtableId> tails;
    for (const std::string& name : names) {
        if (std::optional<segment::MemtableId> id = removed_tail(name)) {
            // The tail, its sidecars and its rows go; the marker keeps them gone after a restart.
            tails.push_back(*id);
            continue;
        }
        // Rows parked for a segment the primary deleted outright went with it.
        for (const segment::MemtableId& id : parked.take({std::string(db), std::string(table), name})) tails.push_back(id);
        remove_segment_file(engine.files(), dir / name);
        forget_cached(engine, dir / name);
    }
    drop_memtables(engine, dir, tails);
}

void apply_delete_bitmap(Engine& engine, const segment::DeleteBitmapEvent& e) {
    const fs::path path = table_dir_of(engine, e.database, e.table) / e.segment;
    if (!engine.files().exists(path)) return;
    segment::reader::write_delete_bitmap(*engine.context(), path, e.bitmap, e.deleted_count, std::nullopt);
    forget_cached(engine, path);
}

std::uint64_t memtable_rows(Engine& engine, const std::string& db, const std::string& table) {
    std::uint64_t rows = 0;
    for (const auto& [key, n] : engine.memtables()->partition_row_counts(db, table)) rows += n;
    return rows;
}

// The primary ships its catalog with DDL only, so the standby's counts follow what it applies: a tail
// append by the rows its memtables gained, any other change of a table's rows by a recount.
void follow_row_counts(Engine& engine, const ReplicationEvent& event, std::uint64_t rows_before) {
    const auto recount = [&](const std::string& db, const std::string& table) {
        engine.recount_table_rows(db, table);
    };
    std::visit(Overloaded{
                   [&](const TailAppendEvent& e) {
                       const std::uint64_t after = memtable_rows(engine, e.database, e.table);
                       const auto delta = static_cast<std::int64_t>(after) - static_cast<std::int64_t>(rows_before);
                       if (delta != 0) engine.record_inserted_rows(e.database, e.table, delta, false, false);
                   },
                   [&](const TailSidecarEvent&) {},
                   [&](const segment::DeleteBitmapEvent& e) { recount(e.database, e.table); },
                   [&](const segment::SegmentEvent& e) { recount(e.database, e.table); },
                   [&](const segment::SegmentReplacementEvent& e) { recount(e.database, e.table); },
                   [&](const SegmentsRemovedEvent& e) { recount(e.database, e.table); },
                   [&](const CatalogEvent& e) { engine.recount_database_rows(e.database); },
                   [&](const UserStoreEvent&) {},
               },
               event.body);
}

}  // namespace

std::uint64_t fetch_limit(const Engine& engine) {
    const std::uint64_t largest = engine.segment_manager()->sizing().max_segment_bytes;
    return largest > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : largest * 2;
}

fs::path parked_file_path(const fs::path& data_dir) { return data_dir / "wal" / "replication_parked"; }

ParkedMemtables load_parked(const Engine& engine) {
    ParkedMemtables parked;
    const fs::path path = parked_file_path(engine.data_dir());
    if (!engine.files().exists(path)) return parked;
    const std::vector<std::uint8_t> bytes = engine.files().read_file(path);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto unreadable = [&](std::string_view line) {
        return DbError::storage(fmt::format("replication parked list unreadable: {}", log::escape_text(line)));
    };
    const auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        std::vector<std::string_view> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        if (fields.size() < 4) throw unreadable(line);
        ParkedMemtables::Key key{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
        check_table(key.database, key.table);
        check_segment(key.segment);
        std::vector<segment::MemtableId> ids;
        for (std::size_t f = 3; f < fields.size(); ++f) {
            if (fields[f].size() != 32) throw unreadable(line);
            segment::MemtableId id{};
            for (std::size_t b = 0; b < id.size(); ++b) {
                const int hi = hex(fields[f][2 * b]);
                const int lo = hex(fields[f][2 * b + 1]);
                if (hi < 0 || lo < 0) throw unreadable(line);
                id[b] = static_cast<std::uint8_t>(hi * 16 + lo);
            }
            ids.push_back(id);
        }
        parked.by_segment[std::move(key)] = std::move(ids);
    }
    return parked;
}

void save_parked(const Engine& engine, ParkedMemtables& parked) {
    if (!parked.dirty) return;
    const fs::path path = parked_file_path(engine.data_dir());
    if (parked.by_segment.empty()) {
        engine.files().unlink_if_exists(path);
    } else {
        std::string text;
        for (const auto& [key, ids] : parked.by_segment) {
            text += key.database + '\t' + key.table + '\t' + key.segment;
            for (const segment::MemtableId& id : ids) {
                text += '\t';
                for (const std::uint8_t b : id) text += fmt::format("{:02x}", b);
            }
            text += '\n';
        }
        publish_file(engine.files(), path,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    parked.dirty = false;
}

fs::path publish_temp_path(const fs::path& target) { return fs::path(target).replace_extension("repl_tmp"); }

void publish_file(const platform::FileLayer& files, const fs::path& target, std::span<const std::uint8_t> bytes,
                  unsigned mode) {
    files.create_directories(target.parent_path());
    files.replace_atomic(
        target, bytes,
        {.temp_path = publish_temp_path(target), .before_rename_step = kPublishBeforeRename, .mode = mode});
}

void remove_segment_file(const platform::FileLayer& files, const fs::path& segment) {
    try {
        if (!files.exists(segment)) return;
    } catch (const DbError&) {
        return;
    }
    files.try_unlink(segment);
    files.try_unlink(fs::path(segment).replace_extension("meta"));
}

void apply_event(const ReplicationEvent& event, std::uint64_t seq, Engine& engine, AppliedSeqFile& applied,
                 ApplyContext connection, bool record) {
    check_names(event);
    // What the tail replay remembers of a tail holds only while tail appends and sidecars alone touch it.
    if (!std::holds_alternative<TailAppendEvent>(event.body) &&
        !std::holds_alternative<TailSidecarEvent>(event.body)) {
        connection.tail_rows.tails.clear();
    }
    const TailAppendEvent* append = std::get_if<TailAppendEvent>(&event.body);
    // Every other kind syncs its own writes, which must not reach the disk before the batch's tails do.
    if (connection.unsynced && append == nullptr && !std::holds_alternative<TailSidecarEvent>(event.body)) {
        sync_unsynced(engine, *connection.unsynced);
    }
    const std::uint64_t rows_before = append != nullptr ? memtable_rows(engine, append->database, append->table) : 0;
    std::visit(Overloaded{
                   [&](const TailAppendEvent& e) {
                       apply_tail_append(e, seq, engine, connection.tail_rows, connection.unsynced);
                   },
                   [&](const TailSidecarEvent& e) { apply_tail_mutation(e, seq, engine, connection.unsynced); },
                   [&](const segment::DeleteBitmapEvent& e) { apply_delete_bitmap(engine, e); },
                   [&](const segment::SegmentEvent& e) { apply_segment_update(engine, e, seq, connection); },
                   [&](const segment::SegmentReplacementEvent& e) { apply_replacement(engine, e, seq, connection); },
                   [&](const SegmentsRemovedEvent& e) {
                       apply_removal(engine, e.database, e.table, e.segments, connection.parked);
                   },
                   [&](const CatalogEvent& e) { apply_catalog(engine, e, connection.parked); },
                   [&](const UserStoreEvent& e) {
                       // Password hashes: readable by the server's user alone, as the primary keeps them.
                       publish_file(engine.files(), engine.data_dir() / "meta" / "auth.json", e.content, 0600);
                       engine.auth()->reload();
                   },
               },
               event.body);
    try {
        follow_row_counts(engine, event, rows_before);
    } catch (const DbError& e) {
        // A count is a statistic: the event stands, and the next change of the table counts it again.
        log::warn(kApplierTarget, "standby could not follow a table's row count", {{"seq", seq}, {"error", e.display()}});
    }
    // Before the event counts as applied: a restart must still know which memtables wait for which event.
    save_parked(engine, connection.parked);
    if (!record) return;
    if (connection.unsynced) sync_unsynced(engine, *connection.unsynced);
    applied.record(seq);
}

void record_batch(Engine& engine, AppliedSeqFile& applied, UnsyncedWrites& unsynced, std::uint64_t seq,
                  common::exec_pool::Pending& recording) {
    sync_unsynced(engine, unsynced);
    if (recording.active()) recording.wait();
    recording = common::exec_pool::submit([&applied, seq] { applied.record(seq); });
}

}  // namespace korvel::net::standby
