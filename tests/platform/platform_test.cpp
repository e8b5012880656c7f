#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/thread_name.h"

namespace korvel::platform {
namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("korvel-platform-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(Platform, ParallelismIsPositive) { EXPECT_GE(available_parallelism(), 1u); }

TEST(Platform, ThreadNameKeepsFullNameAndCutsOsName) {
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
    auto target = dir_ / "a.json";
    write_file_atomic(target, std::string_view("one"));
    write_file_atomic(target, std::string_view("two"));
    EXPECT_EQ(read_file_text(target), "two");
    EXPECT_FALSE(fs::exists(dir_ / "a.json.tmp"));
}

TEST_F(TempDir, CreateNewRefusesAnExistingFile) {
    auto target = dir_ / "x";
    std::uint8_t b[] = {1, 2};
    create_new_file(target, b);
    try {
        create_new_file(target, b);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.os_code(), EEXIST);
    }
    EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(TempDir, MissingFileIsAnIoError) {
    EXPECT_THROW(read_file(dir_ / "missing"), DbError);
}

TEST(Platform, RetryableErrnos) {
    for (int e : {EACCES, EPERM, EAGAIN, EINTR, EBUSY, ETXTBSY}) EXPECT_TRUE(is_retryable_errno(e));
    EXPECT_FALSE(is_retryable_errno(ENOENT));
}

}  // namespace
}  // namespace korvel::platform
