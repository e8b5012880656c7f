// The external merge sort and its streaming merge: run formation, merge passes, key order across runs,
// the clean-up of every run file, and budgets.

#include <random>

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "platform/fault.h"
#include "storage/compaction/planning.h"
#include "storage/compaction/stream_merge.h"

namespace korvel::storage::compaction::testing {
namespace {

// These tests feed hand-made run files to the streaming merge, or whole segments to the external
// merge compaction, and compare the ids and row group sizes that come out with values traced by
// hand, a stable sort or the serial merge. Keys are column positions in the schema: 0 is the id, 1
// the timestamp, 2 the name. The fixture's run() and merge() serve the plain merges, and job()
// builds the input of a full compaction, whose chunk size decides how many runs are formed. Row
// group counts are taken from the writer before seal() consumes it, and ids are read from the
// sealed file.
const std::vector<std::uint64_t> kMergeKey0{0};

class CompactionMergeTest : public CompactionTableTest {
  protected:
    // `run_bytes` replaces the job's default chunk size. A tiny value forces many runs out of a
    // few rows: 1 gives one row per run. The job refers to the current *ctx_, so a test that swaps
    // the context must do so before calling this.
    PartitionJob job(std::vector<fs::path> segments, std::uint64_t run_bytes) {
        PartitionJob j{*ctx_, "d", "t", dir_, std::nullopt, std::move(segments), compaction_schema(), {0}, {0},
                       std::nullopt, 8192, 1};
        j.run_chunk_bytes = run_bytes;
        return j;
    }
    // Writes a run file of (id, name) rows already in order.
    fs::path run(const std::string& name, std::vector<std::int64_t> ids) {
        // The ids are written in the order given, so the caller picks an order that suits the
        // merge key: {0, 5, 1, 6} is out of order by id but in order by name.
        const fs::path p = dir_ / name;
        write_compaction_segment(*manager_, p, {std::move(ids)});
        return p;
    }
    // `row_group_rows` goes to the merge and sets how many rows it hands over at a time, apart
    // from the 8192 given to the writer. Repeated calls in one test write the same output path.
    std::vector<std::int64_t> merge(const std::vector<fs::path>& runs, std::uint64_t row_group_rows,
                                    std::vector<std::uint64_t> key = {0}) {
        const fs::path out = dir_ / "merged.out";
        auto w = segment::SegmentWriter::create_for_compaction(manager_->ctx(), out, compaction_schema(), 8192, 0);
        stream_merge::merge_runs(*manager_, runs, compaction_schema(), key, row_group_rows, w);
        std::move(w).seal({}, 0);
        return compaction_live_ids(manager_->ctx(), out);
    }
};

TEST_F(CompactionMergeTest, EqualKeysComeFromTheLowerRunFirstAndNullKeysLast) {
    // Keyed by name (n0..n4 from id % 5): equal names interleave only by run number.
    const auto a = run("a.run", {0, 5, 1, 6});      // n0 n0 n1 n1
    const auto b = run("b.run", {10, 11, 16, 2});   // n0 n1 n1 n2
    // For n0 run a gives 0 and 5 before b gives 10; for n1 a gives 1 and 6 before b gives 11 and
    // 16; n2 exists only in b.
    EXPECT_EQ(merge({a, b}, 8192, {2}), (std::vector<std::int64_t>{0, 5, 10, 1, 6, 11, 16, 2}));
    // TIMESTAMP keys with NULLs: runs sorted NULLs last, merged NULLs last.
    SegmentSpec x{{1, 2, 3}};
    x.ts = {10, 30, std::nullopt};
    SegmentSpec y{{4, 5}};
    y.ts = {20, std::nullopt};
    write_compaction_segment(*manager_, dir_ / "x.run", x);
    write_compaction_segment(*manager_, dir_ / "y.run", y);
    // The timestamps merge as 10, 20, 30, which are ids 1, 4, 2. The two NULL keys count as equal,
    // so id 3 of the lower run precedes id 5.
    EXPECT_EQ(merge({dir_ / "x.run", dir_ / "y.run"}, 0, {1}), (std::vector<std::int64_t>{1, 4, 2, 3, 5}));
}

TEST_F(CompactionMergeTest, StretchesOfEveryLengthKeepKeyThenRunOrder) {
    // Runs keyed by TIMESTAMP, sorted, with repeats across runs, NULL tails, and stretches from one row to
    // whole row groups; the merge must equal a stable sort by (key, NULLs last) of the runs in run order.
    struct Shape {
        const char* name;
        int runs;
        int rows;
        int max_step;   // key step between neighbours of a run
        int jump_every; // a run leaps ahead this often (0: never), giving long stretches
        int nulls;      // NULL keys at the end of each run
    };
    const Shape shapes[] = {
        {"interleaved with repeats", 3, 700, 2, 0, 0},
        {"long stretches", 4, 900, 1, 50, 3},
        {"disjoint ranges", 2, 500, 1, 1, 0},
        {"all equal", 3, 300, 0, 0, 2},
    };
    // The fixed seed makes the data the same on each run. The generator is shared by the shapes,
    // so changing one shape also changes the data of those after it.
    std::mt19937 rng(7);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        struct Row {
            std::optional<std::int64_t> ts;
            std::int64_t id;
        };
        std::vector<Row> all;
        std::vector<fs::path> paths;
        for (int r = 0; r < s.runs; ++r) {
            SegmentSpec spec;
            // 97 divides none of the row counts and differs from the output group sizes, so runs
            // end in a partial group (700 rows are 7 groups and 21 rows) and stretches cross group
            // edges on both sides.
            spec.row_group_rows = 97;
            // With `jump_every` at 1 the runs must not overlap: run 0 climbs to 500 at most, while
            // run 1 starts at 100000.
            std::int64_t ts = s.jump_every == 1 ? r * 100000 : 0;
            for (int i = 0; i < s.rows; ++i) {
                // A step may be 0, which gives equal keys inside a run: for `max_step` 2 the steps
                // are 0, 1 or 2.
                if (s.max_step > 0) ts += static_cast<std::int64_t>(rng() % (s.max_step + 1));
                if (s.jump_every > 1 && rng() % s.jump_every == 0) ts += 500;
                // The NULL keys fill the tail, so the run stays sorted with NULLs last: with 900
                // rows and 3 NULLs they start at row 897.
                const bool null = i >= s.rows - s.nulls;
                // Ids are unique across runs, so two rows with the same key that swap places are
                // noticed.
                spec.ids.push_back(r * 100000 + i);
                spec.ts.push_back(null ? std::nullopt : std::optional(ts));
                // Rows are collected run by run; the stable sort below then breaks ties by run and
                // by position within it, the order the merge has to keep.
                all.push_back({spec.ts.back(), spec.ids.back()});
            }
            paths.push_back(dir_ / ("shape" + std::to_string(r) + ".run"));
            write_compaction_segment(*manager_, paths.back(), spec);
        }
        std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) {
            // A present key sorts before a NULL, and two NULLs compare as equal. Returning true
            // for two NULLs would break the strict weak ordering that the sort requires.
            if (!a.ts || !b.ts) return a.ts.has_value() && !b.ts.has_value();
            return *a.ts < *b.ts;
        });
        std::vector<std::int64_t> expect;
        for (const Row& row : all) expect.push_back(row.id);
        // 64 cuts long stretches across several output groups, while 8192 exceeds the largest
        // shape's 3600 rows.
        for (std::uint64_t group_rows : {64u, 8192u}) {
            SCOPED_TRACE(group_rows);
            EXPECT_EQ(merge(paths, group_rows, {1}), expect);
        }
    }
}

TEST_F(CompactionMergeTest, RangedMergeGivesTheSerialRowsAndRowGroups) {
    // TIMESTAMP keys with long ties inside and across runs and row groups, so range splits fall on equal
    // keys; NULL tails; ties broken by a second key or by run order. The ranged merge must give the
    // serial merge's rows in the same order and the same row groups.
    struct Shape {
        const char* name;
        int runs;
        int rows;
        int max_step;  // key step between neighbours of a run (0: all equal)
        int nulls;     // NULL keys at the end of each run
    };
    const Shape shapes[] = {
        {"ties across groups and runs", 5, 1500, 1, 0},
        {"few distinct keys with NULL tails", 4, 1200, 0, 40},
        {"all equal", 3, 900, 0, 0},
        {"sparse ties", 6, 1000, 3, 5},
    };
    std::mt19937 rng(11);
    int file = 0;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        std::vector<fs::path> paths;
        for (int r = 0; r < s.runs; ++r) {
            SegmentSpec spec;
            spec.row_group_rows = 64;
            std::int64_t ts = 0;
            for (int i = 0; i < s.rows; ++i) {
                // Three ways to make keys: a random climb, blocks of 300 rows per key when there
                // are NULLs but no step, and otherwise 0 for every row, which leaves a split no
                // distinct keys to go by.
                if (s.max_step > 0) {
                    ts += static_cast<std::int64_t>(rng() % (s.max_step + 1));
                } else if (s.nulls > 0) {
                    ts = i / 300;  // four keys, each over several groups of every run
                }
                spec.ids.push_back(r * 100000 + i);
                spec.ts.push_back(i >= s.rows - s.nulls ? std::nullopt : std::optional(ts));
            }
            // The counter runs on across shapes, so no shape overwrites the run files of an
            // earlier one.
            paths.push_back(dir_ / ("ranged" + std::to_string(file++) + ".run"));
            write_compaction_segment(*manager_, paths.back(), spec);
        }
        for (const std::vector<std::uint64_t>& key : {std::vector<std::uint64_t>{1}, {1, 2}, {1, 0}}) {
            // 37 does not line up with the 64-row source groups. 8192 is more than the largest
            // shape's 7500 rows, so a range that closed its own row group would show up as an
            // extra one.
            for (std::uint64_t group_rows : {37u, 8192u}) {
                const fs::path serial_out = dir_ / "serial.out";
                auto ws = segment::SegmentWriter::create_for_compaction(manager_->ctx(), serial_out,
                                                                       compaction_schema(), 8192, 0);
                // The serial merge is the yardstick, made once per key and group size and then
                // compared with each range count.
                const std::uint64_t serial_rows =
                    stream_merge::merge_runs_serial(*manager_, paths, compaction_schema(), key, group_rows, ws);
                std::vector<std::uint64_t> serial_groups;
                for (const auto& g : ws.row_groups()) serial_groups.push_back(g.row_count);
                std::move(ws).seal({}, 0);
                const auto serial_ids = compaction_live_ids(manager_->ctx(), serial_out);
                // 40 ranges are far more than the four distinct keys of the second shape, so
                // asking for more cuts than there are keys must still give the serial result.
                for (std::size_t ranges : {2u, 7u, 40u}) {
                    SCOPED_TRACE(::testing::Message() << "key size " << key.size() << " key " << key.back()
                                                    << " group rows " << group_rows << " ranges " << ranges);
                    const fs::path out = dir_ / "ranged.out";
                    auto w = segment::SegmentWriter::create_for_compaction(manager_->ctx(), out,
                                                                          compaction_schema(), 8192, 0);
                    const auto rows = stream_merge::merge_runs_in_ranges(*manager_, paths, compaction_schema(), key,
                                                                         group_rows, w, ranges);
                    // An empty optional means the merge declined to split, so this must stop the
                    // test before the value is read.
                    ASSERT_TRUE(rows.has_value());
                    EXPECT_EQ(*rows, serial_rows);
                    std::vector<std::uint64_t> groups;
                    for (const auto& g : w.row_groups()) groups.push_back(g.row_count);
                    std::move(w).seal({}, 0);
                    EXPECT_EQ(groups, serial_groups);
                    EXPECT_EQ(compaction_live_ids(manager_->ctx(), out), serial_ids);
                    fs::remove(out);
                }
                fs::remove(serial_out);
            }
        }
    }
    // A leading key without order-keeping integer images is not split: the caller merges serially.
    const auto a = run("v0.run", {0, 5, 1, 6});
    const auto b = run("v1.run", {10, 11, 16, 2});
    auto w = segment::SegmentWriter::create_for_compaction(manager_->ctx(), dir_ / "v.out", compaction_schema(), 8192, 0);
    // The key is the VARCHAR name. After the refusal the writer is still usable, which is what
    // lets a caller go on with a serial merge into it.
    EXPECT_FALSE(stream_merge::merge_runs_in_ranges(*manager_, std::vector{a, b}, compaction_schema(), std::vector<std::uint64_t>{2}, 8192, w, 4));
    std::move(w).seal({}, 0);
}

TEST_F(CompactionMergeTest, HandsRowsOverInRowGroupBatches) {
    const auto a = run("a.run", compaction_seq(0, 50));
    const auto b = run("b.run", compaction_seq(50, 70));
    for (std::uint64_t rows : {0u, 16u}) {
        SCOPED_TRACE(rows);
        const fs::path out = dir_ / "merged.out";
        auto w = segment::SegmentWriter::create_for_compaction(manager_->ctx(), out, compaction_schema(), 8192, 0);
        EXPECT_EQ(stream_merge::merge_runs(*manager_, std::vector{a, b}, compaction_schema(), kMergeKey0, rows, w), 70u);
        std::vector<std::uint64_t> groups;
        for (const auto& g : w.row_groups()) groups.push_back(g.row_count);
        std::move(w).seal({}, 0);
        // At 0 each of the 70 rows becomes its own group. At 16 there are four full groups and one
        // of 6; the fourth, rows 48 to 63, takes rows from both runs.
        EXPECT_EQ(groups.size(), rows == 0 ? 70u : 5u);
        EXPECT_EQ(compaction_live_ids(manager_->ctx(), out), compaction_seq(0, 70));
    }
}

TEST_F(CompactionMergeTest, WideRowsHandTheBufferOverAtItsByteSize) {
    // Each row is estimated at 2 x 1 MiB + 52 bytes: the 16th row of a buffer reaches 32 MiB.
    const std::string wide(1u << 20, 'w');
    std::vector<fs::path> runs;
    for (int r = 0; r < 2; ++r) {
        const fs::path p = dir_ / ("wide" + std::to_string(r) + ".run");
        auto w = segment::SegmentWriter::create(manager_->ctx(), p, compaction_schema(), 8192, {}, 1);
        std::vector<ColumnArray> cols = types::Schema::arrays_with_capacity(compaction_schema(), 20);
        for (int i = 0; i < 20; ++i) {
            // Run 0 holds the even ids and run 1 the odd ones, so the buffer fills from both runs
            // in turn.
            cols[0].push_scalar(types::ScalarValue::int64(i * 2 + r));
            cols[1].push_scalar(types::ScalarValue::timestamp(0));
            cols[2].push_scalar(types::ScalarValue::varchar(wide));
        }
        w.append_batch(RecordBatch::try_new(types::Schema{compaction_schema()}, std::move(cols)));
        std::move(w).seal({}, 0);
        runs.push_back(p);
    }
    const fs::path out = dir_ / "merged.out";
    auto w = segment::SegmentWriter::create_for_compaction(manager_->ctx(), out, compaction_schema(), 8192, 0);
    EXPECT_EQ(stream_merge::merge_runs(*manager_, runs, compaction_schema(), kMergeKey0, 8192, w), 40u);
    std::vector<std::uint64_t> groups;
    for (const auto& g : w.row_groups()) groups.push_back(g.row_count);
    std::move(w).seal({}, 0);
    // 15 rows come to 31458060 bytes, under the 33554432 of 32 MiB, and 16 rows to 33555264, over
    // it. The last 8 rows are handed over at the end of the input, and the 8192-row limit is never
    // reached.
    EXPECT_EQ(groups, (std::vector<std::uint64_t>{16, 16, 8}));
    EXPECT_EQ(compaction_live_ids(manager_->ctx(), out), compaction_seq(0, 40));
}

TEST_F(CompactionMergeTest, EmptyRunListAndEmptyRunsMergeNothing) {
    common::log::ScopedCapture cap;
    const fs::path out = dir_ / "merged.out";
    auto w = segment::SegmentWriter::create_for_compaction(manager_->ctx(), out, compaction_schema(), 8192, 0);
    // No runs at all is a valid call. Both merges can share one writer because neither adds a row.
    EXPECT_EQ(stream_merge::merge_runs(*manager_, {}, compaction_schema(), kMergeKey0, 8192, w), 0u);
    EXPECT_EQ(stream_merge::merge_runs(*manager_, std::vector{run("e.run", {})}, compaction_schema(), kMergeKey0, 8192, w), 0u);
    auto done = compaction_events(cap.sink().events(), "streaming compaction merge completed");
    ASSERT_EQ(done.size(), 2u);
    for (const auto& e : done) {
        EXPECT_EQ(segment_manager::testing::field(e, "rows"), "0");
        EXPECT_EQ(segment_manager::testing::field(e, "decoded_row_groups"), "0");
    }
    // Events come in call order, so the first belongs to the empty run list; the second had one
    // run without rows.
    EXPECT_EQ(segment_manager::testing::field(done[0], "runs"), "0");
}

TEST_F(CompactionMergeTest, ManyRunsMergeInPassesOfTheFanInAndLeaveNoRunFile) {
    std::vector<std::int64_t> ids = compaction_seq(0, 130);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(3));
    put("seg_00001.dat", {std::vector(ids.begin(), ids.begin() + 70), {4}});
    put("seg_00002.dat", {std::vector(ids.begin() + 70, ids.end())});
    // The spec's deleted entry is a row position, not an id; after the shuffle the id at position
    // 4 has to be looked up to know which one must be gone.
    const std::int64_t deleted_id = ids[4];
    common::log::ScopedCapture cap;
    // One row per run: 129 runs (one deleted row) at fan-in 64 take one pass of 64, 64 and 1.
    CompactionOutcome out = clustered::external_merge_compaction(
        job({dir_ / "seg_00001.dat", dir_ / "seg_00002.dat"}, 1), {}, std::chrono::steady_clock::now());
    auto* r = std::get_if<outcome::Replacement>(&out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rows_written, 129u);
    EXPECT_EQ(r->rows_dropped, 1u);
    std::vector<std::string> merged;
    for (const auto& e : compaction_events(cap.sink().events(), "streaming compaction merge completed")) {
        merged.push_back(segment_manager::testing::field(e, "runs"));
    }
    // The first three merges are the pass over 129 runs, 64 + 64 + 1, and leave three runs; the
    // last one joins those into the output.
    EXPECT_EQ(merged, (std::vector<std::string>{"64", "64", "1", "3"}));
    // Only the replacement's own temporary file remains: the runs of both levels are already
    // removed.
    EXPECT_EQ(compaction_leftovers(dir_), std::vector<std::string>{r->tmp_path.filename().string()});
    std::vector<std::int64_t> expect = compaction_seq(0, 130);
    std::erase(expect, deleted_id);
    EXPECT_EQ(compaction_live_ids(manager_->ctx(), r->tmp_path), expect);
    // The outcome still owns its unpublished output, and discarding it removes that last file.
    r->temp_outputs.discard();
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
}

TEST_F(CompactionMergeTest, FailureWritingASecondRunLeavesNoFiles) {
    auto faults = std::make_shared<platform::FaultInjector>();
    manager_ = segment_manager::testing::make_manager(data_, {.faults = faults});
    // The context is built on a manager, so it has to be rebuilt to make the compaction use the
    // one with the fault injector.
    ctx_ = std::make_unique<CompactionContext>(data_, manager_);
    put("seg_00001.dat", {compaction_seq(0, 20)});
    // The fault hits only the file whose name holds this suffix. A 200-byte chunk splits the 20
    // rows into several runs, so an earlier run file exists by then and has to be cleaned up as
    // well.
    faults->add({platform::FileOp::Open, ENOSPC, ".merge.tmp.1"});
    EXPECT_THROW(clustered::external_merge_compaction(job({dir_ / "seg_00001.dat"}, 200), {},
                                                      std::chrono::steady_clock::now()),
                 DbError);
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
}

TEST_F(CompactionMergeTest, SourceRowGroupAboveItsBudgetEndsTheCompaction) {
    // 16384 rows of 4 KiB text: about 64 MiB of decoded column memory in one row group.
    const std::string text(4200, 't');
    auto w = segment::SegmentWriter::create(manager_->ctx(), dir_ / "seg_00001.dat", compaction_schema(), 16384, {}, 1);
    std::vector<ColumnArray> cols = types::Schema::arrays_with_capacity(compaction_schema(), 16384);
    for (int i = 0; i < 16384; ++i) {
        cols[0].push_scalar(types::ScalarValue::int64(i));
        cols[1].push_scalar(types::ScalarValue::timestamp(0));
        cols[2].push_scalar(types::ScalarValue::varchar(text));
    }
    w.append_batch(RecordBatch::try_new(types::Schema{compaction_schema()}, std::move(cols)));
    std::move(w).seal({}, 0);
    try {
        clustered::external_merge_compaction(job({dir_ / "seg_00001.dat"}, kRunChunkBytes), {},
                                             std::chrono::steady_clock::now());
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_TRUE(e.message().starts_with("compaction source row group needs ")) << e.message();
        // Only the start and end of the message are compared, so the exact size the row group is
        // said to need may change with the way memory is counted.
        EXPECT_TRUE(e.message().ends_with(" bytes, exceeding its 67108864 byte budget")) << e.message();
    }
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
}

TEST_F(CompactionMergeTest, AllRowsGoneGiveEmptyInputWithoutFiles) {
    // All three row positions are marked deleted, so no row survives to be sorted or written.
    put("seg_00001.dat", {compaction_seq(0, 3), {0, 1, 2}});
    CompactionOutcome out = clustered::compact_partition(job({dir_ / "seg_00001.dat"}, 1));
    // The outcome is a variant: get_if gives null for any other alternative, and the assertion
    // stops the test before the pointer is used.
    auto* e = std::get_if<outcome::EmptyInput>(&out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rows_dropped, 3u);
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
}

}  // namespace
}  // namespace korvel::storage::compaction::testing
