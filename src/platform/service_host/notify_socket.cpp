/*
 * Turns a notify address into a Unix socket address and sends datagrams to it. The constructor
 * makes the conversion once only to refuse a bad address early; each check or send converts again
 * and opens, connects and closes a socket of its own. No descriptor outlives a call, and
 * concurrent calls share just the address string, which they only read.
 */
#include "platform/service_host/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/scope_exit.h"
#include "platform/fs.h"

namespace korvel::platform::service_host {

namespace {

struct UnixAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

UnixAddress unix_address(const std::string& address) {
    UnixAddress out;
    out.addr.sun_family = AF_UNIX;
    if (address.empty() || (address.front() != '/' && address.front() != '@')) throw_errno(EAFNOSUPPORT);
    // A path needs its terminating NUL inside sun_path; an abstract name does not.
    const std::size_t limit =
        address.front() == '@' ? sizeof(out.addr.sun_path) : sizeof(out.addr.sun_path) - 1;
    if (address.size() > limit) throw_errno(ENAMETOOLONG);
    std::memcpy(out.addr.sun_path, address.data(), address.size());
    if (address.front() == '@') out.addr.sun_path[0] = '\0';
    // An abstract name is delimited by this length alone, so the unused rest of sun_path must not
    // be counted: "@abc" gives the offset plus 4, "/run/x" the offset plus 6 and 1 for its NUL.
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                     (address.front() == '/' ? 1 : 0));
    return out;
}

}  // namespace

std::optional<NotifySocket> NotifySocket::from_environment() {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr || *env == '\0') return std::nullopt;
    return NotifySocket(env);
}

NotifySocket::NotifySocket(std::string address) : address_(std::move(address)) {
    (void)unix_address(address_);
}

int NotifySocket::connect_socket() const {
    const UnixAddress target = unix_address(address_);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_last_errno();
    // Covers the throw below; dismissed once connected, when the descriptor becomes the caller's
    // to close.
    ScopeExit close_on_failure([fd] { ::close(fd); });
    int rc = 0;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw_last_errno();
    close_on_failure.dismiss();
    return fd;
}

void NotifySocket::check() const {
    ::close(connect_socket());
}

void NotifySocket::send(std::string_view message) const {
    const int fd = connect_socket();
    const ScopeExit close_fd([fd] { ::close(fd); });
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE, which by default
        // ends the process.
        n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_last_errno();
}

}  // namespace korvel::platform::service_host
