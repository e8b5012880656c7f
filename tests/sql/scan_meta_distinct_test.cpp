// SELECT DISTINCT of one column from segment metadata: single-valued row groups decode nothing, NULLs and
// deleted rows, first-met order across segments and memory, the cases that decline, NaN and -0.0 keyed as the
// row operators key them, and a cross-check against the ordinary scan on random tables.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_cancel.h"
#include "scan_executor_test_util.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/join/join_hashtable_key.h"
#include "sql/execution/scan/aggregate_meta/distinct.h"

namespace korvel::sql::execution::eval {
// Readable failures.
inline void PrintTo(const ScalarKey& k, std::ostream* os) {
    *os << "{kind " << static_cast<int>(k.kind) << (k.present ? "" : " NULL") << " bits " << k.bits << " '"
        << k.bytes << "'}";
}
}  // namespace korvel::sql::execution::eval

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using eval::ScalarKey;

// NaN never equals itself, so answers that may hold it are compared through ScalarKey rather than
// as doubles.
constexpr double kDistinctNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<ScalarKey> dt_keys(const ColumnArray& c) {
    std::vector<ScalarKey> out;
    for (std::size_t i = 0; i < c.len(); ++i) out.push_back(join_hashtable::key_at(c, i));
    return out;
}

// Keys built from scalars here must match those the other overload takes from a column, as
// expected lists are written as scalars while answers arrive as columns.
std::vector<ScalarKey> dt_keys(const std::vector<ScalarValue>& values) {
    std::vector<ScalarKey> out;
    for (const ScalarValue& v : values) out.push_back(eval::key_from_scalar(v));
    return out;
}

class MetaDistinctTest : public ScanExecutorTest {
  protected:
    // Reads meta_ and cols_ as they stand at the call, so a test that changes cols_ has to rebuild
    // meta_ before asking. An empty optional means the metadata road declined.
    std::optional<RecordBatch> distinct(const std::string& column, ScanSpec s) {
        const aggregate_meta::DistinctSources sources{table_dir(), *manager_, *memtables_, *hot_, "db", "t"};
        return aggregate_meta::distinct_from_metadata(s, meta_, cols_, sources, column);
    }
    std::optional<RecordBatch> distinct(const std::string& column) { return distinct(column, spec()); }

    // Column chunks the cached reader of the segment has located since it was opened.
    std::uint64_t chunks_read(const fs::path& segment) {
        return manager_->cached_segment_reader(segment)->chunks_read();
    }

    fs::path k_segment(int n, const Keys& k, std::uint64_t group_rows,
                       std::vector<std::uint64_t> deleted = {}) {
        // Padded to five digits, so 2 gives seg_00002.dat, the same form of name that some tests
        // write directly, and name order is number order.
        char name[32];
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return write_segment(
            name, rows(k),
            SegmentFile{.row_group_rows = group_rows, .deleted = std::move(deleted), .bloom_positions = {}});
    }
};

TEST_F(MetaDistinctTest, RowGroupsOfOneValueComeFromTheirStatistics) {
    struct Case {
        const char* name;
        Keys rows;
        std::vector<std::uint64_t> deleted;
        Keys want;
        std::uint64_t chunks;  // decoded row groups of the one column
    };
    const std::optional<std::int64_t> null;
    // Each segment is cut into groups of four rows. The second case reads as {1, NULL, 1, 1} and
    // {NULL, 2, 2, NULL}: the first group gives 1 and then NULL, the second adds only 2, and no
    // chunk is read.
    const Case cases[] = {
        {"single-valued groups decode nothing", {1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1}, {}, {1, 2}, 0},
        {"a value with NULLs gives it and one NULL", {1, null, 1, 1, null, 2, 2, null}, {}, {1, null, 2}, 0},
        {"only a group of several values is decoded", {1, 2, 1, 2, 3, 3, 3, 3}, {}, {1, 2, 3}, 1},
        {"an all-NULL group is decoded", {null, null, null, null, 4, 4, 4, 4}, {}, {null, 4}, 1},
        // The second group is wholly deleted: its bounds still say 2.
        {"deleted rows decode every group", {1, 1, 1, 1, 2, 2, 2, 2}, {4, 5, 6, 7}, {1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes segment 1 again, so the previous case's file has to go first.
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        const fs::path seg = k_segment(1, c.rows, 4, c.deleted);
        const std::optional<RecordBatch> got = distinct("k");
        ASSERT_TRUE(got);
        ASSERT_EQ(got->columns().size(), 1u);
        EXPECT_EQ(got->schema().columns[0], cols_[0]);
        EXPECT_EQ(sc_ints_of(*got, 0), c.want);
        // The count shows which road was taken: the values alone would be just as right if every
        // group had been decoded.
        EXPECT_EQ(chunks_read(seg), c.chunks);
    }
}

TEST_F(MetaDistinctTest, ValuesComeInTheOrderFirstMetAcrossSegmentsAndMemory) {
    // Segment 1 gives 3 from its first group and 5, 6 from its second. Segment 2 adds 1, its 3
    // being a repeat, and the memtable adds 2 and 4, so the order is neither sorted nor that of
    // any one source.
    k_segment(1, {3, 3, 3, 3, 5, 6, 5, 6}, 4);
    k_segment(2, {1, 1, 3, 3}, 2);
    memtable({2, 1, 4, 4});
    const std::optional<RecordBatch> got = distinct("K");  // letter case does not matter
    ASSERT_TRUE(got);
    EXPECT_EQ(sc_ints_of(*got, 0), (Keys{3, 5, 6, 1, 2, 4}));
}

TEST_F(MetaDistinctTest, DeclinesWhatItCannotAnswerExactly) {
    k_segment(1, {1, 1, 2, 2}, 2);
    // Only the name differs from cols_: column 0 becomes key and remembers k as its former name.
    std::vector<ColumnDef> renamed = cols_;
    renamed[0].name = "key";
    renamed[0].previous_names = {"k"};
    struct Case {
        const char* name;
        std::function<void(ScanSpec&)> change;
        std::string column;
        bool answers;
    };
    // The first case is the control: the same spec left alone answers, so each decline among the
    // conditions comes from the change made. A condition on v counts too, since it decides which
    // rows, and so which values of k, remain.
    const Case cases[] = {
        {"no condition answers", [](ScanSpec&) {}, "k", true},
        {"an equality",
         [](ScanSpec& s) {
             s.equalities.push_back({0, ScalarValue::int64(1)});
         },
         "k", false},
        {"a range",
         [](ScanSpec& s) {
             s.ranges.push_back({ScalarValue::int64(1), 1, ComparisonOp::Gt});
         },
         "k", false},
        {"an IN list",
         [](ScanSpec& s) {
             s.in_lists.push_back({{ScalarValue::int64(1)}, 0});
         },
         "k", false},
        {"a residual filter", [](ScanSpec& s) { s.residual_filter = sc_is_null(sc_col(1)); }, "k", false},
        {"an unknown column", [](ScanSpec&) {}, "nope", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh spec for each case, or the conditions of earlier cases would pile up and hide
        // which one declined.
        ScanSpec s = spec();
        c.change(s);
        EXPECT_EQ(distinct(c.column, s).has_value(), c.answers);
    }

    // A former name does not count; the segment's column is found under the current one.
    cols_ = renamed;
    // The segment on disk still carries the name k it was written with; only the table definition
    // has changed.
    meta_ = sc_meta(cols_);
    EXPECT_FALSE(distinct("k", spec()));
    const std::optional<RecordBatch> by_current = distinct("key", spec());
    ASSERT_TRUE(by_current);
    EXPECT_EQ(sc_ints_of(*by_current, 0), (Keys{1, 2}));
}

TEST_F(MetaDistinctTest, AColumnAnOlderSegmentLacksDeclines) {
    k_segment(1, {1, 1, 2, 2}, 2);
    cols_.push_back(sc_def("w", DataType::Int64));
    meta_ = sc_meta(cols_);
    write_segment("seg_00002.dat", sc_batch(cols_, {sc_int64s({7}), sc_int64s({0}), sc_int64s({9})}));
    // Segment 2 holds a 9 for w, but a partial answer would leave out whatever the rows of segment
    // 1 read as, so the whole question declines. k is in both segments and still answers below.
    EXPECT_FALSE(distinct("w"));
    const std::optional<RecordBatch> k = distinct("k");
    ASSERT_TRUE(k);
    EXPECT_EQ(sc_ints_of(*k, 0), (Keys{1, 2, 7}));
}

TEST_F(MetaDistinctTest, AnInMemoryBatchWithoutTheColumnDeclines) {
    k_segment(1, {1, 1}, 2);
    memtable({2});
    ScanSpec s = spec();
    s.projection = std::vector<std::uint64_t>{1};  // batches of v only
    // The segment could give 1 by itself, but the memtable's 2 would be lost without notice, so
    // there is no answer at all.
    EXPECT_FALSE(distinct("k", s));
}

TEST_F(MetaDistinctTest, AVanishedSegmentOrUnreadableFooterDeclinesAndACorruptChunkFails) {
    // The first segment is one group with two values, which has to be decoded; the second holds a
    // single value. The corrupt chunk at the end matters only because of that first group.
    const fs::path first = k_segment(1, {1, 2, 1, 2}, 4);
    const fs::path second = k_segment(2, {3, 3}, 2);
    {
        // The file vanishes when its read begins. The hook lives in its own block, so it is gone
        // before the segment is written again and read for the next step.
        ReadHook hook([&](const fs::path& p) {
            if (p == second) fs::remove(p);
        });
        EXPECT_FALSE(distinct("k"));
    }
    k_segment(2, {3, 3}, 2);
    {
        // The footer's trailing offset overwritten: the file is there, its footer does not read.
        const std::uintmax_t size = fs::file_size(second);
        // Opened for both reading and writing, because opening for output alone would truncate the
        // file and leave no segment to damage.
        std::fstream f(second, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 8));
        const char junk[8] = {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f};
        f.write(junk, sizeof junk);
        // Closed before the next read so that the buffered bytes have reached the file.
        f.close();
        // A reader or footer cached from before the overwrite could still answer, so the cached
        // state of this segment is dropped.
        manager_->invalidate_segment_caches(second);
        EXPECT_FALSE(distinct("k"));
    }
    fs::remove(second);
    corrupt_chunk(first, 0, 0);
    // Damaged data is an error, unlike a missing file or an unreadable footer, which decline. The
    // second segment was removed so that its broken footer cannot decline first.
    EXPECT_THROW(distinct("k"), DbError);
}

TEST_F(MetaDistinctTest, AKillBetweenSegmentsReturnsTheTokensError) {
    // Both segments are single-valued groups that need no decoding, so the kill has to be noticed
    // outside the reading of chunks.
    const fs::path first = k_segment(1, {1, 1}, 2);
    k_segment(2, {2, 2}, 2);
    const std::shared_ptr<common::query_cancel::CancelToken> token =
        common::query_cancel::CancelToken::create(0);
    common::query_cancel::ScopedCurrent current(token);
    // The token is cancelled while the first segment is being read, which leaves the second one
    // still to do when the kill is due to be noticed.
    ReadHook hook([&](const fs::path& p) {
        if (p == first) token->cancel("query killed by an administrator");
    });
    try {
        // The call has to throw: an answer and a decline would both run on into FAIL.
        distinct("k");
        FAIL() << "not cancelled";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "query killed by an administrator");
    }
}

// Float bounds leave NaN out: a group of 1.0 and NaN has bounds 1.0..1.0 and still holds two values. NaN is
// one value however often it occurs, and -0.0 is 0.0, the first one met kept.
TEST_F(MetaDistinctTest, FloatGroupsAreDecodedAndNaNAndNegativeZeroKeyOnce) {
    cols_ = {sc_def("f", DataType::Float64)};
    meta_ = sc_meta(cols_);
    // The groups are {1.0, NaN, 1.0, 1.0} and {-0.0, NaN, 0.0, NULL}. The first gives 1.0 and NaN;
    // the second adds -0.0 and NULL, its NaN and 0.0 being repeats, which makes four rows.
    const fs::path seg = write_segment(
        "seg_00001.dat", sc_batch(cols_, {sc_float64s({1.0, kDistinctNaN, 1.0, 1.0, -0.0, kDistinctNaN, 0.0, std::nullopt})}),
        SegmentFile{.row_group_rows = 4, .deleted = {}, .bloom_positions = {}});
    const storage::segment::ColumnStats& bounds = manager_->cached_segment_reader(seg)->row_group(0).stats[0];
    // The test means something only if the bounds really hide the NaN, so that is asserted before
    // the answer is looked at.
    ASSERT_FALSE(bounds.min.is_null());
    ASSERT_EQ(bounds.min.as_f64(), 1.0);
    ASSERT_EQ(bounds.max.as_f64(), 1.0);
    const std::optional<RecordBatch> got = distinct("f");
    ASSERT_TRUE(got);
    const std::vector<ScalarValue> want = {ScalarValue::float64(1.0), ScalarValue::float64(kDistinctNaN),
                                           ScalarValue::float64(-0.0), ScalarValue::null(DataType::Float64)};
    EXPECT_EQ(dt_keys(got->columns()[0]), dt_keys(want));
    ASSERT_EQ(got->num_rows(), 4u);
    // Both zeros have the same key, so the comparison above cannot tell which was kept. The sign
    // bit of row 2 can.
    EXPECT_TRUE(std::signbit(*got->columns()[0].f64_at(2)));
}

// Random tables: the answer, when there is one, is the ordinary scan's rows with repeats removed, first
// kept; a column some segment lacks gets none. Where NULL falls among the values is not compared: the
// statistics of a single-valued row group tell that it has NULLs, not whether one comes first.
TEST_F(MetaDistinctTest, AnswersAsTheOrdinaryScanDoesOnRandomTables) {
    const std::vector<ColumnDef> old_cols = {sc_def("k", DataType::Int64), sc_def("f", DataType::Float64),
                                             sc_def("s", DataType::VarChar)};
    std::vector<ColumnDef> all = old_cols;
    // Appended last, so a is column 3, the number the check further down relies on.
    all.push_back(sc_def("a", DataType::Int32));
    std::mt19937_64 rng(20240611);
    const auto pick = [&](std::uint64_t n) { return rng() % n; };
    const char* const words[] = {"x", "y", "zz", ""};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        memtables_ = MemtableStore::create(8192, 30, 8191, 3600);
        const bool added_column = pick(2) == 0;
        const bool rare_nan = pick(2) == 0;
        const int segments = 1 + static_cast<int>(pick(4));
        for (int seg = 0; seg < segments; ++seg) {
            // The first segment was written before `a` was added when the round says so.
            const bool old = added_column && seg == 0;
            const std::vector<ColumnDef>& defs = old ? old_cols : all;
            const std::size_t n = 1 + pick(200);
            std::vector<std::optional<std::int64_t>> k;
            std::vector<std::optional<double>> f;
            std::vector<std::optional<std::string>> s;
            types::Int32Array a;
            a.nulls = types::Bitmap::new_cleared(n);
            std::int64_t run_value = static_cast<std::int64_t>(pick(5));
            for (std::size_t i = 0; i < n; ++i) {
                // A new draw repeats the old value one time in five, so the value changes about
                // once in 20 rows, before NULLs break up the runs.
                if (pick(16) == 0) run_value = static_cast<std::int64_t>(pick(5));  // long runs: RLE chunks
                k.push_back(pick(10) == 0 ? std::nullopt : std::optional<std::int64_t>(run_value));
                // A rare NaN among ones hides behind bounds of 1.0..1.0.
                const double floats[] = {1.0, kDistinctNaN, 0.0, -0.0, 2.5};
                const double value = rare_nan ? (pick(50) == 0 ? kDistinctNaN : 1.0) : floats[pick(5)];
                f.push_back(pick(8) == 0 ? std::nullopt : std::optional<double>(value));
                s.push_back(pick(9) == 0 ? std::nullopt : std::optional<std::string>(words[pick(4)]));
                a.values.push_back(static_cast<std::int32_t>(pick(3)));
            }
            std::vector<ColumnArray> parts = {sc_int64s(k), sc_float64s(f), sc_texts(s)};
            // An old segment has three definitions, so the array for a is left out to keep arrays
            // and definitions equal in number.
            if (!old) parts.push_back(ColumnArray(std::move(a)));
            std::vector<std::uint64_t> deleted;
            // One segment in three loses about a quarter of its rows, which may remove every
            // occurrence of a value from a group whose bounds still name it.
            if (pick(3) == 0) {
                for (std::uint64_t r = 0; r < n; ++r) {
                    if (pick(4) == 0) deleted.push_back(r);
                }
            }
            char name[32];
            std::snprintf(name, sizeof name, "seg_%05d.dat", seg + 1);
            // Groups run from 1 to 64 rows: the smallest are single-valued by nature, the largest
            // mostly mix values.
            write_segment(
                name, sc_batch(defs, std::move(parts)),
                SegmentFile{.row_group_rows = 1 + pick(64), .deleted = deleted, .bloom_positions = {}});
        }
        cols_ = all;
        meta_ = sc_meta(cols_);
        if (pick(2) == 0) {
            types::Int32Array a;
            a.nulls = types::Bitmap::new_cleared(3);
            // The 7 here, like the 9, 3.0 and "new" below, occurs in no segment, so an answer that
            // skipped the memtable would show. The other values can repeat ones already met.
            a.values = {1, 7, 1};
            memtables_->get_or_create("db", "t", "", cols_, 0)
                ->append(manager_->ctx(),
                         sc_batch(cols_, {sc_int64s({9, std::nullopt, 0}), sc_float64s({kDistinctNaN, -0.0, 3.0}),
                                          sc_texts({"new", "x", std::nullopt}), ColumnArray(std::move(a))}));
        }
        const std::vector<RecordBatch> scanned = run(spec());
        for (std::size_t c = 0; c < cols_.size(); ++c) {
            SCOPED_TRACE(cols_[c].name);
            const std::optional<RecordBatch> got = distinct(cols_[c].name);
            // Only the first segment of the round lacks a, and that is enough to decline, whatever
            // the later segments and the memtable hold.
            if (c == 3 && added_column) {
                EXPECT_FALSE(got);
                continue;
            }
            ASSERT_TRUE(got);
            // Moves NULL to the end and keeps the order of the other keys, so 1, NULL, 2 and NULL,
            // 1, 2 both become 1, 2, NULL. Apart from NULL, first-met order is still compared.
            const auto with_null_last = [](std::vector<ScalarKey> keys) {
                std::stable_partition(keys.begin(), keys.end(), [](const ScalarKey& k) { return k.present; });
                return keys;
            };
            std::vector<ScalarKey> want;
            for (const RecordBatch& b : scanned) {
                for (const ScalarKey& key : dt_keys(b.columns()[c])) {
                    // Keeps the first occurrence of each key in scan order. A linear search is
                    // enough, as a column has only a handful of different values.
                    if (std::find(want.begin(), want.end(), key) == want.end()) want.push_back(key);
                }
            }
            EXPECT_EQ(with_null_last(dt_keys(got->columns()[0])), with_null_last(want));
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::scan
