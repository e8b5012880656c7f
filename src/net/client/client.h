#pragma once
// The interactive command-line client: connects to a server, logs in, pings, then runs the one statement of
// --query or reads statements from standard input one line at a time, printing each outcome. Runs on the
// calling thread with the connection's own event loop.

#include <cstdio>
#include <string>

#include "common/config/cli.h"

namespace korvel::net::client {

// Where the client reads statements and writes its output and its failures. Output goes to the descriptor
// `out` through one 8192-byte buffer.
struct ClientStreams {
    std::FILE* in = stdin;
    int out = 1;
    std::FILE* err = stderr;
};

// The process's exit status: 0 after an orderly close; 1 after a failed connect, login or one-shot statement
// (then without LOGOUT and "Disconnected."). `config_path` is the unresolved --config value, read for the
// bootstrap password when no -p is given. SIGPIPE is ignored from here on: a closed standard output is an I/O
// error of the output, not the end of the process.
int run_client(const common::cli::ClientArgs& args, const std::string& config_path);
int run_client(const common::cli::ClientArgs& args, const std::string& config_path, const ClientStreams& streams);

}  // namespace korvel::net::client
