// SUBSCRIBE, UNSUBSCRIBE, RELIABLE_SUBSCRIBE, RELIABLE_ACK and RELIABLE_UNSUBSCRIBE, and the release of the
// connection's subscriptions at its end.

#include <asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "net/handler.h"
#include "pubsub/pubsub.h"

namespace korvel::net {

namespace {
std::vector<Frame> subscribe_not_served(std::string_view name, std::uint8_t type) {
    return one_reply(error_frame(fmt::format("{} (0x{:02X}) is not supported yet", name, type)));
}
}  // namespace

void RequestHandler::set_executor(const asio::any_io_executor& executor) {
    executor_ = std::make_shared<asio::any_io_executor>(executor);
}

std::vector<Frame> RequestHandler::subscribe(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return subscribe_not_served("SUBSCRIBE", 96);
}
std::vector<Frame> RequestHandler::unsubscribe(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return subscribe_not_served("UNSUBSCRIBE", 97);
}
std::vector<Frame> RequestHandler::reliable_subscribe(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return subscribe_not_served("RELIABLE_SUBSCRIBE", 102);
}
std::vector<Frame> RequestHandler::reliable_ack(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return subscribe_not_served("RELIABLE_ACK", 106);
}
std::vector<Frame> RequestHandler::reliable_unsubscribe(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return subscribe_not_served("RELIABLE_UNSUBSCRIBE", 107);
}

void RequestHandler::release_subscriptions(bool) noexcept {}

}  // namespace korvel::net
