#pragma once
// The command line of the `korvel` executable: long-only options that choose the mode and override a few
// configuration keys, and the `client` sub-command. Parsing never exits the process itself; it hands back
// what to print and the exit status, so the caller decides.

#include <optional>
#include <string>
#include <vector>

namespace korvel::common::cli {

struct ClientArgs {
    std::string host = "127.0.0.1:5151";
    std::string user = "root";
    // No built-in default: the password is a deployment setting that the client resolves.
    std::optional<std::string> password;
    std::string database = "main";
    std::optional<std::string> query;

    bool operator==(const ClientArgs&) const = default;
};

struct Args {
    std::string config = "conf/config.yaml";
    std::optional<std::string> addr;
    std::optional<std::string> data_dir;
    std::optional<std::string> database;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    bool no_compression = false;
    bool service = false;
    bool install_service = false;
    bool uninstall_service = false;
    std::string service_name = "KorvelDB";
    std::string service_display_name = "Korvel Database";
    // The `client` sub-command, when given.
    std::optional<ClientArgs> command;

    bool operator==(const Args&) const = default;
};

// Either the parsed arguments, or the text to print and the status to exit with (help, version, a malformed
// command line with its usage).
struct ParseOutcome {
    std::optional<Args> args;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// `argv[0]` is the program name.
ParseOutcome parse(int argc, const char* const* argv);
ParseOutcome parse(const std::vector<std::string>& argv);

}  // namespace korvel::common::cli
