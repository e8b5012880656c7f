// Index maintenance on writes: what each write records in the delta file and the cached state, when it
// writes nothing, the syncs of a multi-index append that fails part-way, the compaction request at the
// threshold, and a state replaced between load and lock.

#include <thread>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

// Counts of records by kind as they stand in a delta file, kept apart from the cached state's own
// counts so that tests can compare the two.
struct IndexMaintRecords {
    std::size_t inserts = 0, locations = 0, keys = 0;
};

// Parses the file itself, not the cached state. A missing file counts as zero records, so a test
// that cares whether the file exists has to check that separately.
IndexMaintRecords index_maint_records(const fs::path& delta) {
    IndexMaintRecords out;
    if (!fs::exists(delta)) return out;
    for (const auto& r : index_codec::parse_delta_file(platform::read_file(delta)).records) {
        if (std::holds_alternative<index_codec::DeltaRecord::Insert>(r.value)) ++out.inserts;
        if (std::holds_alternative<index_codec::DeltaRecord::DeleteLocation>(r.value)) ++out.locations;
        if (std::holds_alternative<index_codec::DeltaRecord::DeleteKey>(r.value)) ++out.keys;
    }
    return out;
}

std::vector<index_codec::DeltaRecord::Insert> index_maint_entries(
    std::initializer_list<std::pair<const char*, RowLocation>> pairs) {
    std::vector<InitialEntry> in;
    for (const auto& [email, loc] : pairs) in.push_back(email_entry(email, loc));
    return make_insert_entries(in);
}

class IndexMaintenanceTest : public IndexManagerTest {};

TEST_F(IndexMaintenanceTest, MultiIndexAppendReachesFilesAndStates) {
    create({}, 0, "a");
    create({}, 0, "b");
    // Index c has no files, so its entries are passed over without a failure and without creating
    // a delta.
    const IndexInsertEntries batch[] = {{"a", index_maint_entries({{"x@x", {"", 0}}, {"y@x", {"", 1}}})},
                                        {"b", index_maint_entries({{"x@x", {"", 0}}})},
                                        {"c", index_maint_entries({{"x@x", {"", 0}}})}};  // never created
    // The result is an optional failure, so EXPECT_FALSE means the append went through. The
    // single-index append has the opposite sense: true is success.
    EXPECT_FALSE(manager_->append_unique_entries("db", "t", batch));
    EXPECT_EQ(index_maint_records(paths("a").delta()).inserts, 2u);
    EXPECT_EQ(index_maint_records(paths("b").delta()).inserts, 1u);
    EXPECT_FALSE(fs::exists(paths("c").delta()));
    EXPECT_TRUE(taken(loaded("a"), "y@x"));
    EXPECT_EQ(loaded("b")->delta().inserted_count, 1u);
    // The cached state tracks the length of its delta file, and after a write the two must be
    // equal.
    EXPECT_EQ(loaded("a")->delta_length(), fs::file_size(paths("a").delta()));
}

TEST_F(IndexMaintenanceTest, ABatchWhoseOnlyIndexIsInvalidTouchesNoFile) {
    create({email_entry("x@x", {"", 0})}, 0);
    manager_->mark_invalid("db", "t", "u");
    // The modification time would give away a rewrite of the base that left its contents the same.
    const auto before = fs::last_write_time(paths().base());
    const IndexInsertEntries batch[] = {{"u", index_maint_entries({{"y@x", {"", 0}}})}};
    // An invalid index is skipped, which is no failure here, whereas the single-index append below
    // answers false for the same entries.
    EXPECT_FALSE(manager_->append_unique_entries("db", "t", batch));
    EXPECT_FALSE(fs::exists(paths().delta()));
    EXPECT_EQ(fs::last_write_time(paths().base()), before);
    EXPECT_FALSE(manager_->append_index_entries("db", "t", "u", batch[0].entries));
    EXPECT_FALSE(manager_->apply_delete_tombstones("db", "t", "u", std::vector<RowLocation>{{"", 0}}));
    // For an invalid index the key withdrawal answers true and the location withdrawal above
    // answers false. Neither writes a delta, so true does not prove that a record was written.
    EXPECT_TRUE(manager_->append_delete_entries("db", "t", "u", std::vector<KeyTuple>{{types::ScalarValue::varchar("x@x")}}));
    EXPECT_FALSE(fs::exists(paths().delta()));
}

TEST_F(IndexMaintenanceTest, AFailedAppendStillSyncsTheFilesWrittenBeforeIt) {
    create({}, 0, "first");
    create({}, 0, "second");
    loaded("first");
    loaded("second");
    // The two faults hit different steps: the write to second.delta fails, and the sync of
    // first.delta fails when it is tried afterwards.
    faults_->add({platform::FileOp::Sync, EIO, "first.delta"});
    faults_->add({platform::FileOp::Write, ENOSPC, "second.delta", 0, 0});
    const IndexInsertEntries batch[] = {{"first", index_maint_entries({{"x@x", {"", 0}}})},
                                        {"second", index_maint_entries({{"x@x", {"", 0}}})}};
    const std::optional<IndexAppendFailure> failed = manager_->append_unique_entries("db", "t", batch);
    ASSERT_TRUE(failed);
    // The first error is reported, but the earlier file's sync was still tried.
    EXPECT_EQ(failed->index, "second");
    EXPECT_NE(failed->error.display().find("No space left on device"), std::string::npos) << failed->error.display();
    // Two injected faults mean that the sync of the first file was attempted even though the write
    // to the second had already failed.
    EXPECT_EQ(faults_->injected(), 2u);
    faults_->clear();
    // The count is read again so that the check below measures the second append alone.
    const std::uint64_t before = faults_->injected();
    // A failed sync is reported for its own index, and later files are synced all the same.
    faults_->add({platform::FileOp::Sync, EIO, "first.delta"});
    faults_->add({platform::FileOp::Sync, EIO, "second.delta"});
    const std::optional<IndexAppendFailure> sync_failed = manager_->append_unique_entries("db", "t", batch);
    ASSERT_TRUE(sync_failed);
    EXPECT_EQ(sync_failed->index, "first");
    // Both syncs failed, so both were tried: the failure of the first did not cut the second
    // short.
    EXPECT_EQ(faults_->injected() - before, 2u);
}

TEST_F(IndexMaintenanceTest, EveryFileOfAMultiIndexAppendIsSyncedAndTheFirstFailureInListOrderReported) {
    // The files are synced on different threads (all but the last on the pool); which one fails must not
    // change what is tried or what is reported.
    struct Case {
        std::vector<std::string> failing;
        const char* reported;
    };
    const std::vector<std::string> names = {"i0", "i1", "i2"};
    // The case {i2, i0} names its failures against the batch order and still expects i0, the
    // earlier of the two in the batch. Going by whichever sync ended first could report i2.
    for (const Case& c : {Case{{"i0"}, "i0"}, Case{{"i1"}, "i1"}, Case{{"i2"}, "i2"}, Case{{"i2", "i0"}, "i0"},
                          Case{{"i1", "i2"}, "i1"}}) {
        SCOPED_TRACE(c.reported);
        // Faults of the previous case must be gone before the indexes are created again, or they
        // could strike during this case.
        faults_->clear();
        for (const std::string& n : names) {
            // Each case creates the indexes afresh, which is why every delta is expected to hold
            // exactly one insert below, whatever the cases before it wrote.
            create({}, 0, n);
            loaded(n);
        }
        for (const std::string& n : c.failing) faults_->add({platform::FileOp::Sync, EIO, n + ".delta"});
        std::vector<IndexInsertEntries> batch;
        for (const std::string& n : names) batch.push_back({n, index_maint_entries({{"x@x", {"", 0}}})});
        const std::uint64_t before = faults_->injected();
        const std::optional<IndexAppendFailure> failed = manager_->append_unique_entries("db", "t", batch);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->index, c.reported);
        // One injection per failing file: for {i2, i0} the count rises by 2, so neither failure
        // kept the other file from being synced.
        EXPECT_EQ(faults_->injected() - before, c.failing.size());
        for (const std::string& n : names) {
            // A failed sync does not undo the append. The record stays in the file and in the
            // cached state for failing and healthy indexes alike.
            EXPECT_EQ(index_maint_records(paths(n).delta()).inserts, 1u) << n;
            EXPECT_EQ(loaded(n)->delta().inserted_count, 1u) << n;
        }
    }
}

TEST_F(IndexMaintenanceTest, WithdrawalsRecordWhatTheyWereGiven) {
    write_index_segment(seg(1), {idx_rows(0, 3)});
    create({email_entry("base@x", {seg(1).string(), 0})}, segments_->flush_epoch("db", "t"));
    ASSERT_TRUE(manager_->append_index_entries("db", "t", "u",
                                               index_maint_entries({{"two@x", {"", 0}}, {"two@x", {"", 1}}})));
    // The state is held across the calls below, which must change this same object and not put a
    // new one in its place.
    const StatePtr s = loaded();
    // Both entries share the key two@x, so the count is of locations, not of distinct keys.
    ASSERT_EQ(s->delta().inserted_count, 2u);

    const std::vector<KeyTuple> keys = {{types::ScalarValue::varchar("two@x")},
                                        {types::ScalarValue::varchar("base@x")},
                                        {types::ScalarValue::varchar("two@x")}};
    EXPECT_TRUE(manager_->append_delete_entries("db", "t", "u", keys));
    // Three keys were given and two@x came twice, which leaves two records.
    EXPECT_EQ(index_maint_records(paths().delta()).keys, 2u);  // one per distinct key
    EXPECT_EQ(s->delta().inserted_count, 0u);
    EXPECT_TRUE(s->delta().deleted_keys.contains(email_key("base@x")));
    // The entry is still in the base file. The withdrawn key recorded in the delta is what makes
    // it free.
    EXPECT_FALSE(taken(s, "base@x"));

    const std::vector<RowLocation> twice = {{seg(1).string(), 1}, {seg(1).string(), 1}};
    EXPECT_TRUE(manager_->apply_delete_tombstones("db", "t", "u", twice));
    // Unlike keys, repeated locations are not reduced before writing: the file gets two records
    // while the set in memory holds one.
    EXPECT_EQ(index_maint_records(paths().delta()).locations, 2u);
    EXPECT_EQ(s->delta().deleted_locations.size(), 1u);
    // No inserts are left and one location is withdrawn, which gives 1. The withdrawn keys are
    // held in the delta but do not add to its size.
    EXPECT_EQ(s->delta_size(), 1u);
    EXPECT_TRUE(manager_->apply_delete_tombstones("db", "t", "u", {}));
    EXPECT_EQ(s->delta_length(), fs::file_size(paths().delta()));
}

TEST_F(IndexMaintenanceTest, WithdrawalsWithoutABaseFileWriteNothing) {
    create({email_entry("x@x", {"", 0})}, 0);
    const StatePtr s = loaded();
    // The state loaded before stays usable in memory, so the refusals below come from the missing
    // file and not from a missing state.
    fs::remove(paths().base());
    EXPECT_FALSE(manager_->append_delete_entries("db", "t", "u", std::vector<KeyTuple>{{types::ScalarValue::varchar("x@x")}}));
    EXPECT_FALSE(manager_->apply_delete_tombstones("db", "t", "u", std::vector<RowLocation>{{"", 0}}));
    EXPECT_FALSE(fs::exists(paths().delta()));
    // A refused withdrawal must leave the cached state alone as well, or it would differ from what
    // the files say.
    EXPECT_TRUE(s->delta().deleted_keys.empty());
    // Inserts do not need the base file.
    EXPECT_TRUE(manager_->append_index_entries("db", "t", "u", index_maint_entries({{"y@x", {"", 1}}})));
    EXPECT_EQ(index_maint_records(paths().delta()).inserts, 1u);
}

TEST_F(IndexMaintenanceTest, ReachingTheThresholdExactlyRequestsOneCompaction) {
    create({}, 0);
    // While compaction is paused, a request is counted as deferred instead of being run, so the
    // test can observe it.
    manager_->pause_compaction();
    const std::uint64_t threshold = compaction_threshold(0);
    std::vector<RowLocation> locations;
    // Stops one short of the threshold: a threshold of 4 would give rows 0, 1 and 2. The rows
    // differ because equal locations would count once.
    for (std::uint64_t i = 0; i + 1 < threshold; ++i) locations.push_back({"s", i});
    ASSERT_TRUE(manager_->apply_delete_tombstones("db", "t", "u", locations));
    EXPECT_EQ(manager_->deferred_compactions(), 0u);
    // One insert closes the gap, so inserts and withdrawn locations add up to the same size, and
    // reaching the threshold is enough without passing it.
    ASSERT_TRUE(manager_->append_index_entries("db", "t", "u", index_maint_entries({{"x@x", {"", 0}}})));
    EXPECT_EQ(loaded()->delta_size(), threshold);
    EXPECT_EQ(manager_->deferred_compactions(), 1u);
    manager_->evict_table("db", "t");  // nothing to compact when resumed
    manager_->resume_compaction();
}

TEST_F(IndexMaintenanceTest, AStateReplacedBetweenLoadAndLockGetsTheWrite) {
    create({}, 0);
    const StatePtr old_state = loaded();
    // Holding the old state's lock keeps a writer that has loaded this state from going on until
    // the replacement is in place.
    std::unique_lock held(old_state->maintenance_lock());
    std::thread writer([&] {
        manager_->append_index_entries("db", "t", "u", index_maint_entries({{"x@x", {"", 0}}}));
    });
    // Let the writer load the old state and wait for its lock, then publish a replacement.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The replacement shares the old base and starts with an empty delta, so any insert found in
    // it later came from the writer.
    const StatePtr replacement = UniqueIndexState::from_base(old_state->base_ptr(), {});
    // Installed while the lock is still held, so a waiting writer finds on waking that its state
    // is no longer the current one. If the writer starts late, it loads the replacement directly
    // and the checks below hold all the same.
    manager_->install_state("db", "t", "u", replacement);
    held.unlock();
    writer.join();
    EXPECT_EQ(replacement->delta().inserted_count, 1u);
    EXPECT_EQ(old_state->delta().inserted_count, 0u);
    // One record in the file shows that moving to the new state did not write the entry twice.
    EXPECT_EQ(index_maint_records(paths().delta()).inserts, 1u);
}

}  // namespace
}  // namespace korvel::storage::index
