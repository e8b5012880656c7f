#pragma once
// The interactive command-line client: connects to a server, logs in, pings, then runs the one statement of
// --query or reads statements from standard input, printing each outcome. Runs on the calling thread.

#include <string>

#include "common/config/cli.h"

namespace korvel::net::client {

// The process's exit status: 0 after an orderly close; 1 after a failed connect, login or one-shot statement.
// `config_path` is the unresolved --config value, read for the bootstrap password when none is given.
int run_client(const common::cli::ClientArgs& args, const std::string& config_path);

}  // namespace korvel::net::client
