#pragma once
// The server as a system service: installing and removing it, and the service's own run, from its
// configuration and log to the server and the stop the manager asks for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/config/server_config.h"
#include "net/server/server.h"

namespace korvel::platform::service_host {
class ServiceHost;
}  // namespace korvel::platform::service_host

namespace korvel::main::service {

// What the --service command line gave; the service's defaults when its start arguments say nothing.
struct LaunchArgs {
    std::string service_name;
    std::string config_path;
};

// The process-wide cell the main task fills before the dispatcher starts; set once, later values dropped.
void set_service_launch_args(LaunchArgs args);
std::optional<LaunchArgs> service_launch_args();

// What the service runs with, worked out from its start arguments before anything is logged.
struct ServiceSetup {
    std::string service_name;
    std::string config_path;
    common::config::ServerConfig config;
    std::string log_path;
    // The load failure's text; the configuration is then the service defaults.
    std::optional<std::string> load_error;
};

// The first "--config" and "--service-name" that have a value after them, else the launch arguments. A
// configuration that cannot be loaded gives the defaults, with data, log and query log under the config
// file's grandparent directory when it has one.
ServiceSetup resolve_service_setup(const std::vector<std::string>& args);

// How the service runs the server: `run_server`, except in tests.
using ServerRun = std::function<int(net::server::Runtime& runtime, common::config::ServerConfig config,
                                    net::server::StopSignal& stop)>;

// The service's entry: log, status reports, the server until the stop control, the final reports.
void service_main(platform::service_host::ServiceHost& host, const std::vector<std::string>& args,
                  const ServerRun& run);
// Stop and shutdown fire the server's stop once and answer 0; interrogate answers 0; anything else 120.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      const void* event_data);
// The exit status the last `service_main` leaves: the server's, or 1 when the service could not run.
int service_exit_status();

// --service: the dispatcher with `service_main` and `run_server`; the process's exit status.
int run_service(const std::string& service_name);
// --install-service and --uninstall-service: the message on stdout or stderr, and the exit status.
int install_service(const std::string& service_name, const std::string& display_name,
                    const std::string& config_path);
int uninstall_service(const std::string& service_name);

}  // namespace korvel::main::service
