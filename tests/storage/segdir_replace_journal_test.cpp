/*
 * Checks the journal that lists segment paths, by writing it, reading it back and spoiling its
 * bytes. The reader gives either the whole list or nothing, so a damaged or missing journal stays
 * distinct from a valid empty one. Paths return unchanged unless they hold invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "segdir_test_util.h"
#include "storage/segment/journal_bytes.h"
#include "storage/segment/replace_journal.h"

namespace korvel::storage::segment::manager_core {
namespace {

using testing::read_bytes;
using testing::write_bytes;

class ReplaceJournal : public testing::ScratchDir {};

TEST_F(ReplaceJournal, EmptyListIsTheSixteenByteJournal) {
    fs::path j = dir_ / "x.retire";
    write_replace_journal(ctx(), j, {});
    // The smallest journal: eight bytes of magic, a four-byte count of zero and a four-byte
    // checksum. Comparing literal bytes pins the format on disk, which a round trip alone would
    // not.
    EXPECT_EQ(read_bytes(j), (std::vector<std::uint8_t>{0x4B, 0x56, 0x52, 0x45, 0x50, 0x4A, 0x30, 0x31, 0x00,
                                                        0x00, 0x00, 0x00, 0x1C, 0xDF, 0x44, 0x21}));
    auto listed = read_replace_journal(ctx(), j);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

TEST_F(ReplaceJournal, RewritingReplacesTheJournalWholeAndLeavesNoTemporary) {
    fs::path j = dir_ / "seg_00012.dat.replace";
    std::vector<fs::path> two{"/data/db/t/seg_00001.dat", "/data/db/t/seg_00002.dat"};
    write_replace_journal(ctx(), j, two);
    EXPECT_EQ(read_replace_journal(ctx(), j), two);
    // The second list is shorter, so bytes left over from the first would make the journal
    // unreadable or wrong.
    std::vector<fs::path> one{"seg_00003.dat"};
    write_replace_journal(ctx(), j, one);
    EXPECT_EQ(read_replace_journal(ctx(), j), one);
    EXPECT_FALSE(fs::exists(dir_ / "seg_00012.dat.replace.tmp"));
}

TEST_F(ReplaceJournal, AnyDefectReadsAsNone) {
    std::vector<std::uint8_t> good = encode_replace_journal(std::vector<fs::path>{"a/seg_00001.dat", "b"});
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    for (std::size_t i = 8; i < good.size(); ++i) {
        auto b = good;
        b[i] ^= 0x01;
        cases.push_back({"flip byte " + std::to_string(i), b});
    }
    // The checksum starts at byte 8 and does not cover the magic, which therefore needs its own
    // comparison.
    for (std::size_t i = 0; i < 8; ++i) {
        auto b = good;
        b[i] ^= 0x20;
        cases.push_back({"magic byte " + std::to_string(i), b});
    }
    auto empty = encode_replace_journal({});
    cases.push_back({"15 bytes", std::vector<std::uint8_t>(empty.begin(), empty.begin() + 15)});
    cases.push_back({"nothing", {}});
    // n says 3 but two entries follow; the checksum is made right again.
    auto more = encode_replace_journal(std::vector<fs::path>{"a", "b"});
    more[8] = 3;
    // The old checksum is cut off and a new one appended, low byte first, so only running out of
    // entries can give the false count away.
    more.resize(more.size() - 4);
    std::uint32_t crc = journal_bytes::crc32_ieee(std::span(more).subspan(8));
    for (int i = 0; i < 4; ++i) more.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    cases.push_back({"count past entries", more});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path j = dir_ / "j.retire";
        write_bytes(j, c.bytes);
        EXPECT_FALSE(read_replace_journal(ctx(), j).has_value());
    }
    EXPECT_FALSE(read_replace_journal(ctx(), dir_ / "missing.retire").has_value());
}

TEST_F(ReplaceJournal, InvalidUtf8ComesBackWithReplacementCharacter) {
    fs::path j = dir_ / "u.retire";
    // The literal is split because a hex escape takes in all the hex digits that follow: unsplit,
    // the 1 would become part of the escape.
    write_replace_journal(ctx(), j, std::vector<fs::path>{fs::path("/d/seg_\xFF"
                                                            "1.dat")});
    auto listed = read_replace_journal(ctx(), j);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().native(),
              "/d/seg_\xEF\xBF\xBD"
              "1.dat");
}

}  // namespace
}  // namespace korvel::storage::segment::manager_core
