// A child process rebuilds an invalid index and then appends to it and a second index together; it is
// killed at each durable step of the rebuild's install, or between the appends' writes and syncs. Reopened,
// the rebuilt index is the old one still invalid or the complete new one, and every key whose append
// returned is taken in both indexes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "index_stream_build_test.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

class StreamBuildCrashTest : public StreamBuildTest {
  protected:
    static std::set<int> read_numbers(int fd) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        std::set<int> out;
        std::size_t at = 0;
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            out.insert(std::stoi(text.substr(at, end - at)));
        }
        return out;
    }
  public:
    // The child's work: the rebuild, then appends of "n<i>" to both indexes, each reported once returned.
    [[noreturn]] void child(int fd) {
        try {
            rebuild();
            for (int i = 0; i < 1000; ++i) {
                const std::string key = "n" + std::to_string(i);
                const std::vector<InitialEntry> pairs = {email_entry(key, {"", static_cast<std::uint64_t>(i)})};
                const std::vector<IndexInsertEntries> batch = {{"u", make_insert_entries(pairs)},
                                                               {"v", make_insert_entries(pairs)}};
                if (manager_->append_unique_entries("db", "t", batch)) ::_exit(4);
                char line[16];
                const int len = std::snprintf(line, sizeof line, "%d\n", i);
                if (::write(fd, line, static_cast<std::size_t>(len)) != len) ::_exit(5);
            }
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(7);  // never killed
    }
};

// The fixture over the parent's directory in a fresh process, outside any test: managers of its own, which
// load the indexes from the files the parent left.
class StreamBuildCrashChild : public StreamBuildCrashTest {
  public:
    explicit StreamBuildCrashChild(const fs::path& dir) {
        dir_ = dir;
        faults_ = std::make_shared<platform::FaultInjector>();
        segments_ = segment_manager::SegmentManager::create(index_test_context(faults_), dir_);
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
    }
    void TestBody() override {}
    [[noreturn]] void run(const std::string& step, int hit, int fd) {
        int seen = 0;
        faults_->on_crash_point([&](std::string_view s) {
            if (s == step && ++seen == hit) ::raise(SIGKILL);
        });
        child(fd);
    }
};

// args: the directory, the step, which arrival of it kills, the pipe.
KORVEL_TEST_CHILD(stream_build_killed) {
    StreamBuildCrashChild(args.at(0)).run(args.at(1), std::stoi(args.at(2)), std::stoi(args.at(3)));
}

TEST_F(StreamBuildCrashTest, KilledRebuildsAndAppendsAreAllOrNothing) {
    struct Case {
        std::string_view step;
        int hit;  // killed at this arrival of the step
    };
    for (const Case& c : {Case{stream_build::kBuildBaseSynced, 1}, Case{stream_build::kBuildBaseRenamed, 1},
                          Case{stream_build::kBuildDeltaRemoved, 1}, Case{stream_build::kBuildProgressRemoved, 1},
                          Case{stream_build::kBuildMarkerRemoved, 1}, Case{kAppendBeforeSync, 40},
                          Case{kAppendFileSynced, 81}}) {
        SCOPED_TRACE(c.step);
        fs::remove_all(table_dir());
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
        write_index_segment(seg(1), {idx_rows(0, 200)});
        create({email_entry("old@x", {"", 0})}, 1);
        ASSERT_TRUE(manager_->append_index_entries(
            "db", "t", "u", make_insert_entries(std::vector{email_entry("delta@x", {"", 1})})));
        manager_->mark_invalid("db", "t", "u");
        create({}, std::nullopt, "v");

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = korvel::test::spawn_child(
            "stream_build_killed", {dir_.string(), std::string(c.step), std::to_string(c.hit), std::to_string(fds[1])});
        ASSERT_GE(pid, 0);
        ::close(fds[1]);
        const std::set<int> returned = read_numbers(fds[0]);
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);

        manager_ = std::make_unique<IndexManager>(dir_, segments_);
        const auto u = manager_->load_state("db", "t", "u");
        if (!u) {
            // The old index, still invalid: its files are the old ones or the new base, never usable.
            EXPECT_TRUE(fs::exists(paths().marker()));
            EXPECT_TRUE(returned.empty());
        } else {
            EXPECT_FALSE(fs::exists(paths().marker()));
            EXPECT_FALSE(taken(*u, "old@x"));
            EXPECT_FALSE(taken(*u, "delta@x"));
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(taken(*u, "u" + std::to_string(i) + "@x")) << i;
        }
        if (c.step.starts_with("index_append")) {
            ASSERT_TRUE(u);
            EXPECT_GE(returned.size(), static_cast<std::size_t>(c.hit / 2 - 1));
            const StatePtr v = loaded("v");
            for (int i : returned) {
                EXPECT_TRUE(taken(*u, "n" + std::to_string(i))) << "u n" << i;
                EXPECT_TRUE(taken(v, "n" + std::to_string(i))) << "v n" << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::storage::index
