#include "main/process.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "common/config/load.h"
#include "common/log_writer.h"
#include "common/version.h"
#include "common/config/cli.h"
#include "main/run_server.h"
#include "net/client/client.h"
#include "main/service.h"
#include "net/query_log.h"
#include "net/server/server.h"
#include "platform/allocator.h"
#include "platform/fs.h"
#include "platform/service_host/service_host.h"
#include "platform/system.h"
#include "types/buffer_pool.h"

namespace korvel::main {

namespace log = common::log;
namespace config = common::config;

namespace {

constexpr std::string_view kMainTarget = "korvel";
// How long the end of the process waits for the log writers to write out what they hold.
constexpr std::chrono::seconds kLogDrainLimit{1};

// A stop asked for before the listener arms its own handler, while the engine opens (which may take long
// with much to recover): noted, and honoured once serving begins, so that the open completes and the
// shutdown checkpoint runs instead of the signal ending the process half-way.
std::atomic<bool> g_stop_before_serving{false};

extern "C" void note_stop_before_serving(int) { g_stop_before_serving.store(true); }

class CtrlCFromStart final : public net::server::StopSignal {
  public:
    explicit CtrlCFromStart(std::unique_ptr<net::server::StopSignal> inner) : inner_(std::move(inner)) {
        struct sigaction action {};
        action.sa_handler = note_stop_before_serving;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    void arm(net::server::Runtime& runtime, std::function<void()> on_stop) override {
        auto once = std::make_shared<std::once_flag>();
        auto fire = [once, on_stop = std::move(on_stop)] { std::call_once(*once, on_stop); };
        // The listener's handler replaces the early one here; a signal before that was noted.
        inner_->arm(runtime, fire);
        if (g_stop_before_serving.load()) {
            log::info(kMainTarget, "received Ctrl+C, flushing active segments...");
            fire();
        }
    }

  private:
    std::unique_ptr<net::server::StopSignal> inner_;
};

}  // namespace

// The last lines (the error before a status of 1, the shutdown checkpoint) must reach their files. Side by
// side, so that a query log stalled on its disk does not use up the event log's time.
void close_log_pipelines() {
    const auto deadline = std::chrono::steady_clock::now() + kLogDrainLimit;
    std::optional<std::thread> query_log;
    if (net::query_log::is_running()) {
        try {
            query_log.emplace([deadline] { net::query_log::close_query_log(deadline); });
        } catch (const std::system_error&) {
            net::query_log::close_query_log(deadline);
        }
    }
    common::log_writer::close_log_pipeline(deadline);
    if (query_log) query_log->join();
}

int main_task(net::server::Runtime& runtime, int argc, char** argv, const platform::FileLayer& files) {
    // Each cached segment reader keeps its file's descriptor for positioned reads.
    platform::raise_open_file_limit();
    config::StartupMode startup = config::load_from_command_line(argc, argv);
    if (auto* server = std::get_if<config::StartupMode::Server>(&startup.mode)) {
        common::log_writer::start_console_logger(server->config.log.level);
    } else if (!std::holds_alternative<config::StartupMode::Service>(startup.mode)) {
        common::log_writer::start_console_logger("info");
    }
    config::log_startup_warnings(startup);
    log::info(kMainTarget, fmt::format("Korvel {}", common::version_string()));
    log::debug(kMainTarget, fmt::format("heap allocator: {}", platform::allocator_name()));

    if (auto* server = std::get_if<config::StartupMode::Server>(&startup.mode)) {
        const auto stop = std::make_unique<CtrlCFromStart>(net::server::wait_for_ctrl_c());
        return run_server(runtime, std::move(server->config), *stop, files);
    }
    if (auto* svc = std::get_if<config::StartupMode::Service>(&startup.mode)) {
        service::set_service_launch_args({svc->service_name, svc->config_path});
        // The service main reads the configuration itself and runs the server on a runtime of its own.
        svc->config = config::ServerConfig{};
        return service::run_service(svc->service_name);
    }
    if (auto* install = std::get_if<config::StartupMode::InstallService>(&startup.mode)) {
        return service::install_service(install->service_name, install->service_display_name, install->config_path);
    }
    if (auto* uninstall = std::get_if<config::StartupMode::UninstallService>(&startup.mode)) {
        return service::uninstall_service(uninstall->service_name);
    }
    const auto& client = std::get<config::StartupMode::Client>(startup.mode);
    // The client reads the configuration file itself (for the bootstrap password): it needs the --config value.
    const common::cli::ParseOutcome parsed = common::cli::parse(argc, argv);
    const std::string config_path = parsed.args ? parsed.args->config : std::string("conf/config.yaml");
    return net::client::run_client(client.args, config_path);
}

void process_main(int argc, char** argv) { process_main(argc, argv, platform::FileLayer()); }

void process_main(int argc, char** argv, const platform::FileLayer& files) {
    // A peer that closes early must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before the runtime's threads: the arenas they take already return what queries free.
    platform::configure_allocator();
    // The column buffers kept for reuse go back with the rest of the heap once the server rests.
    platform::add_heap_purge_hook(&types::buffer_pool::release);
    // Nothing is logged before a pipeline is installed: the command line and configuration come first.
    log::set_sink(nullptr);
    std::unique_ptr<net::server::Runtime> runtime;
    try {
        // Its threads leave SIGTERM and SIGINT to this one, which as the service dispatcher waits for them.
        const platform::service_host::StopSignalsBlocked blocked;
        runtime = net::server::Runtime::create(std::max<std::size_t>(platform::available_parallelism(), 2));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
    int status = 1;
    try {
        status = main_task(*runtime, argc, argv, files);
    } catch (const std::system_error& e) {
        // A thread the system would not create (a process or address-space limit): an error, not an abort.
        log::error(kMainTarget, "failed to create a thread", {{"error", std::string(e.what())}});
        std::fprintf(stderr, "korvel: failed to create a thread: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        log::error(kMainTarget, "out of memory");
        std::fprintf(stderr, "korvel: out of memory\n");
    }
    close_log_pipelines();
    // Connections and threads still running end with the process: the checkpoint has been made.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace korvel::main
