// The columnar bulk insert: refusals and framing, privileges, the key checks, the segment write, the feed
// of a HOT table's resident store, the index refresh and the table's row count.

#include "sql/execution/engine/bulk/bulk_insert.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/config/settings.h"
#include "common/insert_profile.h"
#include "sql/execution/dml_insert/constraint_lock.h"
#include "sql/execution/dml_insert/constraints.h"
#include "sql/execution/engine/bulk/bulk_keys.h"
#include "sql/execution/services/hot_feed_guard.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/auto_increment.h"
#include "base/utf8.h"
#include "storage/codec/zstd.h"
#include "storage/hot_store/keys.h"
#include "storage/index/index_manager.h"
#include "storage/memtable/store.h"
#include "storage/segment_writer/bulk_decode.h"
#include "storage/segment_writer/direct_bulk.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace log = common::log;
namespace schema = storage::catalog::schema;
namespace seg_helpers = storage::segment_manager::helpers;
namespace direct_bulk = storage::segment_manager::direct_bulk;
using BulkClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBulkInsertTarget = "korvel::sql::execution::engine::bulk";
// Compared with the first four bytes read as little-endian, so a frame starts with 28 B5 2F FD. A
// plain payload with a valid name cannot start that way: it would declare a name of 0xB528 = 46376
// bytes whose second byte, FD, never occurs in UTF-8.
constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
// Lets small, highly repetitive payloads through: 100 compressed bytes may still inflate to 800
// bytes plus 64 MiB.
constexpr std::uint64_t kInflateSlack = std::uint64_t{64} << 20;

// Marks the index whose refresh failed unusable, so that no later check trusts it without the new rows'
// keys; a failure to mark is logged and the refresh's error stands.
void invalidate_failed_index(storage::index::IndexManager& indexes, std::string_view database,
                             std::string_view table, std::string_view index) {
    // Callers run this inside a catch block and then rethrow, so an exception escaping here would
    // replace the refresh's own error.
    try {
        if (index == storage::index::index_manager::kPrimaryLocationIndex) {
            indexes.invalidate_snapshot(database, table, index);
        } else {
            indexes.mark_invalid(database, table, index);
        }
    } catch (...) {
        log::error(
            kBulkInsertTarget, "marking an index invalid after its failed refresh failed",
            {{"db", std::string(database)}, {"table", std::string(table)}, {"index", std::string(index)}});
    }
}

// The rows written go to the change-event subscribers as one inserted batch; publishing never fails the
// write, so rows that cannot be decoded again are not published.
void publish_bulk_rows(const std::shared_ptr<ChangeHub>& hub, std::string_view database, std::string_view table,
                       const storage::bulk_payload::BulkPayload& parsed, const schema::TableMeta& meta) {
    // Asked before decoding, so a table nobody subscribes to does not pay for turning the payload
    // into a batch.
    if (!hub || !hub->wants_changes(database, table)) return;
    try {
        hub->publish_inserted_batch(database, table, seg_helpers::decode_bulk_payload(parsed, meta.columns));
    } catch (const DbError&) {
    }
}

}  // namespace

namespace bulk {

std::uint64_t inflate_limit(std::uint64_t compressed) {
    constexpr std::uint64_t kCap = std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    // The test divides instead of multiplying, so neither the product nor the sum below can wrap.
    // For 1 MiB of input the result is 8 MiB + 64 MiB = 72 MiB.
    if (compressed > (kCap - kInflateSlack) / 8) return kCap;
    return compressed * 8 + kInflateSlack;
}

std::span<const std::uint8_t> plain_payload(std::span<const std::uint8_t> payload,
                                            std::vector<std::uint8_t>& inflated) {
    // Too short to hold the magic, and reading it would run past the end. The payload goes on
    // unchanged and the name check judges it: one byte is "too short", while 01 00 61 is the name
    // "a".
    if (payload.size() < 4) return payload;
    const std::uint32_t magic = base::load_u32(payload.data());
    if (magic != kZstdMagic) return payload;
    // Clamped to `size_t` so that the cast below cannot cut the limit down where `size_t` is
    // narrower than 64 bits.
    const std::uint64_t limit =
        std::min<std::uint64_t>(inflate_limit(payload.size()), std::numeric_limits<std::size_t>::max());
    try {
        inflated = storage::codec::zstd_decompress(payload, static_cast<std::size_t>(limit),
                                                   storage::codec::FrameSize::Untrusted);
    } catch (const DbError& e) {
        // Reported as a protocol error, like the other framing faults, because the bytes came from
        // the client.
        throw DbError::protocol(fmt::format("bulk payload zstd decompress failed: {}", e.message()));
    }
    return inflated;
}

// Reads a two-byte little-endian length and then that many bytes: 05 00 followed by "users" gives
// "users". The result views the payload, so it must be copied if it is to outlive it. A zero
// length passes and gives an empty name.
std::string_view payload_table_name(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) throw DbError::protocol("bulk payload too short");
    const std::size_t n = base::load_u16(payload.data());
    if (payload.size() - 2 < n) throw DbError::protocol("bulk payload truncated");
    const std::span<const std::uint8_t> name = payload.subspan(2, n);
    if (auto err = base::validate_utf8(name)) {
        throw DbError::protocol(fmt::format("invalid utf8: {}", err->message()));
    }
    return {reinterpret_cast<const char*>(name.data()), name.size()};
}

std::optional<std::uint64_t> largest_explicit_value(const storage::bulk_payload::BulkColumn& column,
                                                    std::uint64_t rows) {
    // Worked out once for the whole column, so the loop does not search for each value's bounds
    // again; null is passed on for a column that has no such ranges.
    const std::optional<seg_helpers::VariableRanges> ranges = seg_helpers::bulk_variable_ranges(column, rows);
    std::optional<std::uint64_t> largest;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::optional<std::uint64_t> v = dml_insert::constraints::explicit_auto_increment_value(
            seg_helpers::bulk_column_value(column, r, ranges ? &*ranges : nullptr));
        // The first value found seeds the maximum, which keeps "largest is 0" apart from "no
        // explicit value". In a signed column holding -3, 7 and 12, the -3 is passed over and the
        // result is 12.
        if (v && (!largest || *v > *largest)) largest = v;
    }
    return largest;
}

void profile_stage(std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed) {
    common::insert_profile::write_stage(platform::StdStream::Out, "direct_bulk_", stage, rows, elapsed);
}
}  // namespace bulk

// The refusals that need only the server's state come first, so a refused load costs no inflation.
// The payload is then unpacked just far enough to learn the table, the user's right to insert is
// checked, and the database's catalog is copied for `bulk_insert`.
bulk::CheckedBulkInsert bulk::BulkLoader::check_bulk_insert(std::string_view database,
                                                  std::span<const std::uint8_t> payload,
                                                  bool bulk_import_mode, std::string_view user) {
    if (common::config::is_primary_role(replication_role_)) {
        throw DbError::sql(
            "columnar bulk import is not allowed on a replication primary;                  use regular "
            "INSERTs "
            "(DURABLE)");
    }
    // Bulk messages never pass the read-only gate of `execute`.
    if (read_only()) throw DbError::sql("server is running as a replication standby and is read-only");
    bulk::CheckedBulkInsert checked;
    // Taken after the refusals but before inflating, so the "total" stage covers decompression and
    // whatever the caller does before `bulk_insert`.
    checked.start = BulkClock::now();
    checked.database = std::string(database);
    checked.bulk_import_mode = bulk_import_mode;

    // `plain` may view `checked.inflated`. Returning `checked` by value keeps that view good,
    // since moving a vector hands over its buffer without relocating the bytes.
    checked.plain = bulk::plain_payload(payload, checked.inflated);
    checked.table_name = std::string(bulk::payload_table_name(checked.plain));
    Session requester;
    requester.user = std::string(user);
    // Comes before the catalog lookup, so only a user who passed it can get the "does not exist"
    // answer below.
    check_table_privilege(requester, PermissionType::Insert, database, checked.table_name);

    std::shared_lock read(catalogs_->lock);
    const schema::DatabaseCatalog* found = catalog::find_database(catalogs_->map, database);
    if (!found) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    // Copied under the shared lock, which ends with this method. The load works on this snapshot,
    // so the table's keys can change meanwhile; `bulk_insert` compares them again once it holds
    // the constraint lock.
    checked.catalog = *found;
    return checked;
}

// Does the costly work (key encoding, slicing, compression) without a lock where it can, then
// holds the table's constraint lock from the key checks through the append to the index refresh.
// Letting go earlier would allow another load to check its keys against indexes that lack these
// rows. Once the append succeeds the rows stay, even if a later step throws.
std::uint64_t bulk::BulkLoader::bulk_insert(const bulk::CheckedBulkInsert& checked,
                                  const storage::bulk_payload::BulkPayload& parsed) {
    const std::string_view database = checked.database;
    const bool bulk_import_mode = checked.bulk_import_mode;
    const std::string& table_name = checked.table_name;
    const schema::DatabaseCatalog& catalog = checked.catalog;
    const auto total_start = checked.start;
    // The shared pointer keeps the table's definition alive for the whole load; `meta`, and
    // `table` when the definition carries a name, refer into it.
    const std::shared_ptr<const schema::TableMeta> entry = catalog.get_table_entry(table_name);
    if (!entry) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table_name));
    const schema::TableMeta& meta = *entry;
    // Locks, indexes, counters and the segment directory below all use this one spelling,
    // whichever way the payload wrote the name.
    const std::string& table = meta.name.empty() ? table_name : meta.name;
    direct_bulk::validate_bulk_schema(parsed, meta.columns);

    const bool hot_table = storage::hot_store::hot_key_column(meta).has_value();
    const bool should_feed = !bulk_import_mode && hot_table;

    // Declared outside the `try` so that it is still held when the handler at the end runs.
    // Inside, unwinding would destroy it before it could be poisoned.
    dml_insert::ConstraintInsertGuard constraint_lock;
    // An invariant broken anywhere under the stripe leaves the table's keys in doubt: poison it.
    try {
        bulk::BulkKeys keys;
        bool keyed = bulk::has_keys(meta);
        bool keys_prepared = false;
        // Runs at most once: up front when the snapshot shows keys, or in the lock loop when a key
        // was saved since. It works from the columns, not from the list of unique indexes, so a
        // changed list needs no second run.
        const auto prepare_keys = [&] {
            const auto start = BulkClock::now();
            keys = bulk::prepare_bulk_keys(table, parsed, meta.columns);
            keys_prepared = true;
            bulk::profile_stage("key_prepare", parsed.rows, BulkClock::now() - start);
        };
        if (keyed) prepare_keys();
        // Sliced and compressed before the constraint lock: loads into one keyed table then share only
        // their checks and appends.
        direct_bulk::PreparedBulk prepared =
            direct_bulk::prepare_bulk_append(*segments_, database, parsed, catalog, !bulk_import_mode);
        files().crash_point(bulk::kBeforeChecks);
        // The unique keys are those saved when the stripe was taken: a key saved since the catalog was read
        // checked the stored rows under the stripe, without these rows. A load into a table without keys
        // takes it shared, so such loads never wait for each other.
        std::shared_ptr<const schema::TableMeta> saved;
        // Points into `meta` or into `saved`, which owns the newer definition for as long as the
        // checks need it.
        const schema::TableMeta* keys_of = &meta;
        const auto wait_start = BulkClock::now();
        // Usually one round. If a table without keys gained one since the snapshot, the first
        // round finds it under the shared lock, lets go and comes back for the exclusive one; the
        // second round compares against the newer definition and leaves. Under the exclusive lock
        // a changed list is simply adopted, as no retry could gain a stronger lock.
        for (;;) {
            constraint_lock = keyed ? dml_insert::constraint_insert_lock(database, table)
                                    : dml_insert::constraint_insert_lock_shared(database, table);
            std::shared_ptr<const schema::TableMeta> now = table_meta(database, table);
            // If the table is no longer found, the load goes on with the keys it last saw.
            if (!now || now->unique_indexes == keys_of->unique_indexes) break;
            saved = std::move(now);
            keys_of = saved.get();
            if (!constraint_lock.shared() || !bulk::has_keys(*keys_of)) break;
            // Has to come before the next acquisition: the assignment evaluates its right side
            // first, so the exclusive request would otherwise wait for the shared hold of this
            // same thread.
            constraint_lock.release();
            keyed = true;
            if (!keys_prepared) prepare_keys();
        }
        // Stays true even if the newer definition has lost its keys; the checks then go by
        // `keys_of`, not by the snapshot.
        if (keyed) {
            const auto start = BulkClock::now();
            bulk::profile_stage("constraint_wait", parsed.rows, start - wait_start);
            bulk::check_bulk_keys(engine_, database, table, parsed, *keys_of, meta.columns, keys);
            bulk::profile_stage("constraints", parsed.rows, BulkClock::now() - start);
        }

        // Found before anything is written, so a malformed auto-increment column fails the load
        // while the table is still untouched.
        std::optional<std::uint64_t> largest_auto;
        const auto auto_column = std::find_if(meta.columns.begin(), meta.columns.end(),
                                              [](const types::ColumnDef& c) { return c.auto_increment; });
        if (auto_column != meta.columns.end()) {
            const auto j = static_cast<std::size_t>(auto_column - meta.columns.begin());
            // Indexed by the table's column position, which relies on the schema validation at the
            // top having matched the payload's columns to the table's.
            largest_auto = bulk::largest_explicit_value(parsed.columns[j], parsed.rows);
        }

        std::optional<bulk::HotFeedGuard> guard;
        bool table_was_empty = false;
        if (should_feed) {
            guard.emplace(begin_hot_feed(database, table, meta));
            // Has to be asked before the append, since afterwards the load's own segment would
            // make an empty table look filled.
            table_was_empty = !bulk::table_has_segments(
                *ctx_, storage::segment_manager::join_table_dir(data_dir_, database, table));
        }

        const auto write_start = BulkClock::now();
        std::uint64_t rows = 0;
        std::vector<storage::segment_manager::PlacedRun> placed;
        // What the primary-location refresh leaves to run once the constraint lock is let go.
        std::function<void()> index_rest;
        try {
            // The positions of the written rows are requested only when there are primary keys to
            // pair them with in the index refresh.
            rows = direct_bulk::append_prepared_bulk(*segments_, database, prepared, nullptr,
                                                     keys.primary_encoded.empty() ? nullptr : &placed);
        } catch (...) {
            // The generation bump and the marks further down belong to rows that were written, so
            // a failed append leaves through `restore` instead.
            if (guard) guard->restore();
            throw;
        }
        const auto write_end = BulkClock::now();
        bulk::profile_stage("write", rows, write_end - write_start);
        // The row field carries a flag here: 1 when the resident store is to be fed, 0 when not.
        bulk::profile_stage("should_feed", should_feed ? 1 : 0, BulkClock::now() - write_end);
        files().crash_point(bulk::kAfterSegmentWrite);
        // The rows are in the segments: a later step that fails (index refresh, counter) still leaves them
        // counted, or the table's row count would fall short of what it holds. In bulk-import mode the
        // count changes in memory only; the import's end saves the catalog.
        ScopeExit count_after_failure([&] {
            // This can run while another exception unwinds, where a second one escaping would end
            // the process.
            try {
                record_inserted_rows(database, table, static_cast<std::int64_t>(rows), !bulk_import_mode, false);
            } catch (...) {
                log::error(kBulkInsertTarget, "counting the rows of a failed bulk insert failed",
                           {{"db", std::string(database)}, {"table", table}, {"rows", rows}});
            }
        });

        if (rows > 0) {
            // An ordinary load that overlaps someone else's import is noted too, not just the
            // import's own loads.
            if (bulk_import_mode || active_bulk_imports() > 0) note_bulk_loaded_table(database, table);
            if (!should_feed) {
                const auto start = BulkClock::now();
                // A HOT table written in bulk-import mode: its resident store lacks the new rows.
                if (hot_table) memtables()->set_table_mark(std::string(database), table, rows);
                bulk::profile_stage("else_branch", rows, BulkClock::now() - start);
            } else {
                const auto parse_start = BulkClock::now();
                std::optional<types::RecordBatch> batch;
                std::string failure;
                // The rows are already in the segments, so a decode error is kept as text for the
                // warning below instead of failing the load.
                try {
                    batch = seg_helpers::decode_bulk_payload(parsed, meta.columns);
                } catch (const DbError& e) {
                    failure = e.display();
                }
                bulk::profile_stage("hot_feed_parse", 0, BulkClock::now() - parse_start);
                // Done whether or not the decode worked, because the stored rows have changed in
                // both cases.
                guard->bump_generation();
                if (!batch) {
                    // Without a batch there is no telling which partitions the rows belong to, so
                    // the whole table is marked. When the batch exists but feeding it fails, the
                    // marking below works from the batch instead.
                    memtables()->set_table_mark(std::string(database), table, 1);
                } else {
                    try {
                        feed_hot_store_with_relief(meta, *batch, *guard);
                        finish_hot_feed(*guard, table_was_empty);
                    } catch (const DbError& e) {
                        failure = e.display();
                        mark_bulk_partitions(database, table, meta, *batch);
                    }
                }
                // The load still succeeds at this point; the failure costs only the resident
                // store's use, so it is a warning.
                if (!guard->done()) {
                    log::warn(kBulkInsertTarget,
                              "direct bulk insert persisted, but feeding hot store failed; resident fast "
                              "path disabled",
                              {{"db", std::string(database)}, {"table", table}, {"error", failure}});
                }
            }
            // Ends the hot feed before the subscribers and the indexes are served, so neither runs
            // with the feed still open.
            guard.reset();

            publish_bulk_rows(pubsub_, database, table, parsed, meta);

            const auto refresh_start = BulkClock::now();
            // An index that could not take the new rows is put out of use before the error goes
            // on. The caller then sees a failed load although its rows are stored, and
            // `count_after_failure` counts them.
            const auto refresh = [&](std::string_view index, storage::index::PlacedKeys* known,
                                     std::function<void()>* rest) {
                try {
                    index_manager_->refresh_for_bulk(database, table, index, known, rest);
                } catch (...) {
                    invalidate_failed_index(*index_manager_, database, table, index);
                    throw;
                }
            };
            if (!keys.primary_encoded.empty()) {
                // Comes before the refresh, which takes over the encoded keys that this call
                // reads.
                index_manager_->append_primary_encoded_inserts(database, table, keys.primary_encoded);
                // The keys come from the payload, not from a read of the segments just written; the refresh
                // takes them over.
                storage::index::PlacedKeys known{keys.primary_columns, placed, keys.primary_encoded,
                                                 keys.primary_exact};
                // With no other index to refresh, the delta's sync and the progress file wait for no lock
                // of the table: the next load's checks already see these keys.
                refresh(storage::index::index_manager::kPrimaryLocationIndex, &known,
                        keys.unique_sets.empty() ? &index_rest : nullptr);
            }
            // These indexes get neither known keys nor a deferred part, so each refresh is
            // complete before the constraint lock is released.
            for (const bulk::BulkKeySet& set : keys.unique_sets) refresh(set.index, nullptr, nullptr);
            if (!keys.primary_encoded.empty() || !keys.unique_sets.empty()) {
                bulk::profile_stage("index_refresh", rows, BulkClock::now() - refresh_start);
            }
            // Measured from the end of the write, so it also includes publishing and the index
            // refresh.
            if (should_feed) bulk::profile_stage("hot_feed", rows, BulkClock::now() - write_end);
        } else {
            guard.reset();
        }

        if (largest_auto) {
            // Waits until the append has succeeded: a load refused by the key checks or failing in
            // the write does not move the counter.
            auto_increment_->observe_value(database, table, *largest_auto);
            if (bulk_import_mode) sync_auto_increment(database, table, false);
        }
        // Dismissed before the regular count, not after it: if that call throws, the scope exit
        // must not count the same rows a second time.
        count_after_failure.dismiss();
        record_inserted_rows(database, table, static_cast<std::int64_t>(rows), !bulk_import_mode, false);
        if (index_rest) {
            // The deferred part may run without the lock because later checks already see these
            // keys. From here on a fault finds no lock to poison.
            constraint_lock.release();
            const auto rest_start = BulkClock::now();
            try {
                index_rest();
            } catch (...) {
                invalidate_failed_index(*index_manager_, database, table,
                                        storage::index::index_manager::kPrimaryLocationIndex);
                throw;
            }
            bulk::profile_stage("index_rest", rows, BulkClock::now() - rest_start);
        }
        bulk::profile_stage("total", rows, BulkClock::now() - total_start);
        return rows;
    } catch (const InternalFault&) {
        // Ordinary errors just release the lock as the guard is destroyed. The test is needed
        // because a fault may also come before the lock is taken, or after it was released for the
        // deferred index work.
        if (constraint_lock.held()) constraint_lock.poison();
        throw;
    }
}

void bulk::BulkLoader::note_bulk_loaded_table(std::string_view database, std::string_view table) {
    std::lock_guard lock(bulk_loaded_mu_);
    // A set, so a table loaded many times is kept once.
    bulk_loaded_tables_.emplace(std::string(database), std::string(table));
}

std::set<std::pair<std::string, std::string>> bulk::BulkLoader::bulk_loaded_tables() const {
    std::lock_guard lock(bulk_loaded_mu_);
    // Returns a copy made under the mutex, so the caller can walk it while other loads add tables.
    return bulk_loaded_tables_;
}

}  // namespace korvel::sql::execution::engine
