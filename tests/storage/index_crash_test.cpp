// A child process appends synced delta records and is killed at random moments or between a record's length
// and its body; reopened, the delta holds every record whose append returned, at most one more, and takes the
// next append whole. A child killed before a new base file's rename leaves the old base in place.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "index_test_util.h"
#include "platform/fault.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using index_codec::DeltaRecord;

// Record i inserts key i when i is even and withdraws key i when it is odd.
void append_record(const platform::FileLayer& files, const fs::path& path, std::uint64_t i, std::uint64_t& known) {
    const EncodedKey key = int64_key(static_cast<std::int64_t>(i));
    if (i % 2 == 0) {
        const DeltaRecord::Insert ins{key, {types::ScalarValue::int64(static_cast<std::int64_t>(i))}, {"s.dat", i}};
        known = index_codec::append_insert_records_synced(files, path, std::span(&ins, 1), known);
    } else {
        known = index_codec::append_delete_records(files, path, {}, std::span(&key, 1), known);
    }
}

// The key each record carries, checked against its type.
std::uint64_t record_number(const DeltaRecord& r) {
    const auto* ins = std::get_if<DeltaRecord::Insert>(&r.value);
    const EncodedKey& key = ins ? ins->key : std::get<DeltaRecord::DeleteKey>(r.value).key;
    const auto n = static_cast<std::uint64_t>(index_codec::decode_key(key).at(0).as_i64());
    EXPECT_EQ(ins != nullptr, n % 2 == 0) << "record " << n;
    return n;
}

// A child killed before its first append leaves no file: that is an empty delta.
Bytes image_of(const fs::path& path) {
    return fs::exists(path) ? platform::FileLayer().read_file(path) : Bytes{};
}

index_codec::DeltaParse parse_quietly(const fs::path& path) {
    common::log::ScopedCapture quiet;
    return index_codec::parse_delta_file(image_of(path));
}

// args: the delta file, which hit of the step between a record's length and its body kills ("0": none),
// and the pipe each returned append's number goes to. Appends until it dies; 3 when it never does.
KORVEL_TEST_CHILD(index_delta_appends) {
    const fs::path delta = args.at(0);
    const int kill_after_lengths = std::stoi(args.at(1));
    const int out = std::stoi(args.at(2));
    auto faults = std::make_shared<platform::FaultInjector>();
    int hits = 0;
    faults->on_crash_point([&](std::string_view step) {
        if (step == index_codec::kDeltaAfterLengthStep && ++hits == kill_after_lengths) ::raise(SIGKILL);
    });
    const platform::FileLayer files(faults);
    try {
        const Bytes image = image_of(delta);
        index_codec::DeltaParse start;
        {
            common::log::ScopedCapture quiet;
            start = index_codec::parse_delta_file(image);
        }
        std::uint64_t known = start.end;
        for (std::uint64_t i = start.records.size(); i < start.records.size() + 100000; ++i) {
            append_record(files, delta, i, known);
            if (::write(out, &i, sizeof i) != sizeof i) return 4;
        }
    } catch (...) {
        return 2;
    }
    return 3;
}

// args: the base file, rewritten until the step before its rename kills the child.
KORVEL_TEST_CHILD(index_base_write_killed) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(std::string(kBaseBeforeRenameStep));
    try {
        write_base(platform::FileLayer(faults), args.at(0), {{int64_key(1), {"new.dat", 0}}});
    } catch (...) {
        return 2;
    }
    return 0;
}

class IndexCrash : public ScratchDir {
  protected:
    fs::path delta() const { return dir_ / "u.delta.kvi"; }

    // Runs a child that appends until it dies; `kill_after_lengths` > 0 kills it at that crash point's n-th
    // hit, otherwise the parent kills it `delay` after its first append returned. Returns the numbers whose
    // append returned.
    std::vector<std::uint64_t> run_child(int kill_after_lengths, std::chrono::microseconds delay) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = korvel::test::spawn_child(
            "index_delta_appends", {delta().string(), std::to_string(kill_after_lengths), std::to_string(fds[1])});
        ::close(fds[1]);
        std::vector<std::uint64_t> acked;
        if (pid < 0) {
            ::close(fds[0]);
            return acked;
        }
        std::uint64_t n;
        if (kill_after_lengths == 0) {
            // The fresh process takes a while to start; the delay counts from its first append.
            pollfd ready{fds[0], POLLIN, 0};
            const int limit_ms = static_cast<int>(korvel::test::kWaitLimit.count());
            EXPECT_EQ(::poll(&ready, 1, limit_ms), 1) << "the child's first append";
            if (::read(fds[0], &n, sizeof n) == sizeof n) acked.push_back(n);
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        while (::read(fds[0], &n, sizeof n) == sizeof n) acked.push_back(n);
        ::close(fds[0]);
        return acked;
    }
};

TEST_F(IndexCrash, KilledAppendsLoseNothingThatReturned) {
    std::mt19937 rng(77);
    std::uint64_t acked_end = 0;  // one past the highest number whose append returned
    int torn_seen = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every fourth round dies between a withdrawal's length and its body.
        const int at_length = round % 4 == 3 ? 1 + static_cast<int>(rng() % 5) : 0;
        const auto acked = run_child(at_length, std::chrono::microseconds(2000 + rng() % 40000));
        if (!acked.empty()) acked_end = acked.back() + 1;

        const index_codec::DeltaParse p = parse_quietly(delta());
        for (std::size_t k = 0; k < p.records.size(); ++k) ASSERT_EQ(record_number(p.records[k]), k);
        ASSERT_GE(p.records.size(), acked_end);
        ASSERT_LE(p.records.size(), acked_end + 1);
        const std::uint64_t size = image_of(delta()).size();
        if (p.end < size) ++torn_seen;
        if (at_length > 0) {
            EXPECT_EQ(size, p.end + 4) << "killed after a length";
        }
        // The in-flight record, if it landed whole, counts from now on.
        acked_end = p.records.size();
    }
    EXPECT_GE(torn_seen, 6);

    // After the last crash the next append is readable.
    index_codec::DeltaParse p = parse_quietly(delta());
    std::uint64_t known = p.end;
    append_record(platform::FileLayer(), delta(), p.records.size(), known);
    common::log::ScopedCapture capture;
    const index_codec::DeltaParse after = index_codec::parse_delta_file(platform::FileLayer().read_file(delta()));
    EXPECT_EQ(after.records.size(), p.records.size() + 1);
    EXPECT_EQ(after.end, known);
    EXPECT_TRUE(capture.sink().events().empty());
}

TEST_F(IndexCrash, BaseKilledBeforeItsRenameKeepsTheOldBase) {
    const fs::path base = dir_ / "u.keys.kvi";
    write_base(platform::FileLayer(), base, {{int64_key(1), {"old.dat", 0}}});
    const pid_t pid = korvel::test::spawn_child("index_base_write_killed", {base.string()});
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(fs::exists(dir_ / "u.keys.kvi.tmp"));
    EXPECT_EQ(BaseFileReader::open(platform::FileLayer(), base)->lookup(int64_key(1)),
              (std::vector<RowLocation>{{"old.dat", 0}}));
    // The next write replaces the leftover temporary.
    write_base(platform::FileLayer(), base, {{int64_key(1), {"new.dat", 0}}});
    EXPECT_FALSE(fs::exists(dir_ / "u.keys.kvi.tmp"));
    EXPECT_EQ(BaseFileReader::open(platform::FileLayer(), base)->lookup(int64_key(1)),
              (std::vector<RowLocation>{{"new.dat", 0}}));
}

}  // namespace
}  // namespace korvel::storage::index
