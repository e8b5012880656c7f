#pragma once
// Running as a system service. This system has no service manager connection yet: the dispatcher runs the
// service main in the foreground, and installing or removing the service fails.

#include <functional>
#include <optional>
#include <string>

namespace korvel::main::service {

struct ServiceArgs {
    std::string service_name;
    std::string config_path;
};

// The process-wide cell the main task fills before the dispatcher starts; set once, later values dropped.
void set_service_args(ServiceArgs args);
std::optional<ServiceArgs> service_args();

// Runs `service_main` until the service stops; an error text when the dispatcher cannot start.
std::optional<std::string> run_dispatcher(const std::string& service_name, const std::function<int()>& service_main);

// Print their failure and give the exit status 1.
int install(const std::string& service_name, const std::string& display_name, const std::string& config_path);
int uninstall(const std::string& service_name);

}  // namespace korvel::main::service
