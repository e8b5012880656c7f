#include "platform/service_host/unit_file.h"

#include <algorithm>

#include "base/error.h"

namespace korvel::platform::service_host {

namespace {

constexpr std::size_t kMaxServiceNameBytes = 248;

bool is_unit_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-';
}

bool unit_text_has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// The description is neither unquoted nor unescaped: only specifiers and a trailing backslash act on it.
std::string escape_description(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '\\') out.push_back(c);
        out.push_back(c);
    }
    return out;
}

// The manager does not substitute variables in the program path but does in argv[0], which it takes
// from the same word: no form of `$` survives both, so such a path is refused.
std::string quote_executable(std::string_view path) {
    if (path.empty() || path.front() != '/' || unit_text_has_control(path) ||
        path.find('$') != std::string_view::npos) {
        throw DbError::config("invalid path");
    }
    return quote_exec_word(path);
}

}  // namespace

bool is_valid_service_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxServiceNameBytes &&
           std::all_of(name.begin(), name.end(), is_unit_name_char);
}

std::string unit_file_name(std::string_view name) {
    return std::string(name) + ".service";
}

std::string quote_exec_word(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '%' || c == '$') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string render_unit(const ServiceRegistration& registration) {
    if (!is_valid_service_name(registration.name)) throw DbError::config("invalid service name");
    if (unit_text_has_control(registration.display_name)) throw DbError::config("invalid display name");
    std::string exec = quote_executable(registration.executable);
    for (const std::string& arg : registration.arguments) {
        if (unit_text_has_control(arg)) throw DbError::config("invalid path");
        exec += ' ';
        exec += quote_exec_word(arg);
    }
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + escape_description(registration.display_name) + "\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "ExecStart=" + exec + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

}  // namespace korvel::platform::service_host
