#include "platform/service_host/service_host.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/service_host/notify_socket.h"

namespace korvel::platform::service_host {

namespace {

// Sent by the service thread to the dispatcher's thread when the entry has returned.
constexpr int kEntryDoneSignal = SIGUSR1;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The real manager: controls come from the dispatcher's signal loop, readiness goes to the notify socket.
class SystemdHost final : public ServiceHost {
  public:
    explicit SystemdHost(std::optional<NotifySocket> notify) : notify_(std::move(notify)) {}

    void register_control_handler(std::string_view, ControlHandler handler) override {
        bool stop_waiting = false;
        {
            std::lock_guard lock(mu_);
            handler_ = handler;
            stop_waiting = std::exchange(pending_stop_, false);
        }
        if (stop_waiting) (void)handler(control::kStop, 0, nullptr);
    }

    void report_status(const ServiceStatus& status) override {
        if (!notify_) return;
        switch (status.state) {
            case ServiceState::Running:
                notify_->send("READY=1");
                return;
            case ServiceState::StopPending:
                notify_->send("STOPPING=1");
                return;
            case ServiceState::StartPending:
            case ServiceState::Stopped:
                return;  // the manager sees these as the start and the exit
        }
    }

    void deliver_stop() {
        ControlHandler handler;
        {
            std::lock_guard lock(mu_);
            if (!handler_) {
                pending_stop_ = true;
                return;
            }
            handler = handler_;
        }
        (void)handler(control::kStop, 0, nullptr);
    }

  private:
    std::optional<NotifySocket> notify_;
    std::mutex mu_;
    ControlHandler handler_;
    bool pending_stop_ = false;
};

}  // namespace

void run_dispatcher(const std::string& name, const ServiceEntry& entry) {
    std::optional<NotifySocket> notify = NotifySocket::from_environment();
    if (notify) notify->check();

    sigset_t waited = stop_signals();
    sigaddset(&waited, kEntryDoneSignal);
    // Left blocked on return: the process is ending, and a late SIGTERM must not turn the orderly stop
    // into a kill.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &waited, nullptr); rc != 0) throw_errno(rc);

    SystemdHost host(std::move(notify));
    std::atomic<bool> done{false};
    const pthread_t dispatcher = pthread_self();
    std::thread service;
    try {
        service = std::thread([&] {
            entry(host, {name});
            done.store(true);
            pthread_kill(dispatcher, kEntryDoneSignal);
        });
    } catch (const std::system_error& e) {
        throw_errno(e.code().value());
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&waited, &sig) != 0) continue;
        if (done.load()) break;
        if (sig == SIGTERM || sig == SIGINT) host.deliver_stop();
    }
    service.join();
}

StopSignalsBlocked::StopSignalsBlocked() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace korvel::platform::service_host
