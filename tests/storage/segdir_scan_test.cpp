#include <gtest/gtest.h>

#include "base/log.h"
#include "segdir_test_util.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment/store.h"

namespace korvel::storage::segment::store {
namespace {

namespace log = common::log;
using testing::touch;
using testing::write_bytes;

class DirectoryScan : public testing::ScratchDir {
  protected:
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const fs::path& p : scan_segment_dir(dir_)) {
            EXPECT_EQ(p.parent_path(), dir_);
            out.push_back(p.filename().native());
        }
        return out;
    }
};

TEST_F(DirectoryScan, MissingDirectoryListsEmpty) {
    EXPECT_TRUE(scan_segment_dir(dir_ / "nope").empty());
}

TEST_F(DirectoryScan, ListsSegmentNamesOnlyInByteOrder) {
    for (const char* n : {"seg_00010.dat", "seg_99999.dat", "p2_0001.dat", "seg_00009.dat", "seg_100000.dat",
                          "p10_0001.dat", "notes.txt", "seg_x.dat", "seg_00001.meta", "seg_00009.dat.del.tmp",
                          "p2_001.dat", "seg_\xFF.dat"}) {
        touch(dir_ / n);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"p10_0001.dat", "p2_0001.dat", "seg_00009.dat",
                                                 "seg_00010.dat", "seg_100000.dat", "seg_99999.dat"}));
}

TEST_F(DirectoryScan, CommittedJournalsHideTheirSegmentsByFileName) {
    for (const char* n :
         {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat", "seg_00004.dat", "seg_00010.dat"}) {
        touch(dir_ / n);
    }
    // Stored under another directory: matched by file name all the same; the missing name changes nothing.
    manager_core::write_replace_journal(
        dir_ / "a.retire", std::vector<fs::path>{"/other/dir/seg_00003.dat", "/x/seg_00077.dat"});
    // Committed replacement (its target seg_00010.dat exists).
    manager_core::write_replace_journal(dir_ / "seg_00010.dat.replace",
                                        std::vector<fs::path>{dir_ / "seg_00001.dat"});
    // Never committed: ignored, even though it is unreadable.
    manager_core::write_replace_journal(dir_ / "seg_00009.dat.replace",
                                        std::vector<fs::path>{dir_ / "seg_00002.dat"});
    write_bytes(dir_ / "seg_00011.dat.replace", {0});
    EXPECT_EQ(names(), (std::vector<std::string>{"seg_00002.dat", "seg_00004.dat", "seg_00010.dat"}));
    EXPECT_TRUE(fs::exists(dir_ / "seg_00003.dat"));  // the scan only hides
}

TEST_F(DirectoryScan, JournalDefectsFailTheScan) {
    struct Case {
        std::string journal;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    const Case cases[] = {
        {"x.replace.corrupt", manager_core::encode_replace_journal({}),
         "unresolved corrupt segment retirement journal: "},
        {"y.retire.corrupt", {}, "unresolved corrupt segment retirement journal: "},
        {"z.retire", {1, 2, 3}, "unreadable segment retirement journal: "},
        {"seg_00001.dat.replace", {1, 2, 3}, "unreadable segment retirement journal: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        touch(dir_ / "seg_00001.dat");
        write_bytes(dir_ / c.journal, c.bytes);
        try {
            scan_segment_dir(dir_);
            ADD_FAILURE() << "scan succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), c.message + (dir_ / c.journal).native());
        }
    }
}

TEST_F(DirectoryScan, SegmentWhoseRepairFailsIsListedAfterAWarning) {
    // A directory named like a segment cannot take a footer rewrite.
    fs::create_directory(dir_ / "seg_00001.dat");
    std::vector<std::uint8_t> footer = testing::footer_bytes(4);
    reader::write_delete_journal(delete_journal_path(dir_ / "seg_00001.dat"), kDeleteJournalMagic,
                                 encode_delete_journal_payload(32, footer));
    log::ScopedCapture cap;
    EXPECT_EQ(names(), (std::vector<std::string>{"seg_00001.dat"}));
    EXPECT_TRUE(cap.sink().contains("segment delete-journal repair failed"));
}

}  // namespace
}  // namespace korvel::storage::segment::store
