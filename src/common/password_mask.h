#pragma once
// Keeps passwords out of logged statement texts: in a CREATE USER or ALTER USER statement every string
// literal, and a bare word or number written where the password goes, is replaced by `kPasswordMask`; the
// rest of the text stays as it was. The request handler's log events and the query log share it, so a
// password is hidden the same way wherever a statement is written down. Pure; any thread.

#include <string>
#include <string_view>

namespace korvel::common {

// The parser shows a hidden literal in its messages the same way.
inline constexpr std::string_view kPasswordMask = "'***'";

// `sql` with the password literals of its CREATE USER and ALTER USER statements masked; any other text comes
// back unchanged. A literal left open by the end of the text is masked to the end, and so is everything after a
// password that the statement cannot go on with (a literal ending in a backslash, a stray word).
std::string mask_password_literals(std::string_view sql);

}  // namespace korvel::common
