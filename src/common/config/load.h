#pragma once
// From the command line to the mode the process runs in: the configuration file is read (or the defaults are
// taken when it is absent or unusable), the command-line overrides go on top, and the mode flags pick the
// variant. A broken file never stops the process: the whole default configuration replaces it. Only a regular
// file of at most 16 MiB is read. The load failure and the override warnings are written to stderr at once,
// because no logger exists yet, and kept for the log.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/config/cli.h"
#include "common/config/server_config.h"

namespace korvel::common::config {

struct StartupMode {
    // Run the server in the console.
    struct Server {
        ServerConfig config;
    };
    // Run the server under the Windows service dispatcher.
    struct Service {
        ServerConfig config;
        std::string service_name;
        std::string config_path;  // the --config value, unresolved
    };
    struct InstallService {
        std::string service_name;
        std::string service_display_name;
        std::string config_path;  // the --config value, unresolved
    };
    struct UninstallService {
        std::string service_name;
    };
    struct Client {
        cli::ClientArgs args;
    };

    std::variant<Server, Service, InstallService, UninstallService, Client> mode;
    // Warnings met while loading, already on stderr; for `log_startup_warnings` once logging is up.
    std::vector<std::string> warnings;
};

// Parses the process's command line and loads the configuration. Help, version and a malformed command line
// print their text and end the process here (status 0 for help and version, non-zero otherwise).
StartupMode load_from_command_line(int argc, const char* const* argv);
// The same after parsing: the client sub-command first, then --uninstall-service, --install-service and
// --service; otherwise the console server.
StartupMode load_from_args(const cli::Args& args);

// Applies --addr, --data-dir, --database, --tls-cert with --tls-key and --no-compression in this order. A
// malformed port in --addr gives port 5151 and a lone --tls-cert or --tls-key is ignored; each returns a
// warning text.
std::vector<std::string> apply_overrides(const cli::Args& args, ServerConfig& config);

// Logs each warning of the start-up (target "korvel::common::config").
void log_startup_warnings(const StartupMode& mode);

// Resolves a configured path against the configuration file's directory, lexically: an absolute path (one
// beginning with '/') is returned unchanged; otherwise it is joined to `dir` and rebuilt without "." and
// with each ".." taking away the component before it.
std::string resolve_config_path(std::string_view dir, std::string_view path);

}  // namespace korvel::common::config
