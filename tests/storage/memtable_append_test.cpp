/*
 * Checks how batches are fitted to a table's columns and how a memtable takes in, folds and hands
 * out rows. Alignment is tested on plain batches, the rest through one memtable life: append,
 * snapshot, then share, take, spill or drop. Rows mostly carry their own position as their value,
 * so a lost, doubled or reordered row shows up in a plain comparison. The later tests add
 * concurrent readers, refused allocations and measured memory to the same append and snapshot
 * calls.
 */
#include <atomic>
#include <functional>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memtable_test_util.h"
#include "support/alloc_probe.h"
#include "types/scalar_value.h"

namespace korvel::storage::memtable {
namespace {

using testing::mt_batch;
using testing::mt_columns;
using testing::mt_int64_column;
using testing::mt_rows;
using testing::mt_values;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

// Both value lists need the same length, and `defs` must name exactly two Int64 columns, since the
// batch is checked against them when it is built.
RecordBatch two_int64_columns(std::vector<ColumnDef> defs, std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
    std::vector<types::ColumnArray> cols;
    cols.push_back(mt_int64_column(a));
    cols.push_back(mt_int64_column(b));
    return RecordBatch::try_new(types::Schema{std::move(defs)}, std::move(cols));
}

ColumnDef renamed_from(std::string name, std::vector<std::string> previous) {
    ColumnDef c = ColumnDef::make(std::move(name), DataType::Int64);
    c.previous_names = std::move(previous);
    return c;
}

TEST(MemtableAlignTest, MatchesColumnsByNameIgnoringCase) {
    // The source holds its columns in the opposite order and in other letter case. The result must
    // take both order and spelling from the target, so `id` with 10 and 20 comes first.
    RecordBatch source = two_int64_columns(mt_columns({"NAME", "id"}), {1, 2}, {10, 20});
    RecordBatch got = align_batch_to_schema(source, mt_columns({"id", "name"}));
    EXPECT_EQ(got.schema().columns, mt_columns({"id", "name"}));
    EXPECT_EQ(mt_values(got, 0), (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(mt_values(got, 1), (std::vector<std::int64_t>{1, 2}));
}

TEST(MemtableAlignTest, FindsColumnsThroughFormerNamesOnEitherSide) {
    // The target was renamed from the source's name.
    RecordBatch source = two_int64_columns(mt_columns({"old", "x"}), {1, 2}, {3, 4});
    // The target has no column for `x`, so it is dropped and just the renamed column remains.
    RecordBatch got = align_batch_to_schema(source, std::vector<ColumnDef>{renamed_from("new", {"old"})});
    EXPECT_EQ(mt_values(got), (std::vector<std::int64_t>{1, 2}));
    // The source lists the target's name among its former names.
    RecordBatch source2 = two_int64_columns({renamed_from("now", {"then"}), ColumnDef::make("x", DataType::Int64)},
                                            {5, 6}, {7, 8});
    // The target names `x` twice. One source column must be able to fill both places, so it can't
    // be moved out on the first match.
    RecordBatch got2 = align_batch_to_schema(source2, mt_columns({"then", "x", "x"}));
    EXPECT_EQ(mt_values(got2, 0), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(mt_values(got2, 2), (std::vector<std::int64_t>{7, 8}));
}

TEST(MemtableAlignTest, FillsMissingColumnsWithTheirDefault) {
    ColumnDef with_literal = ColumnDef::make("five", DataType::Int64);
    with_literal.default_value = types::DefaultValue::literal(types::ScalarValue::int64(5));
    ColumnDef with_now = ColumnDef::make("at", DataType::Timestamp);
    with_now.default_value = types::DefaultValue::current_timestamp();
    // The fill for a current-timestamp default is this stored time and not the clock at the moment
    // of aligning, so the expected value is exactly 1234.
    with_now.added_at_micros = 1234;
    ColumnDef bare = ColumnDef::make("none", DataType::Int64);

    // No target column exists in the source, so the row count of 3 must come from the source batch
    // and not from a matched column.
    RecordBatch got = align_batch_to_schema(mt_rows(0, 3), std::vector<ColumnDef>{with_literal, with_now, bare});
    ASSERT_EQ(got.num_rows(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(got.columns()[0].int_at(r), 5);
        EXPECT_EQ(got.columns()[1].int_at(r), 1234);
        EXPECT_TRUE(got.columns()[2].is_null(r));
    }
    // An empty target really does strip all columns. `needs_alignment` returns false for an empty
    // target, so a caller that asks it first never gets here.
    EXPECT_EQ(align_batch_to_schema(mt_rows(0, 3), {}).columns().size(), 0u);
}

TEST(MemtableAlignTest, DoesNotConvertTypes) {
    std::vector<types::ColumnArray> cols;
    types::Int32Array a;
    a.values = {1, 2};
    a.nulls = types::Bitmap::new_cleared(2);
    cols.emplace_back(std::move(a));
    RecordBatch source = RecordBatch::try_new(types::Schema{mt_columns({"id"}, DataType::Int32)}, std::move(cols));
    // The column is found by name and passed on unchanged as INT32, so the check of the new batch
    // against the target's schema is what refuses it.
    EXPECT_EQ(durable_tail::testing::error_text([&] { align_batch_to_schema(source, mt_columns({"id"})); }),
              "internal error: type mismatch at column 0: schema says INT64 but array is INT32");
}

TEST(MemtableAlignTest, AlignsOnlyWhenNamesOrCountDiffer) {
    const types::Schema s{mt_columns({"a", "B"})};
    EXPECT_FALSE(needs_alignment(s, mt_columns({"A", "b"})));
    // Order counts as well as names: the same two columns swapped need aligning.
    EXPECT_TRUE(needs_alignment(s, mt_columns({"b", "a"})));
    EXPECT_TRUE(needs_alignment(s, mt_columns({"a"})));
    // An empty column list stands for no schema to match and not for a table without columns.
    EXPECT_FALSE(needs_alignment(s, {}));
}

class MemtableAppendTest : public testing::MemtableTailTable {};

TEST_F(MemtableAppendTest, FirstBatchIsAdoptedAndLaterOnesGrowIt) {
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"a", "b", "c"}));
    // An empty batch adds nothing and must not be adopted as the first batch, or it could fix the
    // column layout.
    EXPECT_EQ(m->append(ctx(), mt_rows(0, 0)), 0u);
    EXPECT_EQ(m->append(ctx(), mt_rows(0, 3)), 3u);  // one column although the schema has three
    EXPECT_EQ(m->append(ctx(), mt_rows(3, 2)), 2u);
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(m->row_count(), 5u);
    // Plain appends leave the batch version alone, however many rows they add.
    EXPECT_EQ(m->batch_version(), 0u);
}

TEST_F(MemtableAppendTest, RefusesMismatchedColumnsAndKeepsItsRows) {
    // Builds id, v and w with a chosen array in the middle. A mismatch there is found with a
    // matching column on either side, so a half-done append would show as columns of unequal
    // length.
    auto three = [](types::ColumnArray second) {
        std::vector<types::ColumnArray> cols;
        cols.push_back(mt_int64_column({1, 2}));
        // The type has to be read before the array is moved into the list, since the schema below
        // still needs it.
        const DataType second_type = second.data_type();
        cols.push_back(std::move(second));
        cols.push_back(mt_int64_column({5, 6}));
        return RecordBatch::try_new(types::Schema{{ColumnDef::make("id", DataType::Int64),
                                                   ColumnDef::make("v", second_type),
                                                   ColumnDef::make("w", DataType::Int64)}},
                                    std::move(cols));
    };
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id", "v", "w"}));
    m->append(ctx(), three(mt_int64_column({3, 4})));

    types::VarCharArray text;
    text.data.push_str("x");
    text.data.push_str("y");
    text.nulls = types::Bitmap::new_cleared(2);
    EXPECT_EQ(durable_tail::testing::error_text([&] { m->append(ctx(), three(types::ColumnArray(std::move(text)))); }),
              "internal error: memtable append column type mismatch");
    // The message puts the memtable's column count first and the batch's second.
    EXPECT_EQ(durable_tail::testing::error_text(
                  [&] { m->append(ctx(), two_int64_columns(mt_columns({"id", "v"}), {7}, {8})); }),
              "internal error: memtable append column count mismatch: 3 != 2");
    EXPECT_EQ(m->row_count(), 2u);
    // Row count and values are both checked after the two refusals, so neither may have added a
    // row or touched the column.
    EXPECT_EQ(mt_values(*m->pending_snapshot(), 1), (std::vector<std::int64_t>{3, 4}));
}

TEST_F(MemtableAppendTest, SnapshotTakenBeforeAnAppendNeverChanges) {
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    m->append(ctx(), mt_rows(0, 2));
    // Holding this pointer across the next append is the point of the test: the memtable must grow
    // without writing into rows a reader can already see.
    Memtable::BatchPtr before = m->pending_snapshot();
    m->append(ctx(), mt_rows(2, 2));
    EXPECT_EQ(mt_values(*before), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// Appends only queue their rows; every way of reading the memtable must see all of them, in order, and a
// snapshot taken between appends keeps its rows.
TEST_F(MemtableAppendTest, QueuedAppendsReachEveryReader) {
    struct Reader {
        const char* name;
        std::function<std::vector<std::int64_t>(Memtable&)> rows;
    };
    const Reader readers[] = {
        {"snapshot", [](Memtable& m) { return mt_values(*m.pending_snapshot()); }},
        {"shared data", [&](Memtable& m) { return mt_values(*m.shared_data(ctx())); }},
        {"shared batch", [&](Memtable& m) { return mt_values(*m.share_batch(ctx())); }},
        {"taken batch", [&](Memtable& m) { return mt_values(*m.take_batch(ctx())); }},
    };
    // Small appends are copied onto the last queued batch, large ones queued as they are.
    const std::size_t sizes[] = {3, 1, 300, 2, 2, 5000, 1, 40};
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        // Each way of reading gets its own memtable, because taking the batch may leave nothing
        // for the next reader.
        MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
        std::vector<std::int64_t> want;
        Memtable::BatchPtr early;
        std::size_t early_rows = 0;
        for (std::size_t k = 0; k < std::size(sizes); ++k) {
            m->append(ctx(), mt_rows(static_cast<std::int64_t>(want.size()), sizes[k]));
            // The size is read before the push, so each value equals its own index and `want`
            // counts up from 0 without gaps.
            for (std::size_t i = 0; i < sizes[k]; ++i) want.push_back(static_cast<std::int64_t>(want.size()));
            // Taken after the fourth append, when 3 + 1 + 300 + 2 = 306 rows are in. The four
            // later appends must not reach this snapshot.
            if (k == 3) {
                early = m->pending_snapshot();
                early_rows = want.size();
            }
        }
        EXPECT_EQ(m->row_count(), want.size());
        EXPECT_GE(m->memory_bytes(), want.size() * sizeof(std::int64_t));
        EXPECT_EQ(r.rows(*m), want);
        ASSERT_TRUE(early);
        EXPECT_EQ(mt_values(*early), std::vector<std::int64_t>(want.begin(), want.begin() + early_rows));
    }
}

TEST_F(MemtableAppendTest, SpillAndDropTakeTheQueuedRowsAlong) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    // The memtable starts out spilled with 3 rows, so this append first loads them back and then
    // queues 1000 more. With the next 2 rows, the spill must write 1005.
    m->append(ctx(), mt_rows(3, 1000));
    m->append(ctx(), mt_rows(1003, 2));
    ASSERT_TRUE(m->spill_to_tail(tail));
    EXPECT_EQ(m->spilled()->rows, 1005u);
    EXPECT_EQ(m->memory_bytes(), 0u);

    MemtablePtr d = Memtable::create("db", "t", "", mt_columns({"id"}));
    d->append(ctx(), mt_rows(0, 2));
    d->append(ctx(), mt_rows(2, 1000));
    d->drop_data();
    // Dropping has to clear the queued rows as well as those already folded, or this snapshot
    // would bring them back.
    EXPECT_EQ(d->pending_snapshot(), nullptr);
    EXPECT_EQ(d->memory_bytes(), 0u);
}

TEST_F(MemtableAppendTest, ConcurrentReadersSeeWholeAppendsOnly) {
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    constexpr int kBatches = 200;
    constexpr std::size_t kRowsPerBatch = 64;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                Memtable::BatchPtr b = m->pending_snapshot();
                // Until the first append there is no batch, and the snapshot is null.
                if (!b) continue;
                const std::vector<std::int64_t> v = mt_values(*b);
                // Each append adds 64 rows, so a size such as 100 would mean a reader saw part of
                // one. Readers only count problems; the main thread asserts after joining them.
                if (v.size() % kRowsPerBatch != 0) ++torn;
                for (std::size_t k = 0; k < v.size(); ++k) {
                    // Rows carry their index as value, so this finds lost, repeated or reordered
                    // rows. The break counts a bad snapshot once here and not once per row.
                    if (v[k] != static_cast<std::int64_t>(k)) {
                        ++torn;
                        break;
                    }
                }
            }
        });
    }
    for (int k = 0; k < kBatches; ++k) m->append(ctx(), mt_rows(k * kRowsPerBatch, kRowsPerBatch));
    // Set after the last append, so the readers keep taking snapshots for the whole run. Without
    // it the joins below would never return.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(m->row_count(), kBatches * kRowsPerBatch);
}

TEST_F(MemtableAppendTest, SpilledMemtableIsReloadedBeforeRowsAreAdded) {
    MemtableId id = platform::random_uuid();
    fs::path tail = write_memtable_tail(id, mt_rows(0, 3));
    MemtablePtr m = Memtable::from_recovered_tail(id, "db", "t", "", mt_columns({"id"}), 3, tail);
    EXPECT_EQ(m->append(ctx(), mt_rows(0, 0)), 0u);
    EXPECT_TRUE(m->is_spilled());  // an empty batch reads nothing
    m->append(ctx(), mt_rows(3, 1));
    EXPECT_FALSE(m->is_spilled());
    EXPECT_EQ(mt_values(*m->pending_snapshot()), (std::vector<std::int64_t>{0, 1, 2, 3}));

    MemtablePtr gone = Memtable::from_recovered_tail(platform::random_uuid(), "db", "t", "", mt_columns({"id"}), 3,
                                                     tails_ / "missing.tail");
    EXPECT_NE(durable_tail::testing::error_text([&] { gone->append(ctx(), mt_rows(0, 1)); }).find("tail vanished"),
              std::string::npos);
    // The failed load must leave the memtable spilled with its recorded 3 rows, and the new row
    // must not be counted. The count comes from the recovery arguments, as there is no file to
    // read it from.
    EXPECT_TRUE(gone->is_spilled());
    EXPECT_EQ(gone->row_count(), 3u);
}

// A fold that runs out of memory, whether an append copies rows onto the last queued batch or a reader
// folds the queue into the batch, leaves the memtable as it was and says so with a `ResourceBusy` error (a
// fault would poison the partition lock around it): every read gives its rows, and the next append goes in. Each limit refuses the allocations above it: the first fails only the text's growth, the
// others the growth of the ids too.
TEST_F(MemtableAppendTest, AllocationFailureInAFoldLeavesTheMemtableAsItWas) {
    struct Case {
        const char* name;
        bool appends;  // else a read folds
        bool held;     // a reader holds the first row's snapshot, so the fold starts a chunk
    };
    const Case cases[] = {{"append onto the queued batch", true, false},
                          {"read", false, false},
                          {"read beside a held snapshot", false, true}};
    const std::size_t limits[] = {1u << 20, 1u << 12, 16};
    // Row 301 continues the ids 0 to 300 loaded below, and its 8-byte text tells it apart from the
    // 4096-byte ones.
    const RecordBatch one = testing::mt_text_rows(301, 1, 8);
    for (const Case& c : cases) {
        for (std::size_t limit : limits) {
            SCOPED_TRACE(std::string(c.name) + ", refused above " + std::to_string(limit) + " bytes");
            // With no declared columns there is nothing to align the batches to, so they are taken
            // with their own id and text columns.
            MemtablePtr m = Memtable::create("db", "t", "", {});
            m->append(ctx(), testing::mt_text_rows(0, 1, 4096));
            // A held snapshot keeps the first row's buffers in use while the queue is folded.
            // Without it the fold may grow them in place.
            const Memtable::BatchPtr first = c.held ? m->pending_snapshot() : nullptr;
            // More rows than an append copies: queued as they come, their buffers full to the brim.
            m->append(ctx(), testing::mt_text_rows(1, 300, 4096));
            ASSERT_EQ(m->row_count(), 301u);
            // The copy is made before the probe exists, so its own allocations can't be refused
            // and the limit hits just the call under test.
            RecordBatch copy = one;
            bool failed = false;
            std::size_t refused = 0;
            {
                // The limit holds while the probe lives. 301 texts of 4096 bytes are 1232896
                // bytes, more than the largest limit of 1048576, so growing the text to hold them
                // all in one buffer is refused.
                korvel::test::AllocationProbe probe(limit);
                try {
                    if (c.appends) {
                        m->append(ctx(), std::move(copy));
                    } else {
                        (void)m->pending_snapshot();
                    }
                } catch (const DbError& e) {
                    failed = e.kind() == ErrorKind::ResourceBusy;
                } catch (const std::bad_alloc&) {
                    failed = true;  // too little memory left even for the error's text
                }
                // Has to be read inside the scope, as the probe is gone after it.
                refused = probe.refused();
            }
            // Ties the two together both ways: a refused allocation must surface as an error, and
            // a call without a refusal must succeed.
            EXPECT_EQ(failed, refused > 0);
            // Only a successful append gives 302 rows. A failed append, and a read whether it
            // fails or not, leaves 301.
            const std::uint64_t rows = c.appends && !failed ? 302 : 301;
            EXPECT_EQ(m->row_count(), rows);
            // The limit is off by now, so this read must manage the fold that may just have
            // failed, from the same queued rows.
            const Memtable::BatchPtr held = m->pending_snapshot();
            ASSERT_TRUE(held);
            // Only ids are compared here, so the expected batch can use 1-byte texts. The texts
            // are checked separately below.
            EXPECT_EQ(mt_values(*held), testing::mt_values(testing::mt_text_rows(0, rows, 1)));
            const std::vector<std::string> texts = testing::mt_texts(*held);
            ASSERT_EQ(texts.size(), rows);
            // Row 300 is the last of the big batch. 300 % 26 is 14, so its text is 4096 times the
            // letter o.
            EXPECT_EQ(texts[300], std::string(4096, 'a' + 300 % 26));
            if (rows == 301) {
                m->append(ctx(), one);
                EXPECT_EQ(m->row_count(), 302u);
            }
            // In each case row 301 is last by now, appended either under the limit or just above.
            // 301 % 26 is 15, so its text is eight times the letter p.
            EXPECT_EQ(testing::mt_texts(*m->pending_snapshot()).back(), std::string(8, 'a' + 301 % 26));
        }
    }
}

// A reader that takes a snapshot after every append and holds it until its next one: every snapshot shows
// all rows so far in order, the ones held stay as they were, and the chunks sealed and merged meanwhile
// (tiny appends among large ones, past several full chunks) reach every other way of reading.
TEST_F(MemtableAppendTest, SnapshotsBesideSteadyAppendsSeeEveryRowInOrder) {
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    // One round adds 8346 rows, and 240 appends make 30 rounds, so the test ends with 250380 rows.
    const std::size_t sizes[] = {1, 700, 3, 5000, 40, 1, 1, 2600};
    std::int64_t next = 0;
    Memtable::BatchPtr held;
    std::vector<std::pair<Memtable::BatchPtr, std::int64_t>> kept;
    for (int k = 0; k < 240; ++k) {
        const std::size_t n = sizes[k % std::size(sizes)];
        m->append(ctx(), mt_rows(next, n));
        next += static_cast<std::int64_t>(n);
        // The old snapshot is released only after the new one is returned, so from the second
        // round on each fold runs beside a held snapshot.
        held = m->pending_snapshot();
        ASSERT_EQ(held->num_rows(), static_cast<std::size_t>(next));
        // Checks just the count and the last value in each round, which stays cheap as the table
        // grows. The full comparison follows after the loop.
        ASSERT_EQ(held->columns()[0].int_at(static_cast<std::size_t>(next) - 1), next - 1);
        // Keeps four snapshots, from rounds 7, 67, 127 and 187, alive to the end. The first of
        // them covers one full round of sizes, 8346 rows.
        if (k % 60 == 7) kept.emplace_back(held, next);
    }
    std::vector<std::int64_t> want(static_cast<std::size_t>(next));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(mt_values(*held), want);
    for (const auto& [snapshot, rows] : kept) {
        EXPECT_EQ(mt_values(*snapshot), std::vector<std::int64_t>(want.begin(), want.begin() + rows));
    }
    EXPECT_EQ(m->row_count(), want.size());
    EXPECT_GE(m->memory_bytes(), want.size() * sizeof(std::int64_t));
    EXPECT_EQ(mt_values(*m->share_batch(ctx())), want);
    // Sharing the batch must leave the memtable usable, so two more rows go in and have to show up
    // in both reads below.
    m->append(ctx(), mt_rows(next, 2));
    want.push_back(next);
    want.push_back(next + 1);
    EXPECT_EQ(mt_values(*m->pending_snapshot()), want);
    // Comes last because it takes the rows out of the memtable.
    EXPECT_EQ(mt_values(*m->take_batch(ctx())), want);
}

// The fold beside a reader's snapshot copies no sealed row: after the first snapshot over them, the memory
// a fold and snapshot take is about the appended rows, not the memtable's (a copy costs 8 bytes a row).
TEST_F(MemtableAppendTest, FoldBesideAHeldSnapshotDoesNotCopyTheMemtable) {
    constexpr std::size_t kRows = 200000;
    MemtablePtr m = Memtable::create("db", "t", "", mt_columns({"id"}));
    m->append(ctx(), mt_rows(0, kRows));
    Memtable::BatchPtr held = m->pending_snapshot();
    for (int k = 0; k < 3; ++k) {
        // The append stays outside the probe, so only the fold and the snapshot are measured.
        m->append(ctx(), mt_rows(static_cast<std::int64_t>(kRows) + k * 10, 10));
        std::size_t peak = 0;
        {
            // Without a limit the probe refuses nothing and just records the peak.
            korvel::test::AllocationProbe probe;
            held = m->pending_snapshot();
            peak = probe.peak();
        }
        SCOPED_TRACE(k);
        EXPECT_EQ(held->num_rows(), kRows + (k + 1) * 10);
        // The first snapshot over the sealed rows makes their row list once (4 bytes a row).
        EXPECT_LT(peak, k == 0 ? kRows * sizeof(std::int64_t) : kRows * sizeof(std::int64_t) / 4);
    }
    // Three rounds of 10 rows end at the value 200029, which shows that the cheap folds still
    // delivered the new rows.
    EXPECT_EQ(mt_values(*held).back(), static_cast<std::int64_t>(kRows) + 29);
}

}  // namespace
}  // namespace korvel::storage::memtable
