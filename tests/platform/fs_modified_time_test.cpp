// File modification times as the file layer reports them, and their epoch milliseconds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace korvel::platform {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FileModifiedTime, MillisecondsSinceTheEpoch) {
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::int64_t nanoseconds;
        std::int64_t millis;
    };
    // Nanoseconds are cut, not rounded: 123'999'999 gives 123 ms. A negative time reads as kMax,
    // the newest possible. So does kMax / 1000 seconds: its product ends in 775'000 and kMax in
    // 775'807, so a fraction of 999 ms would overflow. One second less fits with any fraction.
    const std::vector<Case> cases = {
        {"the epoch", 0, 0, 0},
        {"sub-millisecond part dropped", 1'700'000'000, 123'999'999, 1'700'000'000'123},
        {"before the epoch never reads as old", -1, 999'000'000, kMax},
        {"too large to hold", kMax / 1000, 0, kMax},
        {"largest that fits", kMax / 1000 - 1, 999'999'999, (kMax / 1000 - 1) * 1000 + 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileStat st;
        st.modified_seconds = c.seconds;
        st.modified_nanoseconds = c.nanoseconds;
        EXPECT_EQ(st.modified_millis(), c.millis);
    }
}

TEST(FileModifiedTime, StatReadsTheFilesModificationTime) {
    // The process id keeps concurrent runs apart; the removal clears what an earlier process with
    // the same id left.
    const fs::path dir = fs::temp_directory_path() / ("korvel-mtime-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    FileLayer files;
    files.replace_atomic(dir / "f", std::string_view("abc"));
    // Access time comes first, modification time second. The fraction is a whole 456 ms, so
    // nothing is cut in the conversion.
    struct timespec times[2] = {{1'700'000'000, 456'000'000}, {1'700'000'000, 456'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    const std::optional<FileStat> st = files.stat(dir / "f");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->modified_seconds, 1'700'000'000);
    EXPECT_EQ(st->modified_nanoseconds, 456'000'000);
    EXPECT_EQ(st->modified_millis(), 1'700'000'000'456);
    // The open handle must report the same time as the lookup by path.
    EXPECT_EQ(files.open(dir / "f", OpenMode::Read).stat().modified_millis(), 1'700'000'000'456);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::platform
