/*
 * Runs compaction for a whole table or for one requested partition. Both entry points reset the
 * context's statistics, leave early when the table directory does not exist, derive the write
 * parameters once and list the sealed segments under a lock. A partition then passes two stages:
 * its replacement is prepared under a process-wide lock with a CPU and an I/O permit, and the
 * outcome is moved into a commit under that partition's own lock. The long rewrite therefore runs
 * outside the locks that cover listing and committing.
 */
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/log.h"
#include "common/config/engine_settings.h"
#include "common/exec_permits.h"
#include "storage/segment/file_names.h"
#include "storage/compaction/compactor.h"
#include "storage/compaction/planning.h"
#include "storage/segment/path_text.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/seq.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/write_helpers.h"
#include "types/record_batch.h"

namespace korvel::storage::compaction::compactor {

namespace log = common::log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDriverTarget = "korvel::storage::compaction::compactor";

// Serialises the preparation of replacements across the whole process.
std::mutex& driver_compaction_lock() {
    // A function-local static is built on first use, and that initialisation is thread-safe.
    static std::mutex mu;
    return mu;
}

// What one call derives once from the table's record.
struct DriverParams {
    std::vector<types::ColumnDef> schema;
    // Positions in schema, in key order; empty when the table has no cluster key.
    std::vector<std::uint64_t> cluster;
    std::optional<TtlSpec> ttl;
    int level = 3;
    std::uint64_t row_group_rows = 1;
    fs::path table_dir;
};

// Throws when the cluster key names a column the table lacks. Both entry points call this before
// they seal anything, so such a table is left as it was.
DriverParams driver_params(CompactionContext& ctx, std::string_view db, std::string_view table, const TableMeta& meta) {
    DriverParams p;
    p.schema = meta.columns;
    p.cluster = cluster_key_columns(meta.cluster_key, meta.columns);
    // A negative column index counts as no TTL, and a negative duration becomes 0 instead of
    // wrapping to a huge unsigned value.
    if (meta.ttl && meta.ttl->column_idx >= 0) {
        p.ttl = TtlSpec{static_cast<std::uint64_t>(meta.ttl->column_idx),
                        meta.ttl->duration_secs < 0 ? 0 : static_cast<std::uint64_t>(meta.ttl->duration_secs)};
    }
    // The table's own level wins whatever its value. Without one, a configured 9 gives 9 and a
    // configured 0 gives 3.
    if (meta.compression_level) {
        p.level = *meta.compression_level;
    } else {
        const std::int32_t installed = common::config::bulk_zstd_level();
        p.level = installed > 0 ? installed : 3;
    }
    p.row_group_rows = std::max<std::uint64_t>(ctx.manager().sizing().row_group_rows, 1);
    p.table_dir = segment_manager::join_table_dir(ctx.data_dir(), db, table);
    return p;
}

long long driver_elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

CompactionOutcome driver_prepare(CompactionContext& ctx, std::string_view db, std::string_view table,
                                 const DriverParams& p, const std::optional<std::string>& key,
                                 std::vector<fs::path> segments, bool sort) {
    // The cluster key goes in twice: as the sort key, left empty when sort is false, and as the
    // table's key regardless. The planner needs the second to tell a table without a key from one
    // that is merely not sorted this time.
    PartitionJob job{ctx,
                     std::string(db),
                     std::string(table),
                     p.table_dir,
                     key,
                     std::move(segments),
                     p.schema,
                     sort ? p.cluster : std::vector<std::uint64_t>{},
                     p.cluster,
                     p.ttl,
                     p.row_group_rows,
                     p.level};
    // The mutex comes before the permits, so a call queued here does not hold a permit that scans
    // could use. All three guards end with this function, before the commit starts.
    std::lock_guard lock(driver_compaction_lock());
    // The scans' permits: compaction reads and decodes beside them under the same process-wide bounds.
    common::ExecPermits::Permit cpu = common::ExecPermits::cpu();
    common::ExecPermits::Permit io = common::ExecPermits::io();
    return clustered::compact_partition(job);
}

// The lock takes a plain string, so a missing key is passed as an empty one, while the commit
// itself still receives the optional. The callback moves outcome away and may run only once.
CompactionStats driver_commit(CompactionContext& ctx, std::string_view db, std::string_view table,
                              const DriverParams& p, const std::optional<std::string>& key,
                              CompactionOutcome outcome) {
    // A lock wait that fails drops the outcome, and with it its temporary files.
    return ctx.manager().with_partition_lock(db, table, key ? std::string_view(*key) : std::string_view(), [&] {
        return finish_partition_compaction(ctx, db, table, p.table_dir, key, std::move(outcome));
    });
}

// One partition: prepared under the compaction lock and permits, then committed under its lock.
CompactionStats partition_worker(CompactionContext& ctx, std::string_view db, std::string_view table,
                                 const DriverParams& p, const std::optional<std::string>& key,
                                 std::vector<fs::path> segments, bool sort) {
    CompactionOutcome prepared = driver_prepare(ctx, db, table, p, key, std::move(segments), sort);
    return driver_commit(ctx, db, table, p, key, std::move(prepared));
}

// The partitions in key order, one at a time; the first error ends the loop, earlier commits stay.
std::vector<CompactionStats> run_partition_workers(CompactionContext& ctx, std::string_view db, std::string_view table,
                                                   const DriverParams& p,
                                                   std::map<std::optional<std::string>, std::vector<fs::path>>& work,
                                                   bool sort) {
    std::vector<CompactionStats> out;
    // The paths are moved out, so afterwards work keeps one entry per partition but its vectors
    // are spent. A nullopt key sorts before every string and is handled first.
    for (auto& [key, segments] : work) out.push_back(partition_worker(ctx, db, table, p, key, std::move(segments), sort));
    return out;
}

}  // namespace

// Keeps the order of the key, not of the schema: for columns a, b, c and the key c, a the result
// is 2, 0. An unknown name throws rather than shortening the key.
std::vector<std::uint64_t> cluster_key_columns(const std::vector<std::string>& names,
                                               const std::vector<types::ColumnDef>& schema) {
    std::vector<std::uint64_t> out;
    for (const std::string& n : names) {
        auto idx = types::Schema::column_index(schema, n);
        if (!idx) throw DbError::sql(fmt::format("cluster key column '{}' not found", n));
        out.push_back(*idx);
    }
    return out;
}

// Returns the names to try, in order of preference: the trimmed request, then, if it is a p or P
// followed by a digit, the rest without that letter. p2024 gives p2024 and 2024, while parts gives
// only itself.
std::vector<std::string> partition_selector(std::string_view requested) {
    const std::string_view t = segment_manager::trim_white_space(requested);
    std::vector<std::string> out{std::string(t)};
    if (t.size() >= 2 && (t[0] == 'p' || t[0] == 'P') && t[1] >= '0' && t[1] <= '9') out.emplace_back(t.substr(1));
    return out;
}

// The key comes from the file name alone. Files whose name yields no key share the nullopt entry,
// and within a group the order of the input is kept.
std::map<std::optional<std::string>, std::vector<fs::path>> group_segments_by_partition(
    const std::vector<fs::path>& segments) {
    std::map<std::optional<std::string>, std::vector<fs::path>> out;
    for (const fs::path& p : segments) {
        std::optional<std::string> key;
        if (auto name = segment::path_text::utf8_file_name(p))
            key = storage::segment::file_names::partition_key_from_file_name(*name);
        out[key].push_back(p);
    }
    return out;
}

// The first candidate with sealed segments wins, so a partition really named p2024 is preferred to
// 2024. optimize_partition calls this with the candidates locked, so listing and choice happen
// under the same locks.
std::pair<std::string, std::vector<fs::path>> resolve_partition_segments(CompactionContext& ctx, std::string_view db,
                                                                     std::string_view table, const fs::path& table_dir,
                                                                     const std::vector<std::string>& candidates,
                                                                     std::string_view requested) {
    auto groups = group_segments_by_partition(ctx.manager().list_sealed_segments(db, table, table_dir));
    for (const std::string& c : candidates) {
        auto it = groups.find(std::optional<std::string>(c));
        if (it != groups.end()) return {c, it->second};
    }
    std::string available;
    // Segments without a key have no name to request and are left out of the hint.
    for (const auto& [k, v] : groups) {
        if (!k) continue;
        if (!available.empty()) available += ", ";
        available += *k;
    }
    throw DbError::sql(fmt::format("partition '{}' not found for table '{}.{}'{}", requested, db, table,
                                   available.empty() ? "" : "; available partitions: " + available));
}

// Compacts every partition that has sealed segments and sums the results. A missing directory, a
// pinned table and an empty listing return default statistics, not an error. An error in one
// partition reaches the caller without a sum, although earlier partitions are already committed.
CompactionStats optimize_table(CompactionContext& ctx, std::string_view db, std::string_view table,
                               const TableMeta& meta, bool sort_by_cluster_key, bool seal_active_segments) {
    ctx.reset_stats();
    const auto started = Clock::now();
    auto& m = ctx.manager();
    const fs::path table_dir = segment_manager::join_table_dir(ctx.data_dir(), db, table);
    if (!m.ctx().files().stat(table_dir)) {
        log::info(kDriverTarget, "table directory does not exist, skipping", {{"db", db}, {"table", table}});
        return {};
    }
    // Tested before sealing, so this call does not seal or rewrite a table that it finds pinned.
    if (m.ctx().txn_mutations().is_table_pinned(db, table)) {
        log::debug(kDriverTarget, "table pinned by an open transaction, skipping compaction",
                   {{"db", db}, {"table", table}});
        return {};
    }
    const DriverParams p = driver_params(ctx, db, table, meta);
    // Sealing must come before the listing, which returns sealed segments only; rows in active
    // segments would otherwise miss this run.
    if (seal_active_segments) m.seal_for_close_of_day(db, table);
    // Lives until the function returns, so it spans the listing, the rewrites and the commits.
    const segment::snapshot::SegmentPin pin = segment::snapshot::pin_directory(m.ctx(), table_dir);
    // The lock covers only listing and grouping. Files may disappear before their partition's
    // turn, which is why the planner checks again that each path exists.
    std::map<std::optional<std::string>, std::vector<fs::path>> work = m.with_table_mutation_lock(db, table, [&] {
        std::vector<fs::path> listed = m.list_sealed_segments(db, table, table_dir);
        std::map<std::optional<std::string>, std::vector<fs::path>> groups;
        if (listed.empty()) return groups;
        log::info(kDriverTarget, "starting table optimization",
                  {{"db", db},
                   {"table", table},
                   {"cluster_key", fmt::format("{}", meta.cluster_key)},
                   {"sort_by_cluster_key", sort_by_cluster_key},
                   {"segments", listed.size()}});
        return group_segments_by_partition(listed);
    });
    if (work.empty()) return {};
    CompactionStats sum;
    for (const CompactionStats& s : run_partition_workers(ctx, db, table, p, work, sort_by_cluster_key)) sum += s;
    log::info(kDriverTarget, "table optimization partition workers completed",
              {{"db", db}, {"table", table}, {"partitions", work.size()}});
    const long long elapsed = driver_elapsed_ms(started);
    log::info(kDriverTarget, "optimization completed",
              {{"db", db},
               {"table", table},
               {"rows_written", sum.rows_written},
               {"rows_dropped", sum.rows_dropped},
               {"segments_read", sum.segments_read},
               {"segments_written", sum.segments_written},
               {"sort_by_cluster_key", sort_by_cluster_key},
               {"elapsed_ms", elapsed}});
    return sum;
}

// Compacts the one partition that the request names. Unlike in optimize_table, the caller cannot
// turn sorting off, and a request without a match throws.
CompactionStats optimize_partition(CompactionContext& ctx, std::string_view db, std::string_view table,
                                   const TableMeta& meta, std::string_view requested_partition) {
    ctx.reset_stats();
    if (meta.partition_type == catalog::schema::PartitionType::None) {
        throw DbError::sql(fmt::format("table '{}.{}' is not partitioned", db, table));
    }
    const auto started = Clock::now();
    const std::vector<std::string> candidates = partition_selector(requested_partition);
    auto& m = ctx.manager();
    const fs::path table_dir = segment_manager::join_table_dir(ctx.data_dir(), db, table);
    const std::string full = fmt::format("{}.{}", db, table);
    if (!m.ctx().files().stat(table_dir)) {
        log::info(kDriverTarget, "table directory does not exist, skipping partition optimization",
                  {{"db", db}, {"table", table}, {"table_full_name", full}, {"partition_key", requested_partition}});
        return {};
    }
    const DriverParams p = driver_params(ctx, db, table, meta);
    // Which spelling exists is not known yet, so each candidate is sealed; for p2024 these are
    // p2024 and 2024.
    for (const std::string& c : candidates) m.seal_partition_for_compaction(db, table, c);
    const segment::snapshot::SegmentPin pin = segment::snapshot::pin_directory(m.ctx(), table_dir);
    // The candidates stay locked only while one is picked; driver_commit later locks the matched
    // partition again.
    auto [key, segments] = m.with_partitions_locked(db, table, candidates, [&] {
        return resolve_partition_segments(ctx, db, table, table_dir, candidates, requested_partition);
    });
    const std::optional<std::string> matched = key;
    // Sorting is requested, but a table without a cluster key still gets an empty sort key and
    // takes the planner's unsorted path.
    CompactionOutcome prepared = driver_prepare(ctx, db, table, p, matched, std::move(segments), true);
    const CompactionStats stats = driver_commit(ctx, db, table, p, matched, std::move(prepared));
    log::info(kDriverTarget, "requested partition optimization completed",
              {{"db", db},
               {"table", table},
               {"table_full_name", full},
               {"requested_partition", requested_partition},
               {"rows_written", stats.rows_written},
               {"rows_dropped", stats.rows_dropped},
               {"segments_read", stats.segments_read},
               {"segments_written", stats.segments_written},
               {"elapsed_ms", driver_elapsed_ms(started)}});
    return stats;
}

}  // namespace korvel::storage::compaction::compactor
