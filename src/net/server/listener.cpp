// The listener and its accept loop.

#include <future>

#include <fmt/format.h>

#include "base/log.h"
#include "net/server/io_detail.h"
#include "net/server/pending_logins.h"

namespace korvel::net::server {

namespace log = common::log;

namespace {

constexpr Steady::duration kAcceptFirstBackoff = std::chrono::milliseconds(50);
constexpr Steady::duration kAcceptMaxBackoff = std::chrono::seconds(1);
// How long an accepted socket waits for the permit of a connection pushed out for it.
constexpr Steady::duration kEvictedPermitWait = std::chrono::milliseconds(500);

// The first resolved address that binds; the last bind error when none does.
asio::ip::tcp::acceptor bind_listener(asio::io_context& io, const std::string& addr) {
    const std::size_t colon = addr.rfind(':');
    std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(io);
    asio::error_code ec;
    const auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::passive, ec);
    if (ec || endpoints.empty()) throw DbError::io(common::SystemError{0, "could not resolve to any address"});
    asio::error_code last;
    for (const auto& entry : endpoints) {
        asio::ip::tcp::acceptor acceptor(io);
        asio::error_code e;
        acceptor.open(entry.endpoint().protocol(), e);
        if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) acceptor.bind(entry.endpoint(), e);
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) return acceptor;
        last = e;
    }
    throw io_error(last);
}

asio::awaitable<void> accept_loop(Runtime::Impl& runtime, asio::ip::tcp::acceptor& acceptor,
                                  std::shared_ptr<ServerState> state, std::shared_ptr<std::atomic<bool>> stopped) {
    Steady::duration backoff = kAcceptFirstBackoff;
    for (;;) {
        // The socket is made on the context its connection runs on, so its reads complete on that thread.
        RuntimeIo& io = runtime.connection_io();
        auto [ec, socket] = co_await acceptor.async_accept(io, kAsTuple);
        if (stopped->load()) break;
        if (ec) {
            const auto retry_ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
            log::error(kServerTarget, "accept failed; retrying",
                       {{"error", std::string(io_error(ec).display())}, {"retry_ms", static_cast<std::int64_t>(retry_ms)}});
            asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
            (void)co_await timer.async_wait(kAsTuple);
            backoff = std::min(backoff * 2, kAcceptMaxBackoff);
            if (stopped->load()) break;
            continue;
        }
        backoff = kAcceptFirstBackoff;
        asio::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        std::optional<SlotPool::Permit> permit = state->connection_limit->try_acquire();
        // Full, and some of it waits to log in: the one waiting longest makes room, as it would at the
        // pending logins' own cap.
        if (!permit && state->pending_logins->evict_oldest()) {
            permit = co_await acquire_within(state->connection_limit, kEvictedPermitWait);
        }
        if (!permit) {
            const auto remote = socket.remote_endpoint(ignored);
            log::warn(kServerTarget, "connection limit reached; rejecting client",
                      {{"peer", fmt::format("{}:{}", remote.address().to_string(), remote.port())}});
            socket.close(ignored);
            continue;
        }
        spawn_connection_task(runtime, io, std::move(socket), std::move(*permit), state);
    }
}

}  // namespace

void serve(Runtime& runtime, const std::shared_ptr<ServerState>& state, StopSignal& stop) {
    Runtime::Impl& impl = runtime.impl();
    if (!impl.blocking) throw InternalFault("serve needs the runtime's blocking pool");
    // Shared with the stop callback, which may still fire after the loop ended on an error.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(bind_listener(impl.io(), state->config->server.listen_addr()));
    // The bound port, not the configured one: with port 0 the configured text names no reachable address.
    asio::error_code bound_error;
    const auto bound = acceptor->local_endpoint(bound_error);
    const std::uint16_t port = bound_error ? state->config->server.port : bound.port();
    log::info(kServerTarget, fmt::format("korvel listening on {}:{}", state->config->server.host, port));

    Strand strand = asio::make_strand(impl.io());
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    stop.arm(runtime, [strand, stopped, acceptor] {
        asio::post(strand, [stopped, acceptor] {
            stopped->store(true);
            asio::error_code ignored;
            acceptor->close(ignored);
        });
    });
    std::exception_ptr failure;
    asio::co_spawn(strand, accept_loop(impl, *acceptor, state, stopped), [&finished, &failure](std::exception_ptr e) {
        failure = e;
        finished.set_value();
    });
    done.wait();
    // An accept loop that died is a server failure, not a clean stop.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::net::server
