#include "net/server/request_class.h"

#include <string_view>

#include "base/error.h"
#include "sql/execution/functions/utf8.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "storage/segment/path_text.h"

namespace korvel::net::server {

namespace message_type = protocol::codec::message_type;

namespace {
constexpr std::size_t kRequestClassAdminPayloadLimit = 4096;
}  // namespace

std::string extract_query_text(std::span<const std::uint8_t> payload) {
    std::string_view text;
    bool two_strings = false;
    try {
        const protocol::codec::StringRead database = protocol::codec::read_string(payload);
        const protocol::codec::StringRead sql = protocol::codec::read_string(database.rest);
        text = sql.value;
        two_strings = true;
    } catch (const DbError&) {
    }
    if (!two_strings) {
        const std::string_view whole(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (storage::segment::path_text::is_valid_utf8(whole)) text = whole;
    }
    return std::string(sql::execution::functions::utf8::trim(text));
}

bool is_admin_request(const protocol::codec::Frame& frame) {
    if (frame.msg_type != message_type::QUERY) return false;
    if (frame.payload.size() > kRequestClassAdminPayloadLimit) return false;
    const std::string text = extract_query_text(frame.payload.span());
    try {
        const std::vector<sql::parser::Statement> statements = sql::parser::parse_sql(text);
        if (statements.size() != 1) return false;
        return statements[0].is<sql::parser::Statement::ShowProcesslist>() ||
               statements[0].is<sql::parser::Statement::KillQuery>();
    } catch (const DbError&) {
        return false;
    }
}

RequestClass classify_request(const protocol::codec::Frame& frame) {
    switch (frame.msg_type) {
        case message_type::QUERY: return is_admin_request(frame) ? RequestClass::AdminQuery : RequestClass::PlainQuery;
        case message_type::BULK_INSERT:
        case message_type::FLUSH:
        case message_type::COMMIT:
        case message_type::ROLLBACK:
        case message_type::QUERY_SHARED:
        case message_type::EXECUTE:
        case message_type::BATCH_EXECUTE:
        case message_type::REPL_SEGMENT_FETCH: return RequestClass::Limited;
        default: return RequestClass::Direct;
    }
}

}  // namespace korvel::net::server
