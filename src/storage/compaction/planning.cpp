/*
 * Decides which segments of a partition to rewrite and prepares their replacement without
 * installing it. compact_partition narrows the input, registers it, fingerprints it and then
 * branches. With a sort key, rows are decoded, ordered in memory and written, or handed to an
 * external merge when they exceed the limits; without one, they are streamed in input order. An
 * outcome that has something to commit carries the registration and the fingerprints along,
 * together with any temporary output.
 */
#include "storage/compaction/planning.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "storage/compaction/clustered_sort.h"
#include "storage/compaction/rewrite.h"
#include "storage/compaction/write_behind.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reserve_path.h"

namespace korvel::storage::compaction {

namespace log = common::log;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPlanRewriteTarget = "korvel::storage::compaction::rewrite";
constexpr std::string_view kPlanClusteredTarget = "korvel::storage::compaction::clustered";
// The smallest budget of pending row references in the unsorted rewrite. A larger row_group_rows
// raises it, so the budget holds at least one full chunk.
constexpr std::uint64_t kPlanPendingRefs = 4194304;
constexpr std::size_t kPlanCacheEntries = 32;

// Clamps, because signed overflow is undefined. Each test moves b to the other side and so cannot
// overflow itself: with b = 10, any a above the maximum minus 10 returns the maximum.
std::int64_t plan_sat_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
    return a + b;
}

// Wall-clock time, since it is compared with stored timestamps; a clock set before the epoch gives
// 0.
std::int64_t plan_now_micros() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return us < 0 ? 0 : static_cast<std::int64_t>(us);
}

std::int64_t plan_elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A single set bit makes its byte non-zero, so comparing whole bytes is enough. An empty bitmap
// means no deletions.
bool plan_has_deletes(const segment::SegmentReader& r) {
    const auto& bm = r.delete_bitmap();
    return std::any_of(bm.begin(), bm.end(), [](std::uint8_t b) { return b != 0; });
}

// Whether some row of the segment has expired, by the TTL column's statistics: its smallest value in a
// group has. A segment that keeps such a row is rewritten, or the row outlives its TTL on disk.
bool plan_any_expired(const segment::SegmentReader& r, const PartitionJob& job, const TtlRule& rule) {
    // job.ttl is read without a check, so the caller must have one; compact_partition calls this
    // only after building a rule from it.
    std::size_t pos = 0;
    try {
        // Statistics follow the segment's own columns, so the schema index is translated first. If
        // that fails, the segment is not reported as expired.
        const std::uint64_t idx = job.ttl->column_idx;
        auto positions = segment::catalog_view::segment_column_positions(std::span(&idx, 1), job.schema, r.columns());
        pos = positions.at(0);
    } catch (const DbError&) {
        return false;
    }
    for (std::size_t g = 0; g < r.row_group_count(); ++g) {
        const auto& meta = r.row_group(g);
        if (pos >= meta.stats.size()) continue;
        const auto& s = meta.stats[pos];
        // The minimum is the oldest timestamp of the group: if it has not expired, no other
        // non-null value there has. A group that is empty or all NULL has no minimum to test.
        if (s.row_count == 0 || s.row_count == s.null_count) continue;
        if (s.min.is_null() || s.min.data_type() != DataType::Timestamp) continue;
        if (rule.expired_at(s.min.as_i64())) return true;
    }
    return false;
}

// One listed row group of the clustered path.
struct PlanGroup {
    std::size_t reader = 0;
    std::size_t group = 0;
    // First row of the group, counted within its own segment, as the delete bitmap counts.
    std::uint64_t segment_start = 0;
    // The same row counted through all inputs laid end to end, which is its index in the decoded
    // columns. After a segment with groups of 100 and 50 rows, the next segment's first group has
    // segment_start 0 and partition_start 150.
    std::uint64_t partition_start = 0;
    std::uint64_t rows = 0;
};

}  // namespace

// Reads the clock once, so one rule judges all its rows by the same instant. Seconds become
// microseconds, 60 giving 60000000, and a duration whose product would not fit is capped at the
// maximum.
TtlRule::TtlRule(const TtlSpec& spec, std::string db, std::string table, std::string partition)
    : column_(spec.column_idx),
      now_(plan_now_micros()),
      span_(spec.duration_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000)
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(spec.duration_secs) * 1000000),
      db_(std::move(db)),
      table_(std::move(table)),
      partition_(std::move(partition)) {}

// The end of the span already counts as expired: a timestamp of 1000000 with a span of 5 seconds
// expires once now_ reaches 6000000. The saturating sum keeps a capped span from wrapping into the
// past.
bool TtlRule::expired_at(std::int64_t ts) const { return now_ >= plan_sat_add(ts, span_); }

// NULL counts as expired, and so does a timestamp without a readable value. A mismatched type sets
// warned_, so a rule logs one warning instead of one per row.
bool TtlRule::expired(const ColumnArray& column, std::size_t row) {
    if (column.is_null(row)) return true;
    if (column.data_type() != DataType::Timestamp) {
        // A TTL column that is no longer a TIMESTAMP says nothing about age: keep the row rather than drop
        // the whole table.
        if (!warned_) {
            warned_ = true;
            log::warn(kPlanRewriteTarget, "TTL column is not a TIMESTAMP; keeping its rows",
                      {{"db", db_},
                       {"table", table_},
                       {"partition_key", partition_},
                       {"type", types::data_type_sql_name(column.data_type())}});
        }
        return false;
    }
    const auto v = column.int_at(row);
    return !v || expired_at(*v);
}

namespace clustered {

// An estimate from the column types alone: 32 bytes each, plus 64 for VarChar, Blob and Vector. A
// timestamp and a VarChar column give 32 + 96 = 128. The floor of 32 covers an empty schema,
// because rows_per_chunk divides by the result.
std::uint64_t row_width_estimate(const std::vector<types::ColumnDef>& schema) {
    std::uint64_t w = 0;
    for (const auto& c : schema) {
        w += 32;
        if (c.data_type == DataType::VarChar || c.data_type == DataType::Blob || c.data_type == DataType::Vector) {
            w += 64;
        }
    }
    return std::max<std::uint64_t>(w, 32);
}

// Rounds down to whole rows. The result is 0 when a single estimated row exceeds the limit, and
// clustered_path raises that to 1.
std::uint64_t rows_per_chunk(std::uint64_t row_width) {
    return row_width <= kInMemoryInputBytes ? kInMemoryInputBytes / row_width : 0;
}

namespace {

// Decodes one column at a time and appends its pieces in listing order, so a row has the same
// index in every column. running enters with the memory already charged and grows with each
// finished column, which makes the limit apply to their sum.
std::vector<ColumnArray> decode_contiguous_columns(const std::vector<std::shared_ptr<const segment::SegmentReader>>& readers,
                                                   const std::vector<PlanGroup>& groups,
                                                   const std::vector<types::ColumnDef>& schema, std::uint64_t total_rows,
                                                   std::uint64_t& running) {
    std::vector<ColumnArray> out;
    out.reserve(schema.size());
    for (std::size_t c = 0; c < schema.size(); ++c) {
        ColumnArray col = ColumnArray::with_capacity(schema[c].data_type, static_cast<std::size_t>(total_rows));
        for (const PlanGroup& g : groups) {
            ColumnArray piece = readers[g.reader]->read_catalog_column(g.group, schema, c);
            // Tested before the append. The piece counts twice, which leaves room for it and its
            // appended copy side by side: with 100 MiB running, 20 in the column and a piece of 5,
            // need is 130.
            const std::uint64_t need =
                base::saturating_add(base::saturating_add(running, col.memory_size()),
                                     base::saturating_add(piece.memory_size(), piece.memory_size()));
            if (need > kInMemoryDecodeBytes) throw_budget("in-memory decode", need, kInMemoryDecodeBytes);
            col.append(std::move(piece));
        }
        running = base::saturating_add(running, col.memory_size());
        out.push_back(std::move(col));
    }
    return out;
}

// Sorted rewrite. It opens all inputs and adds up rows and stored bytes before it chooses between
// memory and the external merge. In memory, only a list of row numbers is filtered and sorted; the
// decoded columns stay in place and the output is written through that list.
CompactionOutcome clustered_path(const PartitionJob& job, std::vector<InputFingerprint> fingerprints,
                                 std::shared_ptr<const void> registration) {
    segment_manager::SegmentManager& m = job.ctx.manager();
    const auto started = Clock::now();
    const std::string label = job.label();
    const std::string full = job.full_name();
    std::vector<std::shared_ptr<const segment::SegmentReader>> readers;
    std::vector<PlanGroup> groups;
    std::uint64_t total = 0;
    for (const fs::path& p : job.segments) {
        readers.push_back(std::make_shared<const segment::SegmentReader>(m.open_segment_reader(p)));
        const auto& r = *readers.back();
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            const std::uint64_t rows = r.row_group_rows(g);
            // The group records the total before its own rows are added, which makes it the
            // position of its first row. The overflow test precedes the sum because unsigned
            // addition would wrap silently.
            groups.push_back({readers.size() - 1, g, r.row_group_starts()[g], total, rows});
            if (total > UINT64_MAX - rows) throw DbError::storage("row count overflow during optimization");
            total += rows;
        }
    }
    const std::uint64_t per_chunk = rows_per_chunk(row_width_estimate(job.schema));
    std::uint64_t stored = 0;
    for (const PlanGroup& g : groups) {
        for (std::uint64_t len : readers[g.reader]->row_group(g.group).chunk_lens)
            stored = base::saturating_add(stored, len);
    }
    // Moves the fingerprints away, so it may run only once; both uses return straight after it.
    // The registration is copied into the result so that it lasts as long as the outcome.
    auto external = [&] {
        CompactionOutcome out = external_merge_compaction(job, std::move(fingerprints), started);
        if (auto* e = std::get_if<outcome::EmptyInput>(&out)) e->registration = registration;
        if (auto* r = std::get_if<outcome::Replacement>(&out)) r->registration = registration;
        return out;
    };
    // The row limit rests on an estimated width, so a few rows with very large values can pass it;
    // the stored size catches those.
    if (total > std::max<std::uint64_t>(per_chunk, 1) || stored > kInMemoryInputBytes) return external();

    std::uint64_t dropped = 0;
    std::uint64_t dropped_ttl = 0;
    std::vector<std::uint32_t> order;
    order.reserve(static_cast<std::size_t>(total));
    for (const PlanGroup& g : groups) {
        const auto& r = *readers[g.reader];
        for (std::uint64_t u = 0; u < g.rows; ++u) {
            // Deletion is looked up by the segment's row number, while order stores the
            // partition-wide one.
            if (r.is_deleted(g.segment_start + u)) {
                ++dropped;
            } else {
                order.push_back(static_cast<std::uint32_t>(g.partition_start + u));
            }
        }
    }
    std::vector<ColumnArray> columns;
    try {
        // The row list is charged first, at 4 bytes a row: 1000000 rows start the count at
        // 4000000.
        std::uint64_t running = base::saturating_add(0, 4 * total);
        columns = decode_contiguous_columns(readers, groups, job.schema, total, running);
    } catch (const DbError& e) {
        // Only ResourceBusy leads to the merge; other errors go to the caller. The merge starts
        // again from the job's segments and does not receive the deletions counted here.
        if (e.kind() != ErrorKind::ResourceBusy) throw;
        order = {};
        columns = {};
        return external();
    }
    RecordBatch batch = RecordBatch::try_new(types::Schema{job.schema}, std::move(columns));
    if (job.ttl && job.ttl->column_idx < batch.columns().size()) {
        TtlRule rule(*job.ttl, job.db, job.table, label);
        const ColumnArray& col = batch.columns()[static_cast<std::size_t>(job.ttl->column_idx)];
        const std::size_t before = order.size();
        // Rows leave the list and not the batch, so the remaining row numbers stay valid. Expired
        // rows enter both totals: of 10 rows with 2 deleted and 3 expired, dropped is 5 and
        // dropped_ttl is 3.
        std::erase_if(order, [&](std::uint32_t row) { return rule.expired(col, row); });
        dropped += before - order.size();
        dropped_ttl += before - order.size();
    }
    log::info(kPlanClusteredTarget, "compact partition decoded contiguous columns",
              {{"db", job.db},
               {"table", job.table},
               {"table_full_name", full},
               {"partition_key", label},
               {"source_row_groups", groups.size()},
               {"rows_to_sort", order.size()},
               {"elapsed_ms", plan_elapsed_ms(started)}});
    const auto sort_started = Clock::now();
    sort_by_cluster_key(order, batch, job.sort_key);
    log::info(kPlanClusteredTarget, "compact partition sorted cluster keys",
              {{"db", job.db},
               {"table", job.table},
               {"table_full_name", full},
               {"partition_key", label},
               {"rows_sorted", order.size()},
               {"elapsed_ms", plan_elapsed_ms(sort_started)}});
    // With no row left, no path is reserved and no file is written. The outcome still names the
    // inputs and the counts for the commit.
    if (order.empty()) {
        return outcome::EmptyInput{job.segments, std::move(registration), std::move(fingerprints),
                                   job.segments.size(), dropped, dropped_ttl};
    }
    // The temporary name derives from the reserved final one. Both go into the outcome, and
    // nothing here renames the file.
    const fs::path final_path = segment_manager::reserve_segment_path(m, job.table_dir, job.partition_key);
    const fs::path tmp = compaction_tmp_path(final_path);
    log::info(kPlanRewriteTarget, "compact partition writing replacement segment",
              {{"db", job.db},
               {"table", job.table},
               {"table_full_name", full},
               {"partition_key", label},
               {"source_row_groups", groups.size()},
               {"rows_to_write", order.size()},
               {"tmp_path", segment::path_text::of(tmp)},
               {"final_path", segment::path_text::of(final_path)}});
    // The output goes on every exit until the outcome holds it, whatever ends the write.
    TempFileSet temp(job.ctx.manager_ptr());
    temp.add(tmp);
    try {
        write_compacted_output(m, OutputNames{job.db, job.table, label}, tmp, job.schema, job.table_cluster_key, batch,
                               order, job.row_group_rows, job.level);
    } catch (const DbError& e) {
        log::warn(kPlanRewriteTarget, "compact partition write failed",
                  {{"db", job.db},
                   {"table", job.table},
                   {"table_full_name", full},
                   {"partition_key", label},
                   {"tmp_path", segment::path_text::of(tmp)},
                   {"error", e.message()}});
        throw;
    }
    m.ctx().files().crash_point("compact.tmp_sealed");
    outcome::Replacement r;
    // The outcome takes over the temporary file, so leaving this function does not remove it.
    r.temp_outputs = std::move(temp);
    r.inputs = job.segments;
    r.registration = std::move(registration);
    r.fingerprints = std::move(fingerprints);
    r.tmp_path = tmp;
    r.final_path = final_path;
    r.segments_read = job.segments.size();
    r.rows_written = order.size();
    r.rows_dropped = dropped;
    r.rows_dropped_ttl = dropped_ttl;
    return r;
}

// Rewrites without sorting, so surviving rows keep the order of the inputs. The main loop picks
// them by delete bitmap and TTL column alone and stores references; the gathers fetch the values
// later, one slice of at most a chunk at a time.
CompactionOutcome unsorted_rewrite(const PartitionJob& job, std::vector<InputFingerprint> fingerprints,
                                   std::shared_ptr<const void> registration) {
    segment_manager::SegmentManager& m = job.ctx.manager();
    const std::string label = job.label();
    const std::string full = job.full_name();
    const fs::path final_path = segment_manager::reserve_segment_path(m, job.table_dir, job.partition_key);
    const fs::path tmp = compaction_tmp_path(final_path);
    // Declared before the writer, so if an exception unwinds the function the writer is destroyed
    // first and the file set after it.
    TempFileSet temp(job.ctx.manager_ptr());
    temp.add(tmp);
    const std::uint64_t chunk = std::max<std::uint64_t>(job.row_group_rows, 1);
    const std::uint64_t budget = std::max<std::uint64_t>(job.row_group_rows, kPlanPendingRefs);
    auto writer =
        segment::SegmentWriter::create(m.ctx(), tmp, job.schema, job.row_group_rows, job.table_cluster_key, job.level);
    rewrite::RowGroupCache cache(job.schema, kPlanCacheEntries);
    std::uint64_t written = 0;
    // written reaches the gathers through gc and is read again once they are done. The product of
    // 16 and chunk is capped instead of wrapping.
    rewrite::GatherContext gc{m,     job.schema, cache, written, writer, chunk > UINT64_MAX / 16 ? UINT64_MAX : 16 * chunk,
                              job.db, job.table,  label, writer.encode_window()};
    // Declared after the writer it works on, so unwinding destroys it while the writer still
    // exists.
    WriteBehind behind(writer);
    gc.behind = &behind;
    std::vector<rewrite::SourceRowGroup> sources;
    std::vector<rewrite::Location> pending;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_ttl = 0;
    std::optional<TtlRule> rule;
    if (job.ttl) rule.emplace(*job.ttl, job.db, job.table, label);

    // Every window of chunks first decodes the source groups it reads together, so the gathers that follow
    // find them cached instead of decoding one group at a time.
    const std::size_t window = writer.encode_window();
    // Pending references go to the gather a window of chunks at a time, well inside the budget: the same
    // slices and row groups, without building and copying a list of millions of references first.
    const std::uint64_t hand_over_at = chunk > budget / window ? budget : window * chunk;
    // With a chunk of 100000 and a window of 4, hand_over_at is 400000. The size is tested only
    // after a whole source group, so pending can pass that mark; the reserve allows for twice as
    // much, up to the budget.
    pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(budget, 2 * hand_over_at)));
    // Gathers the first count references in slices and then removes them. With chunk 100, window 4
    // and 450 pending, count is 400: one prefetch, four slices, and 50 stay for the next call.
    auto hand_over = [&](std::size_t count) {
        for (std::size_t first = 0, k = 0; first < count; first += static_cast<std::size_t>(chunk), ++k) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - first));
            if (k % window == 0) {
                const std::size_t last = std::min<std::size_t>(count, first + window * static_cast<std::size_t>(chunk));
                std::vector<rewrite::SourceRowGroup> ahead;
                for (std::size_t i = first; i < last; ++i) {
                    const std::uint64_t src = pending[i].source;
                    // References lie in source order, so a look at the previous one is enough to
                    // list each source once per window. Without i > first, a group continuing from
                    // the window before would be missing from this prefetch.
                    if (i > first && pending[i - 1].source == src) continue;
                    if (src < sources.size()) ahead.push_back(sources[static_cast<std::size_t>(src)]);
                }
                cache.prefetch(m, ahead);
            }
            rewrite::rewrite_row_groups(gc, sources, sources.size(), std::span(pending).subspan(first, n));
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    };

    for (const fs::path& input : job.segments) {
        // The inputs are sealed: the cached reader is the one the gather decodes from, so the file is read once.
        const auto shared = m.cached_segment_reader(input);
        cache.remember_reader(input, shared);
        const segment::SegmentReader& reader = *shared;
        const auto& starts = reader.row_group_starts();
        for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
            std::optional<ColumnArray> ttl_col;
            if (rule) ttl_col.emplace(reader.read_catalog_column(g, job.schema, job.ttl->column_idx));
            // The index this group will get in sources, where it is pushed after its rows have
            // been examined.
            const std::uint64_t ordinal = sources.size();
            const std::uint64_t rows = reader.row_group_rows(g);
            const auto& bitmap = reader.delete_bitmap();
            for (std::uint64_t u = 0; u < rows; ++u) {
                // Bits are numbered through the whole segment, lowest bit first: starts[g] = 1000
                // and u = 3 give bit 3 of byte 125. A row beyond the end of the bitmap counts as
                // not deleted.
                const std::uint64_t bit = starts[g] + u;
                if (bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1) != 0) {
                    // Deletion is tested first, so a row that is both deleted and expired does not
                    // enter dropped_ttl.
                    ++dropped;
                } else if (ttl_col && rule->expired(*ttl_col, static_cast<std::size_t>(u))) {
                    ++dropped;
                    ++dropped_ttl;
                } else {
                    pending.push_back({ordinal, u});
                }
            }
            sources.push_back({input, g});
            // The group must already be in sources, because the hand-over looks its references up
            // there. Only whole chunks go; the remainder waits for rows of later groups, so a
            // short slice can occur only at the end.
            if (pending.size() >= hand_over_at) hand_over(pending.size() - pending.size() % chunk);
        }
    }
    // The last slice may be short. The flush and then finish must both run before written is read
    // and before the writer is sealed or dropped.
    hand_over(pending.size());
    rewrite::flush_held_back(gc);
    behind.finish();
    // No row survived. The writer is moved into a scope of its own and destroyed there, so it is
    // gone before the temporary file is discarded.
    if (written == 0) {
        { auto drop = std::move(writer); }
        temp.discard();
        return outcome::EmptyInput{job.segments, std::move(registration), std::move(fingerprints), job.segments.size(),
                                   dropped, dropped_ttl};
    }
    std::move(writer).seal({}, 0);
    m.ctx().files().crash_point("compact.tmp_sealed");
    log::info(kPlanRewriteTarget, "unsorted partition rewrite completed",
              {{"db", job.db},
               {"table", job.table},
               {"table_full_name", full},
               {"partition_key", label},
               {"source_row_groups", sources.size()},
               {"rows_written", written},
               {"rows_dropped", dropped},
               {"rows_dropped_ttl", dropped_ttl},
               {"ref_budget_rows", budget},
               {"fallback_cache_hits", cache.hits()},
               {"fallback_cache_misses", cache.misses()}});
    outcome::Replacement r;
    r.temp_outputs = std::move(temp);
    r.inputs = job.segments;
    r.registration = std::move(registration);
    r.fingerprints = std::move(fingerprints);
    r.tmp_path = tmp;
    r.final_path = final_path;
    r.segments_read = job.segments.size();
    r.rows_written = written;
    r.rows_dropped = dropped;
    r.rows_dropped_ttl = dropped_ttl;
    return r;
}

}  // namespace

// Chooses the inputs and the path for one partition. Without any cluster key it selects single
// segments; with a table key but no sort it can skip a lone segment; with a sort key it takes
// every segment that still exists. A Noop is returned before anything is written.
CompactionOutcome compact_partition(const PartitionJob& job_in) {
    segment_manager::SegmentManager& m = job_in.ctx.manager();
    PartitionJob job = job_in;
    const std::string none_label = partition_label(job.partition_key, "<none>");
    // The caller listed these paths earlier, so a file may be gone by now. Only the local copy of
    // the job is changed.
    std::erase_if(job.segments, [&](const fs::path& p) { return !m.ctx().files().stat(p); });
    if (job.segments.empty()) return outcome::Noop{};
    const std::uint64_t rgs = std::max<std::uint64_t>(job.row_group_rows, 1);
    // Rounds up to the fewest row groups that can hold the rows, and at least 1: with rgs 1000,
    // 2500 rows need 3. A segment with more groups than that is fragmented and gets rewritten.
    auto expected_groups = [&](std::uint64_t rows) { return std::max<std::uint64_t>((rows + rgs - 1) / rgs, 1); };

    if (job.sort_key.empty() && job.table_cluster_key.empty()) {
        std::optional<TtlRule> rule;
        if (job.ttl) rule.emplace(*job.ttl, job.db, job.table, job.label());
        std::vector<char> dirty(job.segments.size(), 0);
        std::vector<char> under(job.segments.size(), 0);
        std::size_t n_dirty = 0;
        std::size_t n_under = 0;
        for (std::size_t i = 0; i < job.segments.size(); ++i) {
            auto r = m.cached_segment_reader(job.segments[i]);
            const std::uint64_t rows = r->total_rows();
            if (r->row_group_count() > expected_groups(rows) || plan_has_deletes(*r) ||
                (rule && plan_any_expired(*r, job, *rule))) {
                dirty[i] = 1;
                ++n_dirty;
            } else if (rows < rgs) {
                under[i] = 1;
                ++n_under;
            }
        }
        // A lone under-full segment would only be rewritten into itself, so it needs a second one
        // or a dirty one to merge with. One full, one small and one dirty segment give two inputs,
        // and the full one stays as it is.
        const bool take_under = n_under >= 2 || n_dirty >= 1;
        std::vector<fs::path> selected;
        for (std::size_t i = 0; i < job.segments.size(); ++i) {
            if (dirty[i] || (under[i] && take_under)) selected.push_back(job.segments[i]);
        }
        if (selected.empty()) {
            log::info(kPlanRewriteTarget, "all segments clean and full; skipping non-clustered compaction",
                      {{"db", job.db}, {"table", job.table}, {"partition_key", none_label}, {"segments", job.segments.size()}});
            return outcome::Noop{};
        }
        log::info(kPlanRewriteTarget, "non-clustered compaction selected dirty/under-full segments only",
                  {{"db", job.db},
                   {"table", job.table},
                   {"partition_key", none_label},
                   {"rewrite_inputs", selected.size()},
                   {"clean_kept", job.segments.size() - selected.size()}});
        job.segments = std::move(selected);
    } else if (job.sort_key.empty() && job.segments.size() == 1) {
        // The table has a cluster key, but this run does not sort. Being under-full does not count
        // here, since a single segment has nothing to merge with.
        auto r = m.cached_segment_reader(job.segments[0]);
        std::optional<TtlRule> rule;
        if (job.ttl) rule.emplace(*job.ttl, job.db, job.table, job.label());
        if (r->row_group_count() <= expected_groups(r->total_rows()) && !plan_has_deletes(*r) &&
            !(rule && plan_any_expired(*r, job, *rule))) {
            log::info(kPlanRewriteTarget, "skipping clean single-segment optimization",
                      {{"db", job.db},
                       {"table", job.table},
                       {"partition_key", none_label},
                       {"segment", segment::path_text::of(job.segments[0])}});
            return outcome::Noop{};
        }
    }

    // Comes after the selection, so segments that were passed over are not registered, and before
    // the fingerprints, which then describe inputs already registered for this job.
    auto registration = compactor::register_inputs(m, job.db, job.table, job.segments);
    if (!registration) {
        log::info(kPlanRewriteTarget, "compaction input taken by an active writer; skipping until a later pass",
                  {{"db", job.db}, {"table", job.table}, {"partition_key", none_label}});
        return outcome::Noop{};
    }
    std::vector<InputFingerprint> fingerprints;
    // Takes one fingerprint per input, in the order of job.segments, which the outcome carries
    // beside them. A failure here stops the job before any output is written.
    for (const fs::path& p : job.segments) {
        auto fp = compactor::segment_fingerprint(m, p);
        if (!fp) {
            throw DbError::storage(fmt::format("compaction input unreadable before rewrite on {}.{} partition {}",
                                               job.db, job.table, none_label));
        }
        fingerprints.push_back(*fp);
    }
    log::info(kPlanRewriteTarget, "compact partition started",
              {{"db", job.db},
               {"table", job.table},
               {"table_full_name", job.full_name()},
               {"partition_key", job.label()},
               {"segments", job.segments.size()}});
    if (!job.sort_key.empty()) return clustered_path(job, std::move(fingerprints), std::move(registration));
    return unsorted_rewrite(job, std::move(fingerprints), std::move(registration));
}

}  // namespace clustered
}  // namespace korvel::storage::compaction
