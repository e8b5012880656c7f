/*
 * Turns YAML text into a flat array of slots and reads typed configuration values out of it.
 * `parse` pulls libyaml events one at a time into a TreeBuilder, which appends a slot per scalar,
 * alias or collection and, when a collection closes, records where its run of slots ends. Node and
 * its iterator walk that array by index and replace an alias with the slot it points to. The value
 * readers match a plain scalar's text against the integer, float, boolean and null forms.
 * `read_record` ties these together: it matches keys, passes values to a callback and adds its own
 * key to a ReadError on the way out.
 */
#include "common/config/yaml_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "base/error.h"

namespace korvel::common::config::yaml {

ReadError::ReadError(std::string message, std::optional<Mark> mark)
    : message_(std::move(message)), mark_(mark) {
    // The full text is composed ahead of time, because `what()` is noexcept and can only hand out
    // a string that already exists.
    rebuild();
}

// Called from the innermost record outwards, so each new key goes in front: path `host`, then key
// `server`, gives `server.host`.
void ReadError::prepend_key(std::string_view key) {
    path_ = path_.empty() ? std::string(key) : fmt::format("{}.{}", key, path_);
    rebuild();
}

void ReadError::rebuild() {
    full_.clear();
    if (!path_.empty()) {
        full_ += path_;
        full_ += ": ";
    }
    full_ += message_;
    // Without a mark nothing is added; syntax errors use this, as their message already holds its
    // position.
    if (mark_) full_ += fmt::format(" at line {} column {}", mark_->line, mark_->column);
}

namespace {

// The full form to which libyaml expands the shorthand `!!str`.
constexpr const char* kStrTag = "tag:yaml.org,2002:str";

Mark to_mark(const yaml_mark_t& m) {
    return Mark{m.line + 1, m.column + 1};
}

// Owns the parser and each event for the length of a scope.
struct ParserGuard {
    yaml_parser_t* parser;
    ~ParserGuard() { yaml_parser_delete(parser); }
};
struct EventGuard {
    yaml_event_t* event;
    ~EventGuard() { yaml_event_delete(event); }
};

// Builds the error for the caller to throw, except that running out of memory is thrown from here
// as std::bad_alloc, so it is not reported as a fault in the text.
ReadError syntax_error(const yaml_parser_t& parser) {
    if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string problem = parser.problem ? parser.problem : "malformed YAML";
    // Reader errors concern the raw input bytes, and libyaml gives a byte offset for them instead
    // of a mark.
    if (parser.error == YAML_READER_ERROR) {
        return ReadError(fmt::format("{} at byte {}", problem, parser.problem_offset), std::nullopt);
    }
    std::string text = fmt::format("{} at line {} column {}", problem, parser.problem_mark.line + 1,
                                   parser.problem_mark.column + 1);
    if (parser.context) {
        text += fmt::format(", {} at line {} column {}", parser.context, parser.context_mark.line + 1,
                            parser.context_mark.column + 1);
    }
    // The position is part of the text by now; passing a mark as well would make `rebuild` print a
    // second one.
    return ReadError(std::move(text), std::nullopt);
}

// A null pointer becomes an empty string, which `end_collection` takes to mean that there is no
// anchor.
std::string to_string(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : "";
}

}  // namespace

// Appends slots in document order: a collection's slot first, then its children, so every subtree is one run
// of slots and a collection only has to remember where its run ends.
class TreeBuilder {
  public:
    // Reserving the input size keeps reallocation of the text rare. Slots hold offsets, not
    // pointers, so they stay valid if the buffer does move.
    explicit TreeBuilder(std::size_t input_size) { doc_.text_.reserve(input_size); }

    void start_document(const yaml_mark_t& mark) {
        if (++documents_ > 1) {
            throw ReadError("a configuration file holds a single YAML document", to_mark(mark));
        }
    }

    void scalar(const yaml_event_t& ev) {
        Document::Slot slot = slot_at(Document::SlotKind::Scalar, ev.start_mark);
        // The offset is taken before the append, so it marks where this scalar's text begins in
        // the shared buffer.
        slot.a = checked(doc_.text_.size());
        slot.b = checked(ev.data.scalar.length);
        doc_.text_.append(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        // Checks the end of the text too, so that offset plus length fits in 32 bits for every
        // stored scalar.
        checked(doc_.text_.size());
        const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
        bool string_tag = tag && (std::string_view(tag) == kStrTag || std::string_view(tag) == "!");
        // Quoted and block scalars, and those tagged as strings, are not plain: `5` can be read as
        // a number, while `"5"` and `!!str 5` cannot.
        slot.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !string_tag ? 1 : 0;
        std::uint32_t index = add(slot);
        // An anchor defined again replaces the earlier one for later aliases; alias slots already
        // added hold an index and keep their old target.
        if (ev.data.scalar.anchor) anchors_[to_string(ev.data.scalar.anchor)] = index;
    }

    void start_collection(NodeKind kind, const yaml_char_t* anchor, const yaml_mark_t& mark) {
        // The stack holds the collections still open, so kMaxDepth of them may be nested and the
        // next one fails.
        if (stack_.size() >= kMaxDepth) throw ReadError("nesting too deep", to_mark(mark));
        auto slot_kind =
            kind == NodeKind::Sequence ? Document::SlotKind::Sequence : Document::SlotKind::Mapping;
        // Added before its own frame is pushed, so the collection counts as a child of its parent
        // and not of itself.
        std::uint32_t index = add(slot_at(slot_kind, mark));
        stack_.push_back(Frame{index, 0, to_string(anchor)});
    }

    // Closes the innermost collection. For `{a: [1, 2]}` the slots are 0 map, 1 `a`, 2 sequence, 3
    // `1`, 4 `2`: the sequence ends with a = 5 and b = 2, then the map also with a = 5 and b = 2,
    // since only direct children are counted.
    void end_collection() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        Document::Slot& slot = doc_.slots_[frame.index];
        // Every descendant has been appended by now, so the current size is the index just past
        // the last one.
        slot.a = checked(doc_.slots_.size());
        slot.b = frame.children;
        // The event stream pairs every key with a value; a lone key would shift every later entry.
        if (Document::kind_of(slot) == Document::SlotKind::Mapping && frame.children % 2 != 0) {
            throw ReadError("mapping key without value", Mark{slot.line, slot.column});
        }
        // Registered only now, so an alias inside its own anchor is unknown and trees stay acyclic.
        if (!frame.anchor.empty()) anchors_[frame.anchor] = frame.index;
    }

    void alias(const yaml_event_t& ev) {
        auto it = anchors_.find(to_string(ev.data.alias.anchor));
        if (it == anchors_.end()) {
            throw ReadError(fmt::format("unknown anchor `{}`", to_string(ev.data.alias.anchor)),
                            to_mark(ev.start_mark));
        }
        Document::Slot slot = slot_at(Document::SlotKind::Alias, ev.start_mark);
        // `anchors_` holds scalar and collection slots but no alias slots, so `resolve` reaches
        // the real node in a single step.
        slot.a = it->second;
        add(slot);
    }

    Document finish() { return std::move(doc_); }

  private:
    struct Frame {
        std::uint32_t index;
        std::uint32_t children;
        std::string anchor;
    };

    static std::uint32_t checked(std::size_t n,
                                 std::size_t limit = std::numeric_limits<std::uint32_t>::max()) {
        // The limit itself is refused: the largest value that passes is limit - 1.
        if (n >= limit) throw ReadError("document too large", std::nullopt);
        return static_cast<std::uint32_t>(n);
    }

    static Document::Slot slot_at(Document::SlotKind kind, const yaml_mark_t& mark) {
        Document::Slot slot;
        slot.kind = static_cast<std::uint32_t>(kind);
        Mark m = to_mark(mark);
        // The limits here match the 31-bit and 30-bit fields of Slot; a larger value would be cut
        // off silently when stored.
        slot.line = checked(m.line, std::size_t{1} << 31);
        slot.column = checked(m.column, std::size_t{1} << 30);
        return slot;
    }

    std::uint32_t add(const Document::Slot& slot) {
        std::uint32_t index = checked(doc_.slots_.size());
        doc_.slots_.push_back(slot);
        // The innermost open collection is the parent. An alias counts as one child, however large
        // its target is.
        if (!stack_.empty()) ++stack_.back().children;
        return index;
    }

    Document doc_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, std::uint32_t> anchors_;
    int documents_ = 0;
};

// ---- nodes ----

std::uint32_t Document::next_sibling(std::uint32_t index) const {
    const Slot& s = slots_[index];
    // A collection is skipped with its whole subtree by jumping to its end. A scalar or an alias
    // takes up one slot, so an alias moves on by one and not past its target.
    return kind_of(s) == SlotKind::Sequence || kind_of(s) == SlotKind::Mapping ? s.a : index + 1;
}

std::uint32_t Document::resolve(std::uint32_t index) const {
    const Slot& s = slots_[index];
    return kind_of(s) == SlotKind::Alias ? s.a : index;
}

std::optional<Node> Document::root() const {
    // A document that is present but empty, such as a bare `---`, still yields an empty scalar and
    // so has a root.
    if (slots_.empty()) return std::nullopt;
    return Node(this, resolve(0));
}

NodeKind Node::kind() const {
    switch (Document::kind_of(doc_->slot(index_))) {
        case Document::SlotKind::Sequence:
            return NodeKind::Sequence;
        case Document::SlotKind::Mapping:
            return NodeKind::Mapping;
        case Document::SlotKind::Scalar:
        // Nodes are made from resolved indexes, by `root` and by the iterator, so an alias slot is
        // not expected here.
        case Document::SlotKind::Alias:
            break;
    }
    return NodeKind::Scalar;
}

// The view points into the document's text buffer and is valid only as long as the document is.
std::string_view Node::text() const {
    const Document::Slot& s = doc_->slot(index_);
    if (Document::kind_of(s) != Document::SlotKind::Scalar) return {};
    return std::string_view(doc_->text_).substr(s.a, s.b);
}

bool Node::plain() const {
    return doc_->slot(index_).plain != 0;
}

Mark Node::mark() const {
    const Document::Slot& s = doc_->slot(index_);
    return Mark{s.line, s.column};
}

std::size_t Node::size() const {
    return kind() == NodeKind::Scalar ? 0 : doc_->slot(index_).b;
}

Node::Iterator Node::begin() const {
    // For a scalar, begin and end are the same index, so a loop over its children runs zero times.
    // A collection's first child is in the slot right after its own.
    return Iterator(doc_, kind() == NodeKind::Scalar ? index_ : index_ + 1);
}

Node::Iterator Node::end() const {
    // The stored end is exactly where the iterator lands after stepping over the last child.
    return Iterator(doc_, kind() == NodeKind::Scalar ? index_ : doc_->slot(index_).a);
}

Node Node::Iterator::operator*() const {
    // Only the returned node is resolved. The iterator keeps the alias's own index, so the walk
    // goes on after the alias and not after the anchored node.
    return Node(doc_, doc_->resolve(index_));
}

Node::Iterator& Node::Iterator::operator++() {
    index_ = doc_->next_sibling(index_);
    return *this;
}

namespace {

// ---- core schema ----

struct IntForm {
    // The sign is kept apart from the magnitude, so one form covers both the full unsigned 64-bit
    // range and negative numbers.
    bool negative = false;
    bool too_big = false;  // beyond 64 bits of magnitude
    std::uint64_t magnitude = 0;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a character that is no digit in the given base, as for `8` in base 8.
int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

std::optional<IntForm> accumulate(std::string_view digits, int base, bool negative) {
    if (digits.empty()) return std::nullopt;
    IntForm out;
    out.negative = negative;
    for (char c : digits) {
        int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        // The remaining characters are still checked after an overflow, so a long run of digits
        // ending in `x` is no integer at all rather than one that is too big.
        if (out.too_big) continue;
        std::uint64_t b = static_cast<std::uint64_t>(base);
        // Tests before multiplying, so the arithmetic cannot wrap. With base 10 and magnitude
        // 1844674407370955161, digit 5 passes and gives the 64-bit maximum, while digit 6 lowers
        // the bound to 1844674407370955160 and sets `too_big`.
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b) {
            out.too_big = true;
        } else {
            out.magnitude = out.magnitude * b + static_cast<std::uint64_t>(d);
        }
    }
    return out;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
std::optional<IntForm> int_form(const Node& node) {
    if (node.kind() != NodeKind::Scalar || !node.plain()) return std::nullopt;
    std::string_view t = node.text();
    // The prefixed forms take no sign: `-0x10` goes on to the decimal path and fails at the `x`. A
    // leading zero alone does not mean octal, so `010` is ten.
    if (t.size() > 2 && t[0] == '0' && t[1] == 'o') return accumulate(t.substr(2), 8, false);
    if (t.size() > 2 && t[0] == '0' && t[1] == 'x') return accumulate(t.substr(2), 16, false);
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    return accumulate(t, 10, negative);
}

bool is_inf_word(std::string_view t) {
    return t == ".inf" || t == ".Inf" || t == ".INF";
}
bool is_nan_word(std::string_view t) {
    return t == ".nan" || t == ".NaN" || t == ".NAN";
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?
bool is_float_number(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the point: `.5` and `5.` pass, `.` and `-` do
    // not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Anything left over, as in `1.5s`, means the text is not a number.
    return i == t.size();
}

// Also true for plain decimal integers such as `5`, so a caller that tells the two apart must test
// `int_form` first.
bool is_float_form(const Node& node) {
    if (node.kind() != NodeKind::Scalar || !node.plain()) return false;
    std::string_view t = node.text();
    // Tested with the sign still in place: `-.inf` is a float, but `-.nan` is not.
    if (is_nan_word(t)) return true;
    std::string_view unsigned_part = t;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) unsigned_part.remove_prefix(1);
    return is_inf_word(unsigned_part) || is_float_number(t);
}

bool is_bool_word(std::string_view t) {
    return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
}

}  // namespace

Document parse(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    ParserGuard parser_guard{&parser};
    // The library asserts on a null input even when its length is 0.
    if (text.data() == nullptr) text = std::string_view("", 0);
    // The parser reads straight from the caller's bytes. The tree copies what it keeps, so `text`
    // need not outlive this call.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    TreeBuilder builder(text.size());
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) throw syntax_error(parser);
        // Frees the event at the end of each turn of the loop, which is why the builder copies
        // scalar text and anchor names.
        EventGuard event_guard{&event};
        switch (event.type) {
            case YAML_DOCUMENT_START_EVENT:
                builder.start_document(event.start_mark);
                break;
            case YAML_SCALAR_EVENT:
                builder.scalar(event);
                break;
            case YAML_SEQUENCE_START_EVENT:
                builder.start_collection(NodeKind::Sequence, event.data.sequence_start.anchor,
                                         event.start_mark);
                break;
            case YAML_MAPPING_START_EVENT:
                builder.start_collection(NodeKind::Mapping, event.data.mapping_start.anchor,
                                         event.start_mark);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                builder.end_collection();
                break;
            case YAML_ALIAS_EVENT:
                builder.alias(event);
                break;
            case YAML_STREAM_END_EVENT:
                // The one way out that returns a document; every other exit is an exception, and
                // the guards release the parser and event on both paths.
                return builder.finish();
            case YAML_NO_EVENT:
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_END_EVENT:
                break;
        }
    }
}

bool is_null(const Node& node) {
    // Quoted text is never null: `"null"` and `""` are strings.
    if (node.kind() != NodeKind::Scalar || !node.plain()) return false;
    std::string_view t = node.text();
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string describe(const Node& node) {
    switch (node.kind()) {
        case NodeKind::Mapping:
            return "map";
        case NodeKind::Sequence:
            return "sequence";
        case NodeKind::Scalar:
            break;
    }
    // The order of these tests matters: an integer also fits the float form, and whatever matches
    // nothing is described as a string.
    if (is_null(node)) return "unit value";
    if (node.plain() && is_bool_word(node.text())) return fmt::format("boolean `{}`", node.text());
    if (int_form(node)) return fmt::format("integer `{}`", node.text());
    if (is_float_form(node)) return fmt::format("floating point `{}`", node.text());
    return fmt::format("string {}", debug_quote(node.text()));
}

void fail_invalid_type(const Node& node, std::string_view expected) {
    throw ReadError(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark());
}

// Used where the form is right but the number is out of range, whereas `fail_invalid_type` reports
// the wrong form.
void fail_invalid_value(const Node& node, std::string_view expected) {
    throw ReadError(fmt::format("invalid value: {}, expected {}", describe(node), expected), node.mark());
}

bool read_bool(const Node& node) {
    if (node.kind() == NodeKind::Scalar && node.plain() && is_bool_word(node.text()))
        return node.text()[0] == 't' || node.text()[0] == 'T';
    fail_invalid_type(node, "a boolean");
}

namespace {

std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
    auto form = int_form(node);
    // `-0` is accepted as 0, but `-5` is an invalid type, as is a number beyond 64 bits. For a
    // u16, 70000 passes this line and fails the next as an invalid value.
    if (!form || form->too_big || (form->negative && form->magnitude != 0)) fail_invalid_type(node, expected);
    if (form->magnitude > max) fail_invalid_value(node, expected);
    return form->magnitude;
}

}  // namespace

std::uint16_t read_u16(const Node& node) {
    return static_cast<std::uint16_t>(read_unsigned(node, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

std::uint32_t read_u32(const Node& node) {
    return static_cast<std::uint32_t>(read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const Node& node) {
    return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::int32_t read_i32(const Node& node) {
    auto form = int_form(node);
    if (!form || form->too_big) fail_invalid_type(node, "i32");
    constexpr std::uint64_t kMaxPositive = 2147483647u;
    // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
    constexpr std::uint64_t kMaxNegative = 2147483648u;
    if (form->magnitude > (form->negative ? kMaxNegative : kMaxPositive)) fail_invalid_value(node, "i32");
    // Negated in 64 bits, because the magnitude 2147483648 does not fit an i32 before its sign is
    // applied.
    std::int64_t v = static_cast<std::int64_t>(form->magnitude);
    return static_cast<std::int32_t>(form->negative ? -v : v);
}

double read_f64(const Node& node) {
    if (node.kind() == NodeKind::Scalar && node.plain()) {
        std::string_view t = node.text();
        if (is_nan_word(t)) return std::numeric_limits<double>::quiet_NaN();
        bool negative = !t.empty() && t[0] == '-';
        std::string_view unsigned_part = t;
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) unsigned_part.remove_prefix(1);
        if (is_inf_word(unsigned_part)) {
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        }
        // Handled ahead of the decimal form, which would stop at the `o` or `x` and refuse the
        // text.
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
            // Octal and hexadecimal integers; their digits were checked by the integer form.
            if (!int_form(node)) fail_invalid_type(node, "f64");
            int base = t[1] == 'o' ? 8 : 16;
            double v = 0;
            // Summed up as a double, so numbers beyond 64 bits are accepted with rounding; `0x10`
            // gives 1 * 16 + 0 = 16.
            for (char c : t.substr(2)) v = v * base + digit_value(c, base);
            // With enough digits the sum overflows to infinity, which only the `.inf` words may
            // produce.
            if (std::isinf(v)) fail_invalid_type(node, "f64");
            return v;
        }
        if (is_float_number(t)) {
            // std::from_chars takes a leading minus but no plus. `t` is not empty here, since the
            // float form needs a digit.
            std::string_view digits = t[0] == '+' ? t.substr(1) : t;
            double v = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // A number out of range, such as `1e999`, is not returned and ends in the invalid-type
            // error below.
            if (ec == std::errc() && ptr == digits.data() + digits.size() && std::isfinite(v)) return v;
        }
    }
    fail_invalid_type(node, "f64");
}

std::string read_text(const Node& node) {
    // Null words and numbers are not special here: plain `null` and `5` come back as the text they
    // are.
    if (node.kind() != NodeKind::Scalar) fail_invalid_type(node, "a string");
    return std::string(node.text());
}

std::optional<std::string> read_optional_text(const Node& node) {
    // The null test comes first, as `read_text` would accept `~` as a string. A quoted `""` is
    // present and empty.
    if (is_null(node)) return std::nullopt;
    return read_text(node);
}

std::optional<std::uint64_t> read_optional_u64(const Node& node) {
    if (is_null(node)) return std::nullopt;
    return read_u64(node);
}

void read_record(const Node* node, std::string_view expecting, std::span<const Key> keys,
                 const std::function<void(std::size_t, const Node&)>& read_field) {
    std::vector<bool> seen(keys.size(), false);
    // Stays absent when there is no node, so a missing field is then reported without a position.
    std::optional<Mark> mark;
    if (node) {
        mark = node->mark();
        if (node->kind() == NodeKind::Scalar) {
            // The key followed by nothing reads as a mapping without entries; a quoted "" does not.
            if (!(node->plain() && node->text().empty())) fail_invalid_type(*node, expecting);
        } else if (node->kind() == NodeKind::Sequence) {
            fail_invalid_type(*node, expecting);
        } else {
            for (auto it = node->begin(); it != node->end();) {
                Node key = *it;
                // Each turn consumes a key and its value. `end_collection` has refused mappings
                // with an odd number of children, so there is always a value to step to.
                Node value = *++it;
                ++it;
                // An alias used as a key has been resolved by now, so one that points to a scalar
                // is accepted.
                if (key.kind() != NodeKind::Scalar) fail_invalid_type(key, "field identifier");
                std::size_t index = 0;
                while (index < keys.size() && keys[index].name != key.text()) ++index;
                // Unknown keys leave before the duplicate check, so repeating one is not an error.
                if (index == keys.size()) continue;
                if (seen[index]) {
                    throw ReadError(fmt::format("duplicate field `{}`", keys[index].name), key.mark());
                }
                seen[index] = true;
                try {
                    read_field(index, value);
                } catch (ReadError& e) {
                    // The error is caught by reference and rethrown as the same object, so the key
                    // added here stays when an outer `read_record` adds its own. Duplicate and
                    // missing fields are thrown outside this try and get only the keys of the
                    // enclosing records.
                    e.prepend_key(keys[index].name);
                    throw;
                }
            }
        }
    }
    // Goes through the keys in declaration order, so the first missing one is reported, at the
    // position of the record itself.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].required && !seen[i])
            throw ReadError(fmt::format("missing field `{}`", keys[i].name), mark);
    }
}

}  // namespace korvel::common::config::yaml
