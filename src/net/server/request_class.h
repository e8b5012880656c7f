#pragma once
// Which request-slot pools a request frame waits in, and the statement text a queued request is listed
// under. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "sql/parser/statement.h"

namespace korvel::net::server {

enum class RequestClass {
    PlainQuery,  // a "query" slot, then a "shared" slot
    AdminQuery,  // an admin slot
    Limited,     // a "shared" slot
    Direct,      // none
};

// QUERY of at most 4096 bytes holding exactly one SHOW [FULL] PROCESSLIST or KILL QUERY statement.
bool is_admin_request(const protocol::codec::Frame& frame);
RequestClass classify_request(const protocol::codec::Frame& frame);
// QUERY holding one short SELECT of literals alone (no FROM, no other clause): work that is over before a
// hand-off to another thread would be, so it runs on the connection's own thread.
bool is_constant_select(const protocol::codec::Frame& frame);
// The same test, with the statement it parsed, for the handler to run without parsing the text again.
std::optional<std::vector<sql::parser::Statement>> constant_select(const protocol::codec::Frame& frame);
// The second of two strings (database, SQL), else the whole payload when it is UTF-8, else empty; trimmed of
// Unicode white space.
std::string extract_query_text(std::span<const std::uint8_t> payload);
// The same text without a copy; it points into `payload`.
std::string_view query_text_view(std::span<const std::uint8_t> payload);

}  // namespace korvel::net::server
