#pragma once
// The read-only gate of a standby: which SQL texts it may run at all, judged on the text alone before
// anything is parsed. Pure functions; any thread.

#include <string_view>

namespace korvel::sql::execution::engine::read_only_gate {

// True when `text` (already stripped of leading white space) begins with `keyword` in any ASCII case and
// continues with white space (any Unicode White_Space character), "(" or ";".
bool starts_with_keyword(std::string_view text, std::string_view keyword);

// True when, after leading Unicode white space, the text begins with SELECT, SHOW, EXPLAIN, USE, DESCRIBE,
// DESC, KILL, PAUSE or RESUME as `starts_with_keyword` has it, or with "(".
bool is_read_only_statement(std::string_view sql);

// On a standby (`read_only`), `Sql` "server is running as a replication standby and is read-only" for a
// text the gate refuses: the one refusal of SQL texts and prepared texts alike.
void check_standby(bool read_only, std::string_view sql);

}  // namespace korvel::sql::execution::engine::read_only_gate
