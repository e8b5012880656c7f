/*
 * Covers what has to be worked out from a table directory at start-up: sequence numbers and
 * partition keys read from segment file names, the sweep of temporary files, and the settling of
 * replacement journals left by an interrupted run. The name tests are tables of inputs and results
 * that touch no disk. The StartupTidy tests lay out a directory, run clean_table_directory or
 * recover_replace_journals on it, and compare the remaining files and the captured log. Recovery
 * turns on whether the file a .replace journal is named after exists: if so the replacement is
 * committed and its old segments go, otherwise the journal is dropped and they stay.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "segdir_test_util.h"
#include "storage/segment/file_names.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment/store.h"
#include "storage/segment_manager/seq.h"

namespace korvel::storage::segment_manager {
namespace {

using segment::ctx;
using segment::file_names::parse_partition_segment_seq;
using segment::file_names::parse_segment_seq;
using segment::file_names::partition_key_from_file_name;

namespace log = common::log;
using segment::testing::touch;
using segment::testing::write_bytes;

TEST(SegmentNames, ParsesUnpartitionedSequence) {
    struct Case {
        std::string_view name;
        std::optional<std::uint32_t> seq;
    };
    // The number may have one leading plus and any count of digits, but at least one. The limit is
    // the 32-bit range: 4294967295 parses, while 4294967296 gives no value rather than wrapping to
    // 0.
    const Case cases[] = {
        {"seg_00001.dat", 1},
        {"seg_+7.dat", 7},
        {"seg_100000.dat", 100000},
        {"seg_4294967295.dat", 4294967295u},
        {"seg_.dat", std::nullopt},
        {"seg_-1.dat", std::nullopt},
        {"seg_+.dat", std::nullopt},
        {"seg_1a.dat", std::nullopt},
        {"seg_4294967296.dat", std::nullopt},
        {"seg_00001.dat.meta", std::nullopt},
        {"seg_++1.dat", std::nullopt},
        {"p1_0001.dat", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_segment_seq(c.name), c.seq);
    }
}

TEST(SegmentNames, ParsesPartitionSequenceForItsKeyOnly) {
    struct Case {
        std::string_view name;
        std::string_view key;
        std::optional<std::uint32_t> seq;
    };
    // The key has to match up to the underscore before the number. With key "1", p1_2_0003.dat
    // leaves "2_0003", which is not a number; with key "1_2" it leaves "0003", which gives 3. Key
    // "2" does not claim p20_0001.dat, since a 0 follows where the underscore should be.
    const Case cases[] = {
        {"p1_2_0003.dat", "1", std::nullopt}, {"p1_2_0003.dat", "1_2", 3},
        {"p20_0001.dat", "2", std::nullopt},  {"p7_12345.dat", "7", 12345},
        {"p7_.dat", "7", std::nullopt},       {"p7_0001.tmp", "7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::string(c.key));
        EXPECT_EQ(parse_partition_segment_seq(c.name, c.key), c.seq);
    }
}

TEST(SegmentNames, ReadsPartitionKeyFromFileName) {
    struct Case {
        std::string_view name;
        std::optional<std::string> key;
    };
    // The split is at the last underscore, so pnew_york_0012.dat gives "new_york". The number
    // needs four digits or more: 001 is refused and 10000 accepted. p_0001.dat has an empty key,
    // which is a different answer from having no key.
    const Case cases[] = {
        {"p20240115_0007.dat", "20240115"},
        {"pnew_york_0012.dat", "new_york"},
        {"p3_10000.dat", "3"},
        {"p_0001.dat", ""},
        {"seg_00001.dat", std::nullopt},
        {"p2024_001.dat", std::nullopt},
        {"p2024_0001.tmp", std::nullopt},
        {"p2024.dat", std::nullopt},
        {"p2024_00a1.dat", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(partition_key_from_file_name(c.name), c.key);
    }
}

TEST(SegmentNames, PartitionKeysOfSegmentPathsKeepOrderAndRepeats) {
    struct Case {
        std::string_view name;
        std::vector<fs::path> paths;
        std::vector<std::string> keys;
    };
    // Keys come back decoded, so p..%2Fx_0002.dat yields "../x"; such a key must not be used as a
    // path as it stands. Names without a key are skipped, while p_0004.dat adds an empty string,
    // so the last case expects one element and the unpartitioned table none.
    const Case cases[] = {
        {"mixed listing",
         {"db/t/seg_00001.dat", "db/t/pEU_0001.dat", "db/t/p..%2Fx_0002.dat", "db/t/p2024_001.dat"},
         {"EU", "../x"}},
        {"unpartitioned table", {"db/t/seg_00001.dat", "db/t/seg_00002.dat"}, {}},
        {"repeats kept", {"pEU_0001.dat", "pUS_0002.dat", "pEU_0003.dat"}, {"EU", "US", "EU"}},
        {"no file name or not UTF-8", {"db/t/", fs::path(std::string("p\xff_0001.dat")), "p_0004.dat"}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(partition::segment_partition_keys(c.paths), c.keys);
    }
}

class StartupTidy : public segment::testing::ScratchDir {};

TEST_F(StartupTidy, RemovesTemporariesAndOrphanedDeleteJournals) {
    // The temporary marker is not always the end of the name: seg_3.merge.tmp.12 and
    // idx.bin.tmp.0a1b2c3d carry a further suffix after .tmp and have to go as well.
    const char* removed[] = {"a.compact_tmp", "b.meta.compact.tmp",    "c.update_tmp",
                             "d.epoch.tmp",   "seg_00001.dat.del.tmp", "seg_00002.dat.replace.tmp",
                             "x.retire.tmp",  ".tail_flush_7.tmp",     "seg_3.merge.tmp.12",
                             "idx.bin.tmp.0a1b2c3d"};
    // seg_00001.dat.del is kept because its segment is present; it may still be needed to repair
    // that segment. Compare seg_00009.dat.del below.
    const char* kept[] = {"seg_00001.dat", "seg_00001.meta", "seg_00001.dat.del", ".tail_flush_7.log",
                          "notes"};
    for (const char* n : removed) touch(dir_ / n);
    for (const char* n : kept) touch(dir_ / n);
    touch(dir_ / "seg_00009.dat.del");  // its segment is gone
    // A directory with a temporary's name is not removed. It counts as the one failed removal
    // expected at the end, and the sweep carries on past it.
    fs::create_directory(dir_ / "dir.compact_tmp");

    log::ScopedCapture cap;
    clean_table_directory(ctx(), dir_);
    for (const char* n : removed) EXPECT_FALSE(fs::exists(dir_ / n)) << n;
    for (const char* n : kept) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
    EXPECT_FALSE(fs::exists(dir_ / "seg_00009.dat.del"));
    EXPECT_TRUE(fs::exists(dir_ / "dir.compact_tmp"));
    std::size_t removed_events = 0, failed_events = 0;
    for (const auto& e : cap.sink().events()) {
        if (e.message == "removed incomplete compact temporary file during startup") ++removed_events;
        if (e.message == "failed to remove incomplete compact temporary file during startup") ++failed_events;
    }
    // Ten names, ten events. The orphaned seg_00009.dat.del is removed too but is not logged under
    // this message, so it does not add to the count.
    EXPECT_EQ(removed_events, std::size(removed));
    EXPECT_EQ(failed_events, 1u);
}

TEST_F(StartupTidy, RecoversReplaceJournalsByCommitState) {
    for (const char* n : {"seg_00001.dat", "seg_00001.meta", "seg_00002.dat", "seg_00003.dat",
                          "seg_00004.dat", "seg_00010.dat", "seg_00012.dat"}) {
        touch(dir_ / n);
    }
    // Committed (target exists), stored under another directory's paths: re-rooted by file name.
    segment::manager_core::write_replace_journal(ctx(), dir_ / "seg_00010.dat.replace",
                                                 std::vector<fs::path>{"/elsewhere/seg_00001.dat"});
    // A plain retirement always counts as committed.
    segment::manager_core::write_replace_journal(ctx(), dir_ / "u.retire",
                                                 std::vector<fs::path>{dir_ / "seg_00002.dat"});
    // Not committed: the journal goes, the segment stays.
    segment::manager_core::write_replace_journal(ctx(), dir_ / "seg_00011.dat.replace",
                                                 std::vector<fs::path>{dir_ / "seg_00003.dat"});
    // Unreadable, not committed: discarded.
    write_bytes(dir_ / "seg_00013.dat.replace", {1, 2, 3});
    // Unreadable, committed: set aside.
    write_bytes(dir_ / "seg_00012.dat.replace", {1, 2, 3});

    log::ScopedCapture cap;
    recover_replace_journals(ctx(), dir_);
    EXPECT_FALSE(fs::exists(dir_ / "seg_00001.dat"));
    // The sidecar goes with its segment although the journal names just the .dat file.
    EXPECT_FALSE(fs::exists(dir_ / "seg_00001.meta"));
    EXPECT_FALSE(fs::exists(dir_ / "seg_00002.dat"));
    EXPECT_TRUE(fs::exists(dir_ / "seg_00003.dat"));
    // No journal names this segment, so recovery has no reason to touch it.
    EXPECT_TRUE(fs::exists(dir_ / "seg_00004.dat"));
    // seg_00010.dat.retire is checked too, because a committed .replace journal is renamed to
    // .retire while its old segments are being removed. Neither name may outlast a finished
    // recovery.
    for (const char* n : {"seg_00010.dat.replace", "seg_00010.dat.retire", "u.retire",
                          "seg_00011.dat.replace", "seg_00013.dat.replace", "seg_00012.dat.replace"}) {
        EXPECT_FALSE(fs::exists(dir_ / n)) << n;
    }
    EXPECT_TRUE(fs::exists(dir_ / "seg_00012.dat.replace.corrupt"));
    // With the journal unreadable, nothing tells which segments it replaced, so the target stays
    // and the journal is kept under another name instead of being dropped.
    EXPECT_TRUE(fs::exists(dir_ / "seg_00012.dat"));
    EXPECT_TRUE(cap.sink().contains("discarding journal of a replacement whose rename never committed"));
    // Walks the events by hand because the level matters here as well as the text: a committed
    // journal that cannot be read has to be reported as an error.
    bool corrupt_event = false;
    for (const auto& e : cap.sink().events()) {
        if (e.level == log::Level::Error && e.message.starts_with("replace journal is unreadable"))
            corrupt_event = true;
    }
    EXPECT_TRUE(corrupt_event);
}

// seg_00003.dat replaced seg_00001.dat (ids 0 to 9) and seg_00002.dat (10 to 19). A committed journal
// whose checksum is right but which does not name what it retires, or whose target is not a segment file,
// fails every listing instead of counting the 20 ids twice; start-up sets it aside and removes nothing.
TEST_F(StartupTidy, CommittedReplaceJournalsThatDoNotMatchTheDirectoryAreSetAside) {
    struct Case {
        const char* name;
        std::string journal;
        std::vector<std::string> listed;
        std::string reason;
    };
    const std::string dir = dir_.native();
    // Each target exists in some form, so each journal counts as committed and cannot just be
    // dropped. In the second case seg_00001.dat is present and seg_00078.dat is not: one missing
    // name is enough to reject the whole list, and seg_00001.dat must not be removed on the
    // strength of the other half.
    const Case cases[] = {
        {"names no existing file",
         "seg_00003.dat.replace",
         {"seg_00077.dat"},
         "it retires " + dir + "/seg_00077.dat, which is not in the directory"},
        {"names one segment that is gone",
         "seg_00003.dat.replace",
         {"seg_00001.dat", "seg_00078.dat"},
         "it retires " + dir + "/seg_00078.dat, which is not in the directory"},
        {"names its own target",
         "seg_00003.dat.replace",
         {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat"},
         "it retires its own target"},
        {"target is not a segment file",
         "notes.txt.replace",
         {"seg_00001.dat", "seg_00002.dat"},
         "its target " + dir + "/notes.txt is not a segment file"},
        {"target is a directory",
         "seg_00004.dat.replace",
         {"seg_00001.dat", "seg_00002.dat"},
         "its target " + dir + "/seg_00004.dat is not a file"},
    };
    const char* segments[] = {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        segment::testing::write_id_segment(dir_ / "seg_00001.dat", 0, 10);
        segment::testing::write_id_segment(dir_ / "seg_00002.dat", 10, 10);
        // Arguments are the first id and the row count, so this one covers ids 0 to 19, the same
        // ids as the two segments above together.
        segment::testing::write_id_segment(dir_ / "seg_00003.dat", 0, 20);
        touch(dir_ / "notes.txt");
        // A directory passes a plain existence test, which is what makes the last case look
        // committed although there is no segment behind it.
        fs::create_directory(dir_ / "seg_00004.dat");
        std::vector<fs::path> listed;
        for (const std::string& n : c.listed) listed.push_back(dir_ / n);
        const fs::path journal = dir_ / c.journal;
        segment::manager_core::write_replace_journal(ctx(), journal, listed);
        // Returns the scan's error text, or "listed" when nothing is thrown, so an unexpected
        // success shows up as a readable mismatch in the comparisons below.
        const auto scan_error = [&]() -> std::string {
            try {
                segment::store::scan_segment_dir(ctx(), dir_);
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Storage);
                return e.message();
            }
            return "listed";
        };
        EXPECT_EQ(scan_error(),
                  "inconsistent segment replace journal: " + journal.native() + " (" + c.reason + ")");

        log::ScopedCapture cap;
        // Unlike the scan, recovery does not throw for such a journal. It logs, renames the
        // journal and returns.
        recover_replace_journals(ctx(), dir_);
        EXPECT_TRUE(cap.sink().contains("replace journal does not match its directory; set aside"));
        // Replaces the last extension: seg_00003.dat.replace becomes
        // seg_00003.dat.replace.corrupt, still in the same directory.
        const fs::path aside = segment::path_text::with_extension(journal, "replace.corrupt");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(fs::exists(aside));
        // Opening each segment shows that its footer is intact as well as its name: 10, 10 and 20
        // rows, as written.
        for (const char* n : segments) {
            EXPECT_EQ(segment::SegmentReader::open(ctx(), dir_ / n, false).total_rows(),
                      std::string_view(n) == "seg_00003.dat" ? 20u : 10u)
                << n;
        }
        // The directory stays unlistable after recovery, now because of the renamed journal.
        // Setting it aside preserves the evidence but does not settle which rows count.
        EXPECT_EQ(scan_error(), "unresolved corrupt segment retirement journal: " + aside.native());
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager
