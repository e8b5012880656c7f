#pragma once
// The reader under the configuration records. A document becomes a small tree of our own that keeps what the
// reading rules need and general node libraries hide: whether a scalar was plain or quoted, every mapping
// entry in document order (a repeated key included), and aliases resolved to the node of their anchor. The
// tree is one arena of 16-byte slots in document order plus one buffer of scalar text, so a hostile file
// costs a small multiple of its size. On top of the tree sit the value readers of the YAML 1.2 core schema
// and the record reader with its exact key matching, duplicate and missing-field errors. Documents are
// immutable once parsed and may be read from several threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::common::config::yaml {

// 1-based position in the document.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };

class Document;

// A node of a parsed document: a handle into the document, which must outlive it. Copied freely.
class Node {
  public:
    // Walks the children of a collection in document order: the items of a sequence, or the keys and values
    // of a mapping alternately. An alias child yields the node of its anchor.
    class Iterator {
      public:
        Node operator*() const;
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        friend class Node;
        Iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
        const Document* doc_;
        std::uint32_t index_;
    };

    NodeKind kind() const;
    // Scalar text as written (after YAML's own folding and escapes); empty for collections.
    std::string_view text() const;
    // A plain scalar without an explicit string tag: only these resolve to null, booleans and numbers.
    bool plain() const;
    Mark mark() const;
    // Children of a collection: items, or twice the entries of a mapping; 0 for a scalar.
    std::size_t size() const;
    Iterator begin() const;
    Iterator end() const;

  private:
    friend class Document;
    Node(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::uint32_t index_;
};

// A parsed document: owns the slots and the scalar text every Node of it points into. Non-copyable.
class Document {
  public:
    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Absent when the stream holds no document (empty text, comments only).
    std::optional<Node> root() const;

  private:
    friend class Node;
    friend class TreeBuilder;

    enum class SlotKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
    // Scalar: `a` and `b` are the offset and length of its text. Collection: `a` is the slot after its last
    // descendant and `b` the number of children, which follow it. Alias: `a` is the anchored slot.
    struct Slot {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        std::uint32_t line : 31 = 0;
        std::uint32_t plain : 1 = 1;
        std::uint32_t column : 30 = 0;
        std::uint32_t kind : 2 = 0;  // a SlotKind
    };
    static_assert(sizeof(Slot) == 16);

    static SlotKind kind_of(const Slot& s) { return static_cast<SlotKind>(s.kind); }

    const Slot& slot(std::uint32_t index) const { return slots_[index]; }
    // The slot after `index` and its descendants.
    std::uint32_t next_sibling(std::uint32_t index) const;
    // `index`, or the anchored slot when it is an alias.
    std::uint32_t resolve(std::uint32_t index) const;

    std::deque<Slot> slots_;
    std::string text_;
};

// A reading failure: the core message ("missing field `host`"), the key path it happened under and the place.
// `what()` gives "server: missing field `host` at line 2 column 3"; the path part is left out at the top
// level.
class ReadError : public std::exception {
  public:
    ReadError(std::string message, std::optional<Mark> mark);
    const char* what() const noexcept override { return full_.c_str(); }
    const std::string& message() const { return message_; }
    // Puts `key` in front of the path; used while the error travels out of nested records.
    void prepend_key(std::string_view key);

  private:
    void rebuild();

    std::string message_;
    std::optional<Mark> mark_;
    std::string path_;
    std::string full_;
};

// Deepest nesting of collections accepted; a configuration document needs three levels.
inline constexpr std::size_t kMaxDepth = 256;

// Parses a stream holding at most one document. Throws ReadError on a syntax error, an unknown alias, a
// second document or nesting beyond kMaxDepth, and std::bad_alloc when memory runs out.
Document parse(std::string_view text);

// The found value as error messages describe it: "map", "sequence", "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"".
std::string describe(const Node& node);

[[noreturn]] void fail_invalid_type(const Node& node, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Node& node, std::string_view expected);

// Value readers by the core schema; a wrong kind or range throws ReadError with the invalid-type or
// invalid-value form.
bool read_bool(const Node& node);
std::uint16_t read_u16(const Node& node);
std::uint32_t read_u32(const Node& node);
std::uint64_t read_u64(const Node& node);
std::int32_t read_i32(const Node& node);
double read_f64(const Node& node);
// Any scalar's text, quoted or not.
std::string read_text(const Node& node);
// Absent for the null forms and an empty plain scalar.
std::optional<std::string> read_optional_text(const Node& node);
std::optional<std::uint64_t> read_optional_u64(const Node& node);

// True for ~, null, Null, NULL and the empty plain scalar.
bool is_null(const Node& node);

// One key of a record, in declaration order.
struct Key {
    std::string_view name;
    bool required = false;
};

// Reads a record: `node` null (no document) or an empty plain scalar reads as a mapping without entries; any
// other scalar or a sequence is an invalid-type error naming `expecting`. Entries are taken in document
// order: a non-scalar key fails with "field identifier", an unknown key is skipped with its value, a repeated
// known key fails with "duplicate field `{}`", and `read_field(index, value)` reads a known key. After the
// entries, the first required key not seen fails with "missing field `{}`".
void read_record(const Node* node, std::string_view expecting, std::span<const Key> keys,
                 const std::function<void(std::size_t, const Node&)>& read_field);

}  // namespace korvel::common::config::yaml
