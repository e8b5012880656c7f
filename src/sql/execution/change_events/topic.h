#pragma once
// Subscription topics: 'db.table', 'db.*', 'db.>', '*.table', '*.*' or '>'. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::sql::execution::change_events {

struct TopicPattern {
    std::vector<std::string> tokens;  // one or two trimmed pieces: a name, "*" or ">"
    std::string topic;                // the whole topic, trimmed
};

// Refusals are `Protocol` errors whose message goes back to the client unchanged.
TopicPattern parse_topic(std::string_view topic);

// Whether a subscription's tokens take a change of `db`.`table`; names compare ignoring ASCII case.
bool topic_matches(const std::vector<std::string>& tokens, std::string_view db, std::string_view table);

}  // namespace korvel::sql::execution::change_events
