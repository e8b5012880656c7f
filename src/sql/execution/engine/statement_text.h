#pragma once
// `StatementText`: one request's SQL text and its statements, parsed at most once. The query log's test,
// the streamed road and the whole road all read the same parse, and a text that does not parse gives
// each of them the same error. Owned by one request on its thread; the text must outlive it.

#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {

class StatementText {
  public:
    explicit StatementText(std::string_view sql) : sql_(sql) {}
    // A text whose statements a caller already parsed (none: parsed on demand as above).
    StatementText(std::string_view sql, std::optional<std::vector<parser::Statement>> parsed)
        : sql_(sql), statements_(std::move(parsed)) {}

    std::string_view sql() const { return sql_; }
    // The statements, parsed on the first call; the parse's `DbError` again on every call after a failure.
    const std::vector<parser::Statement>& statements();
    // The statements when the text was parsed, for a road that runs them without parsing again; the
    // text reads as unparsed afterwards.
    std::optional<std::vector<parser::Statement>> take();

  private:
    std::string_view sql_;
    std::optional<std::vector<parser::Statement>> statements_;
    std::exception_ptr error_;
};

}  // namespace korvel::sql::execution::engine
