/*
 * Runs scan_segment_dir over real files in a scratch directory and checks which names come back,
 * in what order, which segments retirement journals hide, and when the scan throws instead of
 * listing. The later tests tear a segment's footer and leave a delete journal beside it, so the
 * scan has a repair to make before it can list the segment. Faults go in through a separate
 * context from make_test_context, while plain ctx() plays the same directory with the fault gone.
 * Tests that loop over cases rebuild dir_ for each one, since a leftover journal would decide the
 * next case's result.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "segdir_test_util.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/meta.h"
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
        for (const fs::path& p : scan_segment_dir(ctx(), dir_)) {
            // The directory part is checked here because the returned strings drop it.
            EXPECT_EQ(p.parent_path(), dir_);
            out.push_back(p.filename().native());
        }
        return out;
    }
};

TEST_F(DirectoryScan, MissingDirectoryListsEmpty) {
    EXPECT_TRUE(scan_segment_dir(ctx(), dir_ / "nope").empty());
}

TEST_F(DirectoryScan, ListsSegmentNamesOnlyInByteOrder) {
    // The rejected names each break one rule: p2_001.dat has three digits where the partition form
    // needs four, seg_x.dat and seg_\xFF.dat have no number, and the .meta and .del.tmp names do
    // not end in .dat.
    for (const char* n : {"seg_00010.dat", "seg_99999.dat", "p2_0001.dat", "seg_00009.dat", "seg_100000.dat",
                          "p10_0001.dat", "notes.txt", "seg_x.dat", "seg_00001.meta", "seg_00009.dat.del.tmp",
                          "p2_001.dat", "seg_\xFF.dat"}) {
        touch(dir_ / n);
    }
    // Order is by bytes, not by number: seg_100000.dat comes before seg_99999.dat because '1'
    // sorts below '9', and p10 comes before p2 for the same reason.
    EXPECT_EQ(names(), (std::vector<std::string>{"p10_0001.dat", "p2_0001.dat", "seg_00009.dat",
                                                 "seg_00010.dat", "seg_100000.dat", "seg_99999.dat"}));
}

TEST_F(DirectoryScan, CommittedJournalsHideTheirSegmentsByFileName) {
    for (const char* n :
         {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat", "seg_00004.dat", "seg_00010.dat"}) {
        touch(dir_ / n);
    }
    // Stored under another directory: matched by file name all the same; the missing name changes nothing.
    manager_core::write_replace_journal(ctx(), dir_ / "a.retire", std::vector<fs::path>{"/other/dir/seg_00003.dat", "/x/seg_00077.dat"});
    // Committed replacement (its target seg_00010.dat exists).
    manager_core::write_replace_journal(ctx(), dir_ / "seg_00010.dat.replace",
                                        std::vector<fs::path>{dir_ / "seg_00001.dat"});
    // Never committed: ignored, even though it is unreadable.
    manager_core::write_replace_journal(ctx(), dir_ / "seg_00009.dat.replace",
                                        std::vector<fs::path>{dir_ / "seg_00002.dat"});
    write_bytes(dir_ / "seg_00011.dat.replace", {0});
    // seg_00001.dat is hidden by the committed replacement and seg_00003.dat by the retirement.
    // seg_00002.dat stays, because seg_00009.dat, the target of the journal that names it, does
    // not exist.
    EXPECT_EQ(names(), (std::vector<std::string>{"seg_00002.dat", "seg_00004.dat", "seg_00010.dat"}));
    EXPECT_TRUE(fs::exists(dir_ / "seg_00003.dat"));  // the scan only hides
}

TEST_F(DirectoryScan, JournalDefectsFailTheScan) {
    struct Case {
        std::string journal;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // The first journal holds a validly encoded, empty list and still fails the scan, so the
    // .corrupt ending decides by itself, without regard to the content.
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
        // Makes the seg_00001.dat.replace case a committed one. Without its target the unreadable
        // journal would be ignored, as in the test above.
        touch(dir_ / "seg_00001.dat");
        write_bytes(dir_ / c.journal, c.bytes);
        try {
            scan_segment_dir(ctx(), dir_);
            ADD_FAILURE() << "scan succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), c.message + (dir_ / c.journal).native());
        }
    }
}

// seg_00001.dat (16 rows) whose delete-footer rewrite was cut short after the journal was written: the
// file ends a few bytes into the new footer. Returns the bitmap the journal holds.
std::vector<std::uint8_t> torn_segment_with_journal(const fs::path& segment) {
    testing::write_id_segment(segment, 0, 16);
    EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx(), segment);
    // One bit per row, lowest bit first: 0x04 marks row 2, and 16 rows take two bytes. The 1
    // passed below is the count of deleted rows and has to agree with the bits.
    std::vector<std::uint8_t> bitmap{0x04, 0x00};
    auto footer = footer_ext::replace_delete_section(e.footer, 1, bitmap);
    // The journal keeps the offset where the footer starts together with the complete new footer,
    // so a repair needs nothing from the damaged tail. It has to be written while the segment can
    // still be read.
    reader::write_delete_journal(ctx(), delete_journal_path(segment), kDeleteJournalMagic,
                                 encode_delete_journal_payload(e.footer_offset, footer));
    auto bytes = testing::read_bytes(segment);
    // Everything in front of footer_offset stays whole and five bytes follow it, too few to parse
    // as a footer.
    bytes.resize(static_cast<std::size_t>(e.footer_offset) + 5);
    write_bytes(segment, bytes);
    return bitmap;
}

TEST_F(DirectoryScan, SegmentWhoseRepairFailsIsListedAfterAWarning) {
    torn_segment_with_journal(dir_ / "seg_00001.dat");
    auto faults = std::make_shared<platform::FaultInjector>();
    // A repair that cannot truncate is logged and the segment is listed all the same, unlike the
    // read errors tested further down, which fail the listing. The journal stays, so a later scan
    // can try again.
    faults->add({platform::FileOp::Truncate, EIO, "", 0, 0});
    log::ScopedCapture cap;
    auto listed = scan_segment_dir(*make_test_context({}, faults), dir_);
    EXPECT_EQ(listed, std::vector<fs::path>{dir_ / "seg_00001.dat"});
    EXPECT_TRUE(cap.sink().contains("segment delete-journal repair failed"));
    EXPECT_TRUE(fs::exists(delete_journal_path(dir_ / "seg_00001.dat")));
}

// A plain journal whose checksum is right but whose footer or offset does not fit the torn segment is set
// aside unapplied: the segment keeps its bytes (nothing cut, nothing grown), and every listing fails naming
// the journal.
TEST_F(DirectoryScan, DeleteJournalsThatDoNotFitTheSegmentAreSetAside) {
    struct Case {
        const char* name;
        std::function<void(PlainDeleteJournal&)> edit;
    };
    // The offsets miss in three ways: before the data, far past the end of the file, and 16 bytes
    // too early, where applying the footer would overwrite column data. The other cases keep the
    // right offset and damage the footer itself.
    const Case cases[] = {
        {"footer offset 0", [](PlainDeleteJournal& j) { j.footer_offset = 0; }},
        {"footer offset near 1.8e9", [](PlainDeleteJournal& j) { j.footer_offset = 1'800'000'000; }},
        {"footer offset inside the data", [](PlainDeleteJournal& j) { j.footer_offset -= 16; }},
        {"footer checksum broken", [](PlainDeleteJournal& j) { j.footer[60] ^= 1; }},
        {"footer without its checksum", [](PlainDeleteJournal& j) { j.footer.resize(j.footer.size() - 8); }},
        {"footer that does not parse",
         [](PlainDeleteJournal& j) {
             j.footer = {1, 2, 3, 4};
         }},
    };
    const fs::path segment = dir_ / "seg_00001.dat";
    const fs::path journal = delete_journal_path(segment);
    const fs::path aside = dir_ / "seg_00001.dat.del.corrupt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        torn_segment_with_journal(segment);
        auto j = decode_delete_journal(testing::read_bytes(journal));
        ASSERT_TRUE(j.has_value());
        c.edit(*j);
        // Going back through the normal writer gives the edited journal a valid outer checksum, so
        // the rejection has to come from checking its content against the segment.
        reader::write_delete_journal(ctx(), journal, kDeleteJournalMagic,
                                     encode_delete_journal_payload(j->footer_offset, j->footer));
        const auto before = testing::read_bytes(segment);
        // The first listing renames the journal and throws. The second finds just the renamed file
        // and must throw the same message, so the error does not clear itself.
        for (int listing = 0; listing < 2; ++listing) {
            try {
                scan_segment_dir(ctx(), dir_);
                ADD_FAILURE() << "listed";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Storage);
                EXPECT_EQ(e.message(), "unresolved corrupt segment delete journal: " + aside.native());
            }
        }
        EXPECT_EQ(testing::read_bytes(segment), before);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(fs::exists(aside));
    }
}

TEST_F(DirectoryScan, ReadErrorsDuringARepairKeepTheJournalAndFailTheListing) {
    using platform::FileOp;
    struct Case {
        const char* name;
        platform::Fault fault;
        int os_code;
    };
    // A read that ends early has no errno of its own, so that case injects 0 and expects EIO. The
    // other cases expect the injected code unchanged.
    const Case cases[] = {
        {"journal open, descriptors exhausted", {FileOp::Open, EMFILE, ".del"}, EMFILE},
        {"journal read", {FileOp::Read, EIO, ".del"}, EIO},
        {"journal read ends early", {FileOp::Read, 0, ".del"}, EIO},
        {"segment open, descriptors exhausted", {FileOp::Open, EMFILE, "seg_00001.dat", 1}, EMFILE},
        {"segment footer read", {FileOp::Read, EIO, "seg_00001.dat", 1}, EIO},
    };
    const fs::path segment = dir_ / "seg_00001.dat";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const auto bitmap = torn_segment_with_journal(segment);
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        try {
            scan_segment_dir(*make_test_context({}, faults), dir_);
            ADD_FAILURE() << "the listing succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_code(), c.os_code);
        }
        // Shows that the fault was really hit, and hit once, so the error above cannot have come
        // from somewhere else.
        EXPECT_EQ(faults->injected(), 1u);
        EXPECT_TRUE(fs::exists(delete_journal_path(segment)));
        // Descriptors back: the segment is repaired and reads with the journaled deletion.
        EXPECT_EQ(scan_segment_dir(ctx(), dir_), std::vector<fs::path>{segment});
        EXPECT_FALSE(fs::exists(delete_journal_path(segment)));
        // The torn file had lost its footer, so this bitmap can only have come from the journal.
        EXPECT_EQ(testing::parsed_footer(segment).delete_bitmap, bitmap);
    }
}

}  // namespace
}  // namespace korvel::storage::segment::store
