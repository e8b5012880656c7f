#pragma once
// The process's entry: the runtime, then the main task with its five modes.

namespace korvel::net::server {
class Runtime;
}  // namespace korvel::net::server

namespace korvel::main {

// Builds the runtime, runs `main_task` and ends the process with its status.
[[noreturn]] void process_main(int argc, char** argv);
// Reads the command line and the configuration, starts the console logger and runs the chosen mode; the
// process's exit status.
int main_task(net::server::Runtime& runtime, int argc, char** argv);
// Closes the query log and the event log side by side and waits at most 1 s for both to write out what
// they hold: every exit of the process passes here.
void close_log_pipelines();

}  // namespace korvel::main
