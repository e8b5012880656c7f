/*
 * Exercises row deletion in a segment, from filtering a loaded batch to rewriting the footer and
 * recovering through a journal. A deletion reads the old footer, writes a journal beside the
 * segment and replaces the footer in place. The journal then goes, unless statement entries were
 * passed; in that case it stays until replay or clear can settle it. The fixture tests tear the
 * files or inject faults between these steps, then check what is left on disk. Segment and journal
 * belong together, since a torn footer is restored from its journal.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segdir_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/journal_bytes.h"
#include "support/bounded_wait.h"
#include "types/record_batch.h"

namespace korvel::storage::segment {
namespace {

namespace log = common::log;
using testing::footer_bytes;
using testing::parsed_footer;
using testing::read_bytes;
using testing::write_bytes;
using testing::write_segment;
using types::ColumnArray;
using types::RecordBatch;

// Row r is bit r % 8, lowest bit first, of byte r / 8: row 70 sets bit 6 of byte 8, value 0x40.
// Callers keep rows below bytes * 8, because b is not grown to fit.
std::vector<std::uint8_t> bitmap_of(std::uint64_t bytes, std::initializer_list<std::uint64_t> rows) {
    std::vector<std::uint8_t> b(bytes, 0);
    for (std::uint64_t r : rows) b[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
    return b;
}

// The ids count up from first, so a batch built with its start row carries segment row numbers as
// values, and the survivors of a filter name themselves.
RecordBatch batch_of(std::int64_t first, std::size_t n) {
    types::Int64Array a;
    for (std::size_t i = 0; i < n; ++i) a.values.push_back(first + static_cast<std::int64_t>(i));
    a.nulls = types::Bitmap::new_cleared(n);
    types::Schema schema{{types::ColumnDef::make("id", types::DataType::Int64)}};
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(a));
    return RecordBatch::try_new(std::move(schema), std::move(cols));
}

std::vector<std::int64_t> values(const RecordBatch& b) {
    return b.columns().front().as<types::Int64Array>().values;
}

TEST(FilterDeletedRows, DropsExactlyTheDeletedRowsOfTheBatch) {
    struct Case {
        std::string name;
        std::uint64_t start;
        std::size_t n;
        std::vector<std::uint8_t> bitmap;
        std::vector<std::uint64_t> gone;  // segment rows expected missing
    };
    // The bitmap is indexed by segment row, not batch row: with start 3, batch row 130 is segment
    // row 133, bit 5 of byte 16. Rows beyond the end of the bitmap count as live.
    const Case cases[] = {
        {"no rows", 0, 0, bitmap_of(2, {0}), {}},
        {"empty bitmap", 0, 100, {}, {}},
        {"all live", 0, 100, bitmap_of(13, {}), {}},
        {"rows 3 and 70", 0, 100, bitmap_of(13, {3, 70}), {3, 70}},
        {"first row of a batch at 5", 5, 10, bitmap_of(2, {5}), {5}},
        {"bits outside the batch", 10, 10, bitmap_of(4, {9, 20, 31}), {}},
        // The word from row 72 would need bytes 9..16 of a 10-byte bitmap; row 75 must still go.
        {"bitmap shorter than the batch", 0, 100, bitmap_of(10, {75}), {75}},
        {"unaligned start, deletion in a word", 3, 200, bitmap_of(26, {3 + 130}), {133}},
        {"row past the bitmap", 0, 40, bitmap_of(2, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordBatch in = batch_of(static_cast<std::int64_t>(c.start), c.n);
        // The address comes from the column itself, as values() returns a copy, and is taken
        // before the move. Moving a vector keeps its buffer, so an equal address later shows that
        // the rows were not copied. An empty batch has no element 0 to point to.
        const std::int64_t* before =
            values(in).empty() ? nullptr : &in.columns()[0].as<types::Int64Array>().values[0];
        RecordBatch out = delete_bitmap::filter_deleted_rows(std::move(in), c.start, c.bitmap);
        std::vector<std::int64_t> expected;
        for (std::uint64_t r = c.start; r < c.start + c.n; ++r) {
            if (std::find(c.gone.begin(), c.gone.end(), r) == c.gone.end())
                expected.push_back(static_cast<std::int64_t>(r));
        }
        EXPECT_EQ(values(out), expected);
        if (c.gone.empty() && c.n > 0) {
            // Passed on without a copy.
            EXPECT_EQ(&out.columns()[0].as<types::Int64Array>().values[0], before);
        }
    }
}

class DeleteBitmap : public testing::ScratchDir {
  protected:
    fs::path seg() const { return dir_ / "seg_00001.dat"; }
    fs::path journal() const { return dir_ / "seg_00001.dat.del"; }
};

TEST_F(DeleteBitmap, DeleteRewritesOnlyTheDeleteSectionAndLeavesNoJournal) {
    write_segment(seg(), 16);
    auto before = reader::read_embedded_footer_bytes(ctx(), seg());
    // The bits mark rows 0, 2 and 15, which agrees with the count of 3. With nullopt for the
    // statement entries, the journal serves only this rewrite and is gone on return.
    reader::write_delete_bitmap(ctx(), seg(), std::vector<std::uint8_t>{0x05, 0x80}, 3, std::nullopt);
    EXPECT_FALSE(fs::exists(journal()));
    auto after = reader::read_embedded_footer_bytes(ctx(), seg());
    EXPECT_EQ(after.footer_offset, before.footer_offset);
    SegmentFooter f = reader::parse_footer(after.footer);
    EXPECT_EQ(f.deleted_count, 3u);
    EXPECT_EQ(f.delete_bitmap, (std::vector<std::uint8_t>{0x05, 0x80}));
    // The footers may differ only from the deleted count onward, so one cut, found in the old
    // footer, fits both.
    std::uint64_t cut = reader::find_deleted_count_offset(before.footer);
    EXPECT_TRUE(std::equal(before.footer.begin(), before.footer.begin() + static_cast<std::ptrdiff_t>(cut),
                           after.footer.begin()));
}

// A rewrite failing behind its journal: taken back when the old footer can be put back, else it stands
// and the journal completes it. The delete's answer is what the file then holds.
TEST_F(DeleteBitmap, AFailedRewriteIsTakenBackOrStandsAsAnswered) {
    struct Case {
        const char* name;
        bool writes_keep_failing;  // the take-back's writes fail too, after the first cut
        bool answered_error;
    };
    const Case cases[] = {
        {"taken back", false, true},
        {"cannot be taken back", true, false},
    };
    const std::vector<std::uint8_t> deleted{0x05, 0x80};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(seg());
        fs::remove(journal());
        write_segment(seg(), 16);
        const std::vector<std::uint8_t> before =
            reader::parse_footer(reader::read_embedded_footer_bytes(ctx(), seg()).footer).delete_bitmap;
        auto faults = std::make_shared<platform::FaultInjector>();
        const std::string target = seg().string();
        bool cut = false;
        // The write fault is armed only at the segment's first truncation, so reading the old
        // footer and writing the journal go through undisturbed. The cut flag keeps a later
        // truncation from arming it again.
        faults->on_call([&](platform::FileOp op, const fs::path& path) {
            if (op != platform::FileOp::Truncate || path.string() != target || cut) return;
            cut = true;
            // The last field limits how often the fault fires: 1 fails one write and lets the
            // take-back succeed, 0 sets no limit. The rewrite does not retry ENOENT, so one failed
            // write ends it.
            faults->add({platform::FileOp::Write, ENOENT, target, 0, c.writes_keep_failing ? 0u : 1u});
        });
        bool error = false;
        try {
            reader::write_delete_bitmap(*make_test_context({}, faults), seg(), deleted, 3, std::nullopt);
        } catch (const DbError& e) {
            error = true;
            EXPECT_EQ(e.os_code(), ENOENT);
        }
        EXPECT_TRUE(cut);
        EXPECT_EQ(error, c.answered_error);
        // An answered error must leave no journal, or a later repair could bring the refused
        // deletion back. An answered success rests on the journal here, because the footer in the
        // file is still torn.
        EXPECT_EQ(fs::exists(journal()), !c.answered_error);
        (void)reader::repair_from_delete_journal(ctx(), seg());
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(reader::parse_footer(reader::read_embedded_footer_bytes(ctx(), seg()).footer).delete_bitmap,
                  c.answered_error ? before : deleted);
    }
}

TEST_F(DeleteBitmap, TailEntriesSurviveTheRewrite) {
    std::vector<std::uint8_t> footer = footer_bytes(16);
    footer.resize(footer.size() - 8);  // drop "3RCF" and its CRC, add tail entries, seal again
    std::vector<FooterTailEntry> tail{{7, {1, 2, 3}}, {9, {}}};
    append_bytes(footer, footer_ext::encode_tail_entries(tail));
    // The checksum covers the footer without the marker, so it is computed before the marker goes
    // in. Swapping the two steps would yield a footer that fails its check.
    std::uint32_t crc = journal_bytes::crc32_ieee(footer);
    append_u32(footer, kFooterCrcMarker);
    append_u32(footer, crc);
    write_bytes(seg(), testing::segment_file(footer));

    reader::write_delete_bitmap(ctx(), seg(), std::vector<std::uint8_t>{0x01, 0x00}, 1, std::nullopt);
    auto after = reader::read_embedded_footer_bytes(ctx(), seg());
    SegmentFooter f = reader::parse_footer(after.footer);
    EXPECT_EQ(f.tail_entries, tail);
    EXPECT_EQ(f.deleted_count, 1u);
}

TEST_F(DeleteBitmap, StatementDeletionKeepsItsJournal) {
    StatementJournalEntry e{"update", {}, 42};
    e.memtable_id[0] = 0xAB;
    struct Case {
        std::string name;
        std::vector<StatementJournalEntry> entries;
    };
    // A list of entries, even an empty one, asks for a statement journal that outlives the call,
    // whereas nullopt does not.
    for (const Case& c : {Case{"no entries", {}}, Case{"one entry", {e}}}) {
        SCOPED_TRACE(c.name);
        write_segment(seg(), 16);
        auto old_footer = reader::read_embedded_footer_bytes(ctx(), seg());
        reader::write_delete_bitmap(ctx(), seg(), std::vector<std::uint8_t>{0x02, 0x00}, 1, c.entries);
        auto j = reader::read_delete_journal(ctx(), journal());
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ(j->segment_path, seg());
        EXPECT_EQ(j->entries, c.entries);
        EXPECT_EQ(j->old_footer, old_footer.footer);
        // A repair copies this footer from the journal, so it must hold the same bytes as an
        // uninterrupted rewrite leaves in the file.
        EXPECT_EQ(j->new_footer, reader::read_embedded_footer_bytes(ctx(), seg()).footer);
        EXPECT_EQ(j->old_footer_offset, old_footer.footer_offset);
        EXPECT_EQ(j->new_footer_offset, old_footer.footer_offset);
    }
}

// The footer has to be read before anything is written: without a readable one there is no old
// image to journal, so the call throws and creates no journal.
TEST_F(DeleteBitmap, UnreadableSegmentWritesNothing) {
    write_bytes(seg(), std::vector<std::uint8_t>(39, 0));
    EXPECT_THROW(reader::write_delete_bitmap(ctx(), seg(), {}, 0, std::nullopt), DbError);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(read_bytes(seg()).size(), 39u);
}

// A segment here is the header, the footer and then eight bytes holding the footer's offset, so
// each case only varies what a stopped rewrite left behind the header.
TEST_F(DeleteBitmap, RepairFinishesACutRewriteAndKeepsAWholeFooter) {
    std::vector<std::uint8_t> journaled = footer_bytes(16, {0x05, 0x80}, 3);
    std::vector<std::uint8_t> offset_bytes;
    append_u64(offset_bytes, kHeaderSize);
    std::vector<std::uint8_t> half(journaled.begin(), journaled.begin() + 40);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> after_cut;  // what follows the header
        // False where the file's own footer is whole: it wins over the newer one in the journal,
        // which is dropped either way.
        bool repaired;
    };
    // The last eight bytes alone would send a reader to kHeaderSize, where a footer does begin.
    // Only checking the footer itself reveals that it stops after 40 bytes.
    std::vector<std::uint8_t> half_then_offset = half;
    append_bytes(half_then_offset, offset_bytes);  // ends in a plausible footer offset
    const std::vector<std::uint8_t> old = footer_bytes(16);
    std::vector<std::uint8_t> intact = old;
    append_bytes(intact, offset_bytes);
    const Case cases[] = {
        {"cut at the footer offset", {}, true},
        {"half a footer", half, true},
        {"torn footer ending in a plausible offset", half_then_offset, true},
        {"intact old footer", intact, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> file = testing::segment_file(old);
        file.resize(kHeaderSize);
        append_bytes(file, c.after_cut);
        write_bytes(seg(), file);
        reader::write_delete_journal(ctx(), journal(), kDeleteJournalMagic,
                                     encode_delete_journal_payload(kHeaderSize, journaled));

        log::ScopedCapture cap;
        EXPECT_EQ(reader::repair_from_delete_journal(ctx(), seg()), c.repaired);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(cap.sink().contains("repairing segment from interrupted delete-footer journal"),
                  c.repaired);
        auto now = reader::read_embedded_footer_bytes(ctx(), seg());
        EXPECT_EQ(now.footer, c.repaired ? journaled : old);
        EXPECT_EQ(now.footer_offset, kHeaderSize);
    }
}

TEST_F(DeleteBitmap, RepairLeavesStatementJournalsAndDropsDamagedOnes) {
    std::vector<std::uint8_t> file = testing::segment_file(footer_bytes(16));
    file.resize(kHeaderSize);
    // A journal is eight bytes of magic, the payload and a four-byte checksum of the payload
    // alone. Building it by hand lets single parts be spoiled.
    std::vector<std::uint8_t> good;
    journal_bytes::put_text(good, kDeleteJournalMagic);
    auto payload = encode_delete_journal_payload(kHeaderSize, footer_bytes(16));
    journal_bytes::put_bytes(good, payload);
    journal_bytes::put_u32(good, journal_bytes::crc32_ieee(payload));
    auto bad_crc = good;
    bad_crc.back() ^= 1;
    auto long_l = good;  // L claims more than the payload holds; checksum right again
    // Eight bytes of magic and eight payload bytes come before L, so it starts at byte 16. With
    // the checksum renewed, the length check has to reject this one.
    long_l[16] = 0xFF;
    long_l.resize(long_l.size() - 4);
    journal_bytes::put_u32(long_l, journal_bytes::crc32_ieee(std::span(long_l).subspan(8)));
    auto other_magic = good;
    other_magic[7] = '9';
    // Magic alone, with no payload or checksum. It cannot be decoded, yet it is kept, because
    // repair decides by the magic and leaves statement journals to replay and clear.
    std::vector<std::uint8_t> statement(kStatementJournalMagic.begin(), kStatementJournalMagic.end());

    struct Case {
        std::string name;
        std::vector<std::uint8_t> journal;
        bool kept;
    };
    const Case cases[] = {
        {"statement journal, even damaged", statement, true},
        {"23 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 23), false},
        {"wrong checksum", bad_crc, false},
        {"footer longer than the payload", long_l, false},
        {"another magic", other_magic, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(seg(), file);
        write_bytes(journal(), c.journal);
        EXPECT_FALSE(reader::repair_from_delete_journal(ctx(), seg()));
        EXPECT_EQ(fs::exists(journal()), c.kept);
        EXPECT_EQ(read_bytes(seg()).size(), kHeaderSize);
    }
    fs::remove(journal());
    EXPECT_FALSE(reader::repair_from_delete_journal(ctx(), seg()));
}

TEST_F(DeleteBitmap, StatementJournalDecodingRejectsDefects) {
    // The byte 0xFF is never valid in UTF-8. Decoding turns it into U+FFFD, the bytes EF BF BD,
    // rather than rejecting the journal.
    StatementJournalEntry e{"l\xFF", {}, 7};
    auto payload = encode_statement_journal_payload(32, footer_bytes(2), footer_bytes(1), {e, e});
    // Seals whatever payload it is given with a matching checksum, so a spoiled payload gets past
    // that check and has to be judged by the entry decoder.
    auto file_of = [](std::string_view magic, std::vector<std::uint8_t> p) {
        std::vector<std::uint8_t> f;
        journal_bytes::put_text(f, magic);
        journal_bytes::put_bytes(f, p);
        journal_bytes::put_u32(f, journal_bytes::crc32_ieee(p));
        return f;
    };
    auto good = file_of(kStatementJournalMagic, payload);
    auto decoded = decode_statement_journal(journal(), good);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->entries.size(), 2u);
    EXPECT_EQ(decoded->entries[0].label, "l\xEF\xBF\xBD");
    EXPECT_EQ(decoded->old_footer, footer_bytes(1));

    auto bad_crc = good;
    bad_crc[20] ^= 1;
    auto cut_entry = payload;
    cut_entry.resize(cut_entry.size() - 3);
    auto trailing = payload;
    trailing.push_back(9);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        bool decodes;
    };
    const Case cases[] = {
        {"plain journal", file_of(kDeleteJournalMagic, encode_delete_journal_payload(32, footer_bytes(2))),
         false},
        {"wrong checksum", bad_crc, false},
        {"last entry cut short", file_of(kStatementJournalMagic, cut_entry), false},
        {"bytes after the last entry", file_of(kStatementJournalMagic, trailing), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(journal(), c.file);
        EXPECT_EQ(reader::read_delete_journal(ctx(), journal()).has_value(), c.decodes);
    }
}

TEST_F(DeleteBitmap, ReplayAndClearDropStatementJournalsOnlyWhenDecided) {
    StatementJournalEntry e{"update", {}, 10};
    e.memtable_id[15] = 1;
    // Captured by reference, so changing it between calls moves the durable point that replay and
    // clear see.
    std::uint64_t durable = 0;
    StorageContextPtr c = make_test_context([&](const fs::path& table_dir, const MemtableId& id) -> std::uint64_t {
        EXPECT_EQ(table_dir, dir_);
        EXPECT_EQ(id, e.memtable_id);
        return durable;
    });
    std::vector<std::uint8_t> bitmap{0x02, 0x00};
    auto fresh = [&](std::vector<StatementJournalEntry> entries) {
        write_segment(seg(), 16);
        reader::write_delete_bitmap(*c, seg(), bitmap, 1, entries);
        ASSERT_TRUE(fs::exists(journal()));
    };

    fresh({e});
    // A bitmap and count equal to the journal's are enough by themselves: durable is still 0,
    // short of the entry's 10, yet the journal goes.
    reader::replay_delete_journal(*c, dir_, seg(), bitmap, 1);  // the journal holds what the caller wrote
    EXPECT_FALSE(fs::exists(journal()));

    fresh({e});
    reader::replay_delete_journal(*c, dir_, seg(), std::vector<std::uint8_t>{0x04, 0x00}, 1);
    EXPECT_TRUE(fs::exists(journal()));  // another bitmap, images not durable
    // This equals the entry's number, and equality is enough to count as durable.
    durable = 10;
    reader::replay_delete_journal(*c, dir_, seg(), std::vector<std::uint8_t>{0x04, 0x00}, 1);
    EXPECT_FALSE(fs::exists(journal()));

    // With durable still at 10, only the lack of entries keeps the journal. An empty list must not
    // pass as one whose entries are all durable.
    fresh({});
    reader::clear_durable_statement_journal(*c, dir_, seg());
    EXPECT_TRUE(fs::exists(journal()));  // no entries: left in place

    // Durable images, but the footer is torn: dropping the journal would lose the segment's footer.
    fresh({e});
    std::vector<std::uint8_t> cut = read_bytes(seg());
    cut.resize(kHeaderSize + 10);
    write_bytes(seg(), cut);
    // Both calls would drop the journal if the footer were whole: the entry is durable at 10 and
    // the bitmap matches.
    reader::clear_durable_statement_journal(*c, dir_, seg());
    reader::replay_delete_journal(*c, dir_, seg(), bitmap, 1);
    EXPECT_TRUE(fs::exists(journal()));
}

// A running executable cannot be opened for writing (ETXTBSY), the busy-file case the rewrite retries.
TEST_F(DeleteBitmap, RewriteRetriesBusyFilesAndGivesUpOnOtherErrors) {
    fs::path busy = dir_ / "seg_00002.dat";
    fs::copy_file("/bin/sleep", busy);
    fs::permissions(busy, fs::perms::owner_all);
    pid_t child = fork();
    if (child == 0) {
        execl(busy.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        // _exit skips the exit handlers and buffered output inherited from the parent, which the
        // child must not run or flush a second time.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Wait until the exec has happened.
    bool is_busy = false;
    // At most 200 rounds with 5 ms pauses, about one second. Before the exec the open succeeds,
    // and the descriptor is closed at once because an open writer would make the exec itself fail
    // with ETXTBSY.
    for (int i = 0; i < 200 && !is_busy; ++i) {
        int fd = ::open(busy.c_str(), O_WRONLY);
        if (fd >= 0) {
            ::close(fd);
            ::usleep(5000);
        } else {
            is_busy = errno == ETXTBSY;
        }
    }
    struct Case {
        std::string name;
        fs::path path;
        int errno_value;
        int sleeps;
    };
    // Fifty attempts have 49 pauses between them, 9.8 s at 200 ms each. The other two errors end
    // the rewrite at the first attempt.
    const Case cases[] = {
        {"busy file", busy, ETXTBSY, 49},
        {"missing file", dir_ / "seg_00003.dat", ENOENT, 0},
        {"directory", dir_, EISDIR, 0},
    };
    std::vector<std::uint8_t> footer = footer_bytes(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.errno_value == ETXTBSY && !is_busy) {
            ADD_FAILURE() << "running executable could be opened for writing";
            continue;
        }
        int sleeps = 0;
        std::chrono::milliseconds slept{0};
        reader::RewriteRetry retry;
        retry.sleep = [&](std::chrono::milliseconds d) {
            ++sleeps;
            slept += d;
        };
        try {
            reader::rewrite_footer(ctx(), c.path, kHeaderSize, footer, retry);
            ADD_FAILURE() << "rewrite succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_code(), c.errno_value);
        }
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(slept, std::chrono::milliseconds(200) * c.sleeps);
    }
    ::kill(child, SIGKILL);
    // Once the child is reaped the file is no longer busy, so below only the injected refusal can
    // stop an open.
    korvel::test::bounded_waitpid(child, nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "seg_00003.dat"));  // never created

    // A permanent refusal is not waited out: fifty attempts would stall the deletion ten seconds for nothing.
    for (int refusal : {EACCES, EPERM}) {
        SCOPED_TRACE(refusal);
        auto faults = std::make_shared<platform::FaultInjector>();
        // With 0 as the last field the refusal also meets repeated opens, so a retry would fail
        // again and show up in sleeps.
        faults->add({platform::FileOp::Open, refusal, "", 0, 0});
        int sleeps = 0;
        reader::RewriteRetry retry;
        retry.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
        try {
            reader::rewrite_footer(*make_test_context({}, faults), busy, kHeaderSize, footer, retry);
            ADD_FAILURE() << "rewrite succeeded";
        } catch (const DbError& e) {
            EXPECT_EQ(e.os_code(), refusal);
        }
        EXPECT_EQ(sleeps, 0);
    }
}

}  // namespace
}  // namespace korvel::storage::segment
