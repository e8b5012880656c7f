/*
 * Exercises the segment manager's per-table state registry and the services attached to it. Each
 * test builds a manager over the fixture's data directory, obtains table state by a
 * "database:table" key or by path, and compares handles by identity. Writers are placed straight
 * into a state's locked map, so active-path lookup, removal and event naming can be checked
 * without writing rows. Several tests end by counting registered states, because lookups by path
 * must leave the registry unchanged. The segment event tests attach a recording log first, since
 * events emitted without one go nowhere.
 */
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/segment_manager/manager_core.h"
#include "support/recording_pubsub.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using testing::make_manager;
using testing::ManagerOptions;
using testing::RecordingLog;
using testing::TestSegmentWriter;
using testing::WriterLog;

class Registry : public DataDirTest {};

TEST_F(Registry, GetOrCreateGivesOneFreshStatePerKey) {
    auto m = make_manager(data_);
    auto a = m->table_state("db:t");
    EXPECT_EQ(a, m->table_state("db:t"));
    EXPECT_NE(a, m->table_state("db:u"));
    EXPECT_EQ(a->segment_seq(), 0u);
    EXPECT_FALSE(a->partition_seq("p").has_value());
    EXPECT_FALSE(a->has_inflight_seals());
    EXPECT_FALSE(a->removed());
    EXPECT_FALSE(a->table_writer_active());
    EXPECT_EQ(a->compression_override(), 0u);
    EXPECT_EQ(m->table_states_snapshot().size(), 2u);
}

TEST_F(Registry, RacingMissesOfOneKeyShareTheState) {
    auto m = make_manager(data_);
    // The slots exist before any thread starts and each thread writes its own index, so the vector
    // is never resized or contended and the race is confined to table_state.
    std::vector<std::shared_ptr<TableState>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = m->table_state("db:t"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : got) EXPECT_EQ(s, got.front());
}

TEST_F(Registry, DerivesTableKeysFromDirectories) {
    auto m = make_manager(data_);
    struct Case {
        fs::path dir;
        std::string key_or_error;
    };
    // The first two components below the data directory form the key and deeper ones are ignored,
    // so db/t/x still gives "db:t". The last row is a sibling directory whose name merely starts
    // with the data directory's text, so a plain string prefix test would wrongly accept it.
    const Case cases[] = {
        {data_, "storage error: table dir is missing database name"},
        {data_ / "db", "storage error: table dir is missing table name"},
        {data_ / "db" / "t" / "x", "db:t"},
        {data_ / "db" / "t", "db:t"},
        {data_.native() + "//db/./t/", "db:t"},
        {data_.native() + "\\db\\t", "db:t"},
        {"/other", "storage error: table dir '/other' is outside data dir '" + data_.native() + "'"},
        {data_.native() + "x/db/t", "storage error: table dir '" + data_.native() +
                                        "x/db/t' is outside data dir '" + data_.native() + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.native());
        // One column holds either outcome: a key returned where an error is due fails the
        // comparison, and so does an error thrown where a key is due.
        try {
            EXPECT_EQ(m->table_key_for_dir(c.dir), c.key_or_error);
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.display(), c.key_or_error);
        }
    }
}

TEST_F(Registry, PathLookupNeverRegisters) {
    auto m = make_manager(data_);
    auto t = m->table_state("db:t");
    EXPECT_EQ(m->table_state_for_path(data_ / "db" / "t" / "seg_00001.dat"), t);
    // On POSIX a backslash is an ordinary file name character, so std::filesystem leaves this tail
    // as one component and the manager has to split it itself.
    EXPECT_EQ(m->table_state_for_path(fs::path(data_.native() + "\\db\\t\\seg_00001.dat")), t);
    // Four ways to find nothing: a file directly in the data directory, one outside it, one of an
    // unregistered table, and a relative path. Each gives null rather than an exception.
    for (const fs::path& p : {data_ / "seg_00001.dat", fs::path("/other/db/t/seg_00001.dat"),
                              data_ / "db" / "u" / "seg_00001.dat", fs::path("seg_00001.dat")}) {
        SCOPED_TRACE(p.native());
        EXPECT_EQ(m->table_state_for_path(p), nullptr);
    }
    EXPECT_EQ(m->table_states_snapshot().size(), 1u);
}

TEST_F(Registry, ActiveSegmentIsRecognisedWithEitherSeparator) {
    auto m = make_manager(data_);
    const fs::path seg = data_ / "db" / "t" / "seg_00003.dat";
    // The lock holder is a temporary, so the lock ends with this statement and the lookups below
    // run without it.
    m->table_state("db:t")->lock_active_writers().writers.emplace("",
                                                                  std::make_unique<TestSegmentWriter>(seg));
    EXPECT_TRUE(m->is_active_segment_path(seg));
    EXPECT_TRUE(m->is_active_segment_path(fs::path(data_.native() + "\\db\\t\\seg_00003.dat")));
    EXPECT_FALSE(m->is_active_segment_path(data_ / "db" / "t" / "seg_00004.dat"));
    // The same file name under another table is not active, and asking about table u does not
    // register it.
    EXPECT_FALSE(m->is_active_segment_path(data_ / "db" / "u" / "seg_00003.dat"));
    EXPECT_EQ(m->table_states_snapshot().size(), 1u);
}

TEST_F(Registry, RemovalFlagsTheOldStateAndReleasesItsWriters) {
    auto m = make_manager(data_);
    // Holding this handle keeps the removed state alive, so its flag and its emptied writer map
    // can still be inspected.
    auto old = m->table_state("db:t");
    // Both writers report to this shared log, which outlives them and so can show how they ended.
    auto log = std::make_shared<WriterLog>();
    old->lock_active_writers().writers.emplace(
        "p1", std::make_unique<TestSegmentWriter>(data_ / "db/t/p1_0001.dat", log));
    old->lock_active_writers().writers.emplace(
        "p2", std::make_unique<TestSegmentWriter>(data_ / "db/t/p2_0001.dat", log));

    m->remove_table_state("db", "t");
    EXPECT_TRUE(old->removed());
    EXPECT_TRUE(old->lock_active_writers().writers.empty());
    // Removal drops both writers without sealing them: two releases, zero seals.
    EXPECT_EQ(log->released, 2);
    EXPECT_EQ(log->seals, 0);
    auto fresh = m->table_state("db:t");
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(fresh->removed());

    m->remove_table_state("db", "nosuch");  // nothing to do
    EXPECT_EQ(m->table_states_snapshot().size(), 1u);
}

TEST_F(Registry, CompressionOverrideFallsBackToTheBulkLevel) {
    for (std::int32_t installed : {0, 7}) {
        SCOPED_TRACE(installed);
        auto m = make_manager(data_, ManagerOptions{.bulk_zstd_level = installed});
        const fs::path dir = data_ / "db" / "t";
        // An installed bulk level of 0 counts as unset and gives 3, while 7 is used as it stands.
        const std::uint32_t fallback = installed == 0 ? 3 : 7;
        EXPECT_EQ(m->table_compression_level_for_dir(dir), fallback);
        EXPECT_TRUE(m->table_states_snapshot().empty());
        m->set_table_compression_level("db", "t", 19);
        // A file path inside the table directory resolves to the same table, so it sees the
        // override too.
        EXPECT_EQ(m->table_compression_level_for_dir(dir / "seg_00001.dat"), 19u);
        m->set_table_compression_level("db", "t", std::nullopt);
        EXPECT_EQ(m->table_compression_level_for_dir(dir), fallback);
        // An override of 0 acts like no override, the same as passing nullopt.
        m->set_table_compression_level("db", "t", 0);
        EXPECT_EQ(m->table_compression_level_for_dir(dir), fallback);
        EXPECT_THROW(m->table_compression_level_for_dir(data_ / "db"), DbError);
    }
}

using FakeHub = korvel::test::RecordingChangeSink;

TEST_F(Registry, LateBoundServicesKeepTheFirstHandle) {
    auto m = make_manager(data_);
    EXPECT_EQ(m->pubsub_hub(), nullptr);
    EXPECT_EQ(m->replication_log(), nullptr);
    auto first = std::make_shared<FakeHub>();
    m->set_pubsub_hub(first);
    // A second handle is ignored without an error, so the first one stays bound.
    m->set_pubsub_hub(std::make_shared<FakeHub>());
    EXPECT_EQ(m->pubsub_hub(), first);
}

TEST_F(Registry, TransactionIdsStartAtOne) {
    auto m = make_manager(data_);
    EXPECT_EQ(m->next_txn_id(), 1u);
    EXPECT_EQ(m->next_txn_id(), 2u);
    // The counter belongs to the manager, so a new one over the same directory starts again at 1.
    EXPECT_EQ(make_manager(data_)->next_txn_id(), 1u);
}

class SegmentEvents : public DataDirTest {};

TEST_F(SegmentEvents, NothingIsSentWithoutALog) {
    auto m = make_manager(data_);
    m->emit_segment_event(data_ / "db" / "t" / "seg_00001.dat");
    m->emit_segment_replication_event("db", "t", "", {}, "seg_00001.dat");
    EXPECT_EQ(m->replication_log(), nullptr);
}

TEST_F(SegmentEvents, CarryTheFileNameAndWhereItCameFrom) {
    auto m = make_manager(data_);
    auto log = std::make_shared<RecordingLog>();
    ASSERT_TRUE(m->ctx().replication().attach_once(log));
    const segment::MemtableId id{1, 2, 3};

    m->emit_segment_event(data_ / "db" / "t" / "seg_00001.dat");
    m->emit_segment_event("seg_00002.dat");                           // no table or database: nothing
    m->emit_segment_event(data_ / "db" / "t\xff" / "seg_00003.dat");  // not UTF-8: nothing
    m->emit_segment_replication_event("db", "t", "p1", {id}, "p1_0007.dat");
    // Without a name the partition's active writer names the file; no writer, no event.
    m->emit_segment_replication_event("db", "t", "p1", {id}, std::nullopt);
    m->table_state("db:t")->lock_active_writers().writers.emplace(
        "p1", std::make_unique<TestSegmentWriter>(data_ / "db" / "t" / "p1_0009.dat"));
    // The name comes from the active writer's path, here p1_0009.dat. The repeated id checks that
    // the list is passed on without removing duplicates.
    m->emit_segment_replication_event("db", "t", "p1", {id, id}, std::nullopt);
    m->emit_segment_replication_event("db", "nosuch", "p1", {id}, std::nullopt);

    auto events = log->segments();
    // Seven calls give three events: the full path, the explicit p1_0007.dat and the name taken
    // from the writer.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].database, "db");
    EXPECT_EQ(events[0].table, "t");
    EXPECT_EQ(events[0].segment, "seg_00001.dat");
    EXPECT_EQ(events[0].kind, 1);
    EXPECT_TRUE(events[0].memtable_ids.empty());
    EXPECT_EQ(events[1].segment, "p1_0007.dat");
    EXPECT_EQ(events[1].kind, 1);
    EXPECT_EQ(events[1].memtable_ids, std::vector<segment::MemtableId>{id});
    EXPECT_EQ(events[2].segment, "p1_0009.dat");
    // Kind is 0 when the active writer supplied the name and 1 when the caller did.
    EXPECT_EQ(events[2].kind, 0);
    EXPECT_EQ(events[2].memtable_ids.size(), 2u);
}

}  // namespace
}  // namespace korvel::storage::segment_manager
