// PREPARE, EXECUTE, CLOSE_STATEMENT and BATCH_EXECUTE.

#include <fmt/format.h>

#include "net/handler.h"

namespace korvel::net {

namespace {
std::vector<Frame> prepared_not_served(std::string_view name, std::uint8_t type) {
    return one_reply(error_frame(fmt::format("{} (0x{:02X}) is not supported yet", name, type)));
}
}  // namespace

std::vector<Frame> RequestHandler::prepare(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return prepared_not_served("PREPARE", 80);
}
std::vector<Frame> RequestHandler::execute(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return prepared_not_served("EXECUTE", 81);
}
std::vector<Frame> RequestHandler::close_statement(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return prepared_not_served("CLOSE_STATEMENT", 82);
}
std::vector<Frame> RequestHandler::batch_execute(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("not logged in"));
    return prepared_not_served("BATCH_EXECUTE", 83);
}

}  // namespace korvel::net
