// Probes of a unique index state over real segment files: which stored locations still name live rows,
// how withdrawn keys and locations hide them, and the small state operations.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"
#include "storage/index/read_mostly_lock.h"
#include "storage/index/state.h"
#include "storage/index/state_ops.h"
#include "support/bounded_wait.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using index_codec::DeltaRecord;

// Gives each test two segment files on disk and a way to build a state directly from chosen base
// entries and delta records, so a case can name locations that no append would produce.
class IndexStateProbeTest : public IndexManagerTest {
  protected:
    void SetUp() override {
        IndexManagerTest::SetUp();
        // seg 1: 10 rows, row 3 deleted. seg 2: 20 rows with a one-byte bitmap (row 1 deleted).
        write_index_segment(seg(1), {idx_rows(0, 10)}, {3});
        // One bitmap byte covers rows 0 to 7, so a look-up of row 15 asks for byte 1, which is not
        // there; such a row counts as live.
        write_index_segment(seg(2), {idx_rows(100, 20)}, {1}, {"id", "email"}, 1);
    }
    // Writes the entries to a real base file, opens it again and folds the records over it. Record
    // order matters: a key withdrawn and then inserted again is taken at the inserted location.
    StatePtr state_of(const std::vector<std::pair<std::string, RowLocation>>& base_entries,
                      std::vector<DeltaRecord> records) {
        Entries sorted;
        for (const auto& [email, loc] : base_entries) sorted.emplace_back(email_key(email), loc);
        // Only the keys are compared, and the sort is stable, so two locations of one key stay in
        // the order the case lists them. The case with a dead first location and a live second one
        // depends on this.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const fs::path base = dir_ / "probe.keys.kvi";
        write_base(manager_->files(), base, sorted);
        return UniqueIndexState::create(BaseFileReader::open(manager_->files(), base),
                                        index_codec::fold_delta_records(std::move(records)), {});
    }
    std::string s1() const { return seg(1).string(); }
    std::string s2() const { return seg(2).string(); }
};

DeltaRecord probe_insert(const std::string& email, RowLocation loc) {
    return {DeltaRecord::Insert{email_key(email), {types::ScalarValue::varchar(email)}, std::move(loc)}};
}
// Hides what the base holds under this key, while an insert folded after it still counts.
DeltaRecord probe_delete_key(const std::string& email) { return {DeltaRecord::DeleteKey{email_key(email)}}; }
// Hides one location rather than a key, so other locations of the same key stay visible.
DeltaRecord probe_delete_location(RowLocation loc) { return {DeltaRecord::DeleteLocation{std::move(loc)}}; }

// Each case goes through the single-key and the many-key look-up, which have to give the same
// answer.
TEST_F(IndexStateProbeTest, AnswersByTheLivenessOfStoredLocations) {
    // No segment is written at this path, so its look-up finds no file and the location names no
    // live row.
    const std::string gone = (table_dir() / "seg_00009.dat").string();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, RowLocation>> base;
        std::vector<DeltaRecord> delta;
        bool taken;
    };
    // Rows are numbered from 0, so row 10 of the ten-row segment is already out of range. A
    // location with an empty path names no segment file and counts as live, which is why the first
    // case is taken although its other location is gone.
    const std::vector<Case> cases = {
        {"inserted at a removed file, then at an empty path", {}, {probe_insert("k", {gone, 0}), probe_insert("k", {"", 4})}, true},
        {"inserted only at a removed file", {}, {probe_insert("k", {gone, 0})}, false},
        {"in the base and withdrawn as a key", {{"k", {s1(), 0}}}, {probe_delete_key("k")}, false},
        {"withdrawn, then inserted live", {{"k", {s1(), 0}}}, {probe_delete_key("k"), probe_insert("k", {s1(), 1})}, true},
        {"base row equal to the row count", {{"k", {s1(), 10}}}, {}, false},
        {"base row set in the delete bitmap", {{"k", {s1(), 3}}}, {}, false},
        {"base row past the bitmap", {{"k", {s2(), 15}}}, {}, true},
        {"first base location dead, second live", {{"k", {s1(), 3}}, {"k", {s1(), 4}}}, {}, true},
        {"base location withdrawn", {{"k", {s1(), 5}}}, {probe_delete_location({s1(), 5})}, false},
        {"withdrawn under another directory", {{"k", {s1(), 7}}},
         {probe_delete_location({"C:\\data\\db\\t\\seg_00001.dat", 7})}, false},
        {"withdrawn elsewhere on another row", {{"k", {s1(), 8}}},
         {probe_delete_location({"C:\\data\\db\\t\\seg_00001.dat", 7})}, true},
        {"inserted withdrawn, base live", {{"k", {s1(), 2}}}, {probe_insert("k", {s1(), 1}), probe_delete_location({s1(), 1})}, true},
        {"absent", {{"other", {s1(), 2}}}, {}, false},
    };
    for (const Case& c : cases) {
        const StatePtr state = state_of(c.base, c.delta);
        EXPECT_EQ(taken(state, "k"), c.taken) << c.name;
        const EncodedKey keys[] = {email_key("k")};
        EXPECT_EQ(state->contains_any_key(*segments_, keys), c.taken) << c.name;
    }
}

// Key "a" is live in its segment but withdrawn, "b" is live in the base, and "c" is inserted at
// the deleted row 3. Only "b" can make a list of keys taken.
TEST_F(IndexStateProbeTest, ManyKeysCheckInsertedFirstThenTheBaseUnlessWithdrawn) {
    const StatePtr state = state_of({{"a", {s1(), 0}}, {"b", {s1(), 1}}},
                                    {probe_delete_key("a"), probe_insert("c", {s1(), 3})});
    std::vector<EncodedKey> none;
    // With no key to look for, nothing is taken, whatever the state holds.
    EXPECT_FALSE(state->contains_any_key(*segments_, none));
    std::vector<EncodedKey> hidden_and_dead = {email_key("a"), email_key("c")};
    // The list is put into the order of the encoded keys before the call, without relying on the
    // order in which the emails are written above.
    std::sort(hidden_and_dead.begin(), hidden_and_dead.end());
    EXPECT_FALSE(state->contains_any_key(*segments_, hidden_and_dead));
    // "a" stays hidden here, so the answer has to come from the search going on to "b".
    std::vector<EncodedKey> with_base = {email_key("a"), email_key("b")};
    std::sort(with_base.begin(), with_base.end());
    EXPECT_TRUE(state->contains_any_key(*segments_, with_base));
}

TEST_F(IndexStateProbeTest, AMetadataFailureOtherThanAMissingFileIsAnError) {
    // Only a missing file frees a key: anything else could be a taken key the system cannot see now.
    const fs::path loop_a = dir_ / "loop_a.dat";
    // Each link names the other, so resolving either one never reaches a file and fails with a
    // loop error rather than a missing file.
    fs::create_symlink(dir_ / "loop_b.dat", loop_a);
    fs::create_symlink(loop_a, dir_ / "loop_b.dat");
    // A name of 300 characters is over the usual limit of 255 for one path component, so the
    // look-up itself fails.
    const std::string long_name = (dir_ / std::string(300, 'x')).string();
    // The parent here is a regular file, so nothing can exist below it. That counts as missing,
    // and the key is free.
    const std::string below_file = (seg(1) / "seg_00001.dat").string();
    struct Case {
        std::string path;
        bool error;
    };
    std::vector<Case> cases = {{loop_a.string(), true}, {long_name, true}, {below_file, false}};
    // Root passes permission checks, so the closed directory would give no error there, and the
    // case is added for other users only.
    if (::geteuid() != 0) {
        const fs::path closed = dir_ / "closed";
        fs::create_directories(closed);
        fs::permissions(closed, fs::perms::none);
        cases.push_back({(closed / "seg_00001.dat").string(), true});
    }
    for (const Case& c : cases) {
        const StatePtr state = state_of({{"k", {c.path, 0}}}, {});
        const std::string got = error_of([&] { taken(state, "k"); });
        EXPECT_EQ(got.starts_with("Io: "), c.error) << c.path << " gave " << got;
    }
    // Without owner access a recursive removal could not open the directory.
    if (::geteuid() != 0) fs::permissions(dir_ / "closed", fs::perms::owner_all, fs::perm_options::replace);
}

// The look-ups of a location go through the manager's file layer: a fault there is the error it would be
// from the file system, for a path the base names (read through its directory) and one only the delta has.
TEST_F(IndexStateProbeTest, LivenessLookupsMeetTheFileLayersFaults) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, RowLocation>> base;
        std::vector<DeltaRecord> delta;
    };
    const std::vector<Case> cases = {
        {"base location", {{"k", {s1(), 0}}}, {}},
        {"delta location", {}, {probe_insert("k", {s2(), 0})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StatePtr state = state_of(c.base, c.delta);
        faults_->clear();
        // The fault matches by a part of the path, so one pattern serves the file of either case.
        faults_->add({platform::FileOp::Stat, EACCES, "seg_0000", 0, 0});
        EXPECT_EQ(error_of([&] { taken(state, "k"); }), "Io: " + DbError::io_errno(EACCES).message());
        faults_->clear();
        // The file does exist, but a reported ENOENT is taken at its word and frees the key.
        faults_->add({platform::FileOp::Stat, ENOENT, "seg_0000", 0, 0});
        EXPECT_FALSE(taken(state, "k"));
        faults_->clear();
        // The same state answers correctly once the fault is gone, so neither the error nor the
        // missing-file answer was kept in it.
        EXPECT_TRUE(taken(state, "k"));
    }
}

// A withdrawn location hides another one when the rows are equal and either the paths or the file
// names agree. Row 7 of seg_00001.dat is hidden under any directory here, while row 8 of the same
// file is not.
TEST(IndexStateOps, WithdrawnLocationsMatchByPathOrByFileNameOnTheSameRow) {
    state_ops::LocationSet withdrawn = {{"C:\\data\\db\\t\\seg_00001.dat", 7}, {"", 3}};
    const auto sets = state_ops::deleted_location_sets(withdrawn);
    struct Case {
        RowLocation location;
        bool hidden;
    };
    const Case cases[] = {
        {{"C:/other/seg_00001.dat", 7}, true}, {{"C:/other/seg_00001.dat", 8}, false},
        {{"C:/data/db/t/seg_00001.dat", 7}, true}, {{"/x/seg_00002.dat", 7}, false},
        {{"", 3}, true}, {{"/", 3}, true},  // a path without a file name matches the empty one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state_ops::is_deleted_location(sets, c.location), c.hidden) << c.location.segment_path;
    }
}

// Both separators split a path, and a trailing one is ignored, so "/a/b/" gives "b". A bare root,
// a drive root or a final ".." has no file name.
TEST(IndexStateOps, FileNameIsTheLastComponentOfEitherSeparator) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    // The byte 0xff is not valid UTF-8 and comes back as the replacement character U+FFFD, which
    // is the three bytes EF BF BD.
    const Case cases[] = {
        {"C:\\data\\seg_1.dat", "seg_1.dat"}, {"/a/b/seg.dat", "seg.dat"}, {"seg.dat", "seg.dat"},
        {"/a/b/", "b"}, {"", std::nullopt}, {"/", std::nullopt}, {"C:\\", std::nullopt},
        {"/a/..", std::nullopt}, {"a/b/\xff.dat", "\xEF\xBF\xBD.dat"},
    };
    for (const Case& c : cases) EXPECT_EQ(state_ops::path_file_name(c.path), c.name) << c.path;
}

TEST(IndexStateOps, SortingABaseImageOrdersStablyAndRebuildsBlocks) {
    LegacyBaseImage image;
    // The values run downwards and come in pairs: i = 7 and i = 6 both give 3, and only i = 512
    // gives 256. The input is thus in reverse order, with 513 entries.
    for (int i = 512; i >= 0; --i) {
        image.key_values.push_back({types::ScalarValue::int64(i / 2)});
        image.locations.push_back({"s", static_cast<std::uint64_t>(i)});
    }
    state_ops::sort_base_image(image);
    ASSERT_EQ(image.keys.size(), 513u);
    // Blocks hold 256 entries, so 513 split into 256, 256 and 1.
    ASSERT_EQ(image.directory.size(), 3u);
    const std::uint64_t firsts[] = {0, 256, 512};
    const std::uint32_t counts[] = {256, 256, 1};
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(image.directory[b].first_ordinal, firsts[b]);
        EXPECT_EQ(image.directory[b].entry_count, counts[b]);
        EXPECT_EQ(image.directory[b].first_key, image.keys[firsts[b]]);
    }
    for (std::size_t i = 1; i < image.keys.size(); ++i) {
        ASSERT_LE(image.keys[i - 1], image.keys[i]);
        // Encoding the value at the same position again shows that keys and values were moved
        // together.
        EXPECT_EQ(image.keys[i], index_codec::encode_key(image.key_values[i]));
    }
    // Equal keys keep their given order: value 3 came from rows 7 then 6.
    const types::ScalarValue three[] = {types::ScalarValue::int64(3)};
    const auto at = std::find(image.keys.begin(), image.keys.end(), index_codec::encode_key(three)) - image.keys.begin();
    // Also stops the test if the key was not found: the position would then be 513, and the reads
    // below would run past the end.
    ASSERT_LT(at + 1, static_cast<std::ptrdiff_t>(image.keys.size()));
    EXPECT_EQ(image.locations[static_cast<std::size_t>(at)].row, 7u);
    EXPECT_EQ(image.locations[static_cast<std::size_t>(at) + 1].row, 6u);
    LegacyBaseImage empty;
    state_ops::sort_base_image(empty);
    EXPECT_TRUE(empty.directory.empty());
}

// One null column is enough: row 1 has a = 2 but a null b, so it gives no tuple, while row 0 gives
// (1, 3).
TEST(IndexStateOps, ARowWithANullKeyValueHasNoKey) {
    const std::vector<types::ColumnDef> cols = {types::ColumnDef::make("a", types::DataType::Int64),
                                                types::ColumnDef::make("b", types::DataType::Int64)};
    types::Int64Array a, b;
    a.values = {1, 2};
    a.nulls = types::Bitmap::new_cleared(2);
    b.values = {3, 0};
    b.nulls = types::Bitmap::new_cleared(2);
    // The null bit decides, and the 0 stored in b for this row is not read as a key value.
    b.nulls.set(1);
    const auto batch = types::RecordBatch::try_new(types::Schema{cols},
                                                   {types::ColumnArray(std::move(a)), types::ColumnArray(std::move(b))});
    const auto first = state_ops::row_key_tuple(batch, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->at(1).as_i64(), 3);
    EXPECT_FALSE(state_ops::row_key_tuple(batch, 1).has_value());
}

// The delta's lock: readers on every stripe exclude the writer, and a writer excludes readers on every
// stripe, so a writer never changes the delta under a probe of any thread.
TEST(ReadMostlyLock, AWriterExcludesReadersOfEveryStripe) {
    ReadMostlyLock lock;
    constexpr std::size_t kThreads = ReadMostlyLock::kStripes + 3;  // every stripe, some twice
    std::vector<std::size_t> stripes(kThreads);
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            std::shared_lock shared(lock);
            // Each thread writes its own element, and the vector is read only after the joins, so
            // it needs no lock.
            stripes[t] = ReadMostlyLock::this_thread_stripe();
            // Counted after the shared lock is taken, so once the count reaches kThreads every
            // reader holds the lock at the same time.
            ready.fetch_add(1);
            (void)korvel::test::wait_until([&] { return static_cast<bool>(release.load()); },
                                           "`release` to be set");
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    EXPECT_FALSE(lock.try_lock());
    release.store(true);
    for (std::thread& r : readers) r.join();
    std::sort(stripes.begin(), stripes.end());
    // The number of distinct stripes shows that the refused writer really faced a reader on each
    // one.
    EXPECT_EQ(std::unique(stripes.begin(), stripes.end()) - stripes.begin(), static_cast<long>(ReadMostlyLock::kStripes));

    ASSERT_TRUE(lock.try_lock());
    // The -1 marks a thread that gave no answer. Elements of type int can be written by different
    // threads at once, which the packed bits of a vector<bool> could not.
    std::vector<int> refused(ReadMostlyLock::kStripes + 3, -1);
    std::vector<std::thread> late;
    for (std::size_t t = 0; t < refused.size(); ++t) {
        late.emplace_back([&, t] { refused[t] = lock.try_lock_shared() ? 0 : 1; });
    }
    for (std::thread& r : late) r.join();
    // There are more threads than stripes, and every one of them has to be turned away while the
    // writer holds the lock.
    EXPECT_EQ(std::count(refused.begin(), refused.end(), 1), static_cast<long>(refused.size()));
    lock.unlock();
    std::shared_lock again(lock);
    EXPECT_TRUE(again.owns_lock());
}

}  // namespace
}  // namespace korvel::storage::index
