/*
 * Checks the platform layer against real files in a scratch directory: atomic replacement, open
 * modes, flushing, mapping and listing, and apart from files also thread names, errno classes and
 * UUID text. A test that needs a failure builds a FileLayer on a shared FaultInjector, scripts a
 * fault on it, and compares the errno or display text of the DbError that comes out. Replace tests
 * then compare the directory's names as well, so a leftover temporary shows up as an extra entry.
 * A scripted fault is used up by matching calls, so set-up writes either go through a layer
 * without an injector or come before the fault is added.
 */
#include <cerrno>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/thread_name.h"
#include "platform/uuid.h"
#include "platform/test_bytes.h"

namespace korvel::platform {
namespace {

using test_bytes::bytes_of;

// The directory is named from the process id and the test name, so test processes running side by
// side do not share one.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("korvel-platform-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids recur, so a run that died before TearDown may have left this very name.
        // Stray files would break the tests that compare the exact set of names.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Bare names of the direct entries. The set gives a fixed order, which directory iteration
    // does not promise.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().native());
        return out;
    }
    // A layer whose faults the test chooses.
    FileLayer faulty() {
        // The returned layer and faults_ share this injector, so a fault added later still acts on
        // a layer already in use. A second call starts a fresh injector with its own count, and
        // faults_ no longer reaches the earlier layer's.
        faults_ = std::make_shared<FaultInjector>();
        return FileLayer(faults_);
    }
    fs::path dir_;
    // Null until faulty() has been called, so tests with a plain FileLayer must not use it.
    std::shared_ptr<FaultInjector> faults_;
};

// Gives the errno of the DbError that f throws, or -1 when f returns normally, so -1 stands for
// success in expected values. Exceptions of other types pass through and fail the test.
int os_code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        return e.os_code();
    }
    return -1;
}

// Used where the wording is what matters, as with transfers of zero bytes. The text includes the
// "I/O error: " prefix that display() adds.
std::string io_text_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

TEST(Platform, ParallelismIsPositive) { EXPECT_GE(available_parallelism(), 1u); }

// Linux keeps 15 bytes of a thread name plus the terminator, while current_thread_name() returns
// the name uncut. In the second example 12 ASCII bytes and two 2-byte characters make 16 bytes. A
// cut at 15 would split the last character, so the name stops at 14.
TEST(Platform, ThreadNameKeepsFullNameAndCutsOsName) {
    // Run in a thread of its own so that the test runner's thread keeps its name.
    std::thread([] {
        set_current_thread_name("korvel-bw-worker-12");
        EXPECT_EQ(current_thread_name(), "korvel-bw-worker-12");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        EXPECT_STREQ(buf, "korvel-bw-worke");
    }).join();
    // A cut never splits a multi-byte character.
    EXPECT_EQ(os_thread_name("korvel-exec-\xC3\xA9\xC3\xA9"), "korvel-exec-\xC3\xA9");
}

TEST_F(TempDir, AtomicReplaceLeavesNoTemporary) {
    FileLayer files;
    auto target = dir_ / "a.json";
    // The first call creates the target and the second replaces an existing one. Neither names a
    // temporary, so the layer picks the names itself.
    files.replace_atomic(target, std::string_view("one"));
    files.replace_atomic(target, std::string_view("two"));
    EXPECT_EQ(read_file_text(target), "two");
    EXPECT_EQ(names(), std::set<std::string>{"a.json"});
}

// Two writers race on one path while a reader loops. A rename swaps the name in one step, so a
// read must give the whole of one text or the other; a mix, a short text or an empty one counts as
// torn.
TEST_F(TempDir, ConcurrentReplacesOfOneTargetNeverShowTornText) {
    FileLayer files;
    const auto target = dir_ / "t.json";
    // The texts differ in letter and in length, so a mix of both and a longer text cut to the
    // shorter length each differ from a and b.
    const std::string a(64 * 1024, 'a');
    const std::string b(48 * 1024, 'b');
    // The target has to exist before the reader starts: a missing file makes read_file_text throw,
    // and an exception leaving a thread ends the process.
    files.replace_atomic(target, std::string_view(a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string text = read_file_text(target);
            if (text != a && text != b) torn.fetch_add(1);
        }
    });
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 300; ++i) files.replace_atomic(target, std::string_view(text));
    };
    std::thread wa(writer, std::cref(a)), wb(writer, std::cref(b));
    wa.join();
    wb.join();
    // Set only after both writers are joined, so the reader runs alongside the replaces until the
    // last one. Its own join must come before the final look at torn.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    std::string last = read_file_text(target);
    EXPECT_TRUE(last == a || last == b);
    // None of the 601 replaces, one up front and 300 from each writer, may leave a temporary
    // behind.
    EXPECT_EQ(names(), std::set<std::string>{"t.json"});
}

TEST_F(TempDir, FailedReplaceRemovesItsTemporaryAndKeepsTheTarget) {
    struct Case {
        const char* name;
        Fault fault;
        int os_code;
    };
    // The rows cover the steps up to and including the rename. An errno of 0 makes the write
    // accept no bytes without an error of its own; the layer reports that as EIO.
    const Case cases[] = {
        {"no space", {FileOp::Write, ENOSPC}, ENOSPC},
        {"fsync", {FileOp::Sync, EIO}, EIO},
        {"rename", {FileOp::Rename, EIO}, EIO},
        {"write accepts nothing", {FileOp::Write, 0}, EIO},
        {"too many files", {FileOp::Open, EMFILE}, EMFILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content is written through a layer without an injector, so the fault cannot hit
        // the set-up.
        FileLayer plain;
        plain.replace_atomic(dir_ / "t", std::string_view("old"));
        FileLayer files = faulty();
        faults_->add(c.fault);
        EXPECT_EQ(os_code_of([&] { files.replace_atomic(dir_ / "t", std::string_view("new")); }), c.os_code);
        // Shows that the error came from the scripted fault, which fired once, and not from some
        // other failure with the same errno.
        EXPECT_EQ(faults_->injected(), 1u);
        EXPECT_EQ(read_file_text(dir_ / "t"), "old");
        EXPECT_EQ(names(), std::set<std::string>{"t"});
        // The same with the prescribed temporary name.
        faults_->clear();
        // The first replace used up the fault, so it is added again for the second.
        faults_->add(c.fault);
        ReplaceOptions named;
        // A temporary whose name the caller fixed has to be removed after a failure just like one
        // the layer named.
        named.temp_path = dir_ / "t.tmp";
        EXPECT_EQ(os_code_of([&] { files.replace_atomic(dir_ / "t", std::string_view("new"), named); }),
                  c.os_code);
        EXPECT_EQ(read_file_text(dir_ / "t"), "old");
        EXPECT_EQ(names(), std::set<std::string>{"t"});
    }
}

TEST_F(TempDir, DirectorySyncFailureFailsTheReplaceAfterTheRename) {
    FileLayer files = faulty();
    // The directory is synced after the rename, so nothing is rolled back here. The target did not
    // exist before, so its name in the listing proves that the rename took place.
    faults_->add({FileOp::SyncDir, EIO});
    EXPECT_EQ(os_code_of([&] { files.replace_atomic(dir_ / "t", std::string_view("new")); }), EIO);
    // The name is in place but not known durable: the caller learns of it and does not go on.
    EXPECT_EQ(names(), std::set<std::string>{"t"});
}

TEST_F(TempDir, PrescribedTemporaryReplacesALeftoverAndReachesItsCrashPoint) {
    FileLayer files = faulty();
    std::vector<std::string> steps;
    faults_->on_crash_point([&](std::string_view s) {
        steps.emplace_back(s);
        // Read inside the hook: when the step is reached the temporary already holds the complete
        // new text and still has its own name.
        EXPECT_EQ(read_file_text(dir_ / "j.tmp"), "journal");
    });
    // Leaves a file under the name the next call uses as its temporary. At 19 bytes it is longer
    // than "journal", so writing over it without truncating would leave a visible tail. This call
    // names no step, so the hook does not run for it.
    files.replace_atomic(dir_ / "j.tmp", std::string_view("leftover of a crash"));
    files.replace_atomic(dir_ / "j", std::string_view("journal"), {.temp_path = dir_ / "j.tmp", .before_rename_step = "journal.before_rename"});
    EXPECT_EQ(steps, std::vector<std::string>{"journal.before_rename"});
    EXPECT_EQ(names(), std::set<std::string>{"j"});
    EXPECT_EQ(read_file_text(dir_ / "j"), "journal");
}

TEST_F(TempDir, UniqueTemporaryNamesAreRecognised) {
    // The suffix that counts is ".tmp." followed by exactly eight lowercase hexadecimal digits.
    EXPECT_TRUE(is_unique_temporary_name("seg_00001.dat.tmp.0a1b2c3d"));
    // In order: no digits, seven digits, nine digits, uppercase digits, and no temporary suffix at
    // all.
    for (const char* n : {"seg_00001.dat.tmp", "x.tmp.0a1b2c3", "x.tmp.0a1b2c3dd", "x.tmp.0A1B2C3D", "x.dat"})
        EXPECT_FALSE(is_unique_temporary_name(n)) << n;
}

// After a failed fsync the kernel may treat the unwritten pages as clean, so a later fsync can
// succeed although the data never reached the disk. The File therefore has to remember the failure
// itself.
TEST_F(TempDir, FailedSyncIsNeverTrustedAgain) {
    FileLayer files = faulty();
    faults_->add({FileOp::Sync, EIO});
    File f = files.open(dir_ / "f", OpenMode::Truncate);
    f.write_all(bytes_of("x"));
    EXPECT_EQ(os_code_of([&] { f.sync(); }), EIO);
    // The injector would let this one through; the file still reports the first failure.
    EXPECT_EQ(os_code_of([&] { f.sync(); }), EIO);
    // Still one injection, so the second EIO came from the File's own memory.
    EXPECT_EQ(faults_->injected(), 1u);
}

TEST_F(TempDir, FailedDataSyncIsNeverTrustedAgain) {
    FileLayer files = faulty();
    File f = files.open(dir_ / "f", OpenMode::Truncate);
    f.write_all(bytes_of("x"));
    f.sync_data();
    // FileOp::Sync covers sync_data as well as sync. The flush before this line shows that the
    // file was healthy until now.
    faults_->add({FileOp::Sync, EIO});
    EXPECT_EQ(os_code_of([&] { f.sync_data(); }), EIO);
    // Either form of the flush reports the first failure from then on.
    EXPECT_EQ(os_code_of([&] { f.sync(); }), EIO);
    EXPECT_EQ(os_code_of([&] { f.sync_data(); }), EIO);
    EXPECT_EQ(faults_->injected(), 1u);
}

TEST_F(TempDir, ZeroByteTransfersAreErrors) {
    FileLayer files = faulty();
    files.replace_atomic(dir_ / "f", std::string_view("abcdef"));
    // An errno of 0 makes the call transfer nothing. A loop that simply tried again could spin
    // forever, so the layer has to give up with an error.
    faults_->add({FileOp::Write, 0});
    File w = files.open(dir_ / "f", OpenMode::Append);
    EXPECT_EQ(io_text_of([&] { w.write_all(bytes_of("x")); }), "I/O error: failed to write whole buffer");
    // After the errno come a path fragment, the number of matching calls to let through, and the
    // number to fail. Here the first two reads fail: one is used by pread_exact, one by read_file,
    // and the final read_file_text gets the full content.
    faults_->add({FileOp::Read, 0, "", 0, 2});
    std::uint8_t buf[3];
    File r = files.open(dir_ / "f", OpenMode::Read);
    EXPECT_EQ(io_text_of([&] { r.pread_exact(buf, 0); }), "I/O error: failed to fill whole buffer");
    // A whole-file read that ends early is not the file's content.
    EXPECT_EQ(io_text_of([&] { files.read_file(dir_ / "f"); }), "I/O error: failed to fill whole buffer");
    EXPECT_EQ(files.read_file_text(dir_ / "f"), "abcdef");
}

TEST_F(TempDir, FaultsMatchOperationPathAndCount) {
    FileLayer files = faulty();
    files.replace_atomic(dir_ / "a.log", std::string_view("1"));
    files.replace_atomic(dir_ / "b.dat", std::string_view("2"));
    // The second and third opens of a path containing ".log" fail.
    faults_->add({FileOp::Open, EMFILE, ".log", 1, 2});
    std::vector<int> codes;
    for (int i = 0; i < 5; ++i) {
        codes.push_back(os_code_of([&] { files.open(dir_ / "b.dat", OpenMode::Read); }));
        codes.push_back(os_code_of([&] { files.open(dir_ / "a.log", OpenMode::Read); }));
    }
    // Even positions are b.dat, which does not match and does not advance the count. The a.log
    // opens give -1, EMFILE, EMFILE, -1, -1: one is let through, two fail, and then the fault is
    // spent.
    EXPECT_EQ(codes, (std::vector<int>{-1, -1, -1, EMFILE, -1, EMFILE, -1, -1, -1, -1}));
    // times 0: every later call.
    faults_->add({FileOp::Unlink, EBUSY, "", 0, 0});
    // try_unlink reports failure as false instead of throwing.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(files.try_unlink(dir_ / "b.dat"));
    EXPECT_TRUE(fs::exists(dir_ / "b.dat"));
}

TEST_F(TempDir, CreateNewRefusesAnExistingFileAndSyncsItsName) {
    FileLayer files = faulty();
    auto target = dir_ / "x";
    std::uint8_t b[] = {1, 2};
    files.create_new(target, b);
    EXPECT_EQ(os_code_of([&] { files.create_new(target, b); }), EEXIST);
    EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{1, 2}));
    // The new name is not relied on before its directory is synced.
    faults_->add({FileOp::SyncDir, EIO});
    // A fresh name is used so that EEXIST cannot be the reason for the failure.
    EXPECT_EQ(os_code_of([&] { files.create_new(dir_ / "y", b); }), EIO);
}

TEST_F(TempDir, OpenTellsWhetherItCreatedTheFile) {
    FileLayer files;
    // The order matters: "a" is new for the first open only, and the next two find it there.
    EXPECT_TRUE(files.open(dir_ / "a", OpenMode::Append).created());
    EXPECT_FALSE(files.open(dir_ / "a", OpenMode::Append).created());
    EXPECT_FALSE(files.open(dir_ / "a", OpenMode::Truncate).created());
    EXPECT_TRUE(files.open(dir_ / "b", OpenMode::Truncate).created());
    // The two modes for existing files never create one, so the name must still be absent
    // afterwards.
    EXPECT_EQ(os_code_of([&] { files.open(dir_ / "c", OpenMode::WriteExisting); }), ENOENT);
    EXPECT_EQ(os_code_of([&] { files.open(dir_ / "c", OpenMode::AppendExisting); }), ENOENT);
    EXPECT_FALSE(fs::exists(dir_ / "c"));
}

TEST_F(TempDir, AppendExistingWritesAtTheEnd) {
    FileLayer files;
    files.replace_atomic(dir_ / "f", std::string_view("abc"));
    File f = files.open(dir_ / "f", OpenMode::AppendExisting);
    EXPECT_FALSE(f.created());
    f.write_all(bytes_of("de"));
    // "abc" and "de" make "abcde", cut here to "abcd". The next write must land at the new end,
    // offset 4; continuing at the old offset 5 would leave a zero byte in between.
    f.truncate(4);
    f.write_all(bytes_of("x"));
    EXPECT_EQ(read_file_text(dir_ / "f"), "abcdx");
}

TEST_F(TempDir, ListStatAndUnlink) {
    FileLayer files;
    files.replace_atomic(dir_ / "f", std::string_view("abc"));
    fs::create_directory(dir_ / "d");
    auto listed = files.list(dir_);
    // Directory entries come in no particular order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{dir_ / "d", dir_ / "f"}));
    EXPECT_EQ(files.stat(dir_ / "f")->size, 3u);
    EXPECT_TRUE(files.stat(dir_ / "d")->is_directory);
    EXPECT_FALSE(files.stat(dir_ / "missing"));
    EXPECT_EQ(os_code_of([&] { files.list(dir_ / "missing"); }), ENOENT);
    // unlink_if_exists tells by its result whether there was a file, while unlink treats a missing
    // one as an error.
    EXPECT_TRUE(files.unlink_if_exists(dir_ / "f"));
    EXPECT_FALSE(files.unlink_if_exists(dir_ / "f"));
    EXPECT_EQ(os_code_of([&] { files.unlink(dir_ / "f"); }), ENOENT);
    files.replace_atomic(dir_ / "d" / "x", std::string_view("x"));
    // remove_directory does not descend, so "x" has to be unlinked first.
    EXPECT_EQ(os_code_of([&] { files.remove_directory(dir_ / "d"); }), ENOTEMPTY);
    files.unlink(dir_ / "d" / "x");
    files.remove_directory(dir_ / "d");
    EXPECT_FALSE(files.exists(dir_ / "d"));
}

TEST_F(TempDir, MapShowsTheWholeFile) {
    FileLayer files;
    files.replace_atomic(dir_ / "f", std::string_view("mapped"));
    File f = files.open(dir_ / "f", OpenMode::Read);
    MappedFile m = files.map(f);
    EXPECT_EQ(std::string(m.bytes().begin(), m.bytes().end()), "mapped");
    files.replace_atomic(dir_ / "e", std::string_view(""));
    // mmap refuses a length of zero, so an empty file needs its own path and gives an empty range.
    // The temporary File and mapping live until the end of the full expression, so the range is
    // still valid when it is checked.
    EXPECT_TRUE(files.map(files.open(dir_ / "e", OpenMode::Read)).bytes().empty());
}

TEST_F(TempDir, MissingFileIsAnIoError) {
    EXPECT_EQ(os_code_of([&] { read_file(dir_ / "missing"); }), ENOENT);
}

// The accepted codes describe a state that can pass by itself, such as a busy file or an
// interrupted call.
TEST(Platform, OnlyTransientErrnosAreRetryable) {
    for (int e : {EAGAIN, EINTR, EBUSY, ETXTBSY}) EXPECT_TRUE(is_retryable_errno(e)) << e;
    // A permanent refusal must not stall a caller through its retries.
    for (int e : {EACCES, EPERM, ENOENT, EIO, ENOSPC}) EXPECT_FALSE(is_retryable_errno(e)) << e;
}

TEST(Platform, RandomUuidsAreVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid id = random_uuid();
        // The high four bits of byte 6 hold the version.
        EXPECT_EQ(id[6] >> 4, 4);
        // The top two bits of byte 8 are the variant, binary 10, so the byte lies between 0x80 and
        // 0xbf.
        EXPECT_EQ(id[8] >> 6, 2);
        seen.insert(uuid_text(id));
    }
    EXPECT_EQ(seen.size(), 100u);
    // A fixed value for the text form alone: groups of 4, 2, 2, 2 and 6 bytes in lowercase. Its
    // version bits are not 4, so uuid_text must not insist on a random UUID.
    Uuid fixed{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(uuid_text(fixed), "01234567-89ab-cdef-0123-456789abcdef");
}

}  // namespace
}  // namespace korvel::platform
