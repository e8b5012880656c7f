// The index manager: names and paths of index files, the state cache and its load path, eviction, and the
// creation, invalidation and removal of index files.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using namespace std::string_literals;

// Gives the bare file names in `dir`, or an empty set when it does not exist. Callers compare the
// whole set for equality, so an unexpected leftover fails a test just as a missing file does.
std::set<std::string> index_manager_files_in(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Replaces the file's content, creating its directories when needed. It opens the file through a
// file layer of its own that is not handed `faults_`, so faults armed for the manager are not
// meant for this write.
void index_manager_write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    platform::File f = platform::FileLayer().open(path, platform::OpenMode::Truncate);
    f.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(IndexManagerNames, StemsAndStateKeys) {
    struct Case {
        std::string name;
        std::string stem;
    };
    // A character outside ASCII becomes one underscore however many bytes it takes: the two-byte
    // one before "1" gives "_1" and the three-byte one gives "_". The literal is split before "1"
    // because a hex escape would otherwise take that digit in. Since ".." becomes "__", a stem
    // cannot name the parent directory.
    const Case stems[] = {{"a/b c", "a_b_c"}, {"\xC3\xA9" "1", "_1"}, {"My-Idx_2", "My-Idx_2"}, {"..", "__"},
                          {"\xE2\x82\xAC", "_"}};
    for (const Case& c : stems) EXPECT_EQ(index_manager::file_stem(c.name), c.stem) << c.name;
    using index_manager::state_key;
    // Case is folded in the index name but not in the database name.
    EXPECT_EQ(state_key("db", "t", "MyIdx"), state_key("db", "t", "myidx"));
    EXPECT_NE(state_key("Db", "t", "u"), state_key("db", "t", "u"));
    // The length is passed because the key holds NUL separators, at which a plain C string would
    // end: "db", NUL, "t", NUL, "u" makes 6 bytes.
    EXPECT_EQ(state_key("db", "t", "U"), std::string("db\0t\0u", 6));
}

TEST(IndexManagerNames, NamesThatWouldEscapeTheDataDirectoryAreRefused) {
    // The explicit length 3 keeps the NUL inside "a\0b". NUL separates the parts of a state key,
    // so a name containing one could make two different triples share a key.
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\0b", 3)}) {
        EXPECT_THROW(index_manager::state_key(bad, "t", "u"), InternalFault) << bad;
        EXPECT_THROW(index_manager::state_key("db", bad, "u"), InternalFault) << bad;
    }
}

TEST_F(IndexManagerTest, IndexFilesLiveUnderTheTablesIndexDirectory) {
    EXPECT_EQ(manager_->index_dir("db", "t"), dir_ / "db" / "t" / "indexes" / "unique");
    EXPECT_THROW(manager_->index_dir("..", "t"), InternalFault);
    // The file name keeps the capitals and only swaps the space for an underscore, although the
    // cache key of the same index folds case.
    create({email_entry("a@x", {"", 0})}, 1, "Big Idx");
    EXPECT_EQ(index_manager_files_in(manager_->index_dir("db", "t")), std::set<std::string>{"Big_Idx.keys.kvi"});
}

TEST_F(IndexManagerTest, LoadGivesNoneWithoutAUsableBaseAndErrsOnAShortOne) {
    const IndexPaths p = paths();
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, std::string>> files;
        std::string result;  // "none", "state" or the error
    };
    // The magic is an array of 8 bytes, not a C string, so its length is given.
    const std::string progress(reinterpret_cast<const char*>(index_codec::kProgressMagic.data()), 8);
    // In the second case the marker must win before the base is read, as decoding that garbage
    // would give an error instead of "none". The last two separate a base too short to hold its 8
    // leading bytes from one whose leading bytes are complete but not recognised.
    const std::vector<Case> cases = {
        {"no files", {}, "none"},
        {"marker and a base that would not decode", {{p.marker(), ""}, {p.base(), "garbage that is no base"}}, "none"},
        {"delta and progress without a base", {{p.delta(), ""}, {p.progress(), progress}}, "none"},
        {"a base under 8 bytes", {{p.base(), "KVIU"}}, std::string(kTruncated)},
        {"an unknown version", {{p.base(), "KVIUKV4\0 and more"s}}, "Storage: unsupported unique index version"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty index directory; a marker left by an earlier one would
        // turn the expected errors into "none".
        fs::remove_all(p.dir);
        for (const auto& [path, bytes] : c.files) index_manager_write(path, bytes);
        std::string got;
        const std::string err = error_of([&] { got = manager_->load_state("db", "t", "u") ? "state" : "none"; });
        // When the load throws, `got` is still empty and the error text is compared instead.
        EXPECT_EQ(err == "no error" ? got : err, c.result) << c.name;
        // Neither a miss nor an error may leave a state in the cache.
        EXPECT_FALSE(manager_->cached_state("db", "t", "u")) << c.name;
    }
}

TEST_F(IndexManagerTest, ABrokenProgressFileLoadsAsCoveringNothing) {
    create({email_entry("a@x", {"", 0})}, 5);
    // Creation leaves its state in the cache, so without the eviction the load would not read the
    // file written next.
    manager_->evict_table("db", "t");
    index_manager_write(paths().progress(), "KVIUKP9\0"s);
    const StatePtr s = loaded();
    // Unlike an unknown version in the base, one in the progress file is no error. The index loads
    // with no epoch and no covered rows, so a later refresh has to treat the segments' rows as
    // unindexed.
    EXPECT_FALSE(s->flush_epoch().has_value());
    EXPECT_TRUE(s->segment_rows().empty());
}

TEST_F(IndexManagerTest, TheCacheHoldsOneStatePerIndexAndEvictsByTable) {
    create({email_entry("a@x", {"", 0})}, 1, "u", "t");
    create({email_entry("b@x", {"", 0})}, 1, "u", "t2");
    // Emptying the cache makes the threads below race on a cold load instead of finding the state
    // that creation cached.
    manager_->evict_table("db", "t");
    manager_->evict_table("db", "t2");
    std::vector<StatePtr> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread writes only its own element of `got`, so the vector needs no lock; the joins
        // make the results visible here.
        threads.emplace_back([&, i] { got[i] = *manager_->load_state("db", "t", "u"); });
    }
    for (auto& t : threads) t.join();
    // These are pointer comparisons: racing loads must end up sharing one state, not equal copies,
    // because its locks and delta protect nothing if there are two.
    for (const StatePtr& s : got) EXPECT_EQ(s, got[0]);
    EXPECT_EQ(*manager_->load_state("db", "t", "U"), got[0]);
    ASSERT_TRUE(manager_->load_state("db", "t2", "u"));
    manager_->evict_table_states("db", "t");
    EXPECT_FALSE(manager_->cached_state("db", "t", "u"));
    // "t" is a prefix of "t2", so this also shows that eviction matches the whole table name.
    EXPECT_TRUE(manager_->cached_state("db", "t2", "u"));
    // A state someone holds stays usable after its eviction.
    EXPECT_TRUE(taken(got[0], "a@x"));
}

TEST_F(IndexManagerTest, RepeatedLookupsOfOneThreadFollowEveryChangeOfTheCache) {
    create({email_entry("a@x", {"", 0})}, 1);
    const StatePtr first = *manager_->load_state("db", "t", "u");
    EXPECT_EQ(*manager_->load_state("db", "t", "u"), first);
    manager_->evict_table_states("db", "t");
    const StatePtr reloaded = *manager_->load_state("db", "t", "u");
    // `first` is still held, so its address cannot have been reused and a different pointer proves
    // a new load.
    EXPECT_NE(reloaded, first);
    // A second state over the same base: only its identity tells it from the one it replaces.
    const StatePtr installed = UniqueIndexState::from_base(reloaded->base_ptr(), {});
    manager_->install_state("db", "t", "u", installed);
    EXPECT_EQ(*manager_->load_state("db", "t", "u"), installed);
    // Another manager's cache under the same names is not this one's.
    IndexManager other(dir_, segments_);
    EXPECT_NE(*other.load_state("db", "t", "u"), installed);
    // The lookup through `other` came in between on the same thread and must not change what this
    // manager answers.
    EXPECT_EQ(*manager_->load_state("db", "t", "u"), installed);
    manager_->mark_invalid("db", "t", "u");
    EXPECT_FALSE(manager_->load_state("db", "t", "u"));
}

TEST_F(IndexManagerTest, CreatingAnIndexLeavesOnlyItsNewBase) {
    const IndexPaths p = paths();
    // Leftovers of an earlier index under the same name. If the marker survived, the new index
    // would be unusable; an old delta or progress file would be taken as belonging to the new
    // base.
    index_manager_write(p.marker(), "");
    index_manager_write(p.delta(), "KVIUKD2\0"s);
    index_manager_write(p.progress(), "KVIUKP1\0"s);
    write_index_segment(seg(1), {idx_rows(0, 4)});
    // The entries are deliberately not in key order. The `nullopt` for the row counts makes
    // creation take them from the segments on disk, which is where the 4 rows expected below come
    // from.
    manager_->create_index("db", "t", "u", {"email"}, {email_entry("b@x", {seg(1).string(), 1}),
                                                       email_entry("a@x", {seg(1).string(), 0})},
                           7, std::nullopt);
    EXPECT_EQ(index_manager_files_in(p.dir), std::set<std::string>{"u.keys.kvi"});
    // Read from the cache alone, so this checks the state that creation installed and not one
    // loaded from the file.
    const StatePtr s = *manager_->cached_state("db", "t", "u");
    EXPECT_EQ(s->flush_epoch(), 7u);
    EXPECT_EQ(s->segment_rows(), (std::map<std::string, std::uint64_t>{{seg(1).string(), 4}}));
    EXPECT_TRUE(taken(s, "a@x"));
    EXPECT_EQ(s->base().header(), (BaseFileHeader{"db", "t", "u", {"email"}}));
}

TEST_F(IndexManagerTest, InvalidationWritesMarkersOnlyWhereAnIndexIsKnown) {
    // With neither a cached state nor files for that name, nothing is written, not even the
    // directory.
    manager_->invalidate_snapshot("db", "t", "never");
    EXPECT_FALSE(fs::exists(manager_->index_dir("db", "t")));
    const std::vector<std::string> names = {"u1", "u2"};
    // Indexes named by the caller are marked even though neither has a base file here.
    manager_->invalidate_all_indexes("db", "t", names);
    EXPECT_EQ(index_manager_files_in(manager_->index_dir("db", "t")),
              (std::set<std::string>{"u1.invalid", "u2.invalid"}));
    create({email_entry("a@x", {"", 0})}, 1, std::string(index_manager::kPrimaryLocationIndex));
    manager_->invalidate_primary_location("db", "t");
    EXPECT_TRUE(fs::exists(paths(std::string(index_manager::kPrimaryLocationIndex)).marker()));
}

// A base that cannot be looked at may be there: invalidating never fails, and the stale index must not
// come back at the next load.
TEST_F(IndexManagerTest, InvalidationMarksAnIndexWhoseBaseCannotBeLookedAt) {
    create({email_entry("a@x", {"", 0})}, 1);
    // A second manager has nothing cached for the index, so whether it exists can only be learned
    // from the disk, where the injected `Stat` error hides the answer.
    IndexManager uncached(dir_, segments_);
    faults_->add({platform::FileOp::Stat, EIO, "u.keys.kvi"});
    EXPECT_NO_THROW(uncached.invalidate_snapshot("db", "t", "u"));
    EXPECT_TRUE(fs::exists(paths().marker()));
    EXPECT_FALSE(uncached.load_state("db", "t", "u"));
}

TEST_F(IndexManagerTest, RemovingIndexFilesKeepsTheProgressFile) {
    // Without an epoch the new state is not current, which is what gives the next call a reason to
    // write the progress file.
    create({email_entry("a@x", {"", 0})}, std::nullopt);
    ASSERT_TRUE(manager_->current_state("db", "t", "u"));  // writes the progress file
    const IndexPaths p = paths();
    index_manager_write(p.marker(), "");
    manager_->remove_index_files("db", "t", "u");
    EXPECT_EQ(index_manager_files_in(p.dir), std::set<std::string>{"u.progress.kvi"});
    EXPECT_FALSE(manager_->load_state("db", "t", "u"));
}

TEST_F(IndexManagerTest, AnInvalidIndexStaysUnusableEvenWhenItsMarkerCannotBeWritten) {
    for (const bool marker_fails : {false, true}) {
        // The second round also depends on creation removing the first round's marker, since it
        // then expects none to exist.
        create({email_entry("a@x", {"", 0})}, segments_->flush_epoch("db", "t"));
        ASSERT_TRUE(manager_->current_state("db", "t", "u"));
        // With the marker impossible to write, only the manager's memory can keep the index
        // unusable.
        if (marker_fails) faults_->add({platform::FileOp::Open, EIO, ".invalid"});
        manager_->mark_invalid("db", "t", "u");
        EXPECT_EQ(fs::exists(paths().marker()), !marker_fails);
        // Not read again: a base that no longer decodes would fail the load.
        index_manager_write(paths().base(), "KVIUKV6\0 not a base any more"s);
        EXPECT_FALSE(manager_->current_state("db", "t", "u")) << marker_fails;
        EXPECT_FALSE(manager_->load_state("db", "t", "u")) << marker_fails;
        // Otherwise an unused fault could hit a later step.
        faults_->clear();
    }
    // A new creation makes it usable again.
    create({email_entry("a@x", {"", 0})}, segments_->flush_epoch("db", "t"));
    // With no marker and no cached state, only a remembered invalidation could still refuse the
    // index, so a successful lookup shows that creation cleared it.
    fs::remove(paths().marker());
    manager_->evict_table("db", "t");
    EXPECT_TRUE(manager_->current_state("db", "t", "u"));
}

}  // namespace
}  // namespace korvel::storage::index
