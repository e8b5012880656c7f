/*
 * Tests how segment replacement and retirement behave while readers hold pins on a directory.
 * Publishing writes a journal, renames the finished output to its target and then retires the old
 * segments; a retirement hides them from listings at once but leaves the deletion to the release
 * of the last pin. The pins and the queued retirements live in one shared state per directory,
 * found through a canonical key. Most checks therefore compare two views: what list_segments
 * returns and what is really on disk.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "segdir_test_util.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment/snapshot.h"

namespace korvel::storage::segment::snapshot {
namespace {

namespace log = common::log;
using testing::touch;
using testing::write_segment;

class CountingManager : public SegmentManagerHooks {
  public:
    // Keeps the paths in call order, so a test can compare them with the list of old segments.
    void invalidate_segment_caches(const fs::path& segment) override { invalidated.push_back(segment); }
    std::vector<fs::path> invalidated;
};

class Snapshots : public testing::ScratchDir {
  protected:
    fs::path p(const char* name) const { return dir_ / name; }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const fs::path& s : list_segments(ctx(), dir_)) out.push_back(s.filename().native());
        return out;
    }
    // The raw directory content, journals and sidecars included. Set beside listed(), it shows
    // segments that are hidden but not yet deleted.
    std::set<std::string> files() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().native());
        return out;
    }
    // seg_00001.dat and seg_00002.dat with sidecars, and a finished compaction output.
    void old_segments_and_output() {
        write_segment(p("seg_00001.dat"), 10);
        write_segment(p("seg_00002.dat"), 10);
        touch(p("seg_00001.meta"));
        touch(p("seg_00002.meta"));
        write_segment(p("out.compact_tmp"), 20);
    }
    CountingManager manager_;
};

TEST_F(Snapshots, EveryWayOfWritingADirectoryIsOneState) {
    fs::create_directories(p("real"));
    fs::create_directory_symlink(p("real"), p("link"));
    // Compares the state objects themselves. Two spellings that led to two states would let a
    // retirement under one miss a pin taken under the other.
    auto a = directory_state(ctx(), p("real"));
    EXPECT_EQ(directory_state(ctx(), p("link")), a);
    EXPECT_EQ(directory_state(ctx(), dir_ / "link" / ".." / "real" / ""), a);
    fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(directory_state(ctx(), "real"), a);
    // The working directory belongs to the whole process, so it is put back before anything else
    // runs.
    fs::current_path(cwd);

    fs::path later = p("link") / "not" / "yet";
    fs::path key = canonical_directory_key(ctx(), later);
    // For a path that does not exist yet, the existing part is resolved through the link and the
    // rest appended: link/not/yet becomes real/not/yet. The key has to be the same once the
    // directories are created, or state taken earlier would no longer be found.
    EXPECT_EQ(key, p("real") / "not" / "yet");
    fs::create_directories(later);
    EXPECT_EQ(canonical_directory_key(ctx(), later), key);
}

TEST_F(Snapshots, PublicationUnderAPinHidesTheOldSegmentsUntilTheLastRelease) {
    old_segments_and_output();
    std::vector<fs::path> old{p("seg_00001.dat"), p("seg_00002.dat")};
    {
        SegmentPin pin = pin_segments(ctx(), dir_);
        EXPECT_EQ(pin.segments(), old);
        std::optional<SegmentPin> copy = pin;
        EXPECT_EQ(directory_state(ctx(), dir_)->pin_count, 1u);  // copies share one pin
        publish_replacement(ctx(), dir_, p("seg_00003.dat"), p("out.compact_tmp"), old, manager_);
        EXPECT_EQ(manager_.invalidated, old);
        // Drops one of two handles on the same pin, so the old files must still be there in the
        // checks below.
        copy.reset();
        EXPECT_EQ(listed(), (std::vector<std::string>{"seg_00003.dat"}));
        // Still pinned: the data files and sidecars remain, and seg_00003.dat.retire is what keeps
        // them out of the listing. The .replace journal has already been renamed to it.
        EXPECT_EQ(files(),
                  (std::set<std::string>{"seg_00001.dat", "seg_00002.dat", "seg_00001.meta", "seg_00002.meta",
                                         "seg_00003.dat", "seg_00003.dat.retire"}));
    }
    EXPECT_EQ(files(), (std::set<std::string>{"seg_00003.dat"}));
}

TEST_F(Snapshots, RetirementsQueuedUnderTwoPinsRunInOrderAtTheLastRelease) {
    for (const char* n : {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat"}) write_segment(p(n), 1);
    std::optional<SegmentPin> first = pin_directory(ctx(), dir_);
    std::optional<SegmentPin> second = pin_directory(ctx(), dir_);
    // pin_directory holds back deletion without taking a list of segments, unlike pin_segments
    // above.
    EXPECT_TRUE(first->segments().empty());
    retire_segments(ctx(), dir_, {p("seg_00001.dat")}, manager_);
    retire_segments(ctx(), dir_, {p("seg_00002.dat")}, manager_);
    EXPECT_EQ(listed(), (std::vector<std::string>{"seg_00003.dat"}));
    EXPECT_EQ(directory_state(ctx(), dir_)->pending.size(), 2u);
    // One pin is left, so releasing this one must run neither of the two queued retirements.
    first.reset();
    EXPECT_TRUE(fs::exists(p("seg_00001.dat")));
    second.reset();
    EXPECT_EQ(files(), (std::set<std::string>{"seg_00003.dat"}));
}

TEST_F(Snapshots, PublicationChecksComeBeforeAnyWrite) {
    struct Case {
        std::string name;
        const char* existing;
        std::string message;
    };
    // The sidecar is checked as well as the data file: a stale seg_00003.meta would otherwise end
    // up beside a new segment it does not describe.
    const Case cases[] = {
        {"target exists", "seg_00003.dat", "segment target already exists: "},
        {"target sidecar exists", "seg_00003.meta", "segment meta target already exists: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_segments_and_output();
        touch(p(c.existing));
        auto before = files();
        try {
            publish_replacement(ctx(), dir_, p("seg_00003.dat"), p("out.compact_tmp"), {p("seg_00001.dat")},
                                manager_);
            ADD_FAILURE();
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), c.message + p(c.existing).native());
        }
        // Nothing was journaled, renamed or removed, so the caller can still use its output and
        // its old segments.
        EXPECT_EQ(files(), before);
    }
    // An unreadable source fails as its footer read does, before the journal.
    touch(p("bad.compact_tmp"));
    // The touched source is empty and has no footer to read.
    EXPECT_THROW(publish_replacement(ctx(), dir_, p("seg_00004.dat"), p("bad.compact_tmp"), {}, manager_), DbError);
    EXPECT_FALSE(fs::exists(p("seg_00004.dat.replace")));
}

TEST_F(Snapshots, FailedRenameLeavesNoJournal) {
    old_segments_and_output();
    // The source vanishes between the journal and the rename.
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->on_crash_point([&](std::string_view step) {
        // At this step the journal is on disk and the rename is still to come, so removing the
        // source makes the rename fail.
        if (step == "publish.after_journal") fs::remove(p("out.compact_tmp"));
    });
    EXPECT_THROW(publish_replacement(*make_test_context({}, faults), dir_, p("seg_00003.dat"), p("out.compact_tmp"),
                                     {p("seg_00001.dat")}, manager_),
                 DbError);
    EXPECT_FALSE(fs::exists(p("seg_00003.dat.replace")));
    // seg_00001.dat was named in the journal and is still listed: a replacement that fails before
    // its rename retires nothing.
    EXPECT_EQ(listed(), (std::vector<std::string>{"seg_00001.dat", "seg_00002.dat"}));
}

TEST_F(Snapshots, UndeletableSegmentDefersItsRetirement) {
    fs::create_directories(p("seg_00001.dat") / "sub");  // a non-empty directory does not unlink
    touch(p("seg_00001.meta"));
    write_segment(p("seg_00002.dat"), 1);
    log::ScopedCapture cap;
    // seg_00099.dat does not exist, and a name that is already gone must not stop the others from
    // being retired.
    retire_segments(ctx(), dir_, {p("seg_00001.dat"), p("seg_00002.dat"), p("seg_00099.dat")}, manager_);
    EXPECT_TRUE(cap.sink().contains("segment retirement deferred"));
    auto left = files();
    EXPECT_TRUE(left.contains("seg_00001.dat"));
    // The sidecar stays as long as its data file cannot be removed.
    EXPECT_TRUE(left.contains("seg_00001.meta"));
    EXPECT_FALSE(left.contains("seg_00002.dat"));
    // The journal's name is chosen inside retire_segments, so it is found by its ending. It must
    // outlive the failed deletion, because it is what hides seg_00001.dat in the listing below.
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".retire"); }),
        1);
    EXPECT_TRUE(listed().empty());
}

TEST_F(Snapshots, SegmentTargetedByAPendingReplacementStays) {
    write_segment(p("seg_00003.dat"), 1);
    // Commit is judged by whether the target exists. Deleting seg_00003.dat now would make this
    // replacement look as if it had never happened, and its journal would then be ignored.
    touch(p("seg_00003.dat.replace"));
    retire_segments(ctx(), dir_, {p("seg_00003.dat")}, manager_);
    EXPECT_TRUE(fs::exists(p("seg_00003.dat")));
    auto left = files();
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".retire"); }),
        1);
}

TEST_F(Snapshots, ResumedRetirementFinishesAndRenamesItsJournal) {
    write_segment(p("seg_00001.dat"), 1);
    write_segment(p("seg_00005.dat"), 2);
    // Builds by hand what an interruption after the rename leaves: the target in place, the old
    // segment still there and the journal not yet renamed.
    manager_core::write_replace_journal(ctx(), p("seg_00005.dat.replace"),
                                        std::vector<fs::path>{p("seg_00001.dat")});
    {
        SegmentPin pin = pin_directory(ctx(), dir_);
        resume_retirement(ctx(), dir_, p("seg_00005.dat.replace"), {p("seg_00001.dat")});
        // The rename does not wait for the pin, though the deletion does. A .retire journal counts
        // as committed whether or not its target exists.
        EXPECT_TRUE(fs::exists(p("seg_00005.dat.retire")));
        EXPECT_TRUE(fs::exists(p("seg_00001.dat")));
    }
    EXPECT_EQ(files(), (std::set<std::string>{"seg_00005.dat"}));
}

}  // namespace
}  // namespace korvel::storage::segment::snapshot
