#pragma once
// The reader under the configuration records. A document becomes a small tree of our own that keeps what the
// reading rules need and general node libraries hide: whether a scalar was plain or quoted, every mapping
// entry in document order (a repeated key included), and aliases resolved to the node of their anchor. On top
// of the tree sit the value readers of the YAML 1.2 core schema and the record reader with its exact key
// matching, duplicate and missing-field errors. Trees are immutable once parsed and may be read from several
// threads.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::common::config::yaml {

// 1-based position in the document.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
    NodeKind kind = NodeKind::Scalar;
    // Scalar text as written (after YAML's own folding and escapes).
    std::string text;
    // A plain scalar without an explicit string tag: only these resolve to null, booleans and numbers.
    bool plain = true;
    std::vector<NodePtr> items;
    std::vector<std::pair<NodePtr, NodePtr>> entries;
    Mark mark;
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

// Parses a stream holding at most one document; null when the stream holds none (empty text, comments only).
// Throws ReadError on a syntax error, an unknown alias, a second document or nesting beyond kMaxDepth.
NodePtr parse(std::string_view text);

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
