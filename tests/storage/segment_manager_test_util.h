/*
 * Builds segment managers over a scratch directory that lasts for one test, and supplies doubles
 * for what surrounds them. A fixture makes and removes the directory, and make_manager turns a
 * small set of options into a storage context and a manager on it. The writer double keeps its
 * state in plain fields that tests set directly, and it reports its steps to a shared log that
 * remains after the writer is destroyed. The replication double stores events under a mutex.
 * Polling, timing and event-field helpers support tests that run several threads.
 */
#pragma once
// Segment managers over scratch data directories, a test active-segment writer and a recording replication
// log for the segment manager tests.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/fault.h"
#include "storage/segment/context.h"
#include "storage/segment_manager/active_writer.h"
#include "storage/segment_manager/manager_core.h"
#include "support/ignoring_replication_log.h"
#include "support/bounded_wait.h"
#include "support/scratch_name.h"

namespace korvel::storage::segment_manager::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh data directory per test, removed afterwards.
class DataDirTest : public ::testing::Test {
  protected:
    // Clears whatever an earlier run left under the same name before creating the directory. A
    // fixture that overrides SetUp has to call this one before it uses data_.
    void SetUp() override {
        data_ = fs::temp_directory_path() / korvel::test::scratch_name("korvel-segmgr");
        fs::remove_all(data_);
        fs::create_directories(data_);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal instead of throwing, so cleanup
        // cannot fail a test.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    fs::path data_;
};

// Tests set these with designated initialisers, so the field order matters: C++ requires the
// initialisers to follow it. Fields left out keep their defaults.
struct ManagerOptions {
    std::uint64_t lock_timeout_secs = 60;
    std::uint64_t lock_warn_secs = 1;
    std::int32_t bulk_zstd_level = 0;  // 0: none installed
    std::shared_ptr<platform::FaultInjector> faults = nullptr;
    std::shared_ptr<segment::ReplicationSink> sink = nullptr;
    std::shared_ptr<const TxnMutations> txns = nullptr;  // none: no open transactions
};

// Starts from the standalone parts and changes what the options cover. The transaction view and
// the replication sink are replaced only when given, so the standalone ones stay in place
// otherwise; the file layer is rebuilt in either case, also with a null injector.
inline std::shared_ptr<SegmentManager> make_manager(const fs::path& data, ManagerOptions o = {}) {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    parts.files = platform::FileLayer(o.faults);
    if (o.txns) parts.txn_mutations = o.txns;
    if (o.sink) parts.replication = o.sink;
    parts.settings.bulk_zstd_level = o.bulk_zstd_level;
    parts.settings.lock_timeouts.mutation_lock_timeout_secs = o.lock_timeout_secs;
    parts.settings.lock_timeouts.mutation_lock_warn_secs = o.lock_warn_secs;
    return SegmentManager::create(segment::StorageContext::create(std::move(parts)), data);
}

// What a test writer saw; shared with the test, so it outlives the writer.
struct WriterLog {
    std::atomic<int> released{0};
    std::atomic<int> seals{0};
    std::atomic<int> meta_flushes{0};
};

// An active writer over no file: its values are set by the test; its steps only count, or fail with
// `fail_with` when set.
class TestSegmentWriter : public ActiveSegmentWriter {
  public:
    explicit TestSegmentWriter(fs::path path, std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>())
        : path_(std::move(path)), log_(std::move(log)) {}
    ~TestSegmentWriter() override { log_->released++; }

    const fs::path& path() const override { return path_; }
    std::uint64_t bytes_written() const override { return bytes; }
    std::uint64_t rows_written() const override { return written; }
    std::uint64_t rows_buffered() const override { return buffered; }
    std::span<const std::uint64_t> row_group_rows() const override { return groups; }
    std::size_t meta_row_groups() const override { return meta_groups; }
    std::uint64_t deleted_count() const override { return deleted; }
    std::span<const std::uint8_t> delete_bitmap() const override { return bitmap; }
    bool meta_dirty() const override { return dirty; }
    Clock::time_point last_flush() const override { return flushed_at; }

    // The failure check comes first, so a writer told to fail throws even with nothing to flush,
    // and its fields stay as they were. A clean writer returns without counting a flush or
    // invalidating caches.
    void flush_meta(segment::SegmentManagerHooks& invalidate) override {
        fail_if_asked();
        if (!dirty) return;
        meta_groups = groups.size();
        dirty = false;
        log_->meta_flushes++;
        invalidate.invalidate_segment_caches(path_);
    }
    // Turns the buffered rows into one row group. With 10 rows written and 4 buffered, groups
    // gains a 4, written becomes 14 and buffered 0. An empty buffer adds no group and leaves the
    // metadata clean.
    void flush_pending_rows(segment::SegmentManagerHooks&) override {
        fail_if_asked();
        if (buffered == 0) return;
        groups.push_back(buffered);
        written += buffered;
        buffered = 0;
        dirty = true;
        flushed_at = Clock::now();
    }
    // Rows go first because flushing them marks the metadata dirty; in the reverse order the last
    // group would be missing from meta_groups. A seal is counted only after both steps succeed.
    void seal(SegmentManager&, segment::SegmentManagerHooks& invalidate) override {
        flush_pending_rows(invalidate);
        flush_meta(invalidate);
        log_->seals++;
    }

    std::uint64_t bytes = 0;
    std::uint64_t written = 0;
    std::uint64_t buffered = 0;
    std::vector<std::uint64_t> groups;
    std::size_t meta_groups = 0;
    std::uint64_t deleted = 0;
    std::vector<std::uint8_t> bitmap;
    bool dirty = false;
    Clock::time_point flushed_at = Clock::now();
    std::optional<DbError> fail_with;
    std::exception_ptr fail_by;  // any other exception, thrown the same way

  private:
    // `fail_with` wins when both are set. Neither is cleared, so every later step fails too until
    // the test resets them.
    void fail_if_asked() const {
        if (fail_with) throw *fail_with;
        if (fail_by) std::rethrow_exception(fail_by);
    }

    fs::path path_;
    std::shared_ptr<WriterLog> log_;
};

// Keeps every event it is given.
class RecordingLog : public korvel::test::IgnoringReplicationLog {
  public:
    void submit_event(segment::DeleteBitmapEvent event) override {
        std::lock_guard lock(mu_);
        bitmaps_.push_back(std::move(event));
    }
    void submit_segment_event(segment::SegmentEvent event) override {
        std::lock_guard lock(mu_);
        segments_.push_back(std::move(event));
    }
    void submit_replacement_event(segment::SegmentReplacementEvent event) override {
        std::lock_guard lock(mu_);
        replacements_.push_back(std::move(event));
    }
    std::vector<segment::SegmentEvent> segments() const {
        // Returns a copy made under the lock, so a test can walk it while other threads still
        // submit events.
        std::lock_guard lock(mu_);
        return segments_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<segment::DeleteBitmapEvent> bitmaps_;
    std::vector<segment::SegmentEvent> segments_;
    std::vector<segment::SegmentReplacementEvent> replacements_;
};

// Waits up to the test wait limit for `done`; false when it never came true.
template <class F>
bool eventually(F&& done) {
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping. It runs on the calling thread about once a millisecond, so state shared with other
    // threads must be atomic or locked.
    const auto deadline = std::chrono::steady_clock::now() + korvel::test::kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The value of a log event's field `name`, "<none>" when it has none.
inline std::string field(const common::log::Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
    }
    return "<none>";
}

}  // namespace korvel::storage::segment_manager::testing
