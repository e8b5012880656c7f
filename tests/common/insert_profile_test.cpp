// The one writer of the insert profile lines: the line's form, the microseconds, and nothing while the
// switch is off.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/config/settings.h"
#include "common/insert_profile.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::common::insert_profile {
namespace {

using std::chrono::nanoseconds;

TEST(InsertProfileTest, ElapsedTimeIsWholeMicroseconds) {
    struct Case {
        nanoseconds elapsed;
        std::uint64_t us;
    };
    for (const Case c : {Case{nanoseconds(-5), 0}, Case{nanoseconds(999), 0}, Case{nanoseconds(1'999), 1},
                         Case{nanoseconds(3'000'004'999), 3'000'004}}) {
        EXPECT_EQ(elapsed_us(c.elapsed), c.us) << c.elapsed.count();
    }
    EXPECT_EQ(stage_line("index_", "refresh", 7, nanoseconds(12'345)),
              "[insert-profile] stage=index_refresh rows=7 elapsed_us=12\n");
}

// args: the file, "out" or "err" for the stream it replaces, "1" to switch profiling on.
KORVEL_TEST_CHILD(insert_profile_lines) {
    const platform::StdStream stream = args.at(1) == "out" ? platform::StdStream::Out : platform::StdStream::Err;
    if (!std::freopen(args.at(0).c_str(), "w", stream == platform::StdStream::Out ? stdout : stderr)) return 2;
    config::install_insert_profile(args.at(2) == "1");
    write_stage(stream, "", "memtable_get", 3, nanoseconds(2'000));
    write_stage(stream, "direct_bulk_", "write", 4, nanoseconds(0));
    std::fflush(nullptr);
    return 0;
}

// What a child writes to `stream` with the switch set to `on`.
std::string child_output(platform::StdStream stream, bool on) {
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("korvel-insert-profile-" + std::to_string(::getpid()));
    const pid_t pid = korvel::test::spawn_child(
        "insert_profile_lines", {out.string(), stream == platform::StdStream::Out ? "out" : "err", on ? "1" : "0"});
    if (pid < 0) return {};
    int status = 0;
    EXPECT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    return text.str();
}

TEST(InsertProfileTest, LinesGoToTheirStreamOnlyWhileProfilingIsOn) {
    const std::string both =
        "[insert-profile] stage=memtable_get rows=3 elapsed_us=2\n[insert-profile] stage=direct_bulk_write rows=4 "
        "elapsed_us=0\n";
    EXPECT_EQ(child_output(platform::StdStream::Err, true), both);
    EXPECT_EQ(child_output(platform::StdStream::Out, true), both);
    EXPECT_EQ(child_output(platform::StdStream::Err, false), "");
}

}  // namespace
}  // namespace korvel::common::insert_profile
