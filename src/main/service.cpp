/*
 * Runs the server under a service host, and installs or removes it there. `run_service` gives the
 * dispatcher a callback into `service_main`, which resolves the configuration, starts the logger,
 * registers the control handler and then blocks in the server run. A stop travels the other way:
 * the handler takes the sender out of `cells` and sends one value to the receiver behind the
 * server's stop signal. The outcome comes back through `exit_status`, as `service_main` returns
 * nothing. Launch arguments have to be stored before the dispatcher starts, or the built-in name
 * and path apply.
 */
#include "main/service.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "common/bounded_channel.h"
#include "common/log_writer.h"
#include "main/run_server.h"
#include "net/server/server_state.h"
#include "platform/service_host/service_host.h"
#include "platform/service_host/service_manager.h"
#include "platform/std_stream.h"
#include "platform/system.h"

namespace korvel::main::service {

namespace log = common::log;
namespace config = common::config;
namespace host = platform::service_host;
using StopSender = common::bounded_channel::Sender<int>;

namespace {

constexpr std::string_view kServiceTarget = "korvel";
constexpr std::uint32_t kPendingWaitHintMs = 30'000;

const host::ServiceStatus kStartPendingStatus{host::ServiceState::StartPending, 0, 1, kPendingWaitHintMs};
// The one status here that accepts controls: stop and shutdown are announced only while running.
const host::ServiceStatus kRunningStatus{host::ServiceState::Running,
                                         host::kAcceptStop | host::kAcceptShutdown, 0, 0};
const host::ServiceStatus kStopPendingStatus{host::ServiceState::StopPending, 0, 1, kPendingWaitHintMs};
const host::ServiceStatus kStoppedStatus{host::ServiceState::Stopped, 0, 0, 0};

void service_stderr_line(const std::string& text) {
    platform::write_std_stream(platform::StdStream::Err, text + "\n");
}
void service_stdout_line(const std::string& text) {
    platform::write_std_stream(platform::StdStream::Out, text + "\n");
}

// Shared by the launcher, the service entry and the control handler; constant-initialised, so ready before
// anything can call in.
struct ServiceCells {
    std::mutex launch_mu;
    std::optional<LaunchArgs> launch_args;
    // Guards the stop sender only while it is swapped.
    std::mutex stop_mu;
    // Filled before the control handler is registered; emptied by the first stop, or once the run
    // has ended.
    std::optional<StopSender> stop_sender;
};
constinit ServiceCells cells;
constinit std::atomic<int> exit_status{0};

// The value after the first `flag` that has one.
std::optional<std::string> start_argument(const std::vector<std::string>& args, std::string_view flag) {
    // `i + 1 < size` leaves out a flag in last place, which has no value, and holds for an empty
    // list too, where `size - 1` would wrap around.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) return args[i + 1];
    }
    return std::nullopt;
}

// The parent of a path, none for an empty path or a root: "conf/x.yaml" has "conf", "conf" has "", and ""
// has none, so a bare file name has no grandparent.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    if (path.empty() || (path.has_root_path() && path.relative_path().empty())) return std::nullopt;
    return path.parent_path();
}

// Whoever swaps the sender out owns the one send; a second stop finds the cell empty and does
// nothing. The send happens after the lock is released, so `stop_mu` covers the swap alone.
void fire_service_stop() {
    std::optional<StopSender> sender;
    {
        std::lock_guard lock(cells.stop_mu);
        sender.swap(cells.stop_sender);
    }
    if (sender) (void)sender->try_send(1);
}

}  // namespace

void set_service_launch_args(LaunchArgs args) {
    std::lock_guard lock(cells.launch_mu);
    // The first call wins; later ones leave the stored arguments as they are.
    if (!cells.launch_args) cells.launch_args = std::move(args);
}

std::optional<LaunchArgs> service_launch_args() {
    std::lock_guard lock(cells.launch_mu);
    return cells.launch_args;
}

// Each value is looked up in the start arguments first, then in the stored launch arguments, then
// in the built-in pair. A configuration that fails to load does not end the start: the error is
// kept in the setup, because the logger that will report it needs the log path worked out here.
ServiceSetup resolve_service_setup(const std::vector<std::string>& args) {
    const LaunchArgs launch = service_launch_args().value_or(LaunchArgs{"KorvelDB", "conf/config.yaml"});
    ServiceSetup setup;
    setup.config_path = start_argument(args, "--config").value_or(launch.config_path);
    setup.service_name = start_argument(args, "--service-name").value_or(launch.service_name);

    std::optional<std::filesystem::path> root;
    // The root is the grandparent of the configuration file: "/opt/k/conf/config.yaml" gives
    // "/opt/k". "conf/config.yaml" gives an empty but present root, so the data directory becomes
    // the relative "data"; a bare "config.yaml" gives none, and the default paths stay.
    if (std::optional<std::filesystem::path> dir = parent_of(setup.config_path)) root = parent_of(*dir);
    try {
        setup.config = config::ServerConfig::load(setup.config_path);
    } catch (const std::exception& e) {
        setup.load_error = e.what();
        setup.config = config::ServerConfig::defaults();
        if (root) {
            setup.config.storage.data_dir = (*root / "data").string();
            setup.config.log.file = (*root / "logs" / "korvel.log").string();
            setup.config.log.query_file = (*root / "logs" / "korvel-query.log").string();
        }
    }
    // A configured log file goes first. Otherwise the path is built under the root, or under "."
    // without one, which gives "./logs/korvel.log".
    setup.log_path = setup.config.log.file ? *setup.config.log.file
                                           : (root.value_or(".") / "logs" / "korvel.log").string();
    return setup;
}

// Takes the server run as a parameter, so the service sequence does not depend on `run_server`
// itself. It returns early only when the start-up block fails, and then `exit_status` still holds
// 1.
void service_main(host::ServiceHost& service_host, const std::vector<std::string>& args,
                  const ServerRun& run) {
    ServiceSetup setup = resolve_service_setup(args);
    common::log_writer::start_service_logger(setup.log_path, setup.config.log.level);
    // Reported only now, since the load ran before there was a logger to take the warning.
    if (setup.load_error) {
        log::warn(kServiceTarget,
                  fmt::format("Config load error: {}, using service defaults", *setup.load_error));
    }
    log::info(kServiceTarget, "starting Korvel service",
              {{"service_name", setup.service_name},
               {"config_path", setup.config_path},
               {"log_file", setup.log_path}});

    // The sender is in its cell before the handler is registered, so that a stop arriving right
    // after registration finds it. The one place in the channel holds that stop until the server
    // waits for it.
    auto [stop_tx, stop_rx] = common::bounded_channel::make<int>(1);
    {
        std::lock_guard lock(cells.stop_mu);
        cells.stop_sender = std::move(stop_tx);
    }
    // Counts as a failure until the run stores its own status, which covers the early returns
    // below.
    exit_status.store(1);
    std::unique_ptr<net::server::Runtime> runtime;
    try {
        service_host.register_control_handler(setup.service_name, service_control_handler);
        service_host.report_status(kStartPendingStatus);
        // Running is reported before the engine opens, so it does not mean that the server already
        // takes connections.
        service_host.report_status(kRunningStatus);
        runtime = net::server::Runtime::create(std::max<std::size_t>(platform::available_parallelism(), 2));
    } catch (const DbError& e) {
        service_stderr_line(fmt::format("service error: {}", net::server::os_error_text(e)));
        return;
    } catch (const std::exception& e) {
        service_stderr_line(fmt::format("service error: {}", e.what()));
        return;
    }

    std::unique_ptr<net::server::StopSignal> stop = net::server::wait_for_service_stop(std::move(stop_rx));
    // Blocks for the whole life of the server. The configuration is moved out, so `setup.config`
    // must not be read after this.
    exit_status.store(run(*runtime, std::move(setup.config), *stop));
    {
        // A stop that comes now has nothing left to stop.
        std::lock_guard lock(cells.stop_mu);
        cells.stop_sender.reset();
    }
    try {
        // Both reports come after the run has returned; with `run_server` its shutdown checkpoint
        // has been attempted by then. A report that fails turns even a run that ended with 0 into
        // status 1.
        service_host.report_status(kStopPendingStatus);
        service_host.report_status(kStoppedStatus);
    } catch (const DbError& e) {
        service_stderr_line(fmt::format("service error: {}", net::server::os_error_text(e)));
        exit_status.store(1);
    }
    runtime.reset();
}

// Only passes the stop on and returns at once; the drain and the checkpoint happen on the thread
// inside `service_main`. An interrogation is acknowledged without a new status report.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, const void*) {
    switch (control) {
        case host::control::kStop:
        case host::control::kShutdown:
            fire_service_stop();
            return host::kNoError;
        case host::control::kInterrogate:
            return host::kNoError;
        default:
            return host::kCallNotImplemented;
    }
}

int service_exit_status() {
    return exit_status.load();
}

// A dispatcher that fails gives 1 straight away; otherwise the status is the one `service_main`
// left behind, so it is read only after the dispatcher has returned.
int run_service(const std::string& service_name) {
    try {
        host::run_dispatcher(service_name,
                             [](host::ServiceHost& service_host, const std::vector<std::string>& args) {
                                 service_main(service_host, args,
                                              [](net::server::Runtime& runtime, config::ServerConfig config,
                                                 net::server::StopSignal& stop) {
                                                  // The file layer is left at its default, the plain
                                                  // one.
                                                  return run_server(runtime, std::move(config), stop);
                                              });
                             });
    } catch (const DbError& e) {
        service_stderr_line(
            fmt::format("failed to start service dispatcher: {}", net::server::os_error_text(e)));
        return 1;
    }
    return service_exit_status();
}

int install_service(const std::string& service_name, const std::string& display_name,
                    const std::string& config_path) {
    std::string executable;
    try {
        executable = host::current_executable();
    } catch (const DbError& e) {
        service_stderr_line(
            fmt::format("failed to locate current executable: {}", net::server::os_error_text(e)));
        return 1;
    }
    std::error_code ec;
    // The service may be started from another working directory, so a relative path is fixed now:
    // "conf/config.yaml" installed from "/opt/k" is stored as "/opt/k/conf/config.yaml". If that
    // fails, the path is stored as given.
    const std::filesystem::path absolute = std::filesystem::absolute(config_path, ec);
    const std::string config_arg = ec ? config_path : absolute.string();

    std::optional<host::ServiceManager> manager;
    try {
        manager = host::ServiceManager::connect();
    } catch (const DbError& e) {
        service_stderr_line(fmt::format("failed to open service manager: {}", net::server::os_error_text(e)));
        return 1;
    }
    try {
        // The stored arguments use the same `--service-name` and `--config` flags that
        // `resolve_service_setup` looks for.
        manager->create_service({service_name,
                                 display_name,
                                 executable,
                                 {"--service", "--service-name", service_name, "--config", config_arg}});
    } catch (const DbError& e) {
        service_stderr_line(
            fmt::format("failed to create service {}: {}", service_name, net::server::os_error_text(e)));
        return 1;
    }
    service_stdout_line(fmt::format("service {} installed", service_name));
    return 0;
}

int uninstall_service(const std::string& service_name) {
    // Optional so that the manager outlives the `try` that connects it, and each step can report
    // its own error.
    std::optional<host::ServiceManager> manager;
    try {
        manager = host::ServiceManager::connect();
    } catch (const DbError& e) {
        service_stderr_line(fmt::format("failed to open service manager: {}", net::server::os_error_text(e)));
        return 1;
    }
    try {
        // Opened first so that a name that cannot be opened ends here, before a stop or a deletion
        // is tried.
        manager->open_service(service_name);
    } catch (const DbError& e) {
        service_stderr_line(
            fmt::format("failed to open service {}: {}", service_name, net::server::os_error_text(e)));
        return 1;
    }
    // The stop comes before the deletion; no result of it is looked at here.
    manager->stop_service(service_name);
    try {
        manager->delete_service(service_name);
    } catch (const DbError& e) {
        service_stderr_line(
            fmt::format("failed to delete service {}: {}", service_name, net::server::os_error_text(e)));
        return 1;
    }
    service_stdout_line(fmt::format("service {} uninstalled", service_name));
    return 0;
}

}  // namespace korvel::main::service
