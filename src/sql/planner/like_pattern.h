#pragma once
// A LIKE pattern compiled once: "%" any run, "_" one character, "\" escapes "%", "_" and "\" (before any
// other character, or at the end, it is a literal backslash). Patterns without "_" match by bytes (a
// prefix, a suffix, a part anywhere, or literal pieces in order); the rest step through characters.
// Immutable after compiling; any number of threads may match with one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/column_array.h"
#include "types/var_data.h"

namespace korvel::sql::planner {

class LikePattern {
  public:
    enum class Kind : std::uint8_t { Exact, Prefix, Suffix, Contains, Pieces, Chars };

    static LikePattern compile(std::string_view pattern);
    static std::shared_ptr<const LikePattern> shared(std::string_view pattern);

    Kind kind() const { return kind_; }
    bool matches(std::string_view text) const;

    // out[i] = 1 where value i matches, for every value of `data` (the caller clears NULL rows).
    void match_values(const types::VarData& data, std::uint8_t* out) const;

    // 1 where the row's text matches, 0 where it does not and on NULL rows; none for a column that is no
    // VARCHAR in any form.
    std::optional<std::vector<std::uint8_t>> match_column(const types::ColumnArray& column) const;

  private:
    // One item of the character road: a literal character (its bytes), or one of the two wildcards.
    struct Item {
        enum class Kind : std::uint8_t { Literal, AnySequence, AnyOne };
        Kind kind = Kind::Literal;
        std::string ch;
    };

    bool match_pieces(std::string_view text) const;
    bool match_chars(std::string_view text) const;
    void contains_over_buffer(const types::VarData& data, std::uint8_t* out) const;

    Kind kind_ = Kind::Exact;
    // Pieces between "%" in order: the first anchored at the start, the last at the end (either may be
    // empty); Exact, Prefix, Suffix and Contains use the first alone.
    std::vector<std::string> pieces_;
    std::vector<Item> items_;  // the Chars road
};

// `compiled` when the plan carries it, else `pattern` compiled into `local`.
const LikePattern& pattern_or_compile(const std::shared_ptr<const LikePattern>& compiled,
                                      std::string_view pattern, std::optional<LikePattern>& local);

}  // namespace korvel::sql::planner
