/*
 * Installs, finds, stops and removes services by working on unit files under one directory.
 * Connecting settles that directory and whether it is the system one, and this second fact decides
 * if systemctl is run at all. Creating and deleting finish their file work first and reload the
 * manager last, so a reload that fails changes neither the files nor the outcome. The path helpers
 * check nothing: each operation has the name validated before it builds a path or a command from
 * it.
 */
#include "platform/service_host/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/error.h"
#include "base/scope_exit.h"
#include "platform/fs.h"

extern char** environ;

namespace korvel::platform::service_host {

namespace {

constexpr const char* kUnitDirEnv = "KORVEL_SERVICE_UNIT_DIR";
constexpr const char* kWantsDir = "multi-user.target.wants";
constexpr mode_t kUnitMode = 0644;

enum class SystemctlOutput { Shown, Discarded };

// Waits for it and ignores its status: the unit files are the registration, the manager only rereads them.
void run_systemctl(std::initializer_list<std::string_view> words, SystemctlOutput output) noexcept {
    // Building the vectors can throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        std::vector<std::string> args{"systemctl"};
        for (std::string_view w : words) args.emplace_back(w);
        std::vector<char*> argv;
        // Pointers are taken only once `args` is complete; growing it later could move the strings
        // and leave them dangling.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        const ScopeExit free_actions([&] { posix_spawn_file_actions_destroy(&actions); });
        if (output == SystemctlOutput::Discarded) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        pid_t pid = 0;
        if (posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ) != 0) return;
        int status = 0;
        // Reaps the child so that no zombie stays behind; a signal only restarts the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } catch (...) {
    }
}

void check_service_name(std::string_view name) {
    if (!is_valid_service_name(name)) throw DbError::config("invalid service name");
}

}  // namespace

ServiceManager ServiceManager::connect() {
    const char* env = std::getenv(kUnitDirEnv);
    return connect_to(env != nullptr && *env != '\0' ? std::filesystem::path(env)
                                                     : std::filesystem::path(kSystemUnitDir));
}

ServiceManager ServiceManager::connect_to(const std::filesystem::path& unit_dir) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(unit_dir, ec);
    if (ec) dir = unit_dir;
    dir = dir.lexically_normal();
    // A trailing slash leaves an empty last component: "/etc/systemd/system/" would not equal the
    // system directory below without this step. The root has no relative part and is kept as it
    // is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    (void)FileLayer().open_directory(dir);
    // Compared as text, so a symlink leading to the system directory does not count as it and
    // systemctl is not run.
    return ServiceManager(dir, dir == std::filesystem::path(kSystemUnitDir));
}

std::filesystem::path ServiceManager::unit_path(std::string_view name) const {
    return unit_dir_ / unit_file_name(name);
}

std::filesystem::path ServiceManager::wants_path(std::string_view name) const {
    return unit_dir_ / kWantsDir / unit_file_name(name);
}

void ServiceManager::create_service(const ServiceRegistration& registration) const {
    const std::string text = render_unit(registration);
    const FileLayer files;
    const std::filesystem::path unit = unit_path(registration.name);
    const std::filesystem::path link = wants_path(registration.name);
    // Opened before the undo guard exists, so when the unit is already there the failure leaves
    // that unit alone.
    File file = files.open(unit, OpenMode::CreateNew);
    bool done = false;
    bool linked = false;
    // Acts when an exception leaves the function before `done` is set. The link is removed only if
    // this call made it, since one found in place belongs to an earlier registration.
    const ScopeExit undo([&] {
        if (done) return;
        if (linked) files.try_unlink(link);
        files.try_unlink(unit);
    });
    // Exactly 0644 whatever the umask: the manager and the administrator's tools read it.
    if (::fchmod(file.fd(), kUnitMode) != 0) throw_last_errno();
    file.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // The contents go to disk before the link is made, so that a crash does not leave a boot link
    // to a half-written unit.
    file.sync();
    try {
        files.create_directory(link.parent_path(), 0755);
    } catch (const DbError& e) {
        // The directory is shared between services, so finding it there is no failure.
        if (e.os_code() != EEXIST) throw;
    }
    if (::symlink(unit.c_str(), link.c_str()) != 0) throw_last_errno();
    linked = true;
    // Syncing the unit file does not cover its directory entry. The link is an entry of the first
    // directory; the unit and possibly the first directory itself are entries of the second.
    files.sync_directory(link.parent_path());
    files.sync_directory(unit_dir_);
    // From here the service counts as installed, and the guard no longer removes it.
    done = true;
    if (system_) run_systemctl({"daemon-reload"}, SystemctlOutput::Shown);
}

void ServiceManager::open_service(std::string_view name) const {
    check_service_name(name);
    const StatResult found = FileLayer().symlink_stat(unit_path(name));
    if (!found.stat) throw_errno(found.error);
}

void ServiceManager::stop_service(std::string_view name) const noexcept {
    if (!system_ || !is_valid_service_name(name)) return;
    try {
        const std::string unit = unit_file_name(name);
        // A valid name may begin with '-'; the "--" keeps systemctl from reading such a name as an
        // option.
        run_systemctl({"--no-block", "stop", "--", unit}, SystemctlOutput::Discarded);
    } catch (...) {
    }
}

void ServiceManager::delete_service(std::string_view name) const {
    check_service_name(name);
    const FileLayer files;
    (void)files.unlink_if_exists(wants_path(name));
    // Comes after the link: if this fails, the unit no longer starts at boot through it, and the
    // deletion can be repeated because a missing link is accepted.
    files.unlink(unit_path(name));
    if (system_) run_systemctl({"daemon-reload"}, SystemctlOutput::Shown);
}

std::string current_executable() {
    std::error_code ec;
    // The kernel keeps this link for the process, so the result depends neither on argv[0] nor on
    // the working directory.
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw DbError::io_errno(ec.value());
    return path.string();
}

}  // namespace korvel::platform::service_host
