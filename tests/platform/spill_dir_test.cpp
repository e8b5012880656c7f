// The private spill directory: who may own it, how its files are made and locked, and what a sweep takes.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/spill_dir.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// The cast makes the product 64-bit: 86,400 * 1,000,000,000 is 86,400,000,000,000, far past a
// 32-bit int.
constexpr std::int64_t kDayNs = std::int64_t{86'400} * 1'000'000'000;

class SpillDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes running side by side apart; a tree
        // left under the same name is cleared before use.
        root_ = fs::temp_directory_path() / ("korvel-spilldir-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Emptying a directory takes write and search permission on it, so the owner's bits are
        // put back before the delete.
        fs::permissions(root_, fs::perms::owner_all);
        fs::remove_all(root_);
    }
    // The name open() falls back to when "korvel-spill" is refused; the effective user id in it
    // keeps users apart.
    fs::path own_name() const { return root_ / ("korvel-spill-" + std::to_string(::geteuid())); }
    static std::set<std::string> names(const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        // lstat does not follow a link, so a link would show its own mode. The mask drops the file
        // type and keeps the permission bits.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // A plain file `name` in `dir` last modified at `mtime_ns`.
    static void plant(const fs::path& dir, const std::string& name, std::int64_t mtime_ns) {
        const fs::path p = dir / name;
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // futimens takes the access time first and the modification time second; both get the same
        // instant, split into whole seconds and the nanoseconds left over.
        const timespec times[2] = {{mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000},
                                   {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }

    fs::path root_;
};

TEST_F(SpillDirTest, MakesAPrivateDirectoryAndPrivateLockedFiles) {
    const auto dir = SpillDirectory::open(FileLayer(), root_ / "missing" / "parents");
    EXPECT_EQ(dir->path(), root_ / "missing" / "parents" / "korvel-spill");
    EXPECT_EQ(mode_of(dir->path()), 0700u);

    File f = dir->create_locked("spill-a.dat");
    EXPECT_EQ(mode_of(dir->path() / "spill-a.dat"), 0600u);
    EXPECT_EQ(dir->size_of("spill-a.dat"), 0u);
    // Another open of the file cannot take its lock while the owner lives.
    const int other = ::open((dir->path() / "spill-a.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // flock locks belong to the open file description, so a second open conflicts even within one
    // process, and LOCK_NB returns the refusal at once instead of blocking the test.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW((void)dir->create_locked("spill-a.dat"), DbError);  // names are never taken twice
    // Replacing the owner's File ends its lock, which the descriptor opened above can then take.
    f = File();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    dir->remove("spill-a.dat");
    dir->remove("spill-a.dat");  // a second delete is no error
    EXPECT_TRUE(names(dir->path()).empty());
    // A missing file gives an empty optional, where the empty file above gave 0.
    EXPECT_FALSE(dir->size_of("spill-a.dat").has_value());
}

TEST_F(SpillDirTest, RefusesASharedNameItDoesNotOwnAlone) {
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        // Runs inside the loop after both names are cleared, so no case sees what an earlier one
        // planted.
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"a link to another directory",
         [&] { fs::create_directory_symlink(elsewhere, root_ / "korvel-spill"); }},
        {"group and other bits",
         [&] {
             // The umask can narrow the mode a new directory gets, so chmod sets the exact bits
             // afterwards.
             fs::create_directory(root_ / "korvel-spill");
             ::chmod((root_ / "korvel-spill").c_str(), 0755);
         }},
        {"a plain file", [&] { plant(root_, "korvel-spill", 0); }},
        {"another owner",
         [&] {
             // The mode is private here, which leaves the foreign owner as the only ground for
             // refusal.
             fs::create_directory(root_ / "korvel-spill");
             ::chmod((root_ / "korvel-spill").c_str(), 0700);
             ASSERT_EQ(::chown((root_ / "korvel-spill").c_str(), ::geteuid() + 1, ::getegid()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a planted link itself and not what it points to, so elsewhere
        // outlives each case.
        fs::remove_all(root_ / "korvel-spill");
        fs::remove_all(own_name());
        c.plant();
        const auto dir = SpillDirectory::open(FileLayer(), root_);
        EXPECT_EQ(dir->path(), own_name());
        File f = dir->create_locked("spill-b.dat");
        EXPECT_TRUE(fs::exists(own_name() / "spill-b.dat"));
        EXPECT_TRUE(names(elsewhere).empty());  // nothing went through the planted name
    }
    // Both names refused: no directory at all.
    fs::remove_all(own_name());
    // With a link at the shared name and at the user's own name, open() has nothing left to fall
    // back to and must throw.
    fs::create_directory_symlink(elsewhere, own_name());
    try {
        (void)SpillDirectory::open(FileLayer(), root_);
        ADD_FAILURE() << "a spill directory was accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    EXPECT_TRUE(names(elsewhere).empty());
}

TEST_F(SpillDirTest, SweepTakesOnlyUnownedSpillFilesPastTheAge) {
    const auto dir = SpillDirectory::open(FileLayer(), root_);
    const fs::path d = dir->path();
    // One clock reading feeds both the planted times and the sweep, so the ages are exact to the
    // nanosecond.
    const std::int64_t now = realtime_now_ns();
    plant(d, "spill-x.tmp", now - kDayNs);       // exactly a day: stays
    plant(d, "spill-y.tmp", now - kDayNs - 1);   // a nanosecond more: goes
    plant(d, "spill-", now - 2 * kDayNs);        // the bare prefix: goes
    plant(d, "spillx", now - 2 * kDayNs);        // no hyphen: stays
    plant(d, "spill-future.dat", now + kDayNs);  // modified in the future: stays
    // The directory and the link carry the prefix but are no plain files; the second sweep, which
    // ignores age, shows that their kind alone keeps them.
    fs::create_directory(d / "spill-dir");
    ::utimensat(AT_FDCWD, (d / "spill-dir").c_str(), nullptr, 0);
    fs::create_symlink(d / "spillx", d / "spill-link");
    File owned = dir->create_locked("spill-owned.dat");
    const timespec old[2] = {{(now - 2 * kDayNs) / 1'000'000'000, 0},
                             {(now - 2 * kDayNs) / 1'000'000'000, 0}};
    ASSERT_EQ(::futimens(owned.fd(), old), 0);  // old, but its owner lives: stays

    dir->sweep(now, kDayNs);
    EXPECT_EQ(names(d), (std::set<std::string>{"spill-x.tmp", "spillx", "spill-future.dat", "spill-dir",
                                               "spill-link", "spill-owned.dat"}));

    // Without an age test every unowned spill file goes, the owned one stays.
    dir->sweep(now, -1);
    // The future file is minus one day old, which is not above -1 either; it goes because a
    // negative limit turns the age test off instead of being compared.
    EXPECT_EQ(names(d), (std::set<std::string>{"spillx", "spill-dir", "spill-link", "spill-owned.dat"}));
}

}  // namespace
}  // namespace korvel::platform
