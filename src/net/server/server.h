#pragma once
// The server's runtime and front door. `Runtime` is the process's event loop (an I/O context per loop
// thread, each connection on one of them, plus a pool for blocking work); `serve` binds the listener and accepts connections on it until
// the `StopSignal` completes. Everything Asio stays behind these declarations.
//
//   auto runtime = Runtime::create(threads);
//   runtime->start_blocking_pool(blocking_threads_for(config));
//   auto stop = wait_for_ctrl_c();
//   serve(*runtime, state, *stop);                          // blocks; throws `Io` when it cannot bind

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/bounded_channel.h"
#include "net/server/server_state.h"

namespace korvel::net::server {

class Runtime {
  public:
    // `io_threads` threads run the connections; the blocking pool (handlers, logins, clean-ups) is sized
    // once the configuration is known, by `start_blocking_pool`. Thread creation failures throw.
    static std::unique_ptr<Runtime> create(std::size_t io_threads);
    // Starts the blocking pool; a pool already started stays as it is.
    void start_blocking_pool(std::size_t threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the loop and joins its threads: tasks still running end here.
    ~Runtime();

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What `serve` waits on to stop; armed once, at the accept loop's first wait.
class StopSignal {
  public:
    virtual ~StopSignal() = default;
    // `on_stop` runs at most once, on a runtime thread, when the signal completes.
    virtual void arm(Runtime& runtime, std::function<void()> on_stop) = 0;
};

// SIGINT or SIGTERM; logs "received Ctrl+C, flushing active segments...". When the handler cannot be
// registered it warns that the server runs until killed and never completes.
std::unique_ptr<StopSignal> wait_for_ctrl_c();
// A value on, or the closing of, the one-shot channel; logs "received service stop signal".
std::unique_ptr<StopSignal> wait_for_service_stop(common::bounded_channel::Receiver<int> receiver);

// Binds `server.host:server.port`, logs "korvel listening on {}", and accepts connections until `stop`
// completes. Throws `Io` when the listener cannot be bound (nothing is accepted then).
void serve(Runtime& runtime, const std::shared_ptr<ServerState>& state, StopSignal& stop);

// The blocking pool's size for a configuration: every slot holder, the logins, a few clean-ups and the
// writers that wait for a durable sync without a slot, at once.
std::size_t blocking_threads_for(const common::config::ServerConfig& config);

}  // namespace korvel::net::server
