#pragma once
// A session's prepared statements: each text parsed once at PREPARE, kept under a u32 id until the client
// closes it or the connection ends, and executed many times with parameter values bound into a copy of its
// tree. A session runs one request at a time, so the store is used by one thread at a time and has no lock.
//
//   PreparedStatements store;
//   PreparedStatement p = store.prepare("SELECT * FROM t WHERE a = ?");   // p.id == 1, p.param_count == 1
//   std::optional<PreparedStatement> e = store.take(p.id);
//   e->params = {types::ScalarValue::int64(5)};
//   engine.execute_prepared(session, *e);
//   store.put(std::move(*e));

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::sql::execution::prepared {

struct PreparedStatement;

// The most statements a session keeps at once.
inline constexpr std::uint64_t kStatementLimit = 4096;
// Never issued: a session whose `next_id` reached it prepares nothing more.
inline constexpr std::uint32_t kExhaustedId = 4294967295u;

class PreparedStatements {
  public:
    PreparedStatements();
    PreparedStatements(const PreparedStatements& o);
    PreparedStatements(PreparedStatements&&) noexcept;
    PreparedStatements& operator=(const PreparedStatements& o);
    PreparedStatements& operator=(PreparedStatements&&) noexcept;
    ~PreparedStatements();

    // Parses `sql` and stores its first statement under the next id; a copy of the entry. `Sql` "too many
    // prepared statements on session (limit {}); close unused statements before preparing more" (the text is
    // not parsed), parse errors unchanged, "empty query", "prepared statement id space exhausted". A failure
    // uses no id.
    PreparedStatement prepare(std::string_view sql);
    PreparedStatement* get(std::uint32_t id);
    // Removes the entry and hands it over; `put` brings it back with what the execution changed.
    std::optional<PreparedStatement> take(std::uint32_t id);
    // Stores under `entry.id`, dropping an entry already there.
    void put(PreparedStatement entry);
    // Whether an entry was there.
    bool close(std::uint32_t id);
    std::size_t len() const { return statements.size(); }

    std::unordered_map<std::uint32_t, std::unique_ptr<PreparedStatement>> statements;
    std::uint64_t statement_limit = kStatementLimit;
    std::uint32_t next_id = 1;  // only grows, also when statements are closed
};

}  // namespace korvel::sql::execution::prepared
