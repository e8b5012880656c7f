// Segment file names: counters checked against the directory, journal-listed names, compaction
// reservations, the escaping of partition keys and the start-up seeds.

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_manager_test_util.h"
#include "storage/segment/file_names.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment_manager/naming.h"
#include "storage/segment_manager/seq.h"

namespace korvel::storage::segment_manager {
namespace {

using segment::file_names::parse_partition_segment_seq;
using segment::file_names::parse_segment_seq;
using segment::file_names::partition_key_from_file_name;
using segment::file_names::partition_segment_name_for_seq;
using segment::file_names::segment_name_for_seq;
using testing::DataDirTest;
using testing::field;
using testing::make_manager;

// A one-byte file: present, and never a valid file of its kind.
void touch_one_byte(const fs::path& p) {
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return.
    std::ofstream(p).put('x');
}

// Copies the events out and keeps only the warnings, so other levels cannot upset the counts that
// the tests expect.
std::vector<common::log::Event> warnings(common::log::ScopedCapture& capture) {
    std::vector<common::log::Event> out;
    for (auto& e : capture.sink().events()) {
        if (e.level == common::log::Level::Warn) out.push_back(e);
    }
    return out;
}

// The table directory exists but is empty. Each test makes its own manager, so that it can lay out
// files before the counters are first used.
class Naming : public DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        dir_ = data_ / "db" / "t";
        fs::create_directories(dir_);
    }
    fs::path dir_;
};

TEST_F(Naming, FreshTableCountsFromOneAlsoInAMissingDirectory) {
    auto m = make_manager(data_);
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00001.dat");
    // The first name was never created as a file, so it is the counter that moves on and not the
    // directory that shows the number as used.
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00002.dat");
    const fs::path missing = data_ / "db" / "gone";
    EXPECT_EQ(m->next_segment_path(missing), missing / "seg_00001.dat");
    EXPECT_EQ(m->next_partition_segment_path(missing, "2024"), missing / "p2024_0001.dat");
}

TEST_F(Naming, CollisionReseedsOnceFromTheDirectory) {
    // The manager's counter starts without looking at the directory, so its first candidate, 1, is
    // already taken.
    for (int i = 1; i <= 7; ++i) touch_one_byte(dir_ / fmt::format("seg_{:05}.dat", i));
    auto m = make_manager(data_);
    common::log::ScopedCapture capture;
    // The collision makes it read the highest number, 7, and continue from there with 8. Numbers 2
    // to 7 are not tried one by one, hence a single warning, which names candidate 1.
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00008.dat");
    auto warned = warnings(capture);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "segment sequence collision; reseeding counter from directory");
    EXPECT_EQ(field(warned[0], "seq"), "1");
    EXPECT_EQ(field(warned[0], "dir_max"), "7");
    EXPECT_EQ(field(warned[0], "table_dir"), dir_.native());
    // Cleared so that the next check sees only the second call, whose candidate 9 is free and
    // needs no reseed.
    capture.sink().clear();
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00009.dat");
    EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(Naming, PartitionCollisionReseedsItsOwnCounter) {
    touch_one_byte(dir_ / "p7_0001.dat");
    touch_one_byte(dir_ / "p7_0002.dat");
    touch_one_byte(dir_ / "p70_0009.dat");  // another key
    auto m = make_manager(data_);
    common::log::ScopedCapture capture;
    // Keys are compared whole, so the file of key 70 does not count and the highest number for key
    // 7 is 2.
    EXPECT_EQ(m->next_partition_segment_path(dir_, "7"), dir_ / "p7_0003.dat");
    auto warned = warnings(capture);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "partition segment sequence collision; reseeding counter from directory");
    EXPECT_EQ(field(warned[0], "dir_max"), "2");
    EXPECT_EQ(field(warned[0], "partition_key"), "7");
    // The unpartitioned counter is untouched by the partition's reseed, and its first candidate is
    // free.
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00001.dat");
}

TEST_F(Naming, AnythingAtTheCandidateCountsAsTaken) {
    // A directory under a segment's name blocks it as a file would: what counts is that the name
    // exists, not what it is.
    fs::create_directories(dir_ / "seg_00001.dat");
    auto m = make_manager(data_);
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00002.dat");
}

TEST_F(Naming, JournalListedNamesStayReserved) {
    const std::vector<fs::path> listed{dir_ / "seg_00031.dat"};
    // The listed segment has no file of its own; only the journal mentions it. The temporary
    // manager lives to the end of the statement, so its context stays valid during the call.
    segment::manager_core::write_replace_journal(*make_manager(data_)->context(), dir_ / "x.replace", listed);
    touch_one_byte(dir_ / "y.replace");  // unreadable: ignored
    auto m = make_manager(data_);
    // This manager is new and the directory holds no segment file, so the number 31 can come only
    // from the journal.
    EXPECT_EQ(m->segment_file_seq(dir_, std::nullopt), dir_ / "seg_00032.dat");
    // The reservation above moved the counter to 32 as well, so the other road goes on from there.
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00033.dat");
}

TEST_F(Naming, ReservationRaisesTheCounter) {
    touch_one_byte(dir_ / "seg_00009.dat");
    touch_one_byte(dir_ / "p1_0004.dat");
    auto m = make_manager(data_);
    // The highest file is number 9, so the reservation gets 10 and lifts the counter with it.
    // Without that, the counter would offer 10 again, since no file of that name exists yet.
    EXPECT_EQ(m->segment_file_seq(dir_, std::nullopt), dir_ / "seg_00010.dat");
    EXPECT_GE(m->table_state("db:t")->segment_seq(), 10u);
    EXPECT_EQ(m->next_segment_path(dir_), dir_ / "seg_00011.dat");
    // A partition reserves from its own numbers: 4 is on disk, so 5 is given, whatever the
    // unpartitioned counter says.
    EXPECT_EQ(m->segment_file_seq(dir_, "1"), dir_ / "p1_0005.dat");
    EXPECT_EQ(m->table_state("db:t")->partition_seq("1"), 5u);
    EXPECT_EQ(m->next_partition_segment_path(dir_, "1"), dir_ / "p1_0006.dat");
    // Outside the data directory the name is still given; no counter exists to raise.
    const fs::path other = fs::temp_directory_path() / "korvel-segmgr-outside";
    EXPECT_EQ(m->segment_file_seq(other, std::nullopt), other / "seg_00001.dat");
    // Unlike a reservation, this call cannot do without a counter, so a directory outside the data
    // directory is an error.
    EXPECT_THROW(m->next_segment_path(other), DbError);
}

// A flush names its new segment in its flush intents and writes it under a temporary, so the name has no
// file until it is published. A compaction reserving meanwhile must not get the same name: its file would
// satisfy the flush's intents, and a restart would drop the flushed memtables' tails for rows it lacks.
TEST_F(Naming, ReservationsOfBothRoadsNeverShareANameWithoutAFile) {
    struct Case {
        const char* what;
        std::optional<std::string> partition;
        // Whether the flush's road, next_segment_path or its partition form, goes first in each
        // round, or the compaction's, segment_file_seq.
        bool counter_first;
    };
    const Case cases[] = {
        {"flush then compaction", std::nullopt, true},
        {"compaction then flush", std::nullopt, false},
        {"partition: flush then compaction", "2", true},
        {"partition: compaction then flush", "2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the directories a, b, a2 and b2. Each case thus works on a table of its own, with
        // neither files nor counters left from another.
        const fs::path dir = data_ / "db" / (std::string(c.counter_first ? "a" : "b") + c.partition.value_or(""));
        fs::create_directories(dir);
        // Numbers 1 to 3 are taken on disk, so both roads also have to get past existing files.
        for (std::uint32_t seq = 1; seq <= 3; ++seq) {
            touch_one_byte(dir / (c.partition ? partition_segment_name_for_seq(*c.partition, seq) : segment_name_for_seq(seq)));
        }
        auto m = make_manager(data_);
        auto counter = [&] {
            return c.partition ? m->next_partition_segment_path(dir, *c.partition) : m->next_segment_path(dir);
        };
        auto compaction = [&] {
            return m->segment_file_seq(dir, c.partition ? std::optional<std::string_view>(*c.partition) : std::nullopt);
        };
        // None of them creates its file; every one is a name of its own.
        std::set<fs::path> given;
        // Two rounds make the roads alternate, so each of them gets to follow the other.
        for (int i = 0; i < 2; ++i) {
            given.insert(c.counter_first ? counter() : compaction());
            given.insert(c.counter_first ? compaction() : counter());
        }
        // A set drops duplicates, so four entries from four calls mean that no name was given
        // twice.
        EXPECT_EQ(given.size(), 4u);
    }
}

TEST_F(Naming, WideNumbersAreWrittenInFull) {
    // Five digits are the least width and not a limit: a longer number is written in full and has
    // to parse back unchanged.
    EXPECT_EQ(segment_name_for_seq(100000), "seg_100000.dat");
    EXPECT_EQ(parse_segment_seq("seg_100000.dat"), 100000u);
    EXPECT_EQ(partition_segment_name_for_seq("7", 12345), "p7_12345.dat");
    EXPECT_EQ(partition_key_from_file_name("p7_12345.dat"), "7");
    EXPECT_EQ(parse_partition_segment_seq("p7_12345.dat", "7"), 12345u);
}

TEST(PartitionKeyEscaping, NamesRoundTripAndSafeKeysKeepTheirForm) {
    struct Case {
        // A std::string and not a C string, because one key contains a zero byte. That key is
        // built with its length, 5, or it would end after "nul".
        std::string key;
        std::string name;
    };
    const Case cases[] = {
        {"2024", "p2024_0001.dat"},
        {"EU", "pEU_0001.dat"},
        {"new_york", "pnew_york_0001.dat"},
        {"a.b-c", "pa.b-c_0001.dat"},
        {"", "p_0001.dat"},
        {"../x", "p..%2Fx_0001.dat"},
        {"a/b", "pa%2Fb_0001.dat"},
        {"a\\b", "pa%5Cb_0001.dat"},
        {"50%", "p50%25_0001.dat"},
        {"q1 2024", "pq1%202024_0001.dat"},
        {std::string("nul\0x", 5), "pnul%00x_0001.dat"},
        {"\xc3\xa9t\xc3\xa9", "p%C3%A9t%C3%A9_0001.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three calls have to agree: the key is escaped into the name, read back from it, and
        // matched against it in raw form. Underscores stay as they are, so the number starts after
        // the last one, and "new_york" survives.
        EXPECT_EQ(partition_segment_name_for_seq(c.key, 1), c.name);
        EXPECT_EQ(partition_key_from_file_name(c.name), c.key);
        EXPECT_EQ(parse_partition_segment_seq(c.name, c.key), 1u);
    }
    // The raw key never matches an escaped name, nor an escape another key.
    EXPECT_EQ(parse_partition_segment_seq("pa%2Fb_0001.dat", "a%2Fb"), std::nullopt);
}

TEST(PartitionKeyEscaping, BadEscapesAreNoPartitionName) {
    // Escapes that are cut short, use a digit that is not hexadecimal, or are written in lower
    // case. Names are built with upper-case digits only, so refusing the others leaves each key a
    // single spelling.
    for (const char* name :
         {"pa%2_0001.dat", "p%_0001.dat", "pa%2f_0001.dat", "pa%G1_0001.dat", "p%2_0001.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(partition_key_from_file_name(name), std::nullopt);
    }
}

TEST(PartitionKeyEscaping, OverlongNameIsRefused) {
    // The fixed parts "p", "_0001" and ".dat" take 10 bytes, which leaves 245 for the key in a
    // name of 255.
    const std::string fits(255 - std::string("p_0001.dat").size(), 'k');
    EXPECT_EQ(partition_segment_name_for_seq(fits, 1).size(), 255u);
    // One more byte, or a key whose escapes pass the limit.
    for (const std::string& key : {fits + "k", std::string(82, '/')}) {
        try {
            // The limit applies to the escaped name. Each of the 82 slashes becomes three bytes,
            // so 246 + 10 gives 256, one too many, although the key itself is short.
            partition_segment_name_for_seq(key, 1);
            FAIL() << "accepted " << key.size();
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), "partition key is too long for a segment file name");
        }
    }
}

TEST_F(Naming, HostileKeyStaysInsideTheTableDirectory) {
    auto m = make_manager(data_);
    for (const char* key : {"../x", "a/b", "..", "/etc/passwd"}) {
        SCOPED_TRACE(key);
        const fs::path p = m->next_partition_segment_path(dir_, key);
        // An unescaped slash would split the name into directories: "a/b" would end up below "pa".
        // The key ".." needs no escape, since the prefix and the number make it an ordinary file
        // name.
        EXPECT_EQ(p.parent_path(), dir_);
        EXPECT_EQ(partition_key_from_file_name(p.filename().native()), key);
    }
}

TEST_F(Naming, SeedsTakeTheHighestNumbersPerKind) {
    for (const char* n : {"seg_00012.dat", "seg_00003.dat", "p1_0003.dat", "p1_0002.dat", "p..%2Fx_0005.dat",
                          "p1_2_0007.dat", "pa%zz_0099.dat", "seg_00099.dat.meta", "notes.txt"}) {
        touch_one_byte(dir_ / n);
    }
    auto m = make_manager(data_);
    // The two names carrying 99 do not count: one has a further suffix, the other a bad escape.
    // The highest partition number is 7, below 12, so it has no effect yet.
    EXPECT_EQ(max_segment_seq_in_dir(m->ctx(), dir_), 12u);
    const PartitionSeqMap seeds = max_partition_seqs_in_dir(m->ctx(), dir_);
    // The key ends at the last underscore, so "p1_2_0007.dat" belongs to "1_2" and does not raise
    // "1", whose highest number is 3. Escaped keys appear here decoded.
    EXPECT_EQ(seeds, (PartitionSeqMap{{"1", 3}, {"../x", 5}, {"1_2", 7}}));
    // A missing directory seeds like an empty one, with zero and no partitions, and raises no
    // error.
    EXPECT_EQ(max_segment_seq_in_dir(m->ctx(), data_ / "nosuch"), 0u);
    EXPECT_TRUE(max_partition_seqs_in_dir(m->ctx(), data_ / "nosuch").empty());
    // A partition file numbered above every unpartitioned one raises the unpartitioned seed too.
    touch_one_byte(dir_ / "p9_0040.dat");
    EXPECT_EQ(max_segment_seq_in_dir(m->ctx(), dir_), 40u);
}

TEST(JournalPaths, KeepOnlyTheFileNameOfEachListedPath) {
    // Only the last component is kept and joined to the given directory, so "old/dir/" is dropped.
    // "trailing/" has no file name and yields no entry, which leaves two paths out of three.
    const std::vector<fs::path> listed{"old/dir/seg_00003.dat", "seg_00004.dat", "trailing/"};
    EXPECT_EQ(manager_core::resolve_journal_paths(listed, "T"),
              (std::vector<fs::path>{"T/seg_00003.dat", "T/seg_00004.dat"}));
}

}  // namespace
}  // namespace korvel::storage::segment_manager
