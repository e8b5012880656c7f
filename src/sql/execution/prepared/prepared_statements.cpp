/*
 * Keeps a session's prepared statements in a map from id to heap-allocated entry. `prepare` parses
 * and stores; callers then work on an entry in place through `get`, or move it out with `take` and
 * hand it back with `put`. While an entry is taken it does not count toward the limit, and `get`
 * and `close` do not find its id.
 */
#include "sql/execution/prepared/prepared_statements.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/planner/params.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "sql/parser/parser.h"

namespace korvel::sql::execution::prepared {

// Defaulted here, where `PreparedStatement` is complete: the header only declares it, and
// destroying the map's `unique_ptr`s needs the full type.
PreparedStatements::PreparedStatements() = default;
PreparedStatements::PreparedStatements(PreparedStatements&&) noexcept = default;
PreparedStatements& PreparedStatements::operator=(PreparedStatements&&) noexcept = default;
PreparedStatements::~PreparedStatements() = default;

PreparedStatements::PreparedStatements(const PreparedStatements& o)
    : statement_limit(o.statement_limit), next_id(o.next_id) {
    for (const auto& [id, entry] : o.statements) statements.emplace(id, std::make_unique<PreparedStatement>(*entry));
}

PreparedStatements& PreparedStatements::operator=(const PreparedStatements& o) {
    // The copy is built in full and then moved in, so a throw while cloning entries leaves this
    // store as it was.
    if (this != &o) *this = PreparedStatements(o);
    return *this;
}

PreparedStatement PreparedStatements::prepare(std::string_view sql) {
    if (statements.size() >= statement_limit) {
        throw DbError::sql(fmt::format(
            "too many prepared statements on session (limit {}); close unused statements before preparing more",
            statement_limit));
    }
    std::vector<parser::Statement> parsed = parser::parse_sql(sql);
    if (parsed.empty()) throw DbError::sql("empty query");
    if (next_id == kExhaustedId) throw DbError::sql("prepared statement id space exhausted");
    // Statements after the first are dropped without a word. Counting may still fail on a tree that
    // nests too deep, so the id is taken after it.
    const std::uint64_t param_count = planner::count_placeholders(parsed.front());
    const std::uint32_t id = next_id++;
    auto entry = std::make_unique<PreparedStatement>(PreparedStatement{
        .id = id,
        .sql = std::string(sql),
        .statement = std::move(parsed.front()),
        .param_count = param_count,
    });
    // Taken before the move below empties `entry`; later changes to the caller's copy do not reach
    // the stored one.
    PreparedStatement copy = *entry;
    statements[id] = std::move(entry);
    return copy;
}

// The pointer survives insertions of other ids, as the map owns entries through `unique_ptr`, but
// ends with a `take`, `close` or `put` on its own id.
PreparedStatement* PreparedStatements::get(std::uint32_t id) {
    const auto it = statements.find(id);
    return it == statements.end() ? nullptr : it->second.get();
}

std::optional<PreparedStatement> PreparedStatements::take(std::uint32_t id) {
    const auto it = statements.find(id);
    if (it == statements.end()) return std::nullopt;
    std::optional<PreparedStatement> out(std::move(*it->second));
    statements.erase(it);
    return out;
}

void PreparedStatements::put(PreparedStatement entry) {
    const std::uint32_t id = entry.id;
    statements[id] = std::make_unique<PreparedStatement>(std::move(entry));
}

bool PreparedStatements::close(std::uint32_t id) { return statements.erase(id) > 0; }

}  // namespace korvel::sql::execution::prepared
