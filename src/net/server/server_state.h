#pragma once
// `ServerState`: what the whole network side of a server shares, built once after the engine is open and
// never changed: the configuration, the engine, the connection limit, the request-slot pools and the TLS
// configuration when TLS is on. Every holder shares it by reference counting; any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/config/server_config.h"
#include "net/login_throttle.h"
#include "net/server/slot_pool.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::net::server {

inline constexpr std::string_view kServerTarget = "korvel::net::server";

// The TLS layer's server configuration (certificate chain and key), opaque outside the server.
struct TlsConfig;
class PendingLogins;

struct ServerState {
    std::shared_ptr<const common::config::ServerConfig> config;
    std::shared_ptr<sql::execution::engine::Engine> engine;
    std::shared_ptr<SlotPool> connection_limit;
    std::shared_ptr<SlotPool> shared_slots;
    std::shared_ptr<SlotPool> query_slots;
    std::shared_ptr<SlotPool> admin_slots;
    std::shared_ptr<const TlsConfig> tls;  // present exactly when TLS is enabled
    // Password checks cost ~80 ms and ~19 MiB each: they run on the blocking pool under these permits.
    std::shared_ptr<SlotPool> login_slots;
    std::shared_ptr<LoginThrottle> throttle;
    // The connections not logged in yet: their own cap and deadline (net/server/pending_logins.h).
    std::shared_ptr<PendingLogins> pending_logins;
    // Requests from their arrival until their reply's last byte is written or the connection ends: the one
    // thing the state counts as it goes. The stop waits for it to reach 0, since a request hands its slots
    // back while it still waits for the tail's sync, before its reply leaves.
    std::atomic<std::uint64_t> requests_in_flight{0};

    // Loads the TLS configuration when it is enabled (a failure is logged and thrown as `Config`).
    static std::shared_ptr<ServerState> create(std::shared_ptr<const common::config::ServerConfig> config,
                                               std::shared_ptr<sql::execution::engine::Engine> engine);
};

// The permit counts of the pools: n = max(max_concurrent_requests, 1) shared slots and
// n - min(n - 1, reserved_bulk_slots) query slots.
std::uint64_t shared_slot_count(const common::config::ServerSettings& server);
std::uint64_t query_slot_count(const common::config::ServerSettings& server);
// max(2, processors / 2).
std::uint64_t login_slot_count();

// `Config` "TLS certificate file not found: {}" / "TLS private key file not found: {}".
void check_tls_files(const std::string& cert_path, const std::string& key_path);
// The server's callers name it here; it lives with the error type so lower layers share it.
using common::os_error_text;
// The certificate sections of the cert file in order and the first PKCS#1, PKCS#8 or SEC1 key of the key
// file; `Config` errors with the texts of each step.
std::shared_ptr<const TlsConfig> load_tls_config(const std::string& cert_path, const std::string& key_path);

}  // namespace korvel::net::server
