#include "net/server/request_class.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sql/functions/utf8.h"
#include "sql/parser/parser.h"
#include "sql/parser/statement.h"
#include "storage/segment/path_text.h"

namespace korvel::net::server {

namespace message_type = protocol::codec::message_type;

namespace {
constexpr std::size_t kRequestClassAdminPayloadLimit = 4096;
// A constant SELECT is answered on the connection's own thread only when its text is this short.
constexpr std::size_t kInlineSelectTextLimit = 256;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The statement's first word, lowercase letters compared; empty when the text starts with anything but a
// letter (a comment, a parenthesis), which only the parser can judge.
bool first_word_is(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = text[i];
        if (!ascii_letter(c) || static_cast<char>(c | 0x20) != word[i]) return false;
    }
    return text.size() == word.size() || !ascii_letter(text[word.size()]);
}

// The SQL text of a QUERY payload, without a copy: what `extract_query_text` returns.
std::string_view query_text(std::span<const std::uint8_t> payload) {
    // The length is tested before `read_string`: a text-only payload, the common form, costs no exception.
    const auto fits = [](std::span<const std::uint8_t> b) {
        if (b.size() < 4) return false;
        const std::uint64_t n = std::uint64_t(b[0]) | std::uint64_t(b[1]) << 8 | std::uint64_t(b[2]) << 16 |
                                std::uint64_t(b[3]) << 24;
        return n <= b.size() - 4;
    };
    std::string_view text;
    bool two_strings = false;
    if (fits(payload)) {
        try {
            const protocol::codec::StringRead database = protocol::codec::read_string(payload);
            if (fits(database.rest)) {
                const protocol::codec::StringRead sql = protocol::codec::read_string(database.rest);
                text = sql.value;
                two_strings = true;
            }
        } catch (const DbError&) {
        }
    }
    if (!two_strings) {
        const std::string_view whole(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (storage::segment::path_text::is_valid_utf8(whole)) text = whole;
    }
    return sql::execution::functions::utf8::trim(text);
}

// One statement of the text, parsed; none when the text holds another number or does not parse.
std::optional<sql::parser::Statement> single_statement(std::string_view text) {
    try {
        std::vector<sql::parser::Statement> statements = sql::parser::parse_sql(text);
        if (statements.size() != 1) return std::nullopt;
        return std::move(statements.front());
    } catch (const DbError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string extract_query_text(std::span<const std::uint8_t> payload) { return std::string(query_text(payload)); }

std::string_view query_text_view(std::span<const std::uint8_t> payload) { return query_text(payload); }

bool is_admin_request(const protocol::codec::Frame& frame) {
    if (frame.msg_type != message_type::QUERY) return false;
    if (frame.payload.size() > kRequestClassAdminPayloadLimit) return false;
    const std::string_view text = query_text(frame.payload.span());
    // Only SHOW and KILL statements are administrative: any other first word settles it without a parse.
    if (!text.empty() && ascii_letter(text.front()) && !first_word_is(text, "show") && !first_word_is(text, "kill")) {
        return false;
    }
    const std::optional<sql::parser::Statement> statement = single_statement(text);
    return statement && (statement->is<sql::parser::Statement::ShowProcesslist>() ||
                         statement->is<sql::parser::Statement::KillQuery>());
}

bool is_constant_select(const protocol::codec::Frame& frame) { return constant_select(frame).has_value(); }

std::optional<std::vector<sql::parser::Statement>> constant_select(const protocol::codec::Frame& frame) {
    if (frame.msg_type != message_type::QUERY || frame.payload.size() > kInlineSelectTextLimit + 8) return std::nullopt;
    const std::string_view text = query_text(frame.payload.span());
    if (text.size() > kInlineSelectTextLimit || !first_word_is(text, "select")) return std::nullopt;
    std::optional<sql::parser::Statement> statement = single_statement(text);
    const auto* select = statement ? statement->as_if<sql::parser::Statement::Select>() : nullptr;
    if (select == nullptr || select->from || select->where_clause || !select->group_by.empty() || select->having ||
        !select->order_by.empty() || select->limit || select->offset || select->select_list.empty()) {
        return std::nullopt;
    }
    for (const sql::parser::SelectItem& item : select->select_list) {
        const auto* e = std::get_if<sql::parser::SelectItem::ExprItem>(&item.node);
        if (e == nullptr || !e->expr.is<sql::parser::Expr::Literal>()) return std::nullopt;
    }
    std::optional<std::vector<sql::parser::Statement>> out(std::in_place);
    out->push_back(std::move(*statement));
    return out;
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
