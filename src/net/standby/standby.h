#pragma once
// The standby's follower: the thread `korvel-standby`, which connects to the primary, logs in, announces
// with REPL_HELLO the last sequence it applied and applies every event the primary pushes, acknowledging
// every 256 of them. Any failure ends the connection only; the next one follows after a back-off of 1 s
// doubling to 30 s. The thread runs for the life of the process and is never joined.
//
//   auto stop = standby::start(engine, {.primary_addr = "db1:5151", .user = "r", .password = pw,
//                                       .database = "main"});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::net::standby {

using sql::execution::engine::Engine;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// `password` is a secret: nothing logs it.
struct StandbyParams {
    std::string primary_addr;  // "host:port", resolved again at every attempt
    std::string user;
    std::string password;
    std::string database;
    // PEM certificates the primary's must chain to; with them the link is TLS 1.2 or later and the
    // primary's host name is checked. Empty: plain TCP, warned about at start.
    std::string tls_ca_file;
};

// What tests replace; the defaults are the running server's.
struct StandbyOptions {
    // The back-off wait; empty: a timer of the standby's I/O context.
    std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{30000};
inline constexpr std::uint64_t kAckEvery = 256;
// The most events applied before the applied sequence is written, when more keep arriving.
inline constexpr std::uint64_t kApplyBatch = 256;
inline constexpr std::uint64_t kStandbyMaxMessage = 268435456;

// Starts the thread and returns its stop flag at once; a thread the system refuses stops the process
// with "failed to spawn standby replication thread".
StopFlag start(std::shared_ptr<Engine> engine, StandbyParams params, StandbyOptions options = {});

class FrameStream;

// One connection's work over `stream`, already connected: the login, REPL_HELLO and every event after
// it, until the stream or an event fails (the `DbError` it ends by). `run` calls it per connection.
[[noreturn]] void follow_stream(FrameStream& stream, const StandbyParams& params, Engine& engine, const StopFlag& stop);

// The reconnect loop on the calling thread; returns once it finds `stop` set.
void run(const StandbyParams& params, const std::shared_ptr<Engine>& engine, const StopFlag& stop,
         const StandbyOptions& options = {});

}  // namespace korvel::net::standby
