// Start-up of the segment manager: which directories are tables, what the repair of a table directory
// removes, recovers and keeps, the sequence seeds, and a retirement resumed at start-up killed at each step.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segdir_test_util.h"
#include "segment_manager_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/reader.h"
#include "storage/segment/replace_journal.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment_manager {
namespace {

using common::log::Level;
using testing::DataDirTest;

// The injector is moved on into the context. Without one a null pointer is passed, which is how
// the tests open a directory with no fault planned.
segment::StorageContextPtr startup_context(std::shared_ptr<platform::FaultInjector> faults = {}) {
    return segment::make_test_context({}, std::move(faults));
}

// Builds a context for this one call, so an injector planned for one open is not handed to the
// next. An exception from the open passes straight to the caller, which the fault tests rely on.
std::shared_ptr<SegmentManager> startup_open(const fs::path& data,
                                             std::shared_ptr<platform::FaultInjector> faults = {}) {
    return SegmentManager::open(startup_context(std::move(faults)), data);
}

// Creates the file or truncates an existing one, in binary mode so that the bytes land unchanged.
// The stream is a temporary and closes at the end of the statement, so the contents are on file
// before the caller goes on. The parent directory must exist already.
void startup_touch(const fs::path& path, std::string_view text = "x") {
    std::ofstream(path, std::ios::binary) << text;
}

// Lists one level only. The iterator gives entries in no fixed order, so the names are sorted, and
// an expected list must be sorted as well. Names stay raw native strings so that ones that are not
// UTF-8 can be compared too.
std::vector<std::string> startup_dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

// The look-up takes the path of a segment, not of a directory, so a file name is appended. That
// file need not exist: an empty table directory is found the same way.
bool startup_registered(const SegmentManager& m, const fs::path& table_dir) {
    return m.table_state_for_path(table_dir / "seg_00001.dat") != nullptr;
}

// Ids 0..n of the sealed segments as scans read them, in listing order.
std::vector<std::int64_t> startup_listed_ids(SegmentManager& m, const fs::path& table_dir) {
    // Ids are gathered without removing duplicates, so a row held by both an old segment and its
    // replacement would show up twice.
    std::vector<std::int64_t> out;
    for (const fs::path& p : m.list_sealed_segments("db", "t", table_dir)) {
        segment::SegmentReader r = segment::SegmentReader::open(m.ctx(), p, true);
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            // The bitmap comes from the reader as a whole while rows come one group at a time, so
            // the group's starting row is passed along to line the two up.
            types::RecordBatch b = segment::delete_bitmap::filter_deleted_rows(
                r.read_all_columns(g), r.row_group_starts()[g], r.delete_bitmap());
            const auto& ids = b.columns().front().materialized().as<types::Int64Array>().values;
            out.insert(out.end(), ids.begin(), ids.end());
        }
    }
    return out;
}

// Half-open: (0, 17) gives 0 to 16, and the result is empty when first is not below end.
std::vector<std::int64_t> startup_id_range(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = first; i < end; ++i) out.push_back(i);
    return out;
}

class ManagerOpen : public DataDirTest {};

// The path is never created, so the open has to treat a missing directory as holding no tables
// instead of throwing.
TEST_F(ManagerOpen, MissingDataDirectoryGivesAnEmptyRegistry) {
    auto m = startup_open(data_ / "absent");
    EXPECT_TRUE(m->table_states_snapshot().empty());
}

TEST_F(ManagerOpen, OnlyPlainDirectoriesOfTheRightNamesAreDatabasesAndTables) {
    // Parents are created along with each path, so "db/t" makes a database and a table in it. The
    // bytes 0xff and 0xfe never occur in valid UTF-8, which makes those names invalid wherever
    // they stand.
    for (const char* dir : {"wal/t", "meta/t", "pubsub/sub1", ".x/t", "db/t", "db/.hidden",
                            "db/.korvel-truncate-tombstones", "db/.korvel-drop-tombstones", "elsewhere/t",
                            "bad\xff/t", "db/bad\xfe", ".hidden\xff/t"}) {
        fs::create_directories(data_ / dir);
    }
    startup_touch(data_ / "plain");
    startup_touch(data_ / "db" / "plain_table");
    // The link points at a directory that itself counts as a database with a table, so "link/t"
    // can be turned down only for being reached through a link. The same holds for "db/linked",
    // whose target "db/t" is registered.
    fs::create_directory_symlink(data_ / "elsewhere", data_ / "link");
    fs::create_directory_symlink(data_ / "db" / "t", data_ / "db" / "linked");

    // The capture has to be in place before the open, because the warnings checked below are
    // logged while it runs.
    common::log::ScopedCapture capture;
    auto m = startup_open(data_);
    struct Case {
        const char* dir;
        bool table;
    } cases[] = {{"db/t", true},
                 {"pubsub/sub1", false},  // reliable subscription bookmarks, never a database
                 {"bad\xff/t", false},    // names no catalog can hold
                 {"db/bad\xfe", false},
                 {".hidden\xff/t", false},
                 {"db/.hidden", true},
                 {"elsewhere/t", true},
                 {"wal/t", false},
                 {"meta/t", false},
                 {".x/t", false},
                 {"link/t", false},
                 {"db/linked", false},
                 {"db/plain_table", false},
                 {"db/.korvel-truncate-tombstones", false},
                 {"db/.korvel-drop-tombstones", false}};
    for (const Case& c : cases) EXPECT_EQ(startup_registered(*m, data_ / c.dir), c.table) << c.dir;
    // The three are "db/t", "db/.hidden" and "elsewhere/t". The count catches a directory
    // registered under a path that the cases do not ask about.
    EXPECT_EQ(m->table_states_snapshot().size(), 3u);
    std::vector<std::string> skipped;
    for (const common::log::Event& e : capture.sink().events()) {
        if (e.message != "skipping directory whose name is not valid UTF-8") continue;
        EXPECT_EQ(e.level, Level::Warn);
        for (const auto& f : e.fields) {
            if (f.name == "kind") skipped.push_back(f.value);
        }
    }
    // The hidden one is skipped by its dot, without a word.
    std::sort(skipped.begin(), skipped.end());
    // "bad\xff" gives the one "database" and "db/bad\xfe" the one "table". A third entry would
    // mean that ".hidden\xff" had been reported too.
    EXPECT_EQ(skipped, (std::vector<std::string>{"database", "table"}));
}

TEST_F(ManagerOpen, CleaningRemovesLeftoversAndKeepsEverythingElse) {
    const fs::path table = data_ / "db" / "t";
    fs::create_directories(table);
    // Each name has a different ending or stem, so a pattern dropped from the clean-up shows as a
    // file left behind. Numbered endings count as well, as in "a.merge.tmp.1".
    const std::vector<std::string> removable = {"seg_00001.dat.compact_tmp",
                                                "seg_00001.meta.compact.tmp",
                                                "seg_00001.dat.update_tmp",
                                                "t.epoch.tmp",
                                                "seg_00001.dat.del.tmp",
                                                "seg_00002.dat.replace.tmp",
                                                "x.retire.tmp",
                                                ".tail_flush_a.tmp",
                                                "a.merge.tmp.1"};
    for (const std::string& n : removable) startup_touch(table / n);
    // These sit close to the removable names on purpose: ".tail_flush_a" differs from a leftover
    // only by the missing ".tmp", and the last one has a leftover's ending but a name that is not
    // UTF-8, which start-up leaves alone.
    const std::vector<std::string> kept = {".tail_flush_a", "seg_00001.dat", "seg_00001.meta",
                                           "\xff\xfe.compact_tmp"};
    // A real segment with ids 0 to 2, written after the loop above so that its name stands beside
    // its own leftovers. Those must go without taking the segment with them.
    segment::testing::write_id_segment(table / "seg_00001.dat", 0, 3);
    startup_touch(table / "seg_00001.meta");
    startup_touch(table / ".tail_flush_a");
    startup_touch(table / "\xff\xfe.compact_tmp");
    // In neither list: the file must be gone after the open, yet without the leftover warning. The
    // loop over the events checks that no other message or field mentions it.
    startup_touch(table / "seg_00009.dat.del");  // its segment is gone

    common::log::ScopedCapture capture;
    auto m = startup_open(data_);
    std::vector<std::string> expected_kept = kept;
    std::sort(expected_kept.begin(), expected_kept.end());
    EXPECT_EQ(startup_dir_names(table), expected_kept);

    std::vector<std::string> warned;
    for (const auto& e : capture.sink().events()) {
        if (e.message == "removed incomplete compact temporary file during startup") {
            EXPECT_EQ(e.level, Level::Warn);
            // The first field holds the path of the removed file. It is cut down to the name so
            // that it can be compared with the list above.
            warned.push_back(fs::path(e.fields.at(0).value).filename().native());
        } else {
            EXPECT_EQ(e.message.find("seg_00009"), std::string::npos) << e.message;
            for (const auto& f : e.fields) EXPECT_EQ(f.value.find("seg_00009"), std::string::npos);
        }
    }
    std::sort(warned.begin(), warned.end());
    std::vector<std::string> expected_removed = removable;
    std::sort(expected_removed.begin(), expected_removed.end());
    // Comparing whole sorted lists also catches a file that is warned about twice or removed
    // without a warning.
    EXPECT_EQ(warned, expected_removed);
}

TEST_F(ManagerOpen, SeedsBothCountersFromTheDirectory) {
    // The same names seed the same way whether the directory needs repair or not.
    for (bool with_leftover : {false, true}) {
        SCOPED_TRACE(with_leftover);
        const fs::path table = data_ / "db" / "t";
        // The second round must not start from what the first open left behind, so the whole data
        // directory is rebuilt.
        fs::remove_all(data_);
        fs::create_directories(table);
        fs::create_directories(data_ / "db" / "empty");
        // The highest number wins, not the count or the last name seen: segments 12 and 2 seed 12,
        // and partition "EU" with 3 and 1 seeds 3. In "p2024_0005.dat" the digits before the
        // underscore are the key and the 5 after it is the number.
        for (const char* n : {"seg_00012.dat", "seg_00002.dat", "seg_00012.meta", "pEU_0003.dat",
                              "pEU_0001.dat", "p2024_0005.dat"}) {
            startup_touch(table / n);
        }
        // Its number, 13, is above every real segment's. The expected seed stays 12, so a leftover
        // must not push the counter up.
        if (with_leftover) startup_touch(table / "seg_00013.dat.compact_tmp");

        auto m = startup_open(data_);
        auto state = m->table_state_for_path(table / "seg_00001.dat");
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->segment_seq(), 12u);
        EXPECT_EQ(state->partition_seq("EU"), 3u);
        EXPECT_EQ(state->partition_seq("2024"), 5u);
        // A partition with no file has no value at all, which differs from the 0 that an empty
        // directory gives the segment counter below.
        EXPECT_EQ(state->partition_seq("US"), std::nullopt);
        auto empty = m->table_state_for_path(data_ / "db" / "empty" / "seg_00001.dat");
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->segment_seq(), 0u);
    }
}

// seg_00001.dat (ids 0..10) and seg_00002.dat (10..17) replaced by seg_00003.dat (0..17).
class JournalsAtOpen : public DataDirTest {
  protected:
    fs::path seg(std::string_view name) const { return table_ / name; }
    // The last argument is a row count: 10 ids from 0, then 7 ids from 10. Together they are the
    // 17 ids that the tests write into the replacement, so old and new hold the same rows.
    void write_old_segments() const {
        segment::testing::write_id_segment(seg("seg_00001.dat"), 0, 10);
        segment::testing::write_id_segment(seg("seg_00002.dat"), 10, 7);
    }
    // The listed files are the same two each time. The name of the journal decides what it means:
    // "<target>.replace" depends on whether the target exists, while "x.retire" names no target.
    void write_journal(const fs::path& journal) const {
        std::vector<fs::path> listed = {seg("seg_00001.dat"), seg("seg_00002.dat")};
        segment::manager_core::write_replace_journal(segment::ctx(), journal, listed);
    }
    // The base set-up has to run first, since the table path is built from the data directory.
    void SetUp() override {
        DataDirTest::SetUp();
        table_ = data_ / "db" / "t";
        fs::create_directories(table_);
    }
    fs::path table_;
};

TEST_F(JournalsAtOpen, FinishesOrDiscardsEachJournal) {
    // The names in `after` are in sorted order, and no journal is among them, so in each of these
    // cases the journal itself must be gone too.
    struct Case {
        const char* name;
        const char* journal;
        bool readable;
        bool target;
        std::vector<std::string> after;
        const char* debug_event;
    };
    // The target's presence is what marks a replacement as committed. With seg_00003.dat there,
    // the two old segments are deleted; without it they stay and only the journal goes. A retire
    // journal needs no target, so its two segments are deleted and the directory ends up empty.
    const Case cases[] = {
        {"committed replace", "seg_00003.dat.replace", true, true, {"seg_00003.dat"}, nullptr},
        {"committed retire", "x.retire", true, false, {}, nullptr},
        {"uncommitted replace",
         "seg_00003.dat.replace",
         true,
         false,
         {"seg_00001.dat", "seg_00002.dat"},
         nullptr},
        {"unreadable uncommitted",
         "seg_00003.dat.replace",
         false,
         false,
         {"seg_00001.dat", "seg_00002.dat"},
         "discarding journal of a replacement whose rename never committed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(table_);
        fs::create_directories(table_);
        write_old_segments();
        if (c.target) segment::testing::write_id_segment(seg("seg_00003.dat"), 0, 17);
        if (c.readable) {
            write_journal(seg(c.journal));
        } else {
            // The text cannot be read as a journal, so the list of old segments is unknown. With
            // no target file nothing has replaced them, and dropping the journal loses nothing.
            startup_touch(seg(c.journal), "not a journal");
        }
        // Made anew for each case, so an event from an earlier case cannot satisfy the search
        // below.
        common::log::ScopedCapture capture;
        auto m = startup_open(data_);
        EXPECT_EQ(startup_dir_names(table_), c.after);
        if (c.debug_event) {
            auto events = capture.sink().events();
            auto it = std::find_if(events.begin(), events.end(),
                                   [&](const auto& e) { return e.message == c.debug_event; });
            ASSERT_NE(it, events.end());
            EXPECT_EQ(it->level, Level::Debug);
            EXPECT_EQ(it->fields.at(0).name, "journal");
            EXPECT_EQ(it->fields.at(0).value, seg(c.journal).native());
        }
    }
}

TEST_F(JournalsAtOpen, UnreadableCommittedJournalIsSetAsideAndBlocksTheListing) {
    write_old_segments();
    // The target exists, so the replacement counts as committed, and it holds the same ids 0 to 16
    // as the two old segments together.
    segment::testing::write_id_segment(seg("seg_00007.dat"), 0, 17);
    startup_touch(seg("seg_00007.dat.replace"), "garbage");

    common::log::ScopedCapture capture;
    auto m = startup_open(data_);
    // Nothing is deleted, as the unreadable journal cannot say which segments are old. It is
    // renamed instead of removed, which keeps the evidence and lets the listing below find the
    // problem.
    EXPECT_EQ(startup_dir_names(table_),
              (std::vector<std::string>{"seg_00001.dat", "seg_00002.dat", "seg_00007.dat",
                                        "seg_00007.dat.replace.corrupt"}));
    auto events = capture.sink().events();
    auto it =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.level == Level::Error; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->message,
              "replace journal is unreadable but the replacement had committed; the old segments it listed "
              "cannot be retired automatically and scans may double-count their rows until they are removed "
              "manually");
    // Fields are looked up by name, so their order does not matter. A missing one reads as an
    // empty string and fails its comparison.
    std::map<std::string, std::string> fields;
    for (const auto& f : it->fields) fields[f.name] = f.value;
    EXPECT_EQ(fields["journal"], seg("seg_00007.dat.replace").native());
    EXPECT_EQ(fields["preserved_as"], seg("seg_00007.dat.replace.corrupt").native());
    EXPECT_EQ(fields["preserved"], "true");
    EXPECT_EQ(fields["final_segment"], seg("seg_00007.dat").native());

    // The open itself succeeded; the listing is what refuses. Returning all three segments would
    // give each of the 17 ids twice.
    try {
        m->list_sealed_segments("db", "t", table_);
        ADD_FAILURE() << "listed a directory with a corrupt journal";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "unresolved corrupt segment retirement journal: " +
                                   seg("seg_00007.dat.replace.corrupt").native());
    }
}

// args: the data directory and the step the open dies at.
KORVEL_TEST_CHILD(startup_open_killed) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // The injector ends the process at the named step, so neither return below is reached when the
    // step is hit. A return of 2 means the open threw and 0 that it finished without passing the
    // step; the parent accepts neither.
    faults->kill_at(args.at(1));
    try {
        startup_open(args.at(0), faults);
    } catch (...) {
        return 2;
    }
    return 0;
}

// A child opening the directory dies at each step of the retirement it resumes; the next open finishes it.
TEST_F(JournalsAtOpen, KilledResumedRetirementIsFinishedByTheNextOpen) {
    for (const char* step :
         {"retire.after_journal_rename", "retire.after_segment_delete", "retire.before_journal_delete"}) {
        SCOPED_TRACE(step);
        fs::remove_all(table_);
        fs::create_directories(table_);
        write_old_segments();
        segment::testing::write_id_segment(seg("seg_00003.dat"), 0, 17);
        // With seg_00003.dat already written, this journal is a committed one, so the child's open
        // goes on to retire the two old segments and passes the steps listed above.
        write_journal(seg("seg_00003.dat.replace"));

        // The open runs in a process of its own because SIGKILL ends it with no destructor or
        // handler run, leaving the directory as a crash would.
        const pid_t pid = korvel::test::spawn_child("startup_open_killed", {data_.string(), step});
        ASSERT_GE(pid, 0);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        // Checks that the child really died at the step. A normal exit would leave a finished or
        // untouched directory, and the checks after it would prove nothing about resuming.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        auto m = startup_open(data_);
        EXPECT_EQ(startup_dir_names(table_), (std::vector<std::string>{"seg_00003.dat"}));
        // Names alone would not show damaged contents, so the rows are read back as well: ids 0 to
        // 16, each once and in order.
        EXPECT_EQ(startup_listed_ids(*m, table_), startup_id_range(0, 17));
    }
}

// Start-up over prepared table directories with one look-up, listing, open or read failing at each call in
// turn. An I/O error proves nothing about a file: whether the open fails with it or defers a step past it,
// no file that a clean start-up keeps is removed, cut or set aside on the error's word, and a clean open
// afterwards finishes the repair.
class StartUpFaults : public JournalsAtOpen {
  protected:
    using Files = std::map<std::string, std::string>;  // relative path -> bytes, "/" for a directory

    // A snapshot of the whole data directory, taken so that restore can rebuild it and two states
    // can be compared byte for byte. Empty directories are recorded too. A file must not consist
    // of just "/", as restore would take it for a directory.
    Files files_now() const {
        Files out;
        for (const auto& e : fs::recursive_directory_iterator(data_)) {
            const std::string rel = fs::relative(e.path(), data_).native();
            if (e.is_directory()) {
                out[rel] = "/";
                continue;
            }
            out[rel] = startup_read(e.path());
        }
        return out;
    }
    // The stream-buffer iterators copy each byte as it is, including white space and zeros, which
    // formatted reading would not.
    static std::string startup_read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Starts from an empty directory so that nothing an earlier open added survives. Contents are
    // written with their length, so zero bytes inside them are kept.
    void restore(const Files& files) const {
        fs::remove_all(data_);
        fs::create_directories(data_);
        for (const auto& [rel, bytes] : files) {
            if (bytes == "/") {
                fs::create_directories(data_ / rel);
            } else {
                fs::create_directories((data_ / rel).parent_path());
                startup_touch(data_ / rel, bytes);
            }
        }
    }
    // The names whose bytes differ between the two, or that only one has.
    static std::vector<std::string> differing(const Files& a, const Files& b) {
        // The first loop finds changed names and those only in `a`; the second adds those only in
        // `b`. A changed name is therefore listed once.
        std::vector<std::string> out;
        for (const auto& [name, bytes] : a) {
            auto it = b.find(name);
            if (it == b.end() || it->second != bytes) out.push_back(name);
        }
        for (const auto& [name, bytes] : b) {
            if (!a.contains(name)) out.push_back(name);
        }
        return out;
    }
    // The files a clean start-up keeps as they were that are gone or changed in `after`.
    static std::vector<std::string> lost(const Files& before, const Files& clean, const Files& after) {
        std::vector<std::string> out;
        for (const auto& [name, bytes] : before) {
            auto kept = clean.find(name);
            // Skips files that a clean start-up removes or rewrites, since a failed open may have
            // done so already. After a committed replacement, for example, the old seg_00001.dat
            // may be there or not, but seg_00003.dat must be unchanged.
            if (kept == clean.end() || kept->second != bytes) continue;
            auto now = after.find(name);
            if (now == after.end() || now->second != bytes) out.push_back(name);
        }
        return out;
    }
};

TEST_F(StartUpFaults, AnErrorFailsTheOpenAndRepairsOnlyWhatIsProven) {
    struct State {
        const char* name;
        std::function<void()> prepare;
    };
    const auto write_plain_delete_journal = [&](const char* segment) {
        segment::reader::write_delete_journal(
            segment::ctx(), seg(std::string(segment) + ".del"), segment::kDeleteJournalMagic,
            segment::encode_delete_journal_payload(32, segment::testing::footer_bytes(16)));
    };
    const State states[] = {
        {"delete journals, one beside its segment and one whose segment is gone",
         [&] {
             write_old_segments();
             write_plain_delete_journal("seg_00001.dat");
             write_plain_delete_journal("seg_00005.dat");
         }},
        {"committed replacement",
         [&] {
             write_old_segments();
             segment::testing::write_id_segment(seg("seg_00003.dat"), 0, 17);
             write_journal(seg("seg_00003.dat.replace"));
         }},
        {"uncommitted replacement",
         [&] {
             write_old_segments();
             write_journal(seg("seg_00003.dat.replace"));
         }},
        {"retirement",
         [&] {
             write_old_segments();
             // Lists only seg_00001.dat, unlike write_journal, so seg_00002.dat is a file that
             // must outlive every failed attempt.
             segment::manager_core::write_replace_journal(segment::ctx(), seg("x.retire"),
                                                          std::vector<fs::path>{seg("seg_00001.dat")});
         }},
        {"unfinished segments",
         [&] {
             write_old_segments();
             startup_touch(seg("seg_00004.dat"), "seg");  // too short for any footer
             segment::testing::write_id_segment(seg("seg_00005.dat"), 20, 3);
             // Opened for appending, so a complete segment with ids 20 to 22 stays in place and is
             // followed by eight extra bytes. The file then no longer ends with its own footer.
             std::ofstream(seg("seg_00005.dat"), std::ios::binary | std::ios::app) << std::string(8, '\xff');
         }},
        {"leftover temporary",
         [&] {
             write_old_segments();
             startup_touch(seg("seg_00001.dat.compact_tmp"));
         }},
    };
    struct Kind {
        platform::FileOp op;
        int error;  // 0: a short read
        int seen;   // the errno the open fails with
        const char* name;
    };
    // The open reports the injected errno unchanged, except for the short read: that has no errno
    // of its own, and the open is expected to fail with EIO.
    const Kind kinds[] = {
        {platform::FileOp::Stat, EIO, EIO, "look-up EIO"},    {platform::FileOp::Stat, ENOMEM, ENOMEM, "look-up ENOMEM"},
        {platform::FileOp::List, EIO, EIO, "listing EIO"},    {platform::FileOp::List, EMFILE, EMFILE, "listing EMFILE"},
        {platform::FileOp::Open, EMFILE, EMFILE, "open EMFILE"}, {platform::FileOp::Read, EIO, EIO, "read EIO"},
        {platform::FileOp::Read, 0, EIO, "short read"},
    };
    common::log::ScopedCapture quiet;
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        fs::remove_all(data_);
        fs::create_directories(table_);
        state.prepare();
        const Files before = files_now();
        // The fault-free run that sets the standard. The returned manager is dropped at the end of
        // the statement, before the second snapshot is taken.
        startup_open(data_);
        const Files clean = files_now();
        // A state that start-up leaves alone would let the checks below pass without any repair
        // being tested.
        ASSERT_FALSE(differing(before, clean).empty()) << "the state needs no repair";
        std::size_t failed = 0;
        for (const Kind& kind : kinds) {
            // Lets `skip` calls of this kind through and fails the next one. If an open makes
            // three such calls, skips 0 to 2 hit them in turn and skip 3 hits none, which ends the
            // loop, so no count needs to be kept here.
            for (std::uint32_t skip = 0;; ++skip) {
                SCOPED_TRACE(std::string(kind.name) + " #" + std::to_string(skip + 1));
                // The previous round ended with a finished repair, so the unrepaired state has to
                // be put back before each attempt.
                restore(before);
                auto faults = std::make_shared<platform::FaultInjector>();
                faults->add({kind.op, kind.error, "", skip, 1});
                // Stays empty when the open gets past the fault and leaves a step for later. That
                // is allowed, and the checks on the files apply all the same.
                std::optional<int> error;
                try {
                    startup_open(data_, faults);
                } catch (const DbError& e) {
                    EXPECT_EQ(e.kind(), ErrorKind::Io) << e.display();
                    error = e.os_code();
                }
                // Must come after the open, since only then is it known whether the planned fault
                // was reached.
                if (faults->injected() == 0) break;
                if (error) {
                    ++failed;
                    EXPECT_EQ(*error, kind.seen);
                }
                EXPECT_EQ(lost(before, clean, files_now()), std::vector<std::string>{});
                startup_open(data_);
                // Compares with the fault-free result in both directions: the failed attempt may
                // leave neither unfinished work nor extra files behind.
                EXPECT_EQ(differing(files_now(), clean), std::vector<std::string>{}) << "the clean start-up after it";
            }
        }
        // Single faults may be deferred, but if none made the open fail for this state, errors
        // would be going unreported.
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
}  // namespace korvel::storage::segment_manager
