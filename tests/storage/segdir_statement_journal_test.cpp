/*
 * Follows a statement's tombstone rewrite through an interrupted run. The statement journal holds
 * both the old and the new footer of a segment, and resolve_statement_journals picks one: the new
 * if the statement's images are reported durable, otherwise the old, in which case it also appends
 * a line to a rollback log in the data directory. replay_footer_rollbacks later turns those lines
 * into delete-bitmap events for replication and empties the log. The tests check each decision,
 * and that a failure at any tested step leaves enough on disk for the next start to finish.
 * Resolution has to come before replay, since it writes what replay reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/log.h"
#include "platform/fs.h"
#include "segdir_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment/statement_journal.h"
#include "support/ignoring_replication_log.h"

namespace korvel::storage::segment::reader {
namespace {

namespace log = common::log;
using testing::read_bytes;
using testing::write_bytes;
using testing::write_segment;

class RecordingLog : public korvel::test::IgnoringReplicationLog {
  public:
    void submit_event(DeleteBitmapEvent event) override {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
    }
    std::vector<DeleteBitmapEvent> events() {
        // Returns a copy made under the lock, so callers can go through it without holding the
        // mutex.
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<DeleteBitmapEvent> events_;
};

// A context whose replication sink has `log` attached (none when null).
StorageContextPtr with_log(std::shared_ptr<ReplicationLog> log) {
    auto sink = std::make_shared<ReplicationSink>();
    sink->attach(std::move(log));
    return make_test_context({}, {}, std::move(sink));
}

// <data>/db/t/seg_00001.dat holding 16 rows, with row 1 deleted before the statement and rows 1 and 4
// after it, under a statement journal.
class StatementJournals : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        table_ = dir_ / "db" / "t";
        fs::create_directories(table_);
    }
    fs::path seg() const { return table_ / "seg_00001.dat"; }
    fs::path journal() const { return table_ / "seg_00001.dat.del"; }
    // Sits in the data directory, two levels above the segment, so one log serves the tables below
    // it.
    fs::path rollback_log() const { return dir_ / ".korvel-footer-rollbacks"; }

    // Leaves the state after a rewrite that ran to its end: the footer already has kAfter and the
    // journal is still there, waiting for a decision. Tests that need a half-done rewrite damage
    // the segment afterwards.
    void statement(std::vector<StatementJournalEntry> entries) {
        write_segment(seg(), 16, kBefore, 1);
        write_delete_bitmap(*c_, seg(), kAfter, 2, entries);
    }
    std::vector<std::uint8_t> bitmap_now() { return testing::parsed_footer(seg()).delete_bitmap; }

    // Lowest bit first: 0x02 is row 1, and 0x12 is 0x10 + 0x02, rows 4 and 1. The counts 1 and 2
    // passed in statement() match these bits.
    const std::vector<std::uint8_t> kBefore{0x02, 0x00};
    const std::vector<std::uint8_t> kAfter{0x12, 0x00};
    // The 5 is the position the images must reach: with durable_ at 5 the statement is confirmed,
    // at 4 it is not.
    StatementJournalEntry entry_{"update", {}, 5};
    std::uint64_t durable_ = 0;
    // The callback reads durable_ through this each time it is called, so a test can change the
    // value after the context has been built.
    StorageContextPtr c_ = make_test_context([this](const fs::path&, const MemtableId&) { return durable_; });
    fs::path table_;
};

TEST_F(StatementJournals, DurableImagesRollForward) {
    durable_ = 5;
    statement({entry_});
    log::ScopedCapture cap;
    resolve_statement_journals(*c_, table_);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(bitmap_now(), kAfter);
    // Nothing was undone, so there is nothing for the standbys to compensate.
    EXPECT_FALSE(fs::exists(rollback_log()));
    EXPECT_TRUE(cap.sink().contains(
        "statement journal: tombstone rewrite confirmed by durable images; rolling forward"));
}

TEST_F(StatementJournals, RollForwardPutsTheNewFooterInPlaceWhenTheRewriteDidNotFinish) {
    durable_ = 5;
    struct Case {
        std::string name;
        std::size_t keep;  // bytes of the file kept after the old footer is put back; 0 keeps all
    };
    const Case cases[] = {{"rewrite never ran", 0}, {"rewrite cut short", kHeaderSize + 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statement({entry_});
        auto j = read_delete_journal(*c_, journal());
        ASSERT_TRUE(j.has_value());
        // Puts the old footer back, as if the process had stopped after writing the journal and
        // before touching the segment.
        rewrite_footer(*c_, seg(), j->old_footer_offset, j->old_footer);
        if (c.keep != 0) {
            // Cuts the file so that neither footer can be read from it, which leaves the journal
            // as the one source for the new footer.
            auto bytes = read_bytes(seg());
            bytes.resize(c.keep);
            write_bytes(seg(), bytes);
        }
        resolve_statement_journals(*c_, table_);
        EXPECT_EQ(bitmap_now(), kAfter);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_FALSE(fs::exists(rollback_log()));
    }
}

TEST_F(StatementJournals, UndecidedStatementsRollBackAndAreRecorded) {
    struct Case {
        std::string name;
        std::vector<StatementJournalEntry> entries;
        bool tear_footer;
    };
    // A journal without entries has nothing that could confirm it, so it rolls back rather than
    // counting as trivially durable. The torn case shows that the rollback takes the old footer
    // from the journal, not from the segment.
    const Case cases[] = {
        {"no entries", {}, false},
        {"unsatisfied entry", {entry_}, false},
        {"segment footer unreadable", {entry_}, true},
    };
    // One short of the 5 that entry_ asks for.
    durable_ = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is appended to, and each case expects exactly one line in it.
        fs::remove(rollback_log());
        statement(c.entries);
        if (c.tear_footer) {
            auto bytes = read_bytes(seg());
            bytes.resize(kHeaderSize + 20);
            write_bytes(seg(), bytes);
        }
        log::ScopedCapture cap;
        resolve_statement_journals(*c_, table_);
        EXPECT_EQ(bitmap_now(), kBefore);
        EXPECT_FALSE(fs::exists(journal()));
        // One line per rollback: database, TAB, table, TAB, the segment's full path, LF. The
        // replay tests below feed this same format.
        EXPECT_EQ(platform::read_file_text(rollback_log()), "db\tt\t" + seg().native() + "\n");
        EXPECT_TRUE(cap.sink().contains(
            "statement journal: images not durable; rolling footer back to pre-statement state"));
    }
}

// A journal whose checksum is right but whose offsets or footers do not fit its segment is set aside
// unapplied: the segment keeps its bytes and every row, and every listing fails naming the journal.
TEST_F(StatementJournals, JournalsThatDoNotFitTheSegmentAreSetAside) {
    using Bytes = std::vector<std::uint8_t>;
    struct Journal {
        std::uint64_t new_offset;
        Bytes new_footer;
        std::uint64_t old_offset;
        Bytes old_footer;
    };
    // What the segment holds when the journal is decided.
    enum class Footer { New, Old, Torn };
    struct Case {
        const char* name;
        bool forward;  // the images are durable
        Footer footer;
        std::function<void(Journal&)> edit;
    };
    // Forward cases start from the old or a torn footer, so the journal's new footer is really
    // needed; backward cases damage the offset or footer that the rollback would apply. Offsets
    // moved back by 16 would overwrite column data, and those near 1.8e9 lie far past the end of
    // the file.
    const Case cases[] = {
        {"old footer offset 0", false, Footer::New, [](Journal& j) { j.old_offset = 0; }},
        {"both offsets 0", false, Footer::New, [](Journal& j) { j.new_offset = j.old_offset = 0; }},
        {"new footer offset near 1.8e9", true, Footer::Old, [](Journal& j) { j.new_offset = 1'800'000'000; }},
        {"both offsets near 1.8e9, forward", true, Footer::Old,
         [](Journal& j) { j.new_offset = j.old_offset = 1'800'000'000; }},
        {"both offsets near 1.8e9, back", false, Footer::New,
         [](Journal& j) { j.new_offset = j.old_offset = 1'800'000'000; }},
        {"both offsets inside the data", false, Footer::New,
         [](Journal& j) { j.new_offset = j.old_offset -= 16; }},
        {"both offsets inside the data of a torn segment", false, Footer::Torn,
         [](Journal& j) { j.new_offset = j.old_offset -= 16; }},
        {"old footer's checksum broken", false, Footer::New, [](Journal& j) { j.old_footer[50] ^= 1; }},
        {"new footer without its checksum", true, Footer::Torn,
         [](Journal& j) { j.new_footer.resize(j.new_footer.size() - 8); }},
    };
    const std::size_t kRows = 300;
    // Rounds up to whole bytes: (300 + 7) / 8 = 38, and 38 bytes hold 304 bits, enough for 300
    // rows.
    Bytes after((kRows + 7) / 8, 0);
    after[0] = 0x80;  // row 7
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(table_);
        testing::write_id_segment(seg(), 0, kRows);
        write_delete_bitmap(*c_, seg(), after, 1, std::vector<StatementJournalEntry>{entry_});
        auto read = read_delete_journal(*c_, journal());
        ASSERT_TRUE(read.has_value());
        Journal j{read->new_footer_offset, read->new_footer, read->old_footer_offset, read->old_footer};
        c.edit(j);
        Bytes payload =
            encode_statement_journal_payload(j.new_offset, j.new_footer, j.old_footer, read->entries);
        // The encoder takes only the new offset, so the old one is patched into the payload by
        // hand: eight bytes, lowest first, at 12 plus the new footer's length. For 1'800'000'000
        // (0x6B49D200) they are 00 D2 49 6B and four zeros. If the payload layout changes, this
        // position has to change with it.
        for (int i = 0; i < 8; ++i)
            payload[12 + j.new_footer.size() + i] = static_cast<std::uint8_t>(j.old_offset >> (8 * i));
        // The payload is edited before this call, so the journal is written with a checksum that
        // matches the edited content.
        write_delete_journal(*c_, journal(), kStatementJournalMagic, payload);
        // Confirms that the patch landed on the old offset. Had it hit another field, the journal
        // might be rejected for a reason the case does not mean to test.
        ASSERT_EQ(read_delete_journal(*c_, journal())->old_footer_offset, j.old_offset);
        // Uses the values read before the edit, so the segment itself is in a proper state and
        // just the journal is wrong.
        if (c.footer == Footer::Old) rewrite_footer(*c_, seg(), read->old_footer_offset, read->old_footer);
        if (c.footer == Footer::Torn) {
            Bytes b = read_bytes(seg());
            b.resize(read->new_footer_offset + 5);
            write_bytes(seg(), b);
        }
        durable_ = c.forward ? 5 : 0;
        const Bytes before = read_bytes(seg());

        log::ScopedCapture cap;
        resolve_statement_journals(*c_, table_);
        EXPECT_EQ(read_bytes(seg()), before);
        EXPECT_FALSE(fs::exists(journal()));
        const fs::path aside = table_ / "seg_00001.dat.del.corrupt";
        EXPECT_TRUE(fs::exists(aside));
        EXPECT_FALSE(fs::exists(rollback_log()));
        EXPECT_TRUE(cap.sink().contains("statement journal does not match its segment; set aside"));
        // A torn segment has no footer to open, so for that one the byte comparison above has to
        // do.
        if (c.footer != Footer::Torn) {
            SegmentReader r = SegmentReader::open(*c_, seg(), false);
            EXPECT_EQ(r.read_all_columns(0).num_rows(), kRows);
            // The segment was first written without deletions, so its old footer gives an empty
            // bitmap, not 38 zero bytes.
            EXPECT_EQ(r.delete_bitmap(), c.footer == Footer::New ? after : Bytes{});
        }
        // Listing twice shows that the error lasts: a listing neither removes the renamed journal
        // nor gets used to it.
        for (int listing = 0; listing < 2; ++listing) {
            try {
                (void)snapshot::list_segments(*c_, table_);
                ADD_FAILURE() << "listed";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Storage);
                EXPECT_EQ(e.message(), "unresolved corrupt segment delete journal: " + aside.native());
            }
        }
    }
}

TEST_F(StatementJournals, PlainJournalsAreLeftToTheScan) {
    write_segment(seg(), 16);
    // Same file name, different magic: the kind of journal is told by its content. A plain one has
    // no old footer to go back to, so the resolution must neither apply nor delete it.
    write_delete_journal(*c_, journal(), kDeleteJournalMagic,
                         encode_delete_journal_payload(32, testing::footer_bytes(16)));
    resolve_statement_journals(*c_, table_);
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(rollback_log()));
}

TEST_F(StatementJournals, FailedRollbackKeepsTheJournalAndWritesNoRecord) {
    statement({entry_});
    fs::remove(seg());
    // With durable_ at 0 the statement has to roll back, and a directory in the segment's place
    // makes the footer rewrite fail.
    fs::create_directory(seg());  // cannot be rewritten
    log::ScopedCapture cap;
    resolve_statement_journals(*c_, table_);
    EXPECT_TRUE(fs::exists(journal()));
    // A record stands for a rollback that has happened. Writing one here would announce a footer
    // that was never restored.
    EXPECT_FALSE(fs::exists(rollback_log()));
    EXPECT_TRUE(cap.sink().contains("statement journal rollback failed; journal kept for the next startup"));
}

TEST_F(StatementJournals, UnwrittenRecordKeepsTheJournalForTheNextStart) {
    statement({entry_});
    fs::create_directory(rollback_log());  // appending to it fails
    {
        log::ScopedCapture cap;
        resolve_statement_journals(*c_, table_);
        EXPECT_TRUE(cap.sink().contains("failed to record footer rollback for standby compensation"));
    }
    // The footer is already back although the record failed, so the kept journal is the only trace
    // that the standbys still have to be told.
    EXPECT_EQ(bitmap_now(), kBefore);
    EXPECT_TRUE(fs::exists(journal()));
    fs::remove(rollback_log());
    resolve_statement_journals(*c_, table_);  // the next start: the same rollback again, now recorded
    EXPECT_EQ(bitmap_now(), kBefore);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(platform::read_file_text(rollback_log()), "db\tt\t" + seg().native() + "\n");
}

TEST_F(StatementJournals, ReplaySendsCurrentBitmapsAndEmptiesTheLog) {
    write_segment(seg(), 16, kAfter, 2);
    fs::path tabbed = table_ / "seg_00002\t.dat";
    write_segment(tabbed, 16, kBefore, 1);
    // Fields are split at the first two TABs and the rest of the line is the path, so a TAB inside
    // a file name survives. Both line endings are accepted, as is a last line without one.
    std::string log_text = "db\tt\t" + seg().native() + "\r\n" +                     // CRLF
                           "only\ttwo\n" +                                           // malformed
                           "db\tt\t" + tabbed.native() + "\n" +                      // a TAB inside the path
                           "db\tt\t" + (table_ / "seg_00009.dat").native() + "\n" +  // unreadable
                           "db\tt\t" + seg().native();  // no final LF: the same segment again
    ctx().files().replace_atomic(rollback_log(), std::string_view(log_text));

    auto repl = std::make_shared<RecordingLog>();
    log::ScopedCapture cap;
    replay_footer_rollbacks(*with_log(repl), dir_);
    auto events = repl->events();
    // Five lines give three events: the malformed line and the missing seg_00009.dat are skipped
    // with a warning, and the repeated segment is sent again rather than merged.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].database, "db");
    EXPECT_EQ(events[0].table, "t");
    EXPECT_EQ(events[0].segment, "seg_00001.dat");
    // The bitmap is read from the segment at replay time, as the log stores no bitmap. A later
    // change to the segment would therefore be what is sent.
    EXPECT_EQ(events[0].bitmap, kAfter);
    EXPECT_EQ(events[0].deleted_count, 2u);
    EXPECT_EQ(events[1].segment, "seg_00002\t.dat");
    EXPECT_EQ(events[1].bitmap, kBefore);
    EXPECT_EQ(events[2].segment, "seg_00001.dat");
    EXPECT_TRUE(cap.sink().contains("skipping malformed rollback record"));
    EXPECT_TRUE(cap.sink().contains("rollback compensation: segment unreadable; skipping"));
    // The log is emptied, not deleted.
    EXPECT_EQ(platform::read_file_text(rollback_log()), "");
}

TEST_F(StatementJournals, ReplayWithoutReplicationStillEmptiesTheLog) {
    write_segment(seg(), 16, kAfter, 2);
    ctx().files().replace_atomic(rollback_log(), "db\tt\t" + seg().native() + "\n");
    // ctx() is used here as a context without replication. The records have no receiver, and
    // keeping them would let the log grow with each start.
    replay_footer_rollbacks(ctx(), dir_);
    EXPECT_EQ(platform::read_file_text(rollback_log()), "");

    fs::remove(rollback_log());
    replay_footer_rollbacks(ctx(), dir_);
    EXPECT_FALSE(fs::exists(rollback_log()));  // a missing log stays missing
}

// A journal that could not be listed or read may hold an undecided statement: the resolution fails with
// the error, the segment and the journal as they were, and the next start decides it.
TEST_F(StatementJournals, AJournalThatCannotBeReadFailsTheResolution) {
    struct Case {
        const char* name;
        platform::Fault fault;
        int os_code;
    };
    // As in the directory scan, a short read is injected as 0 and has to surface as EIO, so that a
    // truncated read is not taken for a damaged journal and set aside.
    const Case cases[] = {
        {"listing", {platform::FileOp::List, EMFILE, "db/t"}, EMFILE},
        {"journal read", {platform::FileOp::Read, EIO, ".del"}, EIO},
        {"short journal read", {platform::FileOp::Read, 0, ".del"}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(rollback_log());
        statement({entry_});
        const std::vector<std::uint8_t> segment_before = read_bytes(seg());
        const std::vector<std::uint8_t> journal_before = read_bytes(journal());
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        log::ScopedCapture quiet;
        try {
            // This context has no durability callback set up for the test, so the error has to
            // come before any decision about the statement is carried out.
            resolve_statement_journals(*make_test_context({}, faults), table_);
            ADD_FAILURE() << "resolved past an unreadable journal";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_code(), c.os_code);
        }
        EXPECT_EQ(read_bytes(seg()), segment_before);
        EXPECT_EQ(read_bytes(journal()), journal_before);
        // The same directory without the fault: durable_ is still 0, so the kept journal now rolls
        // the footer back.
        resolve_statement_journals(*c_, table_);
        EXPECT_EQ(bitmap_now(), kBefore);
        EXPECT_FALSE(fs::exists(journal()));
    }
}

// The log is emptied once it is replayed: a record passed over for a segment that merely could not be read
// now would never reach the standbys. Such a failure is thrown with the log as it was.
TEST_F(StatementJournals, ReplayThatCannotReadKeepsTheLog) {
    struct Case {
        const char* name;
        platform::Fault fault;
        int os_code;
    };
    // A segment that is missing or damaged is skipped with a warning, as seg_00009.dat was above,
    // because waiting would not help. These errors may pass, so they stop the replay instead.
    const Case cases[] = {
        {"segment open", {platform::FileOp::Open, EMFILE, "seg_00001.dat"}, EMFILE},
        {"segment read", {platform::FileOp::Read, EIO, "seg_00001.dat"}, EIO},
        {"short segment read", {platform::FileOp::Read, 0, "seg_00001.dat"}, EIO},
        {"log read", {platform::FileOp::Read, EIO, ".korvel-footer-rollbacks"}, EIO},
    };
    write_segment(seg(), 16, kAfter, 2);
    const std::string record = "db\tt\t" + seg().native() + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx().files().replace_atomic(rollback_log(), std::string_view(record));
        auto repl = std::make_shared<RecordingLog>();
        auto sink = std::make_shared<ReplicationSink>();
        // A receiver is attached, so an event sent before the error would show up in the check
        // below.
        sink->attach(repl);
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        log::ScopedCapture quiet;
        try {
            replay_footer_rollbacks(*make_test_context({}, faults, sink), dir_);
            ADD_FAILURE() << "replayed past an unreadable file";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.os_code(), c.os_code);
        }
        EXPECT_TRUE(repl->events().empty());
        // The record must still be there in full: it is the only note that this segment was rolled
        // back.
        EXPECT_EQ(platform::read_file_text(rollback_log()), record);
        // The next start sends it.
        replay_footer_rollbacks(*with_log(repl), dir_);
        ASSERT_EQ(repl->events().size(), 1u);
        EXPECT_EQ(repl->events()[0].bitmap, kAfter);
        EXPECT_EQ(platform::read_file_text(rollback_log()), "");
    }
}

TEST(DeleteBitmapEvents, NeedALogAPathWithDatabaseAndTableAndAUtf8Name) {
    auto repl = std::make_shared<RecordingLog>();
    // The pointers are kept in locals because the references below do not keep the contexts alive.
    StorageContextPtr with_ptr = with_log(repl);
    StorageContextPtr without_ptr = with_log(nullptr);
    const StorageContext& with = *with_ptr;
    const StorageContext& without = *without_ptr;
    std::vector<std::uint8_t> bitmap{1};
    // Three calls that must send nothing and must not throw: no log attached, a path without
    // database and table directories, and a file name that is not valid UTF-8.
    emit_delete_bitmap_event(without, "/data/db/t/seg_00001.dat", bitmap, 1);
    emit_delete_bitmap_event(with, "seg_00001.dat", bitmap, 1);
    emit_delete_bitmap_event(with, "/data/db/t/seg_\xFF.dat", bitmap, 1);
    EXPECT_TRUE(repl->events().empty());
    emit_delete_bitmap_event(with, "/data/db/t/seg_00001.dat", bitmap, 1);
    ASSERT_EQ(repl->events().size(), 1u);
    // Both names come from the path: the directory holding the segment is the table, and its
    // parent is the database.
    EXPECT_EQ(repl->events()[0].database, "db");
    EXPECT_EQ(repl->events()[0].table, "t");

}

}  // namespace
}  // namespace korvel::storage::segment::reader
