// The file layer's directory work: look-ups with their errno, descriptors of directories, whole-tree removal,
// one-level creation, staged replacements and plain sequential reads, each with its faults.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_bytes.h"

namespace korvel::platform {
namespace {

using test_bytes::bytes_of;

// Unlike a fixture that makes its injector on demand, this one gives each test a layer with an
// injector from the start. Without a scripted fault or hook files_ works on the real directory as
// usual.
class TreeDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvel-platform-tree-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        faults_ = std::make_shared<FaultInjector>();
        // files_ and faults_ refer to the same injector, so tests can add faults, clear them or
        // set hooks while files_ is in use.
        files_ = FileLayer(faults_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // dir_/t: a/1, a/b/2, a/b/c/ (empty), a link to a directory outside the tree, a file at the top.
    void make_tree() {
        // Existing directories are accepted here, so a test can build the tree again after
        // removing "t" while "outside" is still there.
        fs::create_directories(dir_ / "t" / "a" / "b" / "c");
        fs::create_directories(dir_ / "outside");
        // A layer without the injector, so building the tree neither uses up a scripted fault nor
        // fails on one.
        FileLayer plain;
        plain.replace_atomic(dir_ / "outside" / "kept", std::string_view("k"));
        plain.replace_atomic(dir_ / "t" / "top", std::string_view("x"));
        plain.replace_atomic(dir_ / "t" / "a" / "1", std::string_view("1"));
        plain.replace_atomic(dir_ / "t" / "a" / "b" / "2", std::string_view("2"));
        // Throws if the link already exists, so "t" must be gone before make_tree runs a second
        // time.
        fs::create_directory_symlink(dir_ / "outside", dir_ / "t" / "a" / "link");
    }
    // Returns -1 when f does not throw, so a failure that was expected but did not happen shows up
    // as a mismatch.
    int os_code_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            return e.os_code();
        }
        return -1;
    }

    fs::path dir_;
    std::shared_ptr<FaultInjector> faults_;
    FileLayer files_;
};

TEST_F(TreeDir, LookupsTellKindIdentityAndErrno) {
    make_tree();
    // stat_or_error returns its outcome instead of throwing: either a stat or the errno that
    // explains why there is none.
    const StatResult top = files_.stat_or_error(dir_ / "t" / "top");
    ASSERT_TRUE(top.stat);
    EXPECT_EQ(top.stat->kind, FileKind::Regular);
    EXPECT_EQ(top.stat->size, 1u);
    EXPECT_EQ(files_.stat_or_error(dir_ / "missing").error, ENOENT);
    // "top" is a regular file, so a path below it fails with ENOTDIR rather than ENOENT.
    EXPECT_EQ(files_.stat_or_error(dir_ / "t" / "top" / "below").error, ENOTDIR);
    // Both are absence to `stat`.
    EXPECT_FALSE(files_.stat(dir_ / "missing"));
    EXPECT_FALSE(files_.exists(dir_ / "t" / "top" / "below"));
    // A link: followed by `stat`, reported by `symlink_stat`.
    EXPECT_EQ(files_.stat(dir_ / "t" / "a" / "link")->kind, FileKind::Directory);
    EXPECT_EQ(files_.symlink_stat(dir_ / "t" / "a" / "link").stat->kind, FileKind::Link);
    // Resolved from a directory descriptor: the same file as by its whole path.
    const File dir = files_.open_directory(dir_ / "t" / "a");
    const StatResult one = files_.stat_at(dir, "1");
    ASSERT_TRUE(one.stat);
    // Device and inode together identify a file. The inode is compared with a look-up by path, the
    // device with the stat of an open descriptor.
    EXPECT_EQ(one.stat->inode, files_.stat(dir_ / "t" / "a" / "1")->inode);
    EXPECT_EQ(one.stat->device, files_.open(dir_ / "t" / "a" / "1", OpenMode::Read).stat().device);
    EXPECT_EQ(files_.stat_at(dir, "none").error, ENOENT);
    // A regular file must not pass for a directory, even though it could be opened.
    EXPECT_EQ(os_code_of([&] { files_.open_directory(dir_ / "t" / "top"); }), ENOTDIR);

    // Times 0 keeps the fault active for the look-ups that follow. It also hits stat_at, which is
    // given only "1", so the fragment is matched against the directory's path joined with the
    // name.
    faults_->add({FileOp::Stat, EACCES, "/a/1", 0, 0});
    EXPECT_EQ(files_.stat_or_error(dir_ / "t" / "a" / "1").error, EACCES);
    EXPECT_EQ(files_.stat_at(dir, "1").error, EACCES);
    // EACCES leaves open whether the file exists, so it must not count as absence.
    EXPECT_FALSE(files_.stat_or_error(dir_ / "t" / "a" / "1").absent());
    // A look-up that failed is no answer about the file: `stat` and `exists` throw it.
    EXPECT_EQ(os_code_of([&] { (void)files_.stat(dir_ / "t" / "a" / "1"); }), EACCES);
    EXPECT_EQ(os_code_of([&] { (void)files_.exists(dir_ / "t" / "a" / "1"); }), EACCES);
    // Opening a directory counts as FileOp::Open. The Stat fault above is still active but does
    // not match this operation.
    faults_->add({FileOp::Open, EMFILE, "/t/a"});
    EXPECT_EQ(os_code_of([&] { files_.open_directory(dir_ / "t" / "a"); }), EMFILE);
}

TEST_F(TreeDir, RemoveAllTakesTheTreeButNotWhatALinkPointsAt) {
    make_tree();
    files_.remove_all(dir_ / "t");
    EXPECT_FALSE(fs::exists(dir_ / "t"));
    // The link inside the tree was removed as a link and not descended into.
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "kept"));
    // Nothing there, a plain file, a link to a directory: each is removed as what it is.
    files_.remove_all(dir_ / "t");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "l");
    files_.remove_all(dir_ / "l");
    // symlink_status looks at the link itself, where fs::exists would follow it.
    EXPECT_EQ(fs::symlink_status(dir_ / "l").type(), fs::file_type::not_found);
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "kept"));
    files_.remove_all(dir_ / "outside" / "kept");
    EXPECT_FALSE(fs::exists(dir_ / "outside" / "kept"));
}

TEST_F(TreeDir, RemoveAllStopsAtTheFirstFault) {
    struct Case {
        const char* name;
        Fault fault;
        int os_code;
    };
    // The path fragment picks the step that fails. Removing a directory counts as FileOp::Unlink
    // too, as the "/a/b/c" row shows. In the listing row "/a/b" also matches "/a/b/c", but
    // whichever is listed first gives the same errno.
    const Case cases[] = {
        {"file unlink", {FileOp::Unlink, EBUSY, "/b/2"}, EBUSY},
        {"directory removal", {FileOp::Unlink, EIO, "/a/b/c"}, EIO},
        {"listing", {FileOp::List, EMFILE, "/a/b"}, EMFILE},
        {"look-up", {FileOp::Stat, EACCES, "/t/a"}, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_tree();
        faults_->clear();
        faults_->add(c.fault);
        EXPECT_EQ(os_code_of([&] { files_.remove_all(dir_ / "t"); }), c.os_code);
        // A directory can go only once it is empty, so "t" itself is last and outlives a failure
        // at any step below it.
        EXPECT_TRUE(fs::exists(dir_ / "t"));
        faults_->clear();
        // A second attempt must cope with a tree that is already partly removed. It also clears
        // the way for the next case, where make_tree needs the link's name to be free.
        EXPECT_TRUE(files_.try_remove_all(dir_ / "t"));
        EXPECT_FALSE(fs::exists(dir_ / "t"));
    }
}

TEST_F(TreeDir, CreateDirectoryMakesOneLevelAndRefusesATakenName) {
    files_.create_directory(dir_ / "one");
    EXPECT_TRUE(fs::is_directory(dir_ / "one"));
    EXPECT_EQ(os_code_of([&] { files_.create_directory(dir_ / "one"); }), EEXIST);
    EXPECT_EQ(os_code_of([&] { files_.create_directory(dir_ / "no" / "parent"); }), ENOENT);
    faults_->add({FileOp::Mkdir, ENOSPC, "two"});
    EXPECT_EQ(os_code_of([&] { files_.create_directory(dir_ / "two"); }), ENOSPC);
    faults_->add({FileOp::Mkdir, EACCES, "three"});
    // Both levels contain "three" in their path, so the fault hits whichever directory is made
    // first, and nothing may remain.
    EXPECT_EQ(os_code_of([&] { files_.create_directories(dir_ / "three" / "four"); }), EACCES);
    EXPECT_FALSE(fs::exists(dir_ / "two"));
    EXPECT_FALSE(fs::exists(dir_ / "three"));
}

TEST_F(TreeDir, StagedReplaceIsInPlaceOnlyOnceCommitted) {
    FileLayer plain;
    plain.replace_atomic(dir_ / "t", std::string_view("old"));
    const auto entries = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().native());
        return out;
    };
    {
        // stage_replace returns once the callback's text is in the temporary, with the target
        // untouched. Leaving the scope without commit() drops the staged text and removes the
        // temporary.
        StagedReplace staged = files_.stage_replace(dir_ / "t", [](File& f) { f.write_all(bytes_of("new")); },
                                                    {.temp_path = dir_ / "t.tmp", .before_rename_step = {}});
        EXPECT_EQ(read_file_text(staged.temp_path()), "new");
        EXPECT_EQ(read_file_text(dir_ / "t"), "old");
    }
    EXPECT_EQ(entries(), std::set<std::string>{"t"});

    std::vector<std::string> steps;
    faults_->on_crash_point([&](std::string_view s) { steps.emplace_back(s); });
    // An empty temp_path leaves the choice of name to the layer.
    StagedReplace staged = files_.stage_replace(dir_ / "t", [](File& f) { f.write_all(bytes_of("new")); },
                                                {.temp_path = {}, .before_rename_step = "t.before_rename"});
    // The move hands over the temporary, so the commit goes through the new object. The old one
    // lives to the end of the test and must not disturb the result when it is destroyed.
    StagedReplace moved = std::move(staged);
    moved.commit();
    EXPECT_TRUE(moved.renamed());
    EXPECT_EQ(steps, std::vector<std::string>{"t.before_rename"});
    EXPECT_EQ(read_file_text(dir_ / "t"), "new");
    EXPECT_EQ(entries(), std::set<std::string>{"t"});

    // A rename that fails leaves the old content and no temporary; a failed directory sync is reported
    // after the rename.
    faults_->add({FileOp::Rename, EIO});
    StagedReplace refused = files_.stage_replace(dir_ / "t", [](File& f) { f.write_all(bytes_of("newer")); });
    EXPECT_EQ(os_code_of([&] { refused.commit(); }), EIO);
    // Both failing commits report EIO, so renamed() is what tells the caller whether the target
    // still has its old content.
    EXPECT_FALSE(refused.renamed());
    refused = files_.stage_replace(dir_ / "t", [](File& f) { f.write_all(bytes_of("newest")); });
    // The target and the newly staged temporary. A third entry would mean that the refused commit
    // had left its own behind.
    EXPECT_EQ(entries().size(), 2u);
    faults_->add({FileOp::SyncDir, EIO});
    EXPECT_EQ(os_code_of([&] { refused.commit(); }), EIO);
    EXPECT_TRUE(refused.renamed());
    EXPECT_EQ(read_file_text(dir_ / "t"), "newest");
    EXPECT_EQ(entries(), std::set<std::string>{"t"});
}

TEST_F(TreeDir, ReadSomeAndTheNoWaitOpen) {
    FileLayer plain;
    plain.replace_atomic(dir_ / "f", std::string_view("abcdef"));
    File f = files_.open(dir_ / "f", OpenMode::ReadNoWait);
    std::uint8_t buf[4];
    // Six bytes through a buffer of four: 4, then 2, then 0. A short count is not an error, and 0
    // marks the end of the file.
    EXPECT_EQ(f.read_some(buf), 4u);
    EXPECT_EQ(f.read_some(buf), 2u);
    EXPECT_EQ(f.read_some(buf), 0u);
    faults_->add({FileOp::Read, EIO});
    EXPECT_EQ(os_code_of([&] { files_.open(dir_ / "f", OpenMode::Read).read_some(buf); }), EIO);
    // A FIFO nobody writes to opens at once.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A plain blocking open for reading would wait here until some process opened the FIFO for
    // writing.
    File fifo = files_.open(dir_ / "fifo", OpenMode::ReadNoWait);
    EXPECT_EQ(fifo.stat().kind, FileKind::Other);
}

TEST_F(TreeDir, CallHookSeesEveryCheckedCall) {
    std::vector<FileOp> ops;
    faults_->on_call([&](FileOp op, const fs::path& p) {
        // The filter keeps out the calls made for "x" and its temporary.
        if (p.filename() == "seen") ops.push_back(op);
    });
    files_.replace_atomic(dir_ / "x", std::string_view("x"));
    files_.create_directory(dir_ / "seen");
    (void)files_.stat(dir_ / "seen");
    files_.remove_all(dir_ / "seen");
    // Mkdir comes from create_directory and the first Stat from the explicit look-up. remove_all
    // adds the rest: a Stat to learn the kind, a List for the entries, and an Unlink for the
    // directory itself.
    EXPECT_EQ(ops, (std::vector<FileOp>{FileOp::Mkdir, FileOp::Stat, FileOp::Stat, FileOp::List, FileOp::Unlink}));
}

}  // namespace
}  // namespace korvel::platform
