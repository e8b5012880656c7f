#pragma once
// The JSON writer of every persisted record, in the two styles: pretty (line breaks, two-space indentation,
// ": " after keys) for files and compact (no whitespace) for comparisons and spill texts. Both write members
// and elements in the order they are given; the writer only lays them out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::common::json {

enum class Style : std::uint8_t { Pretty, Compact };

// Appends to a caller-owned buffer that must outlive the writer; one writer per document, one thread.
// Containers must be closed in the order they were opened.
class Writer {
  public:
    Writer(std::string& out, Style style) : out_(out), style_(style) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Style style() const { return style_; }
    std::string& buffer() { return out_; }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The separator, indentation and quoted key of the next member of the open object, then ": " or ":".
    void key(std::string_view k);

    void null_value();
    void bool_value(bool v);
    void int_value(std::int64_t v);
    void uint_value(std::uint64_t v);
    // Non-finite values are written as null.
    void f64_value(double v);
    void f32_value(float v);
    void string_value(std::string_view v);

  private:
    void open(char c);
    void close(char c);
    // The separator and indentation of an array element; nothing after a key.
    void before_value();
    void newline_indent(std::size_t depth);

    std::string& out_;
    Style style_;
    // Per open container: bit 0 = is an array, bit 1 = has an item.
    std::vector<std::uint8_t> frames_;
};

// Appends `v` as a quoted JSON string: \" \\ \b \t \n \f \r, other control bytes as \u00xx, every other byte
// (non-ASCII included) unchanged.
void append_quoted(std::string& out, std::string_view v);

}  // namespace korvel::common::json
