/*
 * Splits a subscription's topic text at its dots into checked tokens, and tests such tokens
 * position by position against the database and name of a changed table. Malformed topics are
 * refused while parsing, so matching only has to compare.
 */
#include "sql/execution/change_events/topic.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::change_events {

namespace utf8 = functions::utf8;

TopicPattern parse_topic(std::string_view topic) {
    const std::string_view trimmed = utf8::trim(topic);
    if (trimmed.empty()) throw DbError::protocol("empty subscription topic");

    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = trimmed.find('.', start);
        // Without a further dot `substr` takes the rest. "shop . orders" gives "shop" and
        // "orders"; "shop." leaves an empty second piece, refused below.
        pieces.emplace_back(utf8::trim(trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() > 2) {
        throw DbError::protocol(fmt::format(
            "invalid subscription topic '{}': expected 'database.table', 'database.*' or '>'", trimmed));
    }
    if (pieces[0].empty() || (pieces.size() == 2 && pieces[1].empty())) {
        throw DbError::protocol(fmt::format("invalid subscription topic '{}': empty token", trimmed));
    }
    // A "*" or ">" inside a longer piece, as in "ord*", would otherwise be compared as a plain
    // name.
    for (const std::string& p : pieces) {
        if (p.find_first_of("*>") != std::string::npos && p.size() != 1) {
            throw DbError::protocol(
                fmt::format("invalid subscription topic '{}': wildcards must fill a whole token", trimmed));
        }
    }
    if (pieces.size() == 2 && pieces[0] == ">") {
        throw DbError::protocol(
            fmt::format("invalid subscription topic '{}': '>' is only allowed as the last token", trimmed));
    }
    return TopicPattern{std::move(pieces), std::string(trimmed)};
}

bool topic_matches(const std::vector<std::string>& tokens, std::string_view db, std::string_view table) {
    const std::string_view names[2] = {db, table};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        // Takes whatever is left: alone it accepts every table, in "shop.>" only those whose
        // database already matched.
        if (t == ">") return true;
        // `names` has two entries, so a third token must not index it.
        if (i >= 2) return false;
        if (t == "*") continue;
        if (!common::ascii_iequals(t, names[i])) return false;
    }
    return tokens.size() == 2;
}

}  // namespace korvel::sql::execution::change_events
