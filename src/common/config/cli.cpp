/*
 * Describes the options and the client sub-command to CLI11, runs the parse and turns the result
 * into a ParseOutcome. CLI11 writes into local variables bound by reference, which are read only
 * after the parse has succeeded. Options whose absence must stay visible go through OptionalText
 * and end as std::optional; the others write straight into records whose initial values are the
 * defaults. Help and version leave the parse as exceptions too, and so share the path of a
 * malformed command line.
 */
#include "common/config/cli.h"

#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/version.h"

namespace korvel::common::cli {

namespace {

// Binds an optional text: CLI11 fills the string, the option's count tells whether it was given.
struct OptionalText {
    std::string value;
    // Owned by the app that created it, so get() needs this set first and that app still alive.
    CLI::Option* option = nullptr;

    // The count decides, not the text: an option that was given keeps even an empty value.
    std::optional<std::string> get() const {
        return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
    }
};

}  // namespace

ParseOutcome parse(int argc, const char* const* argv) {
    CLI::App app{"A columnar database server", "korvel"};
    app.set_version_flag("--version", fmt::format("korvel {}", kVersion));
    // A malformed command line prints the error together with the full usage.
    app.failure_message(CLI::FailureMessage::help);

    Args args;
    // capture_default_str copies the field's present value into the help text, so the initialiser
    // in Args is the one place to change a default.
    app.add_option("--config", args.config, "Path of the YAML configuration file")
        ->type_name("CONFIG")
        ->capture_default_str();
    OptionalText addr, data_dir, database, tls_cert, tls_key;
    addr.option =
        app.add_option("--addr", addr.value, "Listen address (host or host:port)")->type_name("ADDR");
    data_dir.option = app.add_option("--data-dir", data_dir.value, "Data directory")->type_name("DATA_DIR");
    database.option = app.add_option("--database", database.value, "Default database")->type_name("DATABASE");
    tls_cert.option = app.add_option("--tls-cert", tls_cert.value, "TLS certificate (PEM), with --tls-key")
                          ->type_name("TLS_CERT");
    tls_key.option = app.add_option("--tls-key", tls_key.value, "TLS private key (PEM), with --tls-cert")
                         ->type_name("TLS_KEY");
    app.add_flag("--no-compression", args.no_compression, "Disable protocol compression");
    // Nothing here makes the three service flags exclude each other; when several are given,
    // load_from_args picks uninstall, then install, then service.
    app.add_flag("--service", args.service, "Run under the service manager (systemd)");
    app.add_flag("--install-service", args.install_service, "Install the systemd service");
    app.add_flag("--uninstall-service", args.uninstall_service, "Remove the systemd service");
    app.add_option("--service-name", args.service_name, "Name of the systemd service")
        ->type_name("SERVICE_NAME")
        ->capture_default_str();
    app.add_option("--service-display-name", args.service_display_name, "Display name of the systemd service")
        ->type_name("SERVICE_DISPLAY_NAME")
        ->capture_default_str();

    // Kept apart from args.command, which must stay empty unless the sub-command was really given.
    ClientArgs client;
    OptionalText password, query;
    CLI::App* client_cmd = app.add_subcommand("client", "Connect to a server and run SQL");
    // The short name is a capital H because CLI11 takes -h for help by default.
    client_cmd->add_option("-H,--host", client.host, "Server address, host and port")
        ->type_name("HOST")
        ->capture_default_str();
    client_cmd->add_option("-u,--user", client.user, "User to log in as")
        ->type_name("USER")
        ->capture_default_str();
    password.option = client_cmd->add_option("-p,--password", password.value, "Password of that user")
                          ->type_name("PASSWORD");
    client_cmd->add_option("-d,--database", client.database, "Database to use")
        ->type_name("DATABASE")
        ->capture_default_str();
    query.option = client_cmd->add_option("-q,--query", query.value, "SQL text to run")->type_name("QUERY");

    ParseOutcome outcome;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        // With streams passed in, exit only writes the text to them and returns the status; it
        // does not end the process.
        outcome.exit_code = app.exit(e, out, err);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }
    args.addr = addr.get();
    args.data_dir = data_dir.get();
    args.database = database.get();
    args.tls_cert = tls_cert.get();
    args.tls_key = tls_key.get();
    if (client_cmd->parsed()) {
        // Both texts must be in place before client is moved into the command.
        client.password = password.get();
        client.query = query.get();
        args.command = std::move(client);
    }
    outcome.args = std::move(args);
    return outcome;
}

ParseOutcome parse(const std::vector<std::string>& argv) {
    // The pointers borrow the caller's strings, which outlive the call; the outcome holds its own
    // copies.
    std::vector<const char*> pointers;
    pointers.reserve(argv.size());
    for (const auto& a : argv) pointers.push_back(a.c_str());
    return parse(static_cast<int>(pointers.size()), pointers.data());
}

}  // namespace korvel::common::cli
