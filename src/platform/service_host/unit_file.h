#pragma once
// The unit file that installs the server as a system service: its name rules and its text. The manager
// expands `%` specifiers over whole lines, unescapes and unquotes the command line and substitutes `$`
// variables in its arguments, and joins a line ending in a backslash with the next, so every outside text
// is checked or escaped here before it reaches the file.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform::service_host {

// What an installed service is: its unit name, the text the manager shows and the command it starts.
struct ServiceRegistration {
    std::string name;
    std::string display_name;
    std::string executable;  // absolute
    std::vector<std::string> arguments;
};

// Unit-name characters only ([A-Za-z0-9:_.-]), 1 to 248 bytes: with ".service" it stays within the
// manager's 256.
bool is_valid_service_name(std::string_view name);

// "<name>.service".
std::string unit_file_name(std::string_view name);

// One command-line word as the manager reads it back unchanged: in double quotes, `\` and `"` behind a
// backslash, `%` doubled, and `$` doubled.
std::string quote_exec_word(std::string_view word);

// The unit's text. `Config` "invalid service name", "invalid display name" (a control character) or
// "invalid path" (an executable that is not absolute, or a control character or `$` in it or a control
// character in an argument): a line break would add directives of its own.
std::string render_unit(const ServiceRegistration& registration);

}  // namespace korvel::platform::service_host
