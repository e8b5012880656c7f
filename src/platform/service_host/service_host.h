#pragma once
// Running as a system service: the service entry gets a `ServiceHost` through which it registers its
// control handler and reports its state. `run_dispatcher` is the host of the real manager: the entry runs
// on a thread of its own, the calling thread takes SIGTERM and SIGINT and hands them to the handler as the
// stop control, and the running and stop-pending reports reach $NOTIFY_SOCKET as "READY=1" and
// "STOPPING=1". Tests give the entry a host of their own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>

namespace korvel::platform::service_host {

// Control codes a handler receives.
namespace control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPause = 2;
inline constexpr std::uint32_t kContinue = 3;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
}  // namespace control

// A handler's answers.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

// Bits of `ServiceStatus::controls_accepted`.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

enum class ServiceState : std::uint8_t { StartPending, Running, StopPending, Stopped };

// One status report; the service always runs in a process of its own and reports no error code.
struct ServiceStatus {
    ServiceState state = ServiceState::StartPending;
    std::uint32_t controls_accepted = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;
    std::uint32_t exit_code = 0;

    bool operator==(const ServiceStatus&) const = default;
};

// Called with the control code, the event type and the event data; answers `kNoError` or
// `kCallNotImplemented`.
using ControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, const void* event_data)>;

// The manager as the service's entry sees it. Its methods throw `Io` when the manager cannot be reached.
class ServiceHost {
  public:
    virtual ~ServiceHost() = default;
    // Controls for the service `name` go to `handler` from now on, on the host's thread.
    virtual void register_control_handler(std::string_view name, ControlHandler handler) = 0;
    virtual void report_status(const ServiceStatus& status) = 0;
};

// The service's entry: the host and the start arguments, the service name first.
using ServiceEntry = std::function<void(ServiceHost& host, const std::vector<std::string>& args)>;

// Runs `entry` with `{name}` on a new thread and blocks until it returns, answering SIGTERM and SIGINT with
// the stop control meanwhile; a stop that comes before the handler is registered is handed to it then.
// `Io` when the notify socket is named but cannot be reached, or the thread cannot start; nothing runs then.
// The calling thread keeps SIGTERM and SIGINT blocked afterwards.
// Every other thread of the process must block SIGTERM and SIGINT (`StopSignalsBlocked`), or a signal
// may end the process instead.
void run_dispatcher(const std::string& name, const ServiceEntry& entry);

// Blocks SIGTERM and SIGINT on the calling thread while it lives: threads started meanwhile keep them
// blocked for good, so the signals reach only a thread that leaves them open or waits for them.
class StopSignalsBlocked {
  public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace korvel::platform::service_host
