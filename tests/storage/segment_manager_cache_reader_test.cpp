// The manager's cached readers, footers and column zones over real segment files: mapped or whole-file
// opens and their charges, active segments checked against their writers, the fallback for a file still
// being written, zones found by former names, and invalidation by path and by directory.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fs.h"
#include "segment_manager_test_util.h"
#include "segment_test_util.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/reader_cache.h"
#include "storage/segment_manager/table_state.h"

namespace korvel::storage::segment_manager {
namespace {

namespace segtest = segment::test;
using testing::DataDirTest;
using testing::TestSegmentWriter;
using testing::WriterLog;
using types::ColumnDef;
using types::DataType;

std::shared_ptr<SegmentManager> smc_manager(const fs::path& data, std::uint64_t capacity,
                                            std::uint64_t min_seal_bytes) {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    parts.settings.reader_cache_capacity = capacity;
    parts.settings.lock_timeouts.mutation_lock_timeout_secs = 1;
    parts.settings.lock_timeouts.mutation_lock_warn_secs = 1;
    SegmentSizing sizing;
    sizing.min_seal_bytes = min_seal_bytes;
    return SegmentManager::create(segment::StorageContext::create(std::move(parts)), data, sizing);
}

// Column "a" holds first .. first + 9, column "n" only NULLs.
void smc_write_segment(const fs::path& path, std::int64_t first = 5) {
    fs::create_directories(path.parent_path());
    const std::vector<ColumnDef> cols = {ColumnDef::make("a", DataType::Int64),
                                         ColumnDef::make("n", DataType::Int64)};
    types::Int64Array nulls;
    nulls.values.assign(10, 0);
    nulls.nulls = types::Bitmap::new_all_set(10);
    auto w = segment::SegmentWriter::create(segment::ctx(), path, cols, 64, {}, 1);
    w.append_batch(segtest::batch(cols, {segtest::int64_range(first, 10), types::ColumnArray(std::move(nulls))}));
    std::move(w).seal({}, 0);
}

void smc_write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Points the trailing footer offset past the end, as a file caught before its footer is written.
std::vector<std::uint8_t> smc_break_footer_offset(const fs::path& path) {
    std::vector<std::uint8_t> good = platform::read_file(path);
    std::vector<std::uint8_t> bad = good;
    for (std::size_t i = bad.size() - 8; i < bad.size(); ++i) bad[i] = 0x7f;
    smc_write_bytes(path, bad);
    return good;
}

class SmCachedReaderTest : public DataDirTest {
  protected:
    fs::path seg(const std::string& table, int n) const {
        return data_ / "db" / table / ("seg_0000" + std::to_string(n) + ".dat");
    }
    // An active writer of `path` in the table's map; the map owns it.
    TestSegmentWriter& activate(SegmentManager& m, const fs::path& path, const std::string& partition = "") {
        auto writer = std::make_unique<TestSegmentWriter>(path, log_);
        TestSegmentWriter& ref = *writer;
        auto state = m.table_state("db:" + path.parent_path().filename().string());
        state->lock_active_writers().writers[partition] = std::move(writer);
        return ref;
    }

    std::shared_ptr<WriterLog> log_ = std::make_shared<WriterLog>();
};

// Readers read chunks by position and hold no file bytes, so one below the minimum seal size costs the
// cache one unit too.
TEST_F(SmCachedReaderTest, SealedFilesAreChargedOneUnitBelowTheMinimumSealSizeAndFromIt) {
    for (const std::uint64_t min_seal : {std::uint64_t{1} << 20, std::uint64_t{1}}) {
        auto m = smc_manager(data_, 16, min_seal);
        const fs::path p = seg("t", 1);
        smc_write_segment(p);
        SharedReader r = m->cached_segment_reader(p);
        EXPECT_EQ(r->read_all_columns(0).num_rows(), 10u);
        EXPECT_EQ(m->caches().readers.bytes_used(), ReaderCache::kUnitBytes) << min_seal;
        // A hit, also through another spelling of the path.
        EXPECT_EQ(m->cached_segment_reader(data_ / "db" / "." / "t" / "" / "seg_00001.dat"), r);
        EXPECT_EQ(m->caches().readers.size(), 1u);
        fs::remove_all(data_ / "db");
    }
}

TEST_F(SmCachedReaderTest, AnOpenErrorPassesThroughAndCachesNothing) {
    auto m = smc_manager(data_, 16, 1 << 20);
    const fs::path p = seg("t", 1);
    smc_write_segment(p);
    smc_break_footer_offset(p);
    try {
        m->cached_segment_reader(p);
        FAIL() << "opened a file without a valid footer offset";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_TRUE(e.message().starts_with("invalid embedded footer offset ")) << e.message();
    }
    EXPECT_THROW(m->cached_segment_reader(seg("t", 2)), DbError);
    EXPECT_EQ(m->caches().readers.size(), 0u);
}

TEST_F(SmCachedReaderTest, AFileStillBeingSealedOpensOnceTheSealEnds) {
    auto m = smc_manager(data_, 16, 1);
    const fs::path p = seg("t", 1);
    smc_write_segment(p);
    const std::vector<std::uint8_t> good = smc_break_footer_offset(p);
    auto state = m->table_state("db:t");
    state->begin_inflight_seal(p);
    std::thread sealer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        smc_write_bytes(p, good);
        state->end_inflight_seal(p);
    });
    SharedReader r = m->cached_segment_reader(p);
    sealer.join();
    EXPECT_EQ(r->total_rows(), 10u);
    EXPECT_EQ(m->caches().readers.bytes_used(), ReaderCache::kUnitBytes);
}

TEST_F(SmCachedReaderTest, AnActiveSegmentIsServedOnlyWhileItsWriterHoldsNothingUnseen) {
    auto m = smc_manager(data_, 16, 1);
    const fs::path p = seg("t", 1);
    smc_write_segment(p);
    TestSegmentWriter& w = activate(*m, p);

    // Dirty metadata: reopened on every call, the writer's metadata written out each time.
    w.dirty = true;
    SharedReader first = m->cached_segment_reader(p);
    w.dirty = true;
    SharedReader second = m->cached_segment_reader(p);
    EXPECT_NE(first, second);
    EXPECT_EQ(log_->meta_flushes.load(), 2);
    EXPECT_EQ(m->caches().active.size(), 1u);
    EXPECT_EQ(m->caches().readers.size(), 0u);

    // Nothing unseen: the cached reader is handed out.
    EXPECT_EQ(m->cached_segment_reader(p), second);

    // Buffered rows are written out before the reopen.
    w.buffered = 7;
    SharedReader third = m->cached_segment_reader(p);
    EXPECT_NE(third, second);
    EXPECT_EQ(w.buffered, 0u);
    EXPECT_FALSE(w.dirty);
    EXPECT_EQ(w.unflushed_rows(), 0u);

    // Row groups the flushed metadata does not cover make the reader stale too.
    w.groups.push_back(3);
    w.written += 3;
    EXPECT_NE(m->cached_segment_reader(p), third);
}

// A hit on a cached reader may skip the writers' mutex only while no writer can have the path: a file
// resumed as an active segment after its reader was cached must reach its writer, also after the table
// was removed and registered again or when another manager looked the same table up on this thread.
TEST_F(SmCachedReaderTest, AFileResumedAfterItsReaderWasCachedIsCheckedAgainstItsWriter) {
    enum class Then { SameState, NewState, OtherManagerFirst };
    for (const Then then : {Then::SameState, Then::NewState, Then::OtherManagerFirst}) {
        auto m = smc_manager(data_, 16, 1);
        const fs::path p = seg("t", 1), sibling = seg("t", 2);
        smc_write_segment(p);
        smc_write_segment(sibling);
        activate(*m, seg("t", 9), "other");  // a writer of another file: the cheap check is not "no writers"
        SharedReader cached = m->cached_segment_reader(p);
        ASSERT_EQ(m->cached_segment_reader(p), cached);
        if (then == Then::NewState) m->remove_table_state("db", "t");
        if (then == Then::OtherManagerFirst) {
            auto other = smc_manager(data_, 16, 1);
            other->table_state("db:t");
            other->cached_segment_reader(sibling);
        }
        TestSegmentWriter& w = activate(*m, p);
        w.buffered = 4;
        SharedReader now = m->cached_segment_reader(p);
        EXPECT_NE(now, cached) << static_cast<int>(then);
        EXPECT_EQ(w.buffered, 0u) << "the consistent open wrote the buffered rows out";
        // The sibling stays a plain cache hit.
        SharedReader s = m->cached_segment_reader(sibling);
        EXPECT_EQ(m->cached_segment_reader(sibling), s);
        fs::remove_all(data_ / "db");
    }
}

TEST_F(SmCachedReaderTest, FootersOfSealedSegmentsAreCachedLeastRecentlyUsedOut) {
    auto m = smc_manager(data_, 2, 1);
    const fs::path a = seg("t", 1), b = seg("t", 2), c = seg("t", 3);
    for (const fs::path& p : {a, b, c}) smc_write_segment(p);
    for (const fs::path& p : {a, b, a, c}) ASSERT_NE(m->segment_meta(p), nullptr) << p;
    auto cached = [&](const fs::path& p) { return m->caches().meta.contains(CacheKey(p)); };
    EXPECT_TRUE(cached(a));
    EXPECT_FALSE(cached(b));
    EXPECT_TRUE(cached(c));
    EXPECT_EQ(m->segment_meta(a)->total_rows, 10u);
}

TEST_F(SmCachedReaderTest, NoFooterForActiveSegmentsOrUnreadableOnes) {
    auto m = smc_manager(data_, 16, 1);
    const fs::path live = seg("t", 1), broken = seg("t", 2);
    smc_write_segment(live);
    smc_write_segment(broken);
    activate(*m, live);
    EXPECT_EQ(m->segment_meta(live), nullptr);
    const std::vector<std::uint8_t> good = smc_break_footer_offset(broken);
    EXPECT_EQ(m->segment_meta(broken), nullptr);
    EXPECT_EQ(m->caches().meta.size(), 0u);
    // Nothing was remembered of the failure: the repaired file is read on the next call.
    smc_write_bytes(broken, good);
    EXPECT_NE(m->segment_meta(broken), nullptr);
}

TEST_F(SmCachedReaderTest, ZonesAreFoundByFormerNamesAndEveryAnswerIsCached) {
    auto m = smc_manager(data_, 16, 1);
    const fs::path p = seg("t", 1);
    smc_write_segment(p);
    ColumnDef renamed = ColumnDef::make("b", DataType::Int64);
    renamed.previous_names = {"x", "A"};
    const std::vector<ColumnDef> catalog = {renamed, ColumnDef::make("n", DataType::Int64),
                                            ColumnDef::make("added_later", DataType::Int64)};

    std::optional<ColumnZone> z = m->segment_column_zone_map(p, catalog, 0);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->min, types::ScalarValue::int64(5));
    EXPECT_EQ(z->max, types::ScalarValue::int64(14));
    EXPECT_EQ(z->row_count, 10u);

    EXPECT_FALSE(m->segment_column_zone_map(p, catalog, 1).has_value());  // only NULLs
    EXPECT_FALSE(m->segment_column_zone_map(p, catalog, 2).has_value());  // not in the segment
    EXPECT_FALSE(m->segment_column_zone_map(p, catalog, 3).has_value());  // not in the catalog
    const CacheKey key(p);
    ASSERT_TRUE(m->caches().zones.get(key, 1).has_value());
    EXPECT_FALSE(m->caches().zones.get(key, 1)->has_value());
    EXPECT_EQ(m->caches().zones.size(), 2u);

    EXPECT_FALSE(m->segment_column_min_max(p, 1).has_value());
    EXPECT_FALSE(m->segment_column_min_max(p, 9).has_value());
    EXPECT_FALSE(m->segment_column_min_max(seg("t", 8), 0).has_value());  // no file
}

TEST_F(SmCachedReaderTest, ZonesOfAnActiveSegmentAreComputedEachTime) {
    auto m = smc_manager(data_, 16, 1);
    const fs::path p = seg("t", 1);
    smc_write_segment(p);
    activate(*m, p);
    const std::vector<ColumnDef> catalog = {ColumnDef::make("a", DataType::Int64)};
    for (int i = 0; i < 2; ++i) {
        std::optional<ColumnZone> z = m->segment_column_zone_map(p, catalog, 0);
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->max, types::ScalarValue::int64(14));
    }
    EXPECT_EQ(m->caches().zones.size(), 0u);
    EXPECT_EQ(m->caches().meta.size(), 0u);
}

TEST_F(SmCachedReaderTest, InvalidationDropsOnePathOrADirectoryAndKeepsTheRestInOrder) {
    auto m = smc_manager(data_, 16, 1);
    const fs::path a = seg("t", 1), b = seg("t", 2), c = seg("t2", 1);
    const std::vector<ColumnDef> catalog = {ColumnDef::make("a", DataType::Int64),
                                            ColumnDef::make("n", DataType::Int64)};
    auto fill = [&] {
        for (const fs::path& p : {a, b, c}) {
            m->cached_segment_reader(p);
            m->segment_column_zone_map(p, catalog, 0);
            m->segment_column_zone_map(p, catalog, 1);
        }
    };
    for (const fs::path& p : {a, b, c}) smc_write_segment(p);
    fill();
    SegmentCaches& caches = m->caches();
    ASSERT_EQ(caches.readers.size(), 3u);
    ASSERT_EQ(caches.zones.size(), 6u);

    m->invalidate_segment_caches(data_ / "db" / "t" / "." / "seg_00001.dat");
    const std::string kb(CacheKey(b).text()), kc(CacheKey(c).text());
    EXPECT_EQ(caches.readers.keys_by_recency(), (std::vector<std::string>{kb, kc}));
    EXPECT_EQ(caches.meta.keys_by_recency(), (std::vector<std::string>{kb, kc}));
    using Keys = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(caches.zones.keys_by_age(), (Keys{{kb, 0}, {kb, 1}, {kc, 0}, {kc, 1}}));

    m->invalidate_table_caches(data_ / "db" / "t");
    EXPECT_EQ(caches.readers.keys_by_recency(), std::vector<std::string>{kc});
    EXPECT_EQ(caches.meta.keys_by_recency(), std::vector<std::string>{kc});
    EXPECT_EQ(caches.zones.keys_by_age(), (Keys{{kc, 0}, {kc, 1}}));

    fill();
    m->invalidate_table_caches(b);  // a file given as the directory: that file alone
    EXPECT_EQ(caches.readers.size(), 2u);
    EXPECT_FALSE(caches.readers.contains(CacheKey(b)));
    EXPECT_EQ(caches.zones.size(), 4u);

    // The active-reader map is emptied the same way.
    activate(*m, a);
    m->cached_segment_reader(a);
    ASSERT_EQ(caches.active.size(), 1u);
    m->invalidate_table_caches(data_ / "db");
    EXPECT_EQ(caches.active.size(), 0u);
    EXPECT_EQ(caches.readers.size(), 0u);
}

TEST_F(SmCachedReaderTest, LookupsAndInvalidationsFromManyThreadsStayConsistent) {
    auto m = smc_manager(data_, 2, 1);
    std::vector<fs::path> paths;
    for (int i = 1; i <= 4; ++i) {
        paths.push_back(seg("t", i));
        smc_write_segment(paths.back(), i * 100);
    }
    const std::vector<ColumnDef> catalog = {ColumnDef::make("a", DataType::Int64)};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                const std::size_t k = static_cast<std::size_t>(round + t) % paths.size();
                const auto first = static_cast<std::int64_t>(k + 1) * 100;
                if (m->cached_segment_reader(paths[k])->total_rows() != 10) wrong++;
                auto footer = m->segment_meta(paths[k]);
                if (!footer || footer->segment_stats[0].min != types::ScalarValue::int64(first)) wrong++;
                auto zone = m->segment_column_zone_map(paths[k], catalog, 0);
                if (!zone || zone->max != types::ScalarValue::int64(first + 9)) wrong++;
            }
        });
    }
    std::thread invalidator([&] {
        while (!stop) {
            m->invalidate_segment_caches(paths[0]);
            m->invalidate_table_caches(data_ / "db" / "t");
        }
    });
    for (auto& r : readers) r.join();
    stop = true;
    invalidator.join();
    EXPECT_EQ(wrong.load(), 0);
    std::lock_guard lock(m->caches().readers_mu);
    EXPECT_LE(m->caches().readers.bytes_used(), m->caches().readers.byte_limit());
}

}  // namespace
}  // namespace korvel::storage::segment_manager
