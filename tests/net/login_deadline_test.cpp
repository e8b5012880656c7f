// Connections that have not logged in, against a real server: their deadline, which requests do not
// extend, and their cap, which keeps a flood of idle or half-sent sockets from shutting out the clients
// that log in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "net/server/pending_logins.h"
#include "net/server_test_util.h"

namespace korvel::net::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace log = common::log;

// Plain sockets that connect and then say nothing, or half a frame header; closed at the end.
class IdleSockets {
  public:
    IdleSockets() = default;
    IdleSockets(const IdleSockets&) = delete;
    IdleSockets& operator=(const IdleSockets&) = delete;
    ~IdleSockets() {
        for (const int fd : fds_) ::close(fd);
    }
    // False when a socket could not be made or connected.
    bool open(std::uint16_t port, std::size_t count, bool half_header) {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return false;
            fds_.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
            // Three of the header's bytes: the server waits for the rest.
            const std::uint8_t part[3] = {0, 0, 0};
            if (half_header && ::send(fd, part, sizeof part, MSG_NOSIGNAL) != 3) return false;
        }
        return true;
    }

  private:
    std::vector<int> fds_;
};

// Room for both ends of every socket of the test, the server being in this process.
void raise_fd_limit(rlim_t wanted) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= wanted) return;
    r.rlim_cur = std::min(wanted, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

TEST_F(ServerTest, IdleAndHalfSentSocketsDoNotShutOutLogins) {
    raise_fd_limit(8192);
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    start();
    // Their own deadline must not be what frees the room.
    server_->state()->pending_logins->set_deadline(600s);
    const std::size_t cap = server_->state()->pending_logins->cap();
    ASSERT_LT(cap, 1024u);
    // Beyond the cap either way, within the descriptors there are (each socket has two ends here).
    const std::size_t count = std::min<std::size_t>(2000, (r.rlim_cur - 256) / 2);
    ASSERT_GT(count, cap + 100);
    auto early = logged_in_client();

    IdleSockets idle;
    ASSERT_TRUE(idle.open(port_, count / 2, false));
    ASSERT_TRUE(idle.open(port_, count - count / 2, true));
    // The newest connection gets in: accepted after every idle one, it pushes out the one waiting longest.
    const Clock::time_point t0 = Clock::now();
    auto fresh = logged_in_client();
    const std::string answer = reply_of(*early, "SELECT 1");
    EXPECT_FALSE(answer.starts_with("ERROR")) << answer;
    EXPECT_EQ(reply_of(*fresh, "SELECT 1"), answer);
    const auto took = Clock::now() - t0;
    RecordProperty("login_and_select_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Far below the idle sockets' 600 s deadline, which therefore did not free the room; no tighter, since a
    // loaded machine or a sanitizer takes seconds over the 2,000 accepts.
    EXPECT_LT(took, 60s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_LE(server_->state()->pending_logins->count(), cap);
}

// A request does not extend the login deadline: a peer that keeps sending PING is closed all the same,
// while a client that logged in in time stays.
TEST_F(ServerTest, AConnectionNotLoggedInByItsDeadlineIsClosed) {
    log::ScopedCapture capture;
    start();
    server_->state()->pending_logins->set_deadline(300ms);
    auto logged_in = logged_in_client();
    auto pinging = client();
    const Clock::time_point t0 = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - t0 < 10s) {
        pinging->send(message_type::PING);
        std::optional<Frame> r = pinging->read(2000ms);
        closed = !r && !pinging->timed_out();
        if (r) {
            EXPECT_EQ(describe(*r), "PONG");
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_TRUE(wait_for_event(capture.sink(), "closing connection not logged in: login deadline passed"));
    logged_in->send(message_type::PING);
    std::optional<Frame> r = logged_in->read(2000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), "PONG");
}

TEST(PendingLogins, TheCapEvictsTheOldestAndALeaverMakesRoom) {
    EXPECT_EQ(server::PendingLogins::cap_for(1024), 768u);
    EXPECT_EQ(server::PendingLogins::cap_for(2), 1u);
    EXPECT_EQ(server::PendingLogins::cap_for(0), 1u);
    auto pending = server::PendingLogins::create(2, 1s);
    std::vector<int> evicted;
    auto a = pending->enter([&] { evicted.push_back(1); });
    auto b = pending->enter([&] { evicted.push_back(2); });
    auto c = pending->enter([&] { evicted.push_back(3); });
    EXPECT_EQ(evicted, std::vector<int>{1});
    b.leave();
    auto d = pending->enter([&] { evicted.push_back(4); });
    EXPECT_EQ(evicted, std::vector<int>{1});
    EXPECT_EQ(pending->count(), 2u);
    EXPECT_TRUE(pending->evict_oldest());
    EXPECT_EQ(evicted, (std::vector<int>{1, 3}));
    d.leave();
    EXPECT_FALSE(pending->evict_oldest());
    EXPECT_EQ(pending->count(), 0u);
}

}  // namespace
}  // namespace korvel::net::testing
