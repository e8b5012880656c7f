/*
 * Lays out JSON text directly in the caller's string, without building a tree first. Value methods
 * call before_value first, which separates an array element from the one before it; in an object,
 * key has already written the separator, so the value follows bare. The stack of one-byte frames
 * tells both which kind of container is innermost and whether it already holds an item. In an
 * object the caller pairs each key with one value or container.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/error.h"
#include "common/json/float_format.h"

namespace korvel::common::json {

namespace {

constexpr std::uint8_t kArray = 1;
constexpr std::uint8_t kHasItem = 2;

// 0 = copy, otherwise the escape letter; 'u' = \u00xx.
constexpr auto kEscape = [] {
    struct Table {
        char v[256];
    } t{};
    // Runs before the assignments below, which replace 'u' for the control bytes that have a short
    // escape.
    for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
    t.v['\b'] = 'b';
    t.v['\t'] = 't';
    t.v['\n'] = 'n';
    t.v['\f'] = 'f';
    t.v['\r'] = 'r';
    t.v['"'] = '"';
    t.v['\\'] = '\\';
    return t;
}();

}  // namespace

void append_quoted(std::string& out, std::string_view v) {
    out.push_back('"');
    const char* p = v.data();
    const char* end = p + v.size();
    const char* run = p;
    for (; p != end; ++p) {
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        char e = kEscape.v[static_cast<unsigned char>(*p)];
        if (e == 0) continue;
        // Unescaped bytes are copied as whole runs: for a"b this appends a, then \" is written and
        // the next run starts at b.
        out.append(run, p);
        out.push_back('\\');
        if (e == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(*p);
            out += "u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(e);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    if (frames_.empty()) return;
    std::uint8_t& top = frames_.back();
    if (!(top & kArray)) return;  // the key wrote the separator
    if (style_ == Style::Pretty) {
        if (top & kHasItem) out_.push_back(',');
        newline_indent(frames_.size());
    } else if (top & kHasItem) {
        out_.push_back(',');
    }
    top |= kHasItem;
}

void Writer::open(char c) {
    // Must precede the push, because the separator belongs to the parent's frame.
    before_value();
    out_.push_back(c);
    frames_.push_back(c == '[' ? kArray : 0);
}

void Writer::close(char c) {
    if (frames_.empty() || ((frames_.back() & kArray) != 0) != (c == ']')) {
        unreachable("JSON writer closed a container it did not open");
    }
    // Read before the pop discards the frame. An empty container stays on one line as [] or {};
    // otherwise the bracket is indented to the parent's depth.
    bool had_item = (frames_.back() & kHasItem) != 0;
    frames_.pop_back();
    if (style_ == Style::Pretty && had_item) newline_indent(frames_.size());
    out_.push_back(c);
}

void Writer::key(std::string_view k) {
    if (frames_.empty() || (frames_.back() & kArray)) unreachable("JSON writer got a key outside an object");
    std::uint8_t& top = frames_.back();
    if (style_ == Style::Pretty) {
        if (top & kHasItem) out_.push_back(',');
        newline_indent(frames_.size());
        append_quoted(out_, k);
        out_ += ": ";
    } else {
        if (top & kHasItem) out_.push_back(',');
        append_quoted(out_, k);
        out_.push_back(':');
    }
    top |= kHasItem;
}

void Writer::null_value() {
    before_value();
    out_ += "null";
}

void Writer::bool_value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::int_value(std::int64_t v) {
    before_value();
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::uint_value(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64_value(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_f64(out_, v);
}

void Writer::f32_value(float v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_f32(out_, v);
}

void Writer::string_value(std::string_view v) {
    before_value();
    append_quoted(out_, v);
}

}  // namespace korvel::common::json
