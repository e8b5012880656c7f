/*
 * Runs a real batch writer over a scratch directory and reads back what reached the disk, so that
 * a test can compare rows, file names, flush intents and log events. SetUp installs the capturing
 * sink and makes the table's directory; start() then builds the manager and the writer on a file
 * layer that shares the fixture's fault injector. Helpers that use the writer or the storage
 * context need start() to have run first, while those that only list the directory do not.
 * bw_reopened_values stands apart from the fixture and opens a manager of its own, as a new
 * start-up would.
 */
#pragma once
// A batch writer over a scratch data directory with one table "db"."t", a capturing log sink and readers
// of what ended up in segments and in the table's `memtable_tail` directory.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fault.h"
#include "storage/batch_writer/batch_writer.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/recovery.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "memtable_test_util.h"
#include "segment_manager_test_util.h"

namespace korvel::storage::batch_writer::testing {

namespace fs = std::filesystem;
using memtable::testing::mt_batch;
using memtable::testing::mt_columns;
using memtable::testing::mt_rows;
using memtable::testing::mt_values;
using types::ColumnDef;
using types::RecordBatch;

// The mutex lets a test search the events while other threads are still logging. Searches hand out
// copies, so a result stays valid as more events come in.
class BwCaptureSink : public common::log::Sink {
  public:
    // Accepts every level, so a test can look for a debug or info message as well as a warning.
    bool enabled(common::log::Level, std::string_view) const override { return true; }
    void write(const common::log::Event& e) override {
        std::lock_guard lock(mu_);
        events_.push_back(e);
    }
    std::vector<common::log::Event> find_all(std::string_view message) const {
        std::lock_guard lock(mu_);
        std::vector<common::log::Event> out;
        for (const auto& e : events_) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
    std::optional<common::log::Event> find(std::string_view message) const {
        // find_all takes and releases the lock itself. Holding mu_ here as well would deadlock, as
        // std::mutex is not recursive.
        auto all = find_all(message);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    // The index of the first event with the message; -1 when none.
    int index_of(std::string_view message) const {
        std::lock_guard lock(mu_);
        // Events are only ever appended, so an index keeps its meaning and comparing two of them
        // tells which message was first logged earlier.
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i].message == message) return static_cast<int>(i);
        }
        return -1;
    }

  private:
    mutable std::mutex mu_;
    std::vector<common::log::Event> events_;
};

// A field that is absent gives a marker text instead of an error, so a comparison in a test fails
// with a readable value. With repeated names the first one wins.
inline std::string bw_field(const common::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
    }
    return "<missing>";
}

// What a start-up finds in `data_dir`'s table "db"."t" of `columns` (INT64 first): the manager's tidy-up, then
// the first column's values of the segments (delete bitmaps applied) and of the recovered tails, sorted.
inline std::vector<std::int64_t> bw_reopened_values(const fs::path& data_dir,
                                                    const std::vector<ColumnDef>& columns = mt_columns({"id"})) {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    auto ctx = segment::StorageContext::create(std::move(parts));
    // Has to come before the directory is listed, as opening the manager may change which files
    // are there.
    auto manager = segment_manager::SegmentManager::open(ctx, data_dir);
    const fs::path table = data_dir / "db" / "t";
    std::vector<std::int64_t> out;
    for (const auto& e : fs::directory_iterator(table)) {
        if (e.path().extension() != ".dat") continue;
        segment::SegmentReader r = segment::SegmentReader::open(*ctx, e.path(), true);
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            const std::vector<std::int64_t> values = mt_values(r.read_all_columns(g));
            for (std::size_t i = 0; i < values.size(); ++i) {
                // is_deleted wants the row's position in the whole file, not in its group: row 3
                // of a group that starts at 512 is asked for as 515.
                if (!r.is_deleted(r.row_group_starts()[g] + i)) out.push_back(values[i]);
            }
        }
    }
    // A table without this directory has no tails to add, and iterating a missing directory would
    // throw.
    if (fs::exists(table / "memtable_tail")) {
        for (const auto& rec : durable_tail::recovery::recover_table_tails(*ctx, table, columns)) {
            auto rows = durable_tail::memtable::read_spilled_tail(*ctx, table, rec.memtable_id, columns);
            // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used
            // in a function that returns one. The check below then keeps an empty result from
            // being dereferenced.
            EXPECT_TRUE(rows) << "live tail without rows";
            if (rows) {
                for (std::int64_t v : mt_values(rows->second)) out.push_back(v);
            }
        }
    }
    // Repeats are kept on purpose: a row found both in a segment and in a tail ends up as two
    // equal neighbours, which a caller can search for. Sorted order also suits set operations such
    // as std::set_difference.
    std::sort(out.begin(), out.end());
    return out;
}

class BatchWriterFixture : public segment_manager::testing::DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        table_ = data_ / "db" / "t";
        fs::create_directories(table_);
        faults_ = std::make_shared<platform::FaultInjector>();
        sink_ = std::make_shared<BwCaptureSink>();
        // Log sinks are global to the process, so the earlier one is kept here for TearDown to put
        // back.
        previous_sink_ = common::log::set_sink(sink_);
    }
    void TearDown() override {
        // The writer is null when a test never called start(). It is shut down while the capturing
        // sink is still installed, so its last messages do not reach the earlier sink.
        if (bw_) bw_->shutdown();
        bw_.reset();
        common::log::set_sink(previous_sink_);
        DataDirTest::TearDown();
    }
    void start(BatchWriterConfig config = {}, std::shared_ptr<pubsub::ChangeSink> hub = nullptr,
               std::shared_ptr<FlushGroupTargets> targets = nullptr, std::uint64_t tail_timeout_secs = 120,
               segment_manager::SegmentSizing sizing = {}) {
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        // The file layer shares the injector with the fixture, so a test can still add faults
        // after start().
        parts.files = platform::FileLayer(faults_);
        parts.settings.lock_timeouts.tail_commit_timeout_secs = tail_timeout_secs;
        // The warning threshold follows the timeout, so a test that shortens the wait does not
        // leave the threshold above it.
        parts.settings.lock_timeouts.tail_commit_warn_secs = tail_timeout_secs;
        manager_ = segment_manager::SegmentManager::create(segment::StorageContext::create(std::move(parts)), data_,
                                                           sizing);
        bw_ = BatchWriter::create(config, manager_, std::move(hub), std::move(targets));
    }
    // Reads through manager_, which is null until start() has run.
    const segment::StorageContext& ctx() const { return manager_->ctx(); }

    // A durable insert of `rows` into the partition, awaited.
    void insert_durable(const RecordBatch& rows, const std::string& partition = "") {
        auto [n, ack] = bw_->insert_locked("db", "t", partition, rows, rows.schema().columns, 0, PartitionMark::Skip);
        // A failed ASSERT leaves only this helper, and the calling test goes on unless it checks
        // for fatal failures itself.
        ASSERT_EQ(n, rows.num_rows());
        // Guards the dereference in the next step, as the acknowledgement is optional.
        ASSERT_TRUE(ack);
        bw_->wait_pending_acks("db", "t", {*ack});
    }
    // A live memtable of the store holding `rows`, without a tail.
    MemtablePtr memtable_without_tail(const RecordBatch& rows, const std::string& partition = "") {
        MemtablePtr m = memtable::Memtable::create("db", "t", partition, rows.schema().columns);
        // Appends to the memtable directly and not through insert_locked, so there is no
        // acknowledgement to wait for.
        m->append(ctx(), rows);
        return m;
    }
    std::vector<MemtablePtr> live_memtables() const { return bw_->memtables()->table_memtables("db", "t"); }

    std::vector<fs::path> segment_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(table_)) {
            if (e.path().extension() == ".dat") out.push_back(e.path());
        }
        // A directory iterator gives no particular order; sorting by path makes results
        // repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Lists whatever is there, subdirectories included, so an exact comparison also catches
    // leftover files.
    std::vector<std::string> names_in_table_dir() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(table_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every row value of every segment, in file and row-group order.
    std::vector<std::int64_t> segment_values() const {
        std::vector<std::int64_t> out;
        for (const fs::path& p : segment_files()) {
            segment::SegmentReader r = segment::SegmentReader::open(ctx(), p, true);
            for (std::size_t g = 0; g < r.row_group_count(); ++g) {
                // Deleted rows are included, since no delete bitmap is consulted here, unlike in
                // bw_reopened_values.
                for (std::int64_t v : mt_values(r.read_all_columns(g))) out.push_back(v);
            }
        }
        return out;
    }
    // The flush intents in `memtable_tail`: (target, expected rows), ascending by expected rows.
    std::vector<durable_tail::FlushIntentRecord> intents_on_disk() const {
        std::vector<durable_tail::FlushIntentRecord> out;
        const fs::path tails = table_ / "memtable_tail";
        if (!fs::exists(tails)) return out;
        for (const auto& e : fs::directory_iterator(tails)) {
            if (e.path().extension() != ".flush") continue;
            out.push_back(durable_tail::flush_intent::decode(platform::read_file(e.path())));
        }
        // Intents with equal expected rows come out in no fixed order, as std::sort is not stable.
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.expected_rows < b.expected_rows; });
        return out;
    }

    // The next look-up (stat) of exactly `path` fails with `error`; the rules alone match by substring, which
    // the files below a directory share.
    void fail_next_stat_of(const fs::path& path, int error) {
        // The callback outlives this call, so the flag lives on the heap, where copies of the
        // callback share it.
        auto armed = std::make_shared<bool>(true);
        // Captures the injector as a raw pointer: a shared one, held by the injector's own
        // callback, would be a cycle that keeps it alive for good.
        faults_->on_call([faults = faults_.get(), armed, path, error](platform::FileOp op, const fs::path& at) {
            if (*armed && op == platform::FileOp::Stat && at == path) {
                *armed = false;
                // The rule is added only once the exact path comes up. Added up front, a rule for
                // "/d/db/t" would also match a look-up of "/d/db/t/seg_00001.dat".
                faults->add({platform::FileOp::Stat, error, path.string()});
            }
        });
    }

    fs::path table_;
    std::shared_ptr<platform::FaultInjector> faults_;
    std::shared_ptr<BwCaptureSink> sink_;
    std::shared_ptr<common::log::Sink> previous_sink_;
    std::shared_ptr<segment_manager::SegmentManager> manager_;
    BatchWriterPtr bw_;
};

}  // namespace korvel::storage::batch_writer::testing
