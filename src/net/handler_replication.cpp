// A standby's requests to its primary: REPL_HELLO, REPL_SEGMENT_FETCH and REPL_ACK.

#include <fmt/format.h>

#include "net/handler.h"

namespace korvel::net {

namespace {
std::vector<Frame> repl_not_served(std::string_view name, std::uint8_t type) {
    return one_reply(error_frame(fmt::format("{} (0x{:02X}) is not supported yet", name, type)));
}
}  // namespace

std::vector<Frame> RequestHandler::repl_hello(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("REPL_HELLO requires LOGIN first"));
    return repl_not_served("REPL_HELLO", 112);
}
std::vector<Frame> RequestHandler::repl_segment_fetch(std::span<const std::uint8_t>) {
    if (!session_) return one_reply(error_frame("REPL_SEGMENT_FETCH requires LOGIN first"));
    return repl_not_served("REPL_SEGMENT_FETCH", 114);
}
std::vector<Frame> RequestHandler::repl_ack(std::span<const std::uint8_t>) { return {}; }

}  // namespace korvel::net
