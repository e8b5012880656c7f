/*
 * Merges segments that are compacted into one output ordered by the sort key, using sorted
 * temporary runs so that the whole input need not be in memory. Rows that are neither deleted nor
 * expired are copied from decoded row groups into a chunk; a full chunk is sorted and written as a
 * run on a helper thread. The runs are then merged, in several passes if they outnumber the
 * fan-in, until one last merge writes the output. Runs must be completely written before merging
 * starts, and the fan-in is computed again whenever a pass replaces the run list. The outcome is
 * either a replacement or an empty input, both with the drop counts.
 */
#include <algorithm>
#include <future>
#include <numeric>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "storage/compaction/clustered_sort.h"
#include "storage/compaction/planning.h"
#include "storage/compaction/stream_merge.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/reserve_path.h"

namespace korvel::storage::compaction {

namespace log = common::log;
using types::ColumnArray;
using types::RecordBatch;

namespace {

constexpr std::string_view kRunsClusteredTarget = "korvel::storage::compaction::clustered";
constexpr std::string_view kRunsRewriteTarget = "korvel::storage::compaction::rewrite";

// The fallback keeps temporary names usable when the output path ends in a separator or is empty
// and so has no last component.
std::string runs_file_name(const fs::path& tmp_output) {
    return tmp_output.has_filename() ? segment::path_text::of(tmp_output.filename()) : "segment.dat";
}

// Adds up the in-memory size of the columns, not their encoded length; the sum saturates, so an
// overflow still compares as over budget instead of wrapping to a small value.
std::uint64_t runs_batch_memory(const RecordBatch& b) {
    std::uint64_t total = 0;
    for (const ColumnArray& c : b.columns()) total = base::saturating_add(total, c.memory_size());
    return total;
}

// Errors are swallowed because removing a finished run is housekeeping: a failure here must not
// abort a merge whose data is already written.
void runs_remove_file(segment_manager::SegmentManager& m, const fs::path& p) noexcept {
    try {
        m.ctx().files().try_unlink(p);
        segment::meta::remove_sidecar(m.ctx(), p);
    } catch (...) {
    }
}

// The chunk of kept rows waiting to become a run.
struct RunChunk {
    std::vector<ColumnArray> columns;
    // Counts only rows already copied into the columns; kept rows of the open stretch are added
    // when that stretch is flushed.
    std::uint64_t rows = 0;
    // An estimate that grows with each kept row, before the row is copied, so it can run ahead of
    // the row count.
    std::uint64_t bytes = 0;
};

}  // namespace

namespace runs {

// Runs sit in the output's own directory and carry its name: for an output named a.tmp, run 0 is
// a.tmp.merge.tmp.0. The number must be unique within one merge.
fs::path merge_tmp_path(const fs::path& tmp_output, std::uint64_t n) {
    return tmp_output.parent_path() / fmt::format("{}.merge.tmp.{}", runs_file_name(tmp_output), n);
}

// Pass and position are both in the name, as in w2n0 for the first output of pass 2, so a pass
// never writes over the runs it is still reading.
fs::path run_tmp_path(const fs::path& tmp_output, std::uint64_t pass, std::uint64_t c) {
    return tmp_output.parent_path() / fmt::format("{}.merge.tmp.w{}n{}", runs_file_name(tmp_output), pass, c);
}

// Finds the largest decoded row group among the probed ones of all runs and turns it into the
// number of runs one merge may read. The run files must be sealed before this call, since it opens
// them.
std::uint64_t merge_fan_in(segment_manager::SegmentManager& manager, const std::vector<fs::path>& runs,
                           const std::vector<types::ColumnDef>& schema) {
    std::uint64_t m = 0;
    for (const fs::path& p : runs) {
        segment::SegmentReader reader = manager.open_segment_reader(p);
        std::vector<std::size_t> all(reader.columns().size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        // Decoding every group of every run cost a whole extra read of the data: only the groups with the
        // most rows and the most uncompressed bytes are decoded, the ones whose decoded size is the largest.
        std::vector<std::size_t> probe;
        std::uint64_t most_rows = 0;
        std::uint64_t most_bytes = 0;
        std::size_t by_rows = 0;
        std::size_t by_bytes = 0;
        for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
            std::uint64_t bytes = 0;
            for (std::uint64_t len : reader.row_group(g).uncompressed_lens)
                bytes = base::saturating_add(bytes, len);
            if (reader.row_group_rows(g) > most_rows) {
                most_rows = reader.row_group_rows(g);
                by_rows = g;
            }
            if (bytes > most_bytes) {
                most_bytes = bytes;
                by_bytes = g;
            }
        }
        if (reader.row_group_count() > 0) probe.push_back(by_rows);
        // One group can lead on both counts, and then it is decoded once. With no row groups both
        // indexes stay 0, so nothing is probed.
        if (by_bytes != by_rows) probe.push_back(by_bytes);
        const auto sizes = common::exec_pool::map(probe.size(), [&](std::size_t i) {
            return runs_batch_memory(reader.read_row_group(probe[i], all, false, false));
        });
        for (std::uint64_t s : sizes) m = std::max(m, s);
    }
    (void)schema;
    return fan_in_for(m);
}

// Divides the decode budget by the largest group, so that one such group from each run fits
// together, and caps the result. If the budget were ten times the group size, the answer would be
// ten runs or the cap, whichever is lower.
std::uint64_t fan_in_for(std::uint64_t largest) {
    // Runs that hold no data report 0; raising it to 1 avoids a division by zero and leads to the
    // capped fan-in.
    const std::uint64_t m = std::max<std::uint64_t>(largest, 1);
    if (m > kInMemoryInputBytes) throw_budget("merge row group", m, kInMemoryInputBytes);
    return std::min<std::uint64_t>(kInMemoryDecodeBytes / m, kMaxFanIn);
}

}  // namespace runs

namespace clustered {

// Two phases share one run list: formation appends to it, then merge passes replace it until a
// single merge can take what is left. Failures discard the temporary files and rethrow to the
// caller.
CompactionOutcome external_merge_compaction(const PartitionJob& job, std::vector<InputFingerprint> fingerprints,
                                            std::chrono::steady_clock::time_point started) {
    segment_manager::SegmentManager& m = job.ctx.manager();
    const fs::path final_path = segment_manager::reserve_segment_path(m, job.table_dir, job.partition_key);
    const fs::path tmp = compaction_tmp_path(final_path);
    TempFileSet output(job.ctx.manager_ptr());
    output.add(tmp);
    // Kept apart from the output set because the runs go away on success too, while the output's
    // set is handed to the caller.
    TempFileSet cleanup(job.ctx.manager_ptr());
    const std::string label = job.label();
    const std::string full = job.full_name();
    const OutputNames names{job.db, job.table, label};
    std::optional<TtlRule> ttl;
    if (job.ttl) ttl.emplace(*job.ttl, job.db, job.table, label);
    auto schema_ptr = std::make_shared<const types::Schema>(types::Schema{job.schema});

    std::uint64_t dropped = 0;
    std::uint64_t dropped_ttl = 0;
    std::vector<fs::path> runs;
    RunChunk chunk{types::Schema::empty_arrays(job.schema), 0, 0};

    // A full chunk is sorted and written on a helper thread while the next chunk is decoded and filled;
    // at most one run is in flight, so memory holds this chunk and the one being written.
    std::future<void> in_flight;
    auto finish_run = [&] {
        // Uses get, not wait, so that an error on the helper thread is rethrown here and stops the
        // compaction.
        if (in_flight.valid()) in_flight.get();
    };
    // Waits for the previous run before starting the next, which keeps to one run in flight. The
    // chunk is moved into a batch and replaced by empty columns at once, so filling can go on
    // while the helper sorts. An empty chunk makes no run.
    auto write_sorted_run = [&] {
        if (chunk.rows == 0) return;
        finish_run();
        RecordBatch batch = RecordBatch::try_new(schema_ptr, std::move(chunk.columns));
        chunk = RunChunk{types::Schema::empty_arrays(job.schema), 0, 0};
        const fs::path run = runs::merge_tmp_path(tmp, runs.size());
        cleanup.add(run);
        runs.push_back(run);
        // The batch and the path are owned by the task; the job, the names and the manager are
        // borrowed, so the task has to end before this function returns.
        in_flight = std::async(std::launch::async, [&m, &names, &job, run, b = std::move(batch)] {
            // Rows are sorted through 32-bit indexes and not moved themselves, which is why a
            // chunk's row count is limited below.
            std::vector<std::uint32_t> order(b.num_rows());
            std::iota(order.begin(), order.end(), std::uint32_t{0});
            sort_by_cluster_key(order, b, job.sort_key);
            write_compacted_output(m, names, run, job.schema, {}, b, order, job.row_group_rows, 0, false);
        });
    };

    try {
        // Run formation: kept rows of every row group, cut at the run size.
        for (const fs::path& input : job.segments) {
            segment::SegmentReader reader = m.open_segment_reader(input);
            const auto& starts = reader.row_group_starts();
            // Row groups are decoded a window at a time, every (group, column) a pool task: one group's
            // columns alone leave most cores idle on a narrow schema.
            const std::size_t ncols = job.schema.size();
            const std::size_t window = std::max<std::size_t>(1, common::exec_pool::concurrency());
            std::vector<ColumnArray> decoded;
            std::size_t decoded_first = 0;
            for (std::size_t g = 0; g < reader.row_group_count(); ++g) {
                // Refills when the decoded groups are used up. With 3 columns, a window starting
                // at group 4 with 9 decoded columns covers groups 4 to 6, so group 7 triggers the
                // next one. Without columns the size tells nothing, so each group refills.
                if (g == decoded_first + decoded.size() / std::max<std::size_t>(ncols, 1) || ncols == 0) {
                    decoded_first = g;
                    // At least one group; more only while their uncompressed bytes stay within one
                    // group's budget, so the window never holds much more than a single large group.
                    std::size_t count = 1;
                    std::uint64_t bytes = 0;
                    for (std::size_t k = g; k < reader.row_group_count() && count < window; ++k) {
                        for (std::uint64_t len : reader.row_group(k).uncompressed_lens)
                            bytes = base::saturating_add(bytes, len);
                        // The first group is taken whatever its size, since progress needs at
                        // least one; the byte limit only stops further groups from joining it.
                        if (k > g && bytes > kInMemoryInputBytes) break;
                        count = k - g + 1;
                    }
                    // Tasks are numbered group by group: with 3 columns, task 7 decodes column 1
                    // of the third group in the window. The lookup below relies on the same
                    // layout.
                    decoded = common::exec_pool::map(count * ncols, [&](std::size_t t) {
                        return reader.read_catalog_column(g + t / ncols, job.schema, t % ncols);
                    });
                }
                std::vector<ColumnArray> cols;
                cols.reserve(ncols);
                for (std::size_t c = 0; c < ncols; ++c) {
                    cols.push_back(std::move(decoded[(g - decoded_first) * ncols + c]));
                }
                RecordBatch batch = RecordBatch::try_new(schema_ptr, std::move(cols));
                const std::uint64_t size = runs_batch_memory(batch);
                // The window was sized from uncompressed lengths in the metadata; this checks the
                // real decoded size and refuses a group that is too large by itself.
                if (size > kInMemoryInputBytes) throw_budget("source row group", size, kInMemoryInputBytes);
                const ColumnArray* ttl_col = nullptr;
                if (ttl && ttl->column() < batch.columns().size()) ttl_col = &batch.columns()[ttl->column()];
                const std::size_t n = batch.num_rows();
                const runs::RowEstimator rows_bytes(batch);
                std::size_t stretch = n;  // first row of the kept stretch not yet in the chunk; n = none
                // Copies neighbouring kept rows as one range instead of row by row. It does
                // nothing when no stretch is open, because the marker n is never below the end
                // passed in.
                auto flush_stretch = [&](std::size_t end) {
                    if (stretch >= end) return;
                    for (std::size_t c = 0; c < chunk.columns.size(); ++c) {
                        chunk.columns[c].extend_from_range(batch.columns()[c], stretch, end);
                    }
                    chunk.rows += end - stretch;
                    stretch = n;
                };
                for (std::size_t u = 0; u < n; ++u) {
                    // Deletion marks use row numbers of the whole segment: if this group starts at
                    // row 1000, its row 5 is looked up as 1005. A row that is both deleted and
                    // expired counts as dropped but not as dropped by TTL.
                    bool drop = reader.is_deleted(starts[g] + u);
                    if (!drop && ttl_col && ttl->expired(*ttl_col, u)) {
                        drop = true;
                        ++dropped_ttl;
                    }
                    if (drop) {
                        ++dropped;
                        flush_stretch(u);
                        continue;
                    }
                    if (stretch == n) stretch = u;
                    chunk.bytes = base::saturating_add(chunk.bytes, rows_bytes.row(u));
                    // The pending stretch counts towards the row limit although it is not in the
                    // chunk yet. With 4294967000 rows copied and 295 pending, the run is cut, so
                    // every index still fits in 32 bits.
                    if (chunk.bytes >= job.run_chunk_bytes || chunk.rows + (u + 1 - stretch) >= 4294967295ull) {
                        // The current row belongs to the run being cut, so the stretch is copied
                        // up to and including it before the chunk is handed over.
                        flush_stretch(u + 1);
                        write_sorted_run();
                    }
                }
                // The batch goes away with this iteration, so an open stretch must be copied now;
                // the chunk itself carries on into the next group or segment.
                flush_stretch(n);
            }
        }
        // Writes the last, partly filled chunk and waits for it, because the merge is about to
        // open every run.
        write_sorted_run();
        finish_run();

        // No kept row means no run, so there is nothing to merge; the input segments and drop
        // counts are still reported.
        if (runs.empty()) {
            output.discard();
            return outcome::EmptyInput{job.segments, nullptr, std::move(fingerprints), job.segments.size(), dropped,
                                       dropped_ttl};
        }

        std::uint64_t written = 0;
        std::uint64_t fan_in = runs::merge_fan_in(m, runs, job.schema);
        std::uint64_t pass = 0;
        for (;;) {
            // Even a single run goes through this merge, because only here is the output written
            // with the table's cluster key and level.
            if (fan_in >= runs.size()) {
                auto writer = segment::SegmentWriter::create(m.ctx(), tmp, job.schema, job.row_group_rows,
                                                             job.table_cluster_key, job.level);
                written = stream_merge::merge_runs(m, runs, job.schema, job.sort_key, job.row_group_rows, writer);
                std::move(writer).seal({}, 0);
                break;
            }
            ++pass;
            std::vector<fs::path> next;
            // Each group of neighbouring runs becomes one longer run. Ten runs at a fan-in of 4
            // are merged as 4, 4 and 2, leaving three for the next round.
            for (std::size_t first = 0, c = 0; first < runs.size(); first += fan_in, ++c) {
                const std::size_t count = std::min<std::size_t>(fan_in, runs.size() - first);
                const fs::path out = runs::run_tmp_path(tmp, pass, c);
                cleanup.add(out);
                auto writer = segment::SegmentWriter::create_for_compaction(m.ctx(), out, job.schema,
                                                                            job.row_group_rows, 0);
                // A pass output is only an intermediate file that a failed compaction throws away,
                // so it need not be synced to disk.
                writer.set_sync_on_seal(false);
                stream_merge::merge_runs(m, std::span(runs).subspan(first, count), job.schema, job.sort_key,
                                         job.row_group_rows, writer);
                std::move(writer).seal({}, 0);
                next.push_back(out);
                m.ctx().files().crash_point("compact.merge_pass_output");
            }
            // The old runs go only after every output of the pass is sealed, so the disk briefly
            // holds both generations.
            for (const fs::path& r : runs) runs_remove_file(m, r);
            runs = std::move(next);
            // The merged runs may have larger row groups than those they came from, so the old
            // fan-in could exceed the decode budget.
            fan_in = runs::merge_fan_in(m, runs, job.schema);
        }
        // Counts the inputs of the last merge, which is fewer than the runs first formed if
        // intermediate passes took place.
        const std::size_t final_runs = runs.size();
        for (const fs::path& r : runs) runs_remove_file(m, r);
        log::info(kRunsClusteredTarget, "clustered external merge completed",
                  {{"db", job.db},
                   {"table", job.table},
                   {"table_full_name", full},
                   {"partition_key", label},
                   {"runs", final_runs},
                   {"rows_written", written}});
        cleanup.discard();
        if (written == 0) {
            output.discard();
            return outcome::EmptyInput{job.segments, nullptr, std::move(fingerprints), job.segments.size(), dropped,
                                       dropped_ttl};
        }
        m.ctx().files().crash_point("compact.tmp_sealed");
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        log::info(kRunsRewriteTarget, "clustered optimization finished via external merge sort",
                  {{"db", job.db},
                   {"table", job.table},
                   {"table_full_name", full},
                   {"partition_key", label},
                   {"rows", written},
                   {"rows_dropped", dropped},
                   {"elapsed_ms", elapsed}});
        outcome::Replacement r;
        // Ownership of the temporary output moves to the caller here; the data is still at the
        // temporary path, and the reserved final path is returned beside it.
        r.temp_outputs = std::move(output);
        r.inputs = job.segments;
        r.fingerprints = std::move(fingerprints);
        r.tmp_path = tmp;
        r.final_path = final_path;
        r.segments_read = job.segments.size();
        r.rows_written = written;
        r.rows_dropped = dropped;
        r.rows_dropped_ttl = dropped_ttl;
        return r;
    } catch (...) {
        // A run still being written would create its file after the clean-up.
        if (in_flight.valid()) in_flight.wait();
        // The wait above does not rethrow an error of the helper, so the caller receives the
        // exception that led here.
        cleanup.discard();
        output.discard();
        throw;
    }
}

}  // namespace clustered
}  // namespace korvel::storage::compaction
