#pragma once
// The one error of the JSON reader: a message and the line and column at which the read stopped. Owners of
// files embed `display()` in their own DbError ("failed to parse catalog: {}").

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace korvel::common::json {

// Value type, thrown by the readers. A value-level error (a wrong type, a missing field) is raised without a
// position and gets one from the innermost enclosing value reader, exactly where the read stood then.
class Error : public std::exception {
  public:
    explicit Error(std::string message);
    Error(std::string message, std::size_t line, std::size_t column);

    const std::string& message() const { return message_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    bool has_position() const { return line_ != 0; }
    void set_position(std::size_t line, std::size_t column);

    // "{message} at line {line} column {column}"; the bare message while no position is known.
    const std::string& display() const { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }

  private:
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::string display_;
};

// The syntax messages of the reader.
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
}  // namespace msg

// Value-level errors, raised without a position.
Error invalid_type(std::string_view found, std::string_view expecting);
Error invalid_value(std::string_view found, std::string_view expecting);
Error invalid_length(std::size_t n, std::string_view expecting);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// `names` in declaration order: "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
Error unknown_variant(std::string_view name, std::string_view expected_list);
std::string one_of(std::span<const std::string_view> names);
inline std::string one_of(std::initializer_list<std::string_view> names) {
    return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace korvel::common::json
