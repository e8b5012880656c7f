#pragma once
// The system's service manager as its unit files: a service is `<unit dir>/<name>.service` plus its link in
// `multi-user.target.wants`, which starts it at boot. The unit directory is /etc/systemd/system unless
// KORVEL_SERVICE_UNIT_DIR names another; only for the system directory is the running manager told
// (`systemctl`, as an argument vector), so tests and staging trees never touch the real system.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/service_host/unit_file.h"

namespace korvel::platform::service_host {

// The unit directory used when KORVEL_SERVICE_UNIT_DIR is unset or empty.
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

// A connection to the unit directory. Cheap to copy; one thread at a time.
class ServiceManager {
  public:
    // The directory from the environment; `Io` when it cannot be opened as a directory.
    static ServiceManager connect();
    static ServiceManager connect_to(const std::filesystem::path& unit_dir);

    const std::filesystem::path& unit_dir() const { return unit_dir_; }

    // Writes the unit (new, 0644) and its boot link, then reloads the manager. `Config` for a registration
    // `render_unit` refuses; `Io` EEXIST when the unit or link is there, or the failure to write them. On
    // a failure nothing of the new service is left.
    void create_service(const ServiceRegistration& registration) const;
    // Checks that the service is installed: `Config` "invalid service name", `Io` ENOENT when it is not.
    void open_service(std::string_view name) const;
    // Asks the running manager to stop the service without waiting; refused or not, nothing is reported.
    void stop_service(std::string_view name) const noexcept;
    // Removes the boot link (when there) and the unit, then reloads the manager; `Io` when either stays.
    void delete_service(std::string_view name) const;

  private:
    ServiceManager(std::filesystem::path unit_dir, bool system)
        : unit_dir_(std::move(unit_dir)), system_(system) {}
    std::filesystem::path unit_path(std::string_view name) const;
    std::filesystem::path wants_path(std::string_view name) const;

    std::filesystem::path unit_dir_;
    bool system_ = false;
};

// The running executable's full path (/proc/self/exe); `Io` when it cannot be read.
std::string current_executable();

}  // namespace korvel::platform::service_host
