#pragma once
// Full Unicode case mapping of UTF-8 text (one character may become several: 'ß' upper-cases to "SS";
// a capital sigma ending a word lower-cases to the final sigma), in the root locale. ASCII text is mapped
// here directly; other text goes to the platform's Unicode library through a mapper kept per thread.

#include <string>
#include <string_view>

namespace korvel::sql::execution::functions::case_map {

// Append the mapped text to `out`.
void append_upper(std::string& out, std::string_view text);
void append_lower(std::string& out, std::string_view text);

}  // namespace korvel::sql::execution::functions::case_map
