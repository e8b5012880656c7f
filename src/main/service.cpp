#include "main/service.h"

#include <cstdio>
#include <mutex>

namespace korvel::main::service {

namespace {

constexpr const char* kServiceUnsupported = "not supported on this system";

std::mutex& service_args_mutex() {
    static std::mutex mu;
    return mu;
}

std::optional<ServiceArgs>& service_args_cell() {
    static std::optional<ServiceArgs> cell;
    return cell;
}

}  // namespace

void set_service_args(ServiceArgs args) {
    std::lock_guard lock(service_args_mutex());
    if (!service_args_cell()) service_args_cell() = std::move(args);
}

std::optional<ServiceArgs> service_args() {
    std::lock_guard lock(service_args_mutex());
    return service_args_cell();
}

std::optional<std::string> run_dispatcher(const std::string& service_name, const std::function<int()>& service_main) {
    if (service_name.find('\0') != std::string::npos) return std::string("service name contains a nul byte");
    (void)service_main();
    return std::nullopt;
}

int install(const std::string&, const std::string&, const std::string&) {
    std::fprintf(stderr, "failed to open service manager: %s\n", kServiceUnsupported);
    return 1;
}

int uninstall(const std::string&) {
    std::fprintf(stderr, "failed to open service manager: %s\n", kServiceUnsupported);
    return 1;
}

}  // namespace korvel::main::service
