#pragma once
// A datagram socket bound where a service's notify socket points, so a test can read what the service
// reports. An address starting with '@' is abstract.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace korvel::test {

class NotifyReceiver {
  public:
    // `timeout` bounds each wait in next().
    NotifyReceiver(const std::string& address, std::chrono::seconds timeout) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (address.empty() || address.size() >= sizeof addr.sun_path) {
            ADD_FAILURE() << "notify address does not fit a socket address: " << address;
            return;
        }
        std::memcpy(addr.sun_path, address.data(), address.size());
        if (address.front() == '@') addr.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len), 0) << address;
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;
    ~NotifyReceiver() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The next datagram; empty once the timeout passes without one.
    std::string next() {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int fd_ = -1;
};

}  // namespace korvel::test
