// The engine's open sequence (the recovery order the storage layer relies on), its shutdown and the
// small services around its stores.

#include "sql/execution/engine/engine.h"

#include "sql/execution/engine/warm_up.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/ddl/recovery.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/catalog/auto_increment.h"
#include "storage/catalog/drop_files.h"
#include "storage/catalog/schema/catalog_files.h"
#include "storage/durable_tail/commit_intent.h"
#include "storage/durable_tail/durable_rows.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/recovery.h"
#include "storage/hot_store/manager.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/memtable/txn_mutations.h"
#include "storage/replication/replication.h"
#include "storage/segment/path_text.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment_manager/data_dir_names.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reader_cache.h"
#include "storage/segment_manager/write_work.h"
#include "storage/spill/spill.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;
namespace schema = storage::catalog::schema;
using storage::durable_tail::LiveTailRecord;
using storage::segment_manager::SegmentManager;

namespace {

constexpr std::string_view kEngineTarget = "korvel::sql::execution::engine";

using TableName = std::pair<std::string, std::string>;
using RecoveredTails = std::map<TableName, std::vector<LiveTailRecord>>;

// Two settings are adjusted so that the sizes agree: the largest segment is never below the seal
// size, and a row group holds at least one row. With a seal size of 64 and a maximum of 16,
// max_segment_bytes becomes 64; a row target of 0 becomes 1.
storage::segment_manager::SegmentSizing segment_sizing(const common::config::EngineStorageSettings& s) {
    storage::segment_manager::SegmentSizing sizing;
    sizing.min_seal_bytes = s.min_segment_seal_size_bytes;
    sizing.max_segment_bytes = std::max(s.max_segment_size_bytes, s.min_segment_seal_size_bytes);
    sizing.row_group_rows = std::max<std::uint64_t>(s.row_group_target_rows, 1);
    return sizing;
}

// Every catalog file of `meta/catalogs`, then the default database's, then one catalog per database
// directory without one. A catalog that cannot be loaded leaves its database out; only the default one
// must, and it is settled before any catalog is created, so that a failed open writes none. The system's
// own directory names are no databases, also where an older start-up left a catalog file for one.
CatalogMap load_catalogs(const platform::FileLayer& files, const fs::path& data_dir, const std::string& default_db) {
    // Filled in three passes. The first two settle the listed catalogs and the default one; the
    // last looks at the directories under the data directory and adds only names the map does not
    // hold yet, so it never replaces a catalog loaded earlier.
    CatalogMap map;
    const fs::path meta = data_dir / "meta";
    const fs::path catalog_dir = meta / "catalogs";
    if (files.exists(meta) && files.exists(catalog_dir)) {
        std::vector<fs::path> entries;
        try {
            entries = files.list(catalog_dir);
        } catch (const DbError&) {
            // A listing that fails counts as an empty one. The default catalog is still loaded
            // below, and the directory pass can still find the other databases.
            entries.clear();
        }
        for (const fs::path& entry : entries) {
            if (entry.extension() != ".json") continue;
            // A file name with no UTF-8 form gives no stem and is skipped, since the stem becomes
            // the database name and the map key.
            std::optional<std::string> stem = storage::segment::path_text::utf8_file_name(entry.stem());
            if (!stem || storage::segment_manager::is_reserved_data_dir_name(*stem)) continue;
            try {
                map.insert_or_assign(*stem, schema::load_or_create_catalog(files, meta, *stem));
            } catch (const DbError&) {
            }
        }
    }
    // This call stands outside any try block: a DbError here leaves the function and ends
    // Engine::open. It also covers a default catalog whose load failed in the loop above, as that
    // one is still missing from the map.
    if (!map.contains(default_db)) map.emplace(default_db, schema::load_or_create_catalog(files, meta, default_db));
    std::vector<fs::path> dirs;
    try {
        if (files.exists(data_dir)) dirs = files.list(data_dir);
    } catch (const DbError&) {
        dirs.clear();
    }
    for (const fs::path& dir : dirs) {
        if (!storage::segment_manager::is_plain_directory(files, dir)) continue;
        std::optional<std::string> name = storage::segment_manager::database_dir_name(dir);
        // The check on the map keeps load_or_create_catalog from running again for databases
        // already loaded, the default one included.
        if (!name || map.contains(*name)) continue;
        try {
            map.emplace(*name, schema::load_or_create_catalog(files, meta, *name));
        } catch (const DbError&) {
        }
    }
    return map;
}

// The value of an auto-increment column as a counter sees it: none for NULL, non-positive and
// non-integer values (they take nothing from the counter's range).
std::optional<std::uint64_t> counter_value(const types::ScalarValue& v) {
    if (v.is_null()) return std::nullopt;
    switch (v.data_type()) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
            // The sign is tested before the cast: -1 cast to an unsigned 64-bit value would be
            // 18446744073709551615, and the counter would be told that its whole range is used up.
            if (v.as_i64() <= 0) return std::nullopt;
            return static_cast<std::uint64_t>(v.as_i64());
        case types::DataType::UInt8:
        case types::DataType::UInt16:
        case types::DataType::UInt32:
        case types::DataType::UInt64:
            return v.as_u64();
        default:
            return std::nullopt;
    }
}

// The largest value of the table's column `position` in its segments (by their zone maps) and in the rows
// of its recovered tails. Catalog saves are throttled, so rows written after the last save hold values the
// saved counter has not reached.
std::optional<std::uint64_t> largest_stored_value(SegmentManager& segments, const storage::segment::StorageContext& ctx,
                                                  const fs::path& table_dir, const std::string& database,
                                                  const std::string& table, const schema::TableMeta& meta,
                                                  std::size_t position, const std::vector<LiveTailRecord>& tails) {
    // Stays empty until a usable value is seen, so a table without rows, or with only NULLs in the
    // column, returns nullopt and the caller leaves its counter alone.
    std::optional<std::uint64_t> largest;
    const auto take = [&](std::optional<std::uint64_t> v) {
        if (v && (!largest || *v > *largest)) largest = v;
    };
    if (ctx.files().exists(table_dir)) {
        for (const fs::path& segment : segments.list_sealed_segments(database, table, table_dir)) {
            // Only the zone's maximum is needed, so the rows of a segment are not read. A segment
            // without a zone map for the column adds nothing.
            if (auto zone = segments.segment_column_zone_map(segment, meta.columns, position)) take(counter_value(zone->max));
        }
    }
    // In a tail the column is looked up by name in the batch's own schema, not by `position`,
    // which is an index into the table's columns. A batch without that column is passed over.
    const std::string& column = meta.columns[position].name;
    for (const LiveTailRecord& tail : tails) {
        auto rows = storage::durable_tail::memtable::read_spilled_tail(ctx, table_dir, tail.memtable_id, meta.columns);
        if (!rows) continue;
        const types::RecordBatch& batch = rows->second;
        std::optional<std::size_t> at = types::Schema::column_index(batch.schema().columns, column);
        if (!at) continue;
        const types::ColumnArray& values = batch.columns()[*at];
        // A tail has no zone map to ask here, so each of its values is looked at.
        for (std::size_t i = 0; i < values.len(); ++i) take(counter_value(values.scalar(i)));
    }
    return largest;
}

}  // namespace

// Meant only for results that carry a count. A result holding another alternative of the variant
// throws InternalFault rather than passing for zero affected rows.
std::uint64_t QueryResult::affected_count() const {
    const Affected* a = std::get_if<Affected>(&value);
    if (!a) throw InternalFault("affected count asked of a result with rows");
    return a->count;
}

Engine::Engine(Token) {}

// Also runs when a step of `open` throws, because the half-built engine is already owned by a
// shared_ptr there; shutdown therefore has to cope with members that were never set.
Engine::~Engine() { shutdown(); }

// Reaches through batch_writer_, so it may be called only after `open` has created the writer. The
// tail recovery loop, which registers memtables, comes after that point for this reason.
const std::shared_ptr<storage::memtable::MemtableStore>& EngineServices::memtables() const {
    return batch_writer_->memtables();
}

// Goes from the files upwards: the storage context, interrupted drops and commits, the segment
// manager, the batch writer, the recovered tails, replication, the counters, and last the threads
// and warm-up that use all of these. Many steps read what an earlier one set, so moving one means
// checking what it uses.
std::shared_ptr<Engine> Engine::open(const common::config::EngineStorageSettings& settings,
                                     const common::config::PubSubSettings& pubsub, EngineOptions options) {
    // Built up step by step: a failed step destroys it, which stops what was started.
    auto engine = std::make_shared<Engine>(Token{});
    Engine& e = *engine;
    e.data_dir_ = settings.data_dir;
    e.default_database_ = settings.default_database;
    e.clock_ = std::move(options.clock);
    // The transaction-mutation registry is empty until a statement runs; the context takes it from the start.
    e.txn_mutations_ = std::make_shared<storage::memtable::TxnMutations>();
    storage::segment::StorageSettings storage_settings = storage::segment::StorageSettings::installed();
    // Changes only this engine's copy of the installed settings; without the option the installed
    // timeouts stay in force.
    if (options.lock_timeouts) storage_settings.lock_timeouts = *options.lock_timeouts;
    e.ctx_ = storage::durable_tail::install({.files = std::move(options.files),
                                             .durable_rows = nullptr,
                                             .txn_mutations = e.txn_mutations_,
                                             .replication = std::make_shared<storage::segment::ReplicationSink>(),
                                             .settings = std::move(storage_settings),
                                             .pool = {}});
    // options.files was moved into the context above, so from here on the file layer is reached
    // only through this reference, which is good for as long as the context lives.
    const platform::FileLayer& files = e.ctx_->files();

    // Spill files of a process that died are owned by no one; operators of this run make new ones.
    storage::spill::remove_orphans(files);
    // Comes before load_catalogs, which creates a catalog for a database directory that has none:
    // the remains of an unfinished drop must be settled before that scan sees them.
    storage::catalog::recover_database_drops(files, e.data_dir_);
    CatalogMap catalogs = load_catalogs(files, e.data_dir_, e.default_database_);
    // These three need the loaded catalogs, and they run before the loops below walk the tables to
    // set segment options, recover tails and build counters.
    execution::ddl::recover_drop_tombstones(files, e.data_dir_, catalogs);
    execution::ddl::recover_table_tombstones(files, e.data_dir_, catalogs);
    execution::ddl::recover_rename_tombstones(files, e.data_dir_, catalogs);
    // Before any tail or delete journal is judged: a COMMIT cut short takes back its rows, and with them
    // the deletes that wait on them.
    storage::durable_tail::commit_intent::resolve_at_start(*e.ctx_, e.data_dir_);

    // Opened only after the commit intents are resolved, so the manager does not start on rows
    // that a cut-short COMMIT still has to take back.
    e.segments_ = SegmentManager::open(e.ctx_, e.data_dir_, segment_sizing(settings));
    // The sums the scans remember of a segment go with every rewrite or removal the manager is told of.
    (void)e.segments_->set_cache_listener([](const fs::path& path, bool exact) {
        // An exact path names one segment, whose sums alone are dropped. Otherwise the path is a
        // prefix, and the sums of every segment beneath it go.
        if (exact) {
            scan::aggregate_meta::sum_cache::invalidate_segment(path);
        } else {
            scan::aggregate_meta::sum_cache::invalidate_prefix(path);
        }
    });
    SegmentManager::spawn_flush_thread(e.segments_);
    for (const auto& [db, catalog] : catalogs) {
        for (const auto& [name, meta] : catalog.tables) {
            if (meta->partition_type != storage::catalog::schema::PartitionType::None) {
                e.segments_->set_table_partitioned(db, name, true);
            }
            if (!meta->compression_level) continue;
            std::optional<std::uint32_t> level;
            // Three cases: a table without a stored level is skipped above and keeps the manager's
            // default handling; a positive one such as 3 is passed on as 3; zero or a negative one
            // is passed on as nullopt.
            if (*meta->compression_level > 0) level = static_cast<std::uint32_t>(*meta->compression_level);
            e.segments_->set_table_compression_level(db, name, level);
        }
    }

    e.pubsub_ = ChangeHub::create(pubsub, options.push_encoder);
    // When pubsub is off a disabled object is made instead of a null pointer, so install_reliable
    // below is given an object in both cases.
    e.reliable_pubsub_ = pubsub.enabled ? ReliablePubSub::open(pubsub, e.data_dir_ / "pubsub", files)
                                        : ReliablePubSub::disabled();
    e.pubsub_->install_reliable(e.reliable_pubsub_);
    e.segments_->set_pubsub_hub(e.pubsub_);

    // Replication settings in the options replace the process-wide ones as a whole; the two are
    // not merged field by field.
    const common::config::ReplicationSettings replication =
        options.replication ? *options.replication : common::config::replication_settings();
    // Decides three things below: the writer is made read-only, no flush epoch is advanced, and
    // tail sidecars are kept rather than folded.
    const bool standby = common::config::is_standby_role(replication.role);
    storage::batch_writer::BatchWriterConfig writer_config = storage::batch_writer::config_from_settings(settings);
    writer_config.read_only = standby;
    // Takes the segment manager and the hub, so both must exist by now. The memtable store used
    // from here on belongs to this writer.
    e.batch_writer_ = storage::batch_writer::BatchWriter::create(writer_config, e.segments_, e.pubsub_);

    RecoveredTails recovered;
    std::set<TableName> spilled;
    for (const auto& [db, catalog] : catalogs) {
        for (const auto& [name, meta] : catalog.tables) {
            const fs::path table_dir = e.data_dir_ / db / name;
            // An intent left behind is a flush cut short, maybe after its rows reached the segment and before
            // the table's flush epoch moved on: an index state kept at that epoch would be trusted without them.
            if (!standby) {
                namespace tail = storage::durable_tail;
                const std::vector<tail::TailFileEntry> entries =
                    tail::generations::list_entries(*e.ctx_, tail::tail_dir_of(table_dir));
                // One flush entry is enough, and the epoch moves once per table however many were
                // left behind.
                if (std::any_of(entries.begin(), entries.end(),
                                [](const tail::TailFileEntry& f) { return f.kind == tail::TailFileKind::Flush; })) {
                    e.segments_->advance_flush_epoch(db, name);
                }
            }
            std::vector<LiveTailRecord> tails =
                storage::durable_tail::recovery::recover_table_tails(
                    *e.ctx_, table_dir, meta->columns,
                    standby ? storage::durable_tail::recovery::SidecarFold::Keep
                            : storage::durable_tail::recovery::SidecarFold::Fold);
            // Tails without durable rows are dropped first, so `spilled` and `recovered` name only
            // tables that really got rows back.
            std::erase_if(tails, [](const LiveTailRecord& t) { return t.durable_rows == 0; });
            for (const LiveTailRecord& t : tails) {
                // Only the identity, the row count and the path of the tail are registered here;
                // the rows are not passed along. The counter pass below reads them from the tail
                // file by the same memtable id.
                e.memtables()->register_recovered(t.memtable_id, db, name, t.partition_key, meta->columns,
                                                  t.durable_rows, t.tail_path);
                spilled.emplace(db, name);
                log::info(kEngineTarget, "recovered durable low-rate memtable tail (spilled)",
                          {{"db", db}, {"table", name}, {"rows", t.durable_rows}});
            }
            // Kept for the auto-increment pass. The vector is moved from here, so this has to stay
            // after the loop that registers its tails.
            if (!tails.empty()) recovered.emplace(TableName{db, name}, std::move(tails));
        }
    }

    // The same registry the storage context was given at the start, so the memtables and the
    // context see one set of transaction mutations.
    e.memtables()->set_txn_mutations(e.txn_mutations_);

    e.replication_role_ = replication.role;
    // Only a primary keeps a log. The log and the committer are each given the other, and the
    // context's replication sink is connected as well. The engine takes over the pointer last,
    // because the calls before it still use `log`.
    if (common::config::is_primary_role(replication.role)) {
        std::shared_ptr<storage::replication::ReplicationLog> log =
            storage::replication::ReplicationLog::open(replication.ring_capacity, e.data_dir_, files);
        storage::replication::install(log, e.ctx_->replication());
        log->attach_committer(e.batch_writer_->committer());
        e.batch_writer_->committer()->attach_replication_log(log);
        e.replication_log_ = std::move(log);
    }

    // Done before the counter pass and the row recount, which both read the segments.
    storage::segment::reader::replay_footer_rollbacks(*e.ctx_, e.data_dir_);
    e.auth_ = storage::catalog::auth::load_from_data_dir(files, e.data_dir_);

    e.auto_increment_ = std::make_shared<storage::catalog::AutoIncrementRegistry>();
    for (auto& [db, catalog] : catalogs) {
        // The names are copied so that table_mut is not called while catalog.tables is being
        // iterated.
        std::vector<std::string> names;
        names.reserve(catalog.tables.size());
        for (const auto& [name, meta] : catalog.tables) names.push_back(name);
        for (const std::string& name : names) {
            const schema::TableMeta& current = *catalog.get_table(name);
            auto column = std::find_if(current.columns.begin(), current.columns.end(),
                                       [](const types::ColumnDef& c) { return c.auto_increment; });
            if (column == current.columns.end()) continue;
            // Worked out from `current` before table_mut is called; afterwards only the index is
            // used, so nothing depends on the earlier reference or iterator staying valid.
            const auto position = static_cast<std::size_t>(column - current.columns.begin());
            schema::TableMeta& meta = *catalog.table_mut(name);
            // Zero stands for a counter never saved. It then starts one past the row count: 41
            // rows give 42, and a negative count is treated as 0 and gives 1.
            if (meta.auto_increment_next_value == 0) {
                meta.auto_increment_next_value = static_cast<std::uint64_t>(std::max<std::int64_t>(meta.row_count, 0)) + 1;
            }
            storage::catalog::AutoIncrementCounterPtr counter = e.auto_increment_->register_counter(
                db, name, meta.columns[position].name, meta.auto_increment_next_value);
            auto tails = recovered.find(TableName{db, name});
            // An empty vector to refer to when the table has no recovered tails; with it the
            // conditional below yields a reference in both cases and copies no tails.
            static const std::vector<LiveTailRecord> kNoTails;
            if (std::optional<std::uint64_t> largest =
                    largest_stored_value(*e.segments_, *e.ctx_, e.data_dir_ / db / name, db, name, meta, position,
                                         tails == recovered.end() ? kNoTails : tails->second)) {
                // Raises the start value where stored rows are ahead of the catalog. If the
                // catalog says 10 and a segment or tail holds 25, the counter is shown 25 before
                // any INSERT can draw from it.
                counter->observe(*largest);
            }
            // Written back so that the catalog entry and the live counter start from the same
            // number.
            meta.auto_increment_next_value = counter->current();
        }
    }

    e.index_manager_ = std::make_shared<storage::index::IndexManager>(e.data_dir_, e.segments_);
    e.hot_store_ = storage::hot_store::HotStoreManager::from_settings(settings);
    e.baselines_ = PerformanceBaselineStore::open(e.data_dir_, {.files = e.files()});

    e.catalogs_ = std::make_shared<Catalogs>();
    // The local `catalogs` is emptied here. Later steps must go through e.catalogs_, and take its
    // lock, since the compaction thread started below shares it.
    e.catalogs_->map = std::move(catalogs);
    e.bulk_ = std::make_unique<bulk::BulkLoader>(e, replication.role);
    // A plain pointer into the object that bulk_ owns: it is valid only while bulk_ keeps this
    // loader.
    e.direct_writes_ = e.bulk_.get();

    // The counts in the catalogs are those last saved: a standby's are the primary's, and a process that
    // died saved its own up to a second (or half a million rows) late. The segments and the recovered
    // memtables hold the rows themselves; counted before compaction may rewrite a segment under the count.
    {
        std::vector<std::string> databases;
        {
            // The names are copied under the shared lock and the lock is released before the
            // recounts, so no recount runs with it held.
            std::shared_lock read(e.catalogs_->lock);
            for (const auto& [db, catalog] : e.catalogs_->map) databases.push_back(db);
        }
        for (const std::string& db : databases) e.recount_database_rows(db);
    }
    {
        // The thread is started outside threads_mu_; the mutex covers only the storing of the
        // handle, which background_threads reads under the same lock.
        auto handle = spawn_auto_compact_thread(e.segments_, e.data_dir_, e.catalogs_, e.index_manager_,
                                                e.memtables(), AutoCompactSettings::from_settings(settings),
                                                options.threads);
        std::lock_guard lock(e.threads_mu_);
        e.auto_compact_thread_ = std::move(handle);
    }
    e.throttle_.reset(e.now());
    e.query_registry_ = query_registry::QueryRegistry::create();

    if (settings.hot_warmup_enabled) warm_up_hot_stores(e);
    // Must follow the warm-up: whatever it loaded for a table with recovered tails is discarded
    // here. The set holds each table once, however many tails it had.
    for (const auto& [db, table] : spilled) e.invalidate_hot_store(db, table);
    return engine;
}

// Clears two places together, the hot store's data for the table and the marks the memtables keep
// for it. A caller that cleared only one would leave the other describing the old state.
void EngineServices::invalidate_hot_store(std::string_view database, std::string_view table) {
    const std::string db(database);
    const std::string name(table);
    hot_store_->invalidate(db, name);
    memtables()->clear_table_marks(db, name);
}

// Returns nullopt, with no thread started, when both kinds of cleanup are switched off. Otherwise
// everything the thread needs is gathered in one shared state that the thread's function holds on
// to, so the state lives as long as that function does.
std::optional<common::thread_supervisor::SupervisedThread> spawn_auto_compact_thread(
    const std::shared_ptr<SegmentManager>& segments, const fs::path& data_dir, const std::shared_ptr<Catalogs>& catalogs,
    const std::shared_ptr<storage::index::IndexManager>& index_manager,
    const std::shared_ptr<storage::memtable::MemtableStore>& memtables, const AutoCompactSettings& settings,
    BackgroundTiming timing) {
    if (!settings.delete_cleanup_enabled && !settings.fragmentation_cleanup_enabled) return std::nullopt;
    auto state = std::make_shared<AutoCompactState>();
    state->settings = settings;
    state->data_dir = data_dir;
    state->segments = segments;
    state->catalogs = catalogs;
    state->index_manager = index_manager;
    state->memtables = memtables;
    state->timing = std::move(timing);
    // Read from the state, because `timing` was moved into it just above.
    const common::thread_supervisor::Limits limits = state->timing.limits;
    // The supervisor gets the state's own flag, so a stop asked through the handle is seen by the
    // loop working on that state.
    const common::thread_supervisor::StopFlag stop = state->stop;
    return common::thread_supervisor::SupervisedThread::spawn(
        "korvel-auto-compact", stop, [state] { auto_compact_thread(*state); }, limits);
}

// Takes ownership either way. It returns true when the engine keeps the thread; with one already
// installed, or after shutdown, the thread is stopped and the result is false.
bool Engine::install_close_of_day_thread(common::thread_supervisor::SupervisedThread thread) {
    {
        std::lock_guard lock(threads_mu_);
        // Both tests and the store happen under one lock, so of two callers at the same time only
        // one can install its thread.
        if (!shut_down_ && !close_of_day_thread_) {
            close_of_day_thread_ = std::move(thread);
            return true;
        }
    }
    // Reached with the lock released, so background_threads and other users of threads_mu_ do not
    // wait while the refused thread stops.
    thread.stop();
    return false;
}

// Lists only the threads actually held: the result is empty when compaction is switched off and no
// close-of-day thread was installed.
std::vector<std::string> Engine::background_threads() const {
    std::lock_guard lock(threads_mu_);
    std::vector<std::string> out;
    if (auto_compact_thread_) out.push_back(auto_compact_thread_->name());
    if (close_of_day_thread_) out.push_back(close_of_day_thread_->name());
    return out;
}

}  // namespace korvel::sql::execution::engine
