// Sealing active segments outside the writer map and the flushes built on it: which writers are sealed
// or kept open, what is logged and counted, and what a failed seal leaves behind.

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/lifecycle.h"
#include "storage/segment_manager/table_state.h"
#include "storage/segment_writer/active_files.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::RecordingLog;
using testing::TestSegmentWriter;
using testing::WriterLog;
namespace log = common::log;

constexpr std::uint64_t kSealMiB = 1048576;

// Fixture for a manager whose writers are stand-alone test objects with settable sizes and row
// counts. Seals and releases are counted in log_, and announced segments are collected in
// replication_, so a test can tell a sealed writer from one that was merely dropped.
class SmSealTest : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        // The recording log hangs on the sink and the sink goes into the context, so whatever the
        // manager announces can be read back from replication_.
        sink_->attach(replication_);
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        parts.replication = sink_;
        // Short lock limits keep a test that blocks on a mutation lock from waiting long before it
        // fails.
        parts.settings.lock_timeouts.mutation_lock_timeout_secs = 1;
        parts.settings.lock_timeouts.mutation_lock_warn_secs = 1;
        SegmentSizing sizing;
        sizing.min_seal_bytes = kSealMiB;
        m_ = SegmentManager::create(segment::StorageContext::create(std::move(parts)), data_, sizing);
    }

    // A writer of <data>/db/<table>/<file> under `key`, with bytes, rows written and rows buffered.
    TestSegmentWriter& writer(const std::string& table, const std::string& key, std::uint64_t bytes,
                              std::uint64_t written, std::uint64_t buffered, const std::string& file = "") {
        // An empty key gives seg_x.dat and key "a" gives seg_a.dat. A test passes a file name when
        // a second writer for the same key needs a different path.
        const std::string name = file.empty() ? "seg_" + (key.empty() ? std::string("x") : key) + ".dat" : file;
        auto w = std::make_unique<TestSegmentWriter>(data_ / "db" / table / name, log_);
        w->bytes = bytes;
        w->written = written;
        // Written rows form a single group that the metadata covers, so by default no written row
        // is outside it. Tests that need a gap change groups and meta_groups afterwards.
        if (written) w->groups = {written};
        w->meta_groups = w->groups.size();
        w->buffered = buffered;
        // Moving the unique_ptr leaves the object where it is, so the reference stays valid until
        // the writer is sealed or dropped. After that it must not be read.
        TestSegmentWriter& ref = *w;
        // Assigning through the key replaces, and thereby destroys, a writer already stored under
        // it.
        m_->table_state("db:" + table)->lock_active_writers().writers[key] = std::move(w);
        return ref;
    }
    // Locks the map just for the count. It also registers the table when it is absent, so checks
    // that a table stays unregistered must use registered_table_state instead.
    std::size_t writers_of(const std::string& table) {
        return m_->table_state("db:" + table)->lock_active_writers().writers.size();
    }
    // The returned pointers refer into the vector passed in, so that vector has to outlive them.
    // Callers that read the events keep it in a named variable.
    std::vector<const log::Event*> events(const std::vector<log::Event>& all, std::string_view message) {
        std::vector<const log::Event*> out;
        for (const log::Event& e : all) {
            if (e.message == message) out.push_back(&e);
        }
        return out;
    }

    std::shared_ptr<segment::ReplicationSink> sink_ = std::make_shared<segment::ReplicationSink>();
    std::shared_ptr<RecordingLog> replication_ = std::make_shared<RecordingLog>();
    std::shared_ptr<WriterLog> log_ = std::make_shared<WriterLog>();
    std::shared_ptr<SegmentManager> m_;
};

TEST_F(SmSealTest, FlushSealsFromTheMinimumSizeAndKeepsSmallerSegmentsOpenFlushed) {
    struct Case {
        const char* table;
        std::uint64_t bytes;
        std::uint64_t written;
        std::uint64_t buffered;
        bool sealed;
    };
    // The minimum is inclusive, so exactly 1 MiB seals. Size alone is not enough: the two 2 MiB
    // rows stay open because nothing has been written in them.
    const Case cases[] = {
        {"big", kSealMiB * 3 / 2, 100, 5, true},
        {"exact", kSealMiB, 100, 0, true},
        {"small", 100 * 1024, 50, 7, false},
        {"buffered_only", kSealMiB * 2, 0, 9, false},  // rows still buffered do not make it seal-ready
        {"empty", kSealMiB * 2, 0, 0, false},
    };
    std::vector<TestSegmentWriter*> ws;
    // Pointers to the writers that get sealed dangle after the flush, which is why the loop below
    // dereferences only those expected to stay open.
    for (const Case& c : cases) ws.push_back(&writer(c.table, "", c.bytes, c.written, c.buffered));
    log::ScopedCapture capture;
    m_->flush_all_active_segments();
    const std::vector<log::Event> all = capture.sink().events();
    const auto sealed = events(all, "sealing segment on flush (meets minimum size threshold)");
    const auto kept = events(all, "active segment flushed but kept open (below minimum seal size)");
    ASSERT_EQ(sealed.size(), 2u);
    ASSERT_EQ(kept.size(), 2u);  // "small" and "buffered_only"; "empty" holds nothing
    for (const log::Event* e : sealed) {
        // Whole mebibytes, rounded down: 1.5 MiB for "big" and exactly 1 MiB for "exact" both show
        // as 1.
        EXPECT_EQ(testing::field(*e, "size_mb"), "1");
        // Rows already written are reported, so the 5 still buffered in "big" are not part of its
        // 100.
        EXPECT_EQ(testing::field(*e, "rows"), "100");
        EXPECT_EQ(testing::field(*e, "partition_key"), "");
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(writers_of(cases[i].table), cases[i].sealed ? 0u : 1u) << cases[i].table;
        if (!cases[i].sealed) {
            EXPECT_EQ(ws[i]->buffered, 0u) << cases[i].table;
            EXPECT_FALSE(ws[i]->dirty) << cases[i].table;
        }
    }
    EXPECT_EQ(log_->seals.load(), 2);
    EXPECT_EQ(replication_->segments().size(), 2u);
    // A sealed path leaves the in-flight set once its seal is finished.
    EXPECT_TRUE(m_->table_state("db:big")->inflight_seal_paths().empty());
}

TEST_F(SmSealTest, OneTableOnePartitionAndCloseOfDayCountWhatTheySealAndFlush) {
    // table "t": partition a seal-ready (1000 written, 24 buffered), partition b small (10 written)
    auto setup = [&] {
        // Dropping the table state discards the writers of the previous round, so each count
        // starts from the same two partitions.
        m_->remove_table_state("db", "t");
        writer("t", "a", 2 * kSealMiB, 1000, 24);
        writer("t", "b", 10, 10, 3);
    };
    setup();
    log::ScopedCapture capture;
    // sealed a counts its 1000 written rows (not the 24 buffered); b is flushed and counts 13
    EXPECT_EQ(m_->seal_table_active_segments("db", "t"), 1013u);
    // Partition b is flushed but keeps its writer, as it is below the minimum size.
    EXPECT_EQ(writers_of("t"), 1u);
    setup();
    EXPECT_EQ(m_->seal_partition_active_segment("db", "t", "a"), 1000u);
    EXPECT_EQ(m_->seal_partition_active_segment("db", "t", "b"), 13u);  // nothing sealed: b flushed
    EXPECT_EQ(m_->seal_partition_active_segment("db", "t", "none"), 0u);
    EXPECT_FALSE(capture.sink().contains("sealing segment on flush (meets minimum size threshold)"));
    setup();
    writer("t", "one", 10, 0, 1);
    // Close of day seals whatever the size, including "one", which has buffered rows alone. The
    // total counts written rows: 1000 + 10 + 0, without the 24, 3 and 1 buffered.
    EXPECT_EQ(m_->seal_for_close_of_day("db", "t"), 1010u);
    EXPECT_EQ(writers_of("t"), 0u);
    EXPECT_EQ(events(capture.sink().events(), "sealing active segment for close-of-day optimization").size(), 3u);

    // Unknown tables: nothing, and no state is registered.
    EXPECT_EQ(m_->seal_table_active_segments("db", "nope"), 0u);
    EXPECT_EQ(m_->seal_for_close_of_day("db", "nope"), 0u);
    EXPECT_EQ(m_->seal_active_segments_matching("db", "nope", ""), 0u);
    EXPECT_EQ(m_->registered_table_state("db", "nope"), nullptr);
}

TEST_F(SmSealTest, SingleWriterOperations) {
    writer("t", "rows", 10, 5, 0);
    writer("t", "idle", 10, 0, 0);
    // A writer without rows is left out of the list, so "idle" does not appear although it is in
    // the map.
    EXPECT_EQ(m_->active_segment_list("db", "t"), std::vector<std::string>{"rows"});
    // A matching writer without rows is not sealed and stays in the map. The call for "rows" below
    // does seal, although 10 bytes is far under the minimum size.
    EXPECT_EQ(m_->seal_active_segments_matching("db", "t", "idle"), 0u);
    EXPECT_EQ(writers_of("t"), 2u);
    EXPECT_EQ(m_->seal_active_segments_matching("db", "t", "rows"), 5u);
    EXPECT_FALSE(m_->is_active_segment_path(data_ / "db" / "t" / "seg_rows.dat"));

    // Compaction's seal takes the partition lock, registers the table and seals an idle writer too.
    EXPECT_EQ(m_->seal_partition_for_compaction("db", "t", "idle"), 0u);
    EXPECT_EQ(writers_of("t"), 0u);
    EXPECT_EQ(log_->seals.load(), 2);
    EXPECT_EQ(m_->seal_partition_for_compaction("db", "fresh", "p"), 0u);
    EXPECT_NE(m_->registered_table_state("db", "fresh"), nullptr);

    TestSegmentWriter& w = writer("t", "x", 10, 7, 2);
    w.groups = {4, 3};
    w.meta_groups = 1;  // 3 written rows the metadata does not cover
    writer("t", "y", 10, 0, 0);
    // Counts the rows not yet covered by metadata plus the buffered ones. Groups 4 and 3 with one
    // group covered leave 3, and 2 buffered rows make 5; writer "y" adds nothing.
    EXPECT_EQ(m_->active_segment_rows("db", "t"), 5u);
    log::ScopedCapture capture;
    // Releases are compared with this starting value because the log is shared with the writers
    // used earlier in the test.
    const int released = log_->released.load();
    // Discarding drops both writers without a seal or a log entry, so the seal count stays at the
    // earlier 2.
    m_->discard_active_segments("db", "t");
    EXPECT_EQ(writers_of("t"), 0u);
    EXPECT_EQ(log_->released.load(), released + 2);
    EXPECT_EQ(log_->seals.load(), 2);
    EXPECT_TRUE(capture.sink().events().empty());
    EXPECT_EQ(m_->active_segment_rows("db", "nope"), 0u);
    EXPECT_TRUE(m_->active_segment_list("db", "nope").empty());
}

// The second of three seals fails: the first stays sealed and announced, the failed and the skipped
// writers go back under their keys with their rows, unless a newer writer took the key meanwhile. An
// internal fault or an allocation failure puts them back as a `DbError` does.
TEST_F(SmSealTest, AFailedSealPutsTheFailedAndSkippedWritersBack) {
    // Each case arms one writer to fail its seal. db_error selects the expected outcome: a DbError
    // is also logged by the sealing code, while for the other two the test requires just that
    // something is thrown.
    struct Failure {
        const char* name;
        std::function<void(TestSegmentWriter&)> arm;
        bool db_error;
    };
    const Failure failures[] = {
        {"I/O error", [](TestSegmentWriter& w) { w.fail_with = DbError::io_errno(5); }, true},
        {"internal fault",
         [](TestSegmentWriter& w) { w.fail_by = std::make_exception_ptr(InternalFault("injected into a seal")); },
         false},
        {"allocation failure", [](TestSegmentWriter& w) { w.fail_by = std::make_exception_ptr(std::bad_alloc()); },
         false},
    };
    for (const Failure& failure : failures) {
        for (const bool key_taken : {false, true}) {
            SCOPED_TRACE(std::string(failure.name) + (key_taken ? ", key taken" : ""));
            // Six rounds share one fixture, so the table starts empty each time and the seal and
            // announcement counts below are compared with values taken at the start of the round.
            m_->remove_table_state("db", "t");
            // This writer is sealed successfully, so its reference must not be used afterwards.
            // The ones to b, and to c when its key stays free, are used again because those same
            // objects return to the map.
            TestSegmentWriter& a = writer("t", "a", 10, 5, 1);
            TestSegmentWriter& b = writer("t", "b", 10, 5, 2);
            TestSegmentWriter& c = writer("t", "c", 10, 5, 3);
            failure.arm(b);
            const int seals = log_->seals.load();
            const std::size_t announced = replication_->segments().size();
            auto state = m_->table_state("db:t");
            std::vector<lifecycle::DetachedSegment> detached;
            {
                // Detaching works on the locked map, and the inner scope ends the lock before
                // sealing begins, so the slow part runs outside it.
                TableState::LockedWriters w = state->lock_active_writers();
                detached = lifecycle::detach_active_segments(state, w.writers, {"a", "b", "c", "missing"});
            }
            // Four keys are requested and three writers come back: an unknown key is skipped
            // without an error.
            ASSERT_EQ(detached.size(), 3u);
            // Detached writers are no longer in the map, so their paths are tracked here until
            // each seal ends.
            EXPECT_EQ(state->inflight_seal_paths().size(), 3u);
            EXPECT_EQ(writers_of("t"), 0u);
            // Takes the key in the gap between detaching and sealing, which is when a newer writer
            // can appear.
            if (key_taken) writer("t", "c", 10, 0, 0, "seg_newer.dat");

            log::ScopedCapture capture;
            if (failure.db_error) {
                EXPECT_THROW(lifecycle::seal_detached_segments(*m_, std::move(detached), "reason"), DbError);
                EXPECT_TRUE(capture.sink().contains("segment seal failed outside the locks"));
            } else {
                EXPECT_ANY_THROW(lifecycle::seal_detached_segments(*m_, std::move(detached), "reason"));
            }
            // Sealing follows the detach order and stops at the first failure: a succeeds, b fails
            // and c is never tried, so one seal and one announcement are added.
            EXPECT_EQ(log_->seals.load(), seals + 1);
            EXPECT_EQ(replication_->segments().size(), announced + 1);
            // The in-flight set is emptied on failure too, for the failed and the skipped writer
            // as well as the sealed one.
            EXPECT_TRUE(state->inflight_seal_paths().empty());
            (void)a;

            TableState::LockedWriters w = state->lock_active_writers();
            ASSERT_EQ(w.writers.count("b"), 1u);
            // Comparing addresses shows that the very same writer came back, with its 2 buffered
            // rows, rather than a new one for the same path.
            EXPECT_EQ(w.writers.at("b").get(), &b);
            EXPECT_EQ(w.writers.at("b")->rows_buffered(), 2u);
            ASSERT_EQ(w.writers.count("c"), 1u);
            if (key_taken) {
                // The newer writer wins the key. The old one for c is released instead of
                // overwriting it, and a log message says so.
                EXPECT_EQ(w.writers.at("c")->path().filename(), "seg_newer.dat");
                EXPECT_TRUE(
                    capture.sink().contains("unsealed segment writer released; its partition has a newer writer"));
            } else {
                EXPECT_EQ(w.writers.at("c").get(), &c);
                EXPECT_EQ(w.writers.at("c")->rows_buffered(), 3u);
            }
        }
    }
}

// The flush thread's retry of the writers a failed seal left: one ended by an internal fault or an
// allocation failure stays on the list with the writers not tried yet, none is dropped.
TEST_F(SmSealTest, ARetryEndedByAnyFailureKeepsEveryWriter) {
    const std::pair<const char*, std::exception_ptr> failures[] = {
        {"internal fault", std::make_exception_ptr(InternalFault("injected into a seal"))},
        {"allocation failure", std::make_exception_ptr(std::bad_alloc())},
    };
    for (const auto& [name, failure] : failures) {
        SCOPED_TRACE(name);
        m_->remove_table_state("db", "t");
        auto state = m_->table_state("db:t");
        // Newer writers hold both keys, so the failed ones wait on the list.
        writer("t", "a", 10, 0, 0, "seg_a2.dat");
        writer("t", "b", 10, 0, 0, "seg_b2.dat");
        auto first = std::make_unique<TestSegmentWriter>(data_ / "db" / "t" / "seg_a1.dat", log_);
        auto second = std::make_unique<TestSegmentWriter>(data_ / "db" / "t" / "seg_b1.dat", log_);
        first->buffered = 4;
        second->buffered = 6;
        // The first writer in the list fails, so the second is never tried in this round; both
        // must survive.
        first->fail_by = failure;
        // Plain pointers are taken before ownership moves into the list, so the kept writers can
        // be identified later.
        TestSegmentWriter* a = first.get();
        TestSegmentWriter* b = second.get();
        {
            TableState::LockedWriters w = state->lock_active_writers();
            // The list is reached by passing the held writer lock, so it is changed under the same
            // lock as the map.
            state->failed_seals(w).push_back({"a", std::move(first)});
            state->failed_seals(w).push_back({"b", std::move(second)});
        }
        const int released = log_->released.load();
        EXPECT_ANY_THROW(active_writer::retry_failed_seals(*m_, state));
        // An unchanged release count means that neither writer was destroyed while the exception
        // passed through.
        EXPECT_EQ(log_->released.load(), released);
        EXPECT_TRUE(state->inflight_seal_paths().empty());
        TableState::LockedWriters w = state->lock_active_writers();
        std::vector<const ActiveSegmentWriter*> kept;
        for (const TableState::FailedSeal& f : state->failed_seals(w)) kept.push_back(f.writer.get());
        // Order matters as well as content: the failed writer stays ahead of the untried one.
        EXPECT_EQ(kept, (std::vector<const ActiveSegmentWriter*>{a, b}));
        EXPECT_EQ(a->rows_buffered(), 4u);
        EXPECT_EQ(b->rows_buffered(), 6u);
        // Releases the two kept writers while the lock is still held, ending the round with an
        // empty list.
        state->failed_seals(w).clear();
    }
}

TEST_F(SmSealTest, SealingNothingReturnsZero) {
    // An empty list is valid input: it gives zero rather than an error.
    EXPECT_EQ(lifecycle::seal_detached_segments(*m_, {}, "reason"), 0u);
    m_->flush_all_active_segments();  // no tables
}

}  // namespace
}  // namespace korvel::storage::segment_manager
