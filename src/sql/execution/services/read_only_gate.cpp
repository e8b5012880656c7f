/*
 * Decides from the opening of an SQL text whether a standby may run it. The outer check lets any
 * text pass when the server is not read-only; otherwise leading white space is trimmed and the
 * rest is matched against a fixed keyword list.
 */
#include "sql/execution/services/read_only_gate.h"

#include <array>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::engine::read_only_gate {

namespace utf8 = functions::utf8;

namespace {

constexpr std::array<std::string_view, 9> kReadOnlyKeywords{"SELECT",   "SHOW", "EXPLAIN", "USE",   "DESCRIBE",
                                                            "DESC",     "KILL", "PAUSE",   "RESUME"};

}  // namespace

bool starts_with_keyword(std::string_view text, std::string_view keyword) {
    // Equal length fails too, so a bare `SHOW` does not match; this also keeps the read of the
    // following character in range.
    if (text.size() <= keyword.size()) return false;
    if (!common::ascii_iequals(text.substr(0, keyword.size()), keyword)) return false;
    const char next = text[keyword.size()];
    // The keyword must end here: `DESCRIBE t` fails against `DESC` at its `R` and matches through
    // its own entry.
    return next == '(' || next == ';' || utf8::white_space_at(text, keyword.size()) > 0;
}

bool is_read_only_statement(std::string_view sql) {
    const std::string_view text = utf8::trim(sql, true, false);
    if (text.starts_with("(")) return true;
    for (std::string_view keyword : kReadOnlyKeywords) {
        if (starts_with_keyword(text, keyword)) return true;
    }
    return false;
}

void check_standby(bool read_only, std::string_view sql) {
    if (read_only && !is_read_only_statement(sql)) {
        throw DbError::sql("server is running as a replication standby and is read-only");
    }
}

}  // namespace korvel::sql::execution::engine::read_only_gate
