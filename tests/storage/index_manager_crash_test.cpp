// A child process compacts an index while appends race and is killed at each durable step of the swap, or
// right after a creation over an invalid index renamed its base; reopened, every key whose append returned
// is taken, no withdrawn key is, and the invalid index is still invalid or fully rebuilt.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class IndexManagerCrashTest : public IndexManagerTest {
  protected:
    // In the child: appends through whichever state is cached, as the write paths do, so that no append
    // lands on a delta file a compaction has replaced.
    void crash_append(const std::function<void(const StatePtr&)>& append) {
        for (;;) {
            const StatePtr s = *manager_->load_state("db", "t", "u");
            std::lock_guard lock(s->maintenance_lock());
            if (manager_->cached_state("db", "t", "u") != std::optional<StatePtr>(s)) continue;
            append(s);
            return;
        }
    }
    // A key withdrawn with `maintenance_lock` held.
    void crash_withdraw(const StatePtr& s, const std::string& email) {
        const EncodedKey key = email_key(email);
        s->set_delta_length(index_codec::append_delete_records(manager_->files(), paths().delta(), {},
                                                               std::span(&key, 1), s->delta_length()));
        std::unique_lock delta(s->delta_lock());
        s->delta().deleted_keys.insert(key);
    }
    void crash_report(int fd, char kind, int n) {
        char line[32];
        const int len = std::snprintf(line, sizeof line, "%c %d\n", kind, n);
        if (::write(fd, line, static_cast<std::size_t>(len)) != len) ::_exit(5);
    }
    // What the child reported as returned: inserted and withdrawn numbers.
    static void crash_read(int fd, std::set<int>& inserted, std::set<int>& withdrawn) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            const int n = std::stoi(text.substr(at + 2, end - at - 2));
            (text[at] == 'I' ? inserted : withdrawn).insert(n);
            at = end + 1;
        }
    }
};

// The fixture over the parent's directory in a fresh process, outside any test: a segment manager and an
// index manager of its own, which load the index from the files the parent left.
class IndexManagerCrashChild : public IndexManagerCrashTest {
  public:
    explicit IndexManagerCrashChild(const fs::path& dir) {
        dir_ = dir;
        faults_ = std::make_shared<platform::FaultInjector>();
        segments_ = segment_manager::SegmentManager::create(index_test_context(faults_), dir_);
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
    }
    void TestBody() override {}

    // Appends new keys and withdraws old ones, reporting each on `fd`, while a compaction it requests runs;
    // killed at `step` of the compaction's swap. Never returns.
    [[noreturn]] void compact_while_appending(const std::string& step, int fd) {
        std::atomic<int> appended{0};
        faults_->kill_at(step);
        faults_->on_crash_point([&](std::string_view s) {
            // Make sure appends arrive during the merge, so the swap has a tail to keep.
            if (s != kCompactionNewBaseSynced) return;
            const int at = appended.load();
            while (appended.load() < at + 5) std::this_thread::sleep_for(1ms);
        });
        try {
            for (int i = 0; i < 20000; ++i) {
                if (i % 7 == 3 && i / 7 < 100) {
                    const int k = i / 7;
                    crash_append([&](const StatePtr& s) { crash_withdraw(s, "b" + std::to_string(k)); });
                    crash_report(fd, 'D', k);
                } else {
                    crash_append([&](const StatePtr& s) {
                        const std::string key = "n" + std::to_string(i);
                        append_inserts_locked(s, {{email_key(key), {types::ScalarValue::varchar(key)}, {"", 1}}});
                    });
                    crash_report(fd, 'I', i);
                }
                ++appended;
                if (i == 30) manager_->request_compaction("db", "t", "u", *manager_->cached_state("db", "t", "u"));
            }
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(7);  // never killed
    }

    // A creation over the invalid index, killed once it renamed its base. Never returns.
    [[noreturn]] void create_over_invalid() {
        faults_->kill_at(std::string(kCreateIndexRenamed));
        try {
            create({email_entry("new", {"", 0})}, 1);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(7);
    }
};

// args: the directory, the step, the pipe.
KORVEL_TEST_CHILD(index_compaction_killed) {
    IndexManagerCrashChild(args.at(0)).compact_while_appending(args.at(1), std::stoi(args.at(2)));
}

// args: the directory.
KORVEL_TEST_CHILD(index_creation_over_invalid_killed) { IndexManagerCrashChild(args.at(0)).create_over_invalid(); }

TEST_F(IndexManagerCrashTest, KilledCompactionsLoseNoAppendAndReviveNoWithdrawnKey) {
    for (const std::string_view step : {kCompactionNewBaseSynced, kCompactionBaseRenamed, kCompactionNewDeltaSynced,
                                        kCompactionDeltaRenamed}) {
        fs::remove_all(table_dir());
        manager_->evict_table("db", "t");
        std::vector<InitialEntry> base;
        for (int i = 0; i < 100; ++i) base.push_back(email_entry("b" + std::to_string(i), {"", 0}));
        create(std::move(base), 1);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = korvel::test::spawn_child("index_compaction_killed",
                                                    {dir_.string(), std::string(step), std::to_string(fds[1])});
        ASSERT_GE(pid, 0);
        ::close(fds[1]);
        std::set<int> inserted, withdrawn;
        crash_read(fds[0], inserted, withdrawn);
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << step << " exit " << WEXITSTATUS(status);

        // Reopened: a new manager reads the files.
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
        const StatePtr s = loaded();
        ASSERT_TRUE(s) << step;
        EXPECT_GT(inserted.size(), 20u) << step;
        for (int i : inserted) EXPECT_TRUE(taken(s, "n" + std::to_string(i))) << step << " n" << i;
        for (int k : withdrawn) EXPECT_FALSE(taken(s, "b" + std::to_string(k))) << step << " b" << k;
        for (int k = 99; k > static_cast<int>(withdrawn.size()) + 1; --k) {
            EXPECT_TRUE(taken(s, "b" + std::to_string(k))) << step << " b" << k;
        }
    }
}

TEST_F(IndexManagerCrashTest, ACreationOverAnInvalidIndexIsAllOrNothing) {
    create({email_entry("old", {"", 0})}, 1);
    manager_->mark_invalid("db", "t", "u");
    const pid_t pid = korvel::test::spawn_child("index_creation_over_invalid_killed", {dir_.string()});
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    manager_ = std::make_unique<IndexManager>(dir_, segments_);
    const auto s = manager_->load_state("db", "t", "u");
    if (s) {
        EXPECT_TRUE(taken(*s, "new"));
        EXPECT_FALSE(taken(*s, "old"));
    } else {
        EXPECT_TRUE(fs::exists(paths().marker()));
    }
}

}  // namespace
}  // namespace korvel::storage::index
