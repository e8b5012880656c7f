/*
 * Builds the JSON error values and formats their display text as soon as the message or position
 * is known, so what() can return a pointer into a stored string. The factory functions word the
 * value-level errors and use the message-only constructor, which leaves line_ at 0. A reader later
 * supplies the position through set_position.
 */
#include "common/json/error.h"

#include <fmt/format.h>

namespace korvel::common::json {

// Copies the member, not the moved-from parameter; this relies on message_ being declared, and so
// initialized, before display_.
Error::Error(std::string message) : message_(std::move(message)), display_(message_) {}

Error::Error(std::string message, std::size_t line, std::size_t column) : message_(std::move(message)) {
    set_position(line, column);
}

void Error::set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
    // Formats from message_, not from the old display_, so a second call replaces the position
    // text instead of appending another.
    display_ = fmt::format("{} at line {} column {}", message_, line_, column_);
}

Error invalid_type(std::string_view found, std::string_view expecting) {
    return Error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

Error invalid_value(std::string_view found, std::string_view expecting) {
    return Error(fmt::format("invalid value: {}, expected {}", found, expecting));
}

Error invalid_length(std::size_t n, std::string_view expecting) {
    return Error(fmt::format("invalid length {}, expected {}", n, expecting));
}

Error missing_field(std::string_view key) {
    return Error(fmt::format("missing field `{}`", key));
}

Error duplicate_field(std::string_view key) {
    return Error(fmt::format("duplicate field `{}`", key));
}

Error unknown_variant(std::string_view name, std::string_view expected_list) {
    return Error(fmt::format("unknown variant `{}`, expected {}", name, expected_list));
}

std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    bool first = true;
    for (std::string_view n : names) {
        if (!first) out += ", ";
        first = false;
        out += '`';
        out += n;
        out += '`';
    }
    return out;
}

}  // namespace korvel::common::json
