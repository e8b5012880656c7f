#pragma once
// The service manager's readiness socket ($NOTIFY_SOCKET): one datagram per state change, "READY=1" or
// "STOPPING=1". A path, or a name in the abstract namespace written with a leading '@'.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform::service_host {

// Where the datagrams go; a new socket per message, so a manager that reopened its socket is still found.
// Any thread.
class NotifySocket {
  public:
    // None when NOTIFY_SOCKET is unset or empty.
    static std::optional<NotifySocket> from_environment();
    // `Io` EAFNOSUPPORT for an address that is neither a path nor '@' name, ENAMETOOLONG for one longer than
    // a socket address holds.
    explicit NotifySocket(std::string address);

    const std::string& address() const { return address_; }
    // Connects without sending: whether the manager's socket is there. `Io` on failure.
    void check() const;
    // One datagram; `Io` on failure.
    void send(std::string_view message) const;

  private:
    int connect_socket() const;

    std::string address_;
};

}  // namespace korvel::platform::service_host
