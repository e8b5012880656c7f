#pragma once
// The life of the server inside the process, from "starting korvel server" to the shutdown checkpoint.

#include "common/config/server_config.h"
#include "net/server/server.h"
#include "platform/fs.h"

namespace korvel::main {

// Runs the start-up steps, serves until `stop` completes, checkpoints, and gives the exit status: 1 after
// a start-up failure (query log, data directory, engine, TLS) with no further step, and 1 after a failed
// bind, once the checkpoint is made; 0 otherwise. `files` is the engine's file layer (crash tests arm
// faults in it; the executable passes the plain one).
int run_server(net::server::Runtime& runtime, common::config::ServerConfig config, net::server::StopSignal& stop,
               const platform::FileLayer& files = {});

}  // namespace korvel::main
