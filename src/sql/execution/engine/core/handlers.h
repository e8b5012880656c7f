#pragma once
// The statement handlers `Engine::dispatch` routes to whose executors are not built yet. A handler
// that is not built records its call (the handler's name and the arguments dispatch resolved for it) and
// answers `Affected` 0, so routing and argument resolution can be checked. No argument recorded is ever a
// password.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sql/execution/engine/query_result.h"
#include "sql/parser/statement.h"

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::sql::execution::engine::core {

struct HandlerCall {
    std::string handler;             // "table::drop_table"
    std::vector<std::string> args;   // target database, table, flags as words
    friend bool operator==(const HandlerCall&, const HandlerCall&) = default;
};

// The recorded calls in order, the latest `kMaxRecordedCalls` at most. Any thread.
class HandlerCalls {
  public:
    static constexpr std::size_t kMaxRecordedCalls = 4096;

    // Records the call; then throws the error a test armed for this handler, once.
    QueryResult record(std::string handler, std::vector<std::string> args);
    std::vector<HandlerCall> snapshot() const;
    // The recorded calls of one handler, in order.
    std::vector<HandlerCall> calls_of(std::string_view handler) const;
    void clear();
    // The next call of `handler` fails with `error` (after it is recorded): lets a test reach the failure
    // road of a caller whose callee is not built yet.
    void fail_next(std::string handler, DbError error);

  private:
    mutable std::mutex mu_;
    std::vector<HandlerCall> calls_;
    std::vector<std::pair<std::string, DbError>> armed_;
};

}  // namespace korvel::sql::execution::engine::core
