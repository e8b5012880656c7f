#pragma once
// The process's entry: the runtime, then the main task with its five modes.

namespace korvel::net::server {
class Runtime;
}  // namespace korvel::net::server
namespace korvel::platform {
class FileLayer;
}  // namespace korvel::platform

namespace korvel::main {

// Builds the runtime, runs `main_task` and ends the process with its status.
[[noreturn]] void process_main(int argc, char** argv);
// The same with the server's file layer given: for crash tests that arm faults in a server process.
[[noreturn]] void process_main(int argc, char** argv, const platform::FileLayer& files);
// Reads the command line and the configuration, starts the console logger and runs the chosen mode; the
// process's exit status.
int main_task(net::server::Runtime& runtime, int argc, char** argv, const platform::FileLayer& files);
// Closes the query log and the event log side by side and waits at most 1 s for both to write out what
// they hold: every exit of the process passes here.
void close_log_pipelines();

}  // namespace korvel::main
