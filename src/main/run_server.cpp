// The run sequence. Every step is a plain call on the main thread; only serving waits on the runtime.

#include "main/run_server.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "common/config/settings.h"
#include "common/exec_pool.h"
#include "net/query_log.h"
#include "net/server/server_state.h"
#include "net/server/slot_pool.h"
#include "net/standby/standby.h"
#include "platform/fs.h"
#include "protocol/push_message.h"
#include "sql/execution/engine/close_of_day.h"
#include "sql/execution/engine/engine.h"

namespace korvel::main {

namespace log = common::log;
namespace config = common::config;
using sql::execution::engine::Engine;

namespace {

constexpr std::string_view kRunTarget = "korvel";
// It holds auth.json: only the server's own user may enter it.
constexpr unsigned kRunDataDirMode = 0700;
// How long the stop waits for the requests in flight before it checkpoints all the same.
constexpr std::chrono::seconds kRunDrainLimit{30};

void run_stderr_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// The missing parents by the umask, the data directory itself private; an existing one is left as it is.
void create_data_dir(const std::string& dir) {
    const platform::FileLayer files;
    const std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
    if (files.exists(path)) return;
    std::filesystem::path target = path;
    if (!target.has_filename()) target = target.parent_path();
    if (target.has_parent_path()) files.create_directories(target.parent_path());
    try {
        files.create_directory(target, kRunDataDirMode);
    } catch (const DbError& e) {
        // Another process may have made it in between.
        if (e.os_code() != EEXIST) throw;
    }
}

// Two servers on one directory duplicate rows and lose tables: the second one refuses to start. The lock
// is the descriptor's, so a killed server frees it with its last breath.
std::optional<platform::File> lock_data_dir(const std::string& dir) {
    const platform::FileLayer files;
    platform::File handle = files.open_directory(dir);
    if (!handle.try_lock_exclusive()) return std::nullopt;
    return handle;
}

// Requests still running when the listener stops go on on the runtime's threads, and a write
// acknowledged after the checkpoint would be lost at exit: no request starts from here on, and those
// running end, their replies written, before the checkpoint, within a bound so that an endless query
// cannot hold the stop. The slots alone do not tell: a write hands them back before its reply is sent.
void drain_requests(const net::server::ServerState& state) {
    net::server::SlotPool* const pools[] = {state.shared_slots.get(), state.query_slots.get(), state.admin_slots.get()};
    for (net::server::SlotPool* pool : pools) pool->close();
    const auto deadline = std::chrono::steady_clock::now() + kRunDrainLimit;
    for (;;) {
        bool idle = state.requests_in_flight.load(std::memory_order_acquire) == 0;
        for (const net::server::SlotPool* pool : pools) idle = idle && pool->available() >= pool->capacity();
        if (idle) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log::warn(kRunTarget, "requests still running at the shutdown checkpoint",
              {{"waited_secs", static_cast<std::uint64_t>(kRunDrainLimit.count())}});
}

}  // namespace

int run_server(net::server::Runtime& runtime, config::ServerConfig cfg, net::server::StopSignal& stop,
               const platform::FileLayer& files) {
    const std::string addr = cfg.server.listen_addr();
    log::info(kRunTarget, "starting korvel server",
              {{"addr", addr},
               {"data_dir", cfg.storage.data_dir},
               {"database", cfg.storage.default_database},
               {"tls_enabled", cfg.tls.enabled},
               {"compression", cfg.compression.enabled}});

    if (cfg.log.query_file) {
        try {
            net::query_log::init_query_log(*cfg.log.query_file, cfg.log.query_max_size_mb);
            log::info(kRunTarget, "query log initialized",
                      {{"query_file", *cfg.log.query_file}, {"query_max_size_mb", cfg.log.query_max_size_mb}});
        } catch (const DbError& e) {
            const std::string text = net::server::os_error_text(e);
            log::error(kRunTarget, "failed to initialize query log", {{"error", text}, {"query_file", *cfg.log.query_file}});
            run_stderr_line(fmt::format("korvel: failed to initialize query log: {}", text));
            return 1;
        }
    }

    try {
        create_data_dir(cfg.storage.data_dir);
    } catch (const DbError& e) {
        const std::string text = net::server::os_error_text(e);
        log::error(kRunTarget, "failed to create data directory", {{"error", text}});
        run_stderr_line(fmt::format("korvel: failed to create data directory: {}", text));
        return 1;
    }

    std::optional<platform::File> data_dir_lock;
    try {
        data_dir_lock = lock_data_dir(cfg.storage.data_dir);
    } catch (const DbError& e) {
        const std::string text = net::server::os_error_text(e);
        log::error(kRunTarget, "failed to lock data directory", {{"error", text}, {"data_dir", cfg.storage.data_dir}});
        run_stderr_line(fmt::format("korvel: failed to lock data directory {}: {}", cfg.storage.data_dir, text));
        return 1;
    }
    if (!data_dir_lock) {
        const std::string text =
            fmt::format("data directory {} is in use by another korvel server", cfg.storage.data_dir);
        log::error(kRunTarget, text);
        run_stderr_line(fmt::format("korvel: {}", text));
        return 1;
    }

    config::install_startup_settings(cfg);
    // Before the engine opens: its storage context sizes the query memory pool from the installed limits.
    config::install_execution_limits(cfg);
    const bool standby = config::is_standby_role(cfg.replication.role);

    std::shared_ptr<Engine> engine;
    try {
        engine = Engine::open(config::engine_storage_settings(cfg), config::engine_pubsub_settings(cfg),
                              {.files = files, .push_encoder = protocol::push_message::push_encoder()});
    } catch (const DbError& e) {
        log::error(kRunTarget, "failed to initialize engine", {{"error", e.display()}});
        run_stderr_line(fmt::format("korvel: failed to initialize engine: {}", e.display()));
        return 1;
    }

    auto shared_config = std::make_shared<const config::ServerConfig>(std::move(cfg));
    common::exec_pool::init(std::max<std::uint64_t>(shared_config->buffer.execution_threads, 1));

    if (standby) {
        engine->set_read_only();
        const config::ReplicationSettings& r = shared_config->replication;
        try {
            // The stop flag is dropped: the follower runs for the life of the process.
            (void)net::standby::start(
                engine, {.primary_addr = r.primary_addr,
                         .user = r.user,
                         .password = r.password,
                         .database = shared_config->storage.default_database,
                         .tls_ca_file = r.tls_ca_file});
        } catch (const DbError& e) {
            log::error(kRunTarget, "failed to spawn standby replication thread", {{"error", e.display()}});
            run_stderr_line(fmt::format("korvel: {}", e.message()));
            return 1;
        }
        log::info(kRunTarget, "standby replication applier started; local schedulers disabled",
                  {{"primary", r.primary_addr}});
    } else {
        sql::execution::engine::spawn_close_of_day_thread(engine);
        log::info(kRunTarget, "close-of-day scheduler started");
    }

    std::shared_ptr<net::server::ServerState> state;
    try {
        state = net::server::ServerState::create(shared_config, engine);
    } catch (const DbError&) {
        return 1;  // logged by the state's construction
    }

    runtime.start_blocking_pool(net::server::blocking_threads_for(*shared_config));
    bool bind_failed = false;
    try {
        net::server::serve(runtime, state, stop);
    } catch (const DbError& e) {
        log::error(kRunTarget, "server error", {{"error", e.display()}});
        run_stderr_line(fmt::format("korvel server error: {}", e.display()));
        bind_failed = true;
    }

    drain_requests(*state);
    try {
        engine->checkpoint_all();
        log::info(kRunTarget, "shutdown buffers checkpointed");
    } catch (const DbError& e) {
        log::error(kRunTarget, "failed to flush segments on shutdown", {{"error", e.display()}});
    }
    state.reset();
    engine.reset();
    // A service manager must see the failed bind as a failure.
    return bind_failed ? 1 : 0;
}

}  // namespace korvel::main
