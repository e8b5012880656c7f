/*
 * Turns the raw text of an INSERT ... VALUES statement into one record batch and hands it to the
 * general batch insert. Control runs from try_fast_insert to materialize_fast_insert, which reads
 * the head of the statement, checks the privilege, looks up the table, resolves a plan that maps
 * value positions to table columns, and then walks the rows twice: once to accept and count them,
 * once to convert them. An empty result means the text was declined and the caller has to parse
 * it; an exception means the statement failed. Plans sit in a process-wide cache behind a mutex.
 */
#include "sql/execution/dml_insert/fast_insert.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/dml_insert/insert_batch.h"
#include "sql/execution/dml_insert/materialize.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/auto_increment.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::dml_insert::fast {

using types::ColumnArray;
using types::ColumnDef;

namespace {

// A full cache is emptied before the next plan is stored.
constexpr std::size_t kFastPlanCacheLimit = 1024;

bool fi_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool fi_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
void fi_skip_space(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && fi_space(text[pos])) ++pos;
}
// The keyword at `pos`, in any case and not followed by a word character; `pos` past it.
bool fi_keyword(std::string_view text, std::size_t& pos, std::string_view word) {
    // Needs pos <= text.size(): the subtraction is unsigned and would wrap for a position past the
    // end.
    if (text.size() - pos < word.size() || !common::ascii_iequals(text.substr(pos, word.size()), word)) return false;
    // "VALUES(" matches and "VALUES_OLD" does not. pos has not moved yet, so a failed match leaves
    // it where it was.
    if (pos + word.size() < text.size() && fi_word(text[pos + word.size()])) return false;
    pos += word.size();
    return true;
}

struct FastPlanCache {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const FastInsertPlan>> plans;  // guarded by `mu`
};

// The static is built on first use, and C++ runs that initialisation once even when several
// threads race for it.
FastPlanCache& fast_plan_cache() {
    static FastPlanCache cache;
    return cache;
}

// One row's literals at `pos`, or false. Stops at the ")" of the row.
bool fi_scan_row(std::string_view text, std::size_t& pos, std::size_t width, std::vector<ScannedLiteral>& row) {
    // The caller passes the same vector for every row, so its allocation is reused and the
    // previous row's literals are lost here.
    row.clear();
    fi_skip_space(text, pos);
    if (pos >= text.size() || text[pos] != '(') return false;
    ++pos;
    while (true) {
        fi_skip_space(text, pos);
        const std::optional<ScannedLiteral> literal = scan_literal(text, pos);
        // Testing the width before the push stops an overlong row at its first surplus value; a
        // short row is caught at its closing bracket. An empty row "()" fails too, because no
        // literal stands before the bracket.
        if (!literal || row.size() == width) return false;
        row.push_back(*literal);
        fi_skip_space(text, pos);
        if (pos >= text.size()) return false;
        if (text[pos] == ')') {
            ++pos;
            return row.size() == width;
        }
        if (text[pos] != ',') return false;
        ++pos;
    }
}

// Every row after VALUES, each handed to `on_row`; the row count, or none for a text this road does not
// take (no row included). Both passes walk the text through here, so they cannot disagree.
template <class OnRow>
std::optional<std::uint64_t> fi_walk_rows(std::string_view text, std::size_t pos, std::size_t width, OnRow&& on_row) {
    std::vector<ScannedLiteral> row;
    row.reserve(width);
    std::uint64_t rows = 0;
    while (true) {
        if (!fi_scan_row(text, pos, width, row)) return std::nullopt;
        // The span is valid only during this call, since the next row refills the vector. Earlier
        // rows have already been handed over when a later one makes the walk fail, so a callback
        // with effects needs a text that has passed one walk before.
        on_row(std::span<const ScannedLiteral>(row));
        ++rows;
        fi_skip_space(text, pos);
        if (pos == text.size()) return rows;
        // Anything other than a comma after a row, such as a semicolon or a further clause,
        // declines the whole text.
        if (text[pos] != ',') return std::nullopt;
        ++pos;
        fi_skip_space(text, pos);
        if (pos == text.size()) return rows;  // a comma after the last row ends the list
    }
}

}  // namespace

// Covers what a plan depends on: the columns' names, order and auto-increment flags, plus type and
// scale. Nullability and primary key are left out because append_literal reads them from the
// current columns, not from the plan.
std::string schema_signature(std::span<const ColumnDef> columns) {
    std::string out;
    for (const ColumnDef& c : columns) {
        for (char ch : c.name) out += common::ascii_lower(ch);
        // An auto-increment column ID of scale 0 adds "id:TYPE:0:1;", where TYPE stands for the
        // SQL name of its type.
        fmt::format_to(std::back_inserter(out), ":{}:{}:{};", types::data_type_sql_name(c.data_type), c.scale,
                       c.auto_increment ? 1 : 0);
    }
    return out;
}

std::vector<std::size_t> unspecified_auto_increment_columns(std::span<const write::ColumnSlot> slots,
                                                            std::span<const ColumnDef> columns) {
    return write::unspecified_columns(write::auto_increment_columns(columns), slots);
}

// Copies the keys under the lock, so the result is a snapshot that other threads can outdate at
// once.
std::vector<std::string> plan_cache_keys() {
    FastPlanCache& cache = fast_plan_cache();
    std::lock_guard lock(cache.mu);
    std::vector<std::string> keys;
    keys.reserve(cache.plans.size());
    for (const auto& [key, plan] : cache.plans) keys.push_back(key);
    return keys;
}

// The lock is held for the lookup and again for the store, but not while the plan is built. Two
// threads that miss together both build one and the later store wins, which does no harm because
// each caller keeps the plan it built. A bad column list throws before the store, so it is never
// cached.
std::shared_ptr<const FastInsertPlan> resolve_plan(std::string_view cache_key, const std::vector<ColumnDef>& columns,
                                                   const std::optional<std::vector<std::string>>& column_list) {
    std::string signature = schema_signature(columns);
    FastPlanCache& cache = fast_plan_cache();
    const std::string key(cache_key);
    {
        std::lock_guard lock(cache.mu);
        auto it = cache.plans.find(key);
        // The key holds the statement's text but not the session's database, so the same key can
        // come from two different tables, or from one table before and after a schema change. The
        // signature tells them apart; tables with equal signatures can share a plan, as it holds
        // positions and no table identity.
        if (it != cache.plans.end() && it->second->schema_signature == signature) return it->second;
    }
    auto plan = std::make_shared<FastInsertPlan>();
    plan->schema_signature = std::move(signature);
    plan->column_slots.resize(columns.size());
    if (column_list) {
        for (const std::string& name : *column_list) {
            const std::optional<std::size_t> at = types::Schema::column_index(columns, name);
            if (!at) throw DbError::sql(fmt::format("column '{}' not found", name));
            // A slot that already has a value index was named earlier in the list.
            if (plan->column_slots[*at].value_index) {
                throw DbError::sql(fmt::format("column '{}' specified more than once", name));
            }
            // The index is taken before the push, so it is this value's place in the row. For
            // columns a, b, c and the list (c, a), target_positions becomes 2, 0, while the slots
            // hold 1 for a, nothing for b and 0 for c.
            plan->column_slots[*at].value_index = plan->target_positions.size();
            plan->target_positions.push_back(*at);
        }
    } else {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            plan->column_slots[i].value_index = i;
            plan->target_positions.push_back(i);
        }
    }
    plan->unspecified_auto_increment = unspecified_auto_increment_columns(plan->column_slots, columns);
    std::shared_ptr<const FastInsertPlan> shared = std::move(plan);
    std::lock_guard lock(cache.mu);
    // Clearing drops only the cache's own references; a statement still using a plan keeps it
    // alive through its shared_ptr.
    if (cache.plans.size() >= kFastPlanCacheLimit) cache.plans.clear();
    cache.plans.insert_or_assign(key, shared);
    return shared;
}

// On false, names is empty and pos may stand anywhere inside the list, so the caller has to give
// up the text.
bool parse_column_list(std::string_view text, std::size_t& pos, std::optional<std::vector<std::string>>& names) {
    names.reset();
    fi_skip_space(text, pos);
    // No bracket is a success with names unset, which resolve_plan takes as all columns in table
    // order.
    if (pos >= text.size() || text[pos] != '(') return true;
    ++pos;
    std::vector<std::string> list;
    while (true) {
        fi_skip_space(text, pos);
        if (pos >= text.size()) return false;
        std::string name;
        const char quote = text[pos];
        if (quote == '"' || quote == '`') {
            ++pos;
            while (true) {
                if (pos >= text.size()) return false;
                if (text[pos] == quote) {
                    // A doubled quote inside a quoted name stands for one: "a""b" is the name a"b.
                    // Only the quote character that opened the name counts, so a backtick within
                    // double quotes is plain text.
                    if (pos + 1 < text.size() && text[pos + 1] == quote) {
                        name += quote;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                name += text[pos++];
            }
        } else {
            // An unquoted name runs to white space, a comma or the closing bracket. For "(SELECT x
            // ..." this reads SELECT as a name, then finds x where a comma or bracket must stand,
            // and the list is declined.
            const std::size_t start = pos;
            while (pos < text.size() && !fi_space(text[pos]) && text[pos] != ',' && text[pos] != ')') ++pos;
            name.assign(text.substr(start, pos - start));
        }
        // Catches "()", "(a,)" and an empty quoted name.
        if (name.empty()) return false;
        list.push_back(std::move(name));
        fi_skip_space(text, pos);
        if (pos >= text.size()) return false;
        if (text[pos] == ')') {
            ++pos;
            names = std::move(list);
            return true;
        }
        if (text[pos] != ',') return false;
        ++pos;
    }
}

bool match_values_keyword(std::string_view text, std::size_t& pos) {
    fi_skip_space(text, pos);
    return fi_keyword(text, pos, "VALUES");
}

// Checks the shape only; whether the token is a number for its column is settled by the
// conversion. 2e5 and -.5 pass, while .5 and a lone sign do not.
bool is_bare_literal(std::string_view token) {
    if (common::ascii_iequals(token, "true") || common::ascii_iequals(token, "false")) return true;
    if (token.empty()) return false;
    std::size_t i = 0;
    if (token[0] == '+' || token[0] == '-') {
        if (token.size() < 2) return false;
        i = 1;
    } else if (!(token[0] >= '0' && token[0] <= '9')) {
        return false;
    }
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
    }
    return true;
}

// The returned text is a view into the statement, so it must not outlive it. An unterminated quote
// leaves pos alone, but a declined bare token has already moved it.
std::optional<ScannedLiteral> scan_literal(std::string_view text, std::size_t& pos) {
    if (pos < text.size() && text[pos] == '\'') {
        std::size_t at = pos + 1;
        while (true) {
            const std::size_t q = text.find('\'', at);
            if (q == std::string_view::npos) return std::nullopt;
            // A doubled quote belongs to the text, so the search resumes behind the pair.
            // Backslash has no special meaning here.
            if (q + 1 < text.size() && text[q + 1] == '\'') {
                at = q + 2;
                continue;
            }
            // The view excludes the outer quotes but keeps inner pairs doubled: 'it''s' yields
            // it''s, and the conversion has to undo the doubling.
            const ScannedLiteral out{LiteralKind::Quoted, text.substr(pos + 1, q - pos - 1)};
            pos = q + 1;
            return out;
        }
    }
    const std::size_t start = pos;
    while (pos < text.size() && !fi_space(text[pos]) && text[pos] != ',' && text[pos] != ')') {
        if (text[pos] == '(') return std::nullopt;  // a function call
        ++pos;
    }
    const std::string_view token = text.substr(start, pos - start);
    if (common::ascii_iequals(token, "null")) return ScannedLiteral{LiteralKind::Null, token};
    if (!is_bare_literal(token)) return std::nullopt;
    return ScannedLiteral{LiteralKind::Bare, token};
}

// The row count only sizes the reservation, so capping it limits the memory claimed up front and
// drops no rows.
std::vector<ColumnArray> empty_batch_with_capacity(std::span<const ColumnDef> columns, std::size_t rows) {
    return types::Schema::arrays_with_capacity(columns, std::min(rows, kMaxReservedRows));
}

void append_literal(ColumnArray& column, const ColumnDef& def, const ScannedLiteral& literal,
                    std::int32_t tz_offset_hours) {
    if (literal.kind == LiteralKind::Null) {
        // A primary key column refuses NULL even when its definition says nullable. An explicit
        // NULL is a given value, so an auto_increment column gets no generated number for it here.
        if (!def.nullable || def.primary_key) throw DbError::sql(fmt::format("column '{}' cannot be NULL", def.name));
        column.push_null();
        return;
    }
    convert_literal(column, literal, def.scale, tz_offset_hours);
}

void append_row(const storage::catalog::AutoIncrementRegistry& registry, std::string_view database,
                std::string_view table, const storage::catalog::AutoIncrementCounterPtr& counter,
                const FastInsertPlan& plan, const std::vector<ColumnDef>& columns, std::vector<ColumnArray>& arrays,
                std::span<const ScannedLiteral> row, std::int32_t tz_offset_hours) {
    // Walks the table's columns, not the row's values, so every array grows by one per row and all
    // stay equally long, whatever the column list leaves out.
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (const std::optional<std::size_t> at = plan.column_slots[c].value_index) {
            append_literal(arrays[c], columns[c], row[*at], tz_offset_hours);
        } else {
            arrays[c].push_scalar(
                omitted_column_value(registry, database, table, counter, columns, c, tz_offset_hours));
        }
    }
}

// Returns none before any value is converted. Once the second pass has begun, a problem is thrown,
// and the half-filled arrays are dropped with the stack.
std::optional<FastInsertBatch> materialize_fast_insert(engine::EngineServices& engine,
                                                       std::string_view database, std::string_view sql,
                                                       std::int32_t tz_offset_hours, std::string_view user) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t pos = 0;
    fi_skip_space(sql, pos);
    if (!fi_keyword(sql, pos, "INSERT")) return std::nullopt;
    fi_skip_space(sql, pos);
    if (!fi_keyword(sql, pos, "INTO")) return std::nullopt;
    fi_skip_space(sql, pos);
    if (pos == sql.size()) return std::nullopt;

    const std::size_t ref_start = pos;
    while (pos < sql.size() && !fi_space(sql[pos]) && sql[pos] != '(') ++pos;
    const std::string_view ref = sql.substr(ref_start, pos - ref_start);
    // Quoted and bracketed table names are left to the parser, so the reference can be split
    // without any unquoting.
    if (ref.empty() || ref.find_first_of("\"`[") != std::string_view::npos) return std::nullopt;
    std::string db(database);
    std::string table(ref);
    // Splits at the first dot: sales.orders gives database sales and table orders, and a name
    // without a dot keeps the session's database.
    if (const std::size_t dot = ref.find('.'); dot != std::string_view::npos) {
        db.assign(ref.substr(0, dot));
        table.assign(ref.substr(dot + 1));
    }

    // Before the lookup: whether a table exists is not told to a user who may not write it.
    engine.check_table_privilege(user, storage::catalog::auth::PermissionType::Insert, db, table);

    const std::shared_ptr<const storage::catalog::schema::TableMeta> meta = engine.table_meta(db, table);
    // An unknown table is declined, not reported, which leaves the error to the parsed road.
    if (!meta) return std::nullopt;
    const std::vector<ColumnDef> columns = meta->columns;

    std::optional<std::vector<std::string>> column_list;
    if (!parse_column_list(sql, pos, column_list)) return std::nullopt;
    if (!match_values_keyword(sql, pos)) return std::nullopt;

    // The key runs from the start of the text through VALUES, so statements differing only in
    // their rows share a plan. Letter case is folded but white space is not, so another spacing
    // gets its own entry.
    std::string cache_key(sql.substr(0, pos));
    for (char& c : cache_key) c = common::ascii_lower(c);
    const std::shared_ptr<const FastInsertPlan> plan = resolve_plan(cache_key, columns, column_list);
    storage::catalog::AutoIncrementCounterPtr counter;
    // The counter is fetched only when an auto_increment column was left out; otherwise it stays
    // default-constructed.
    if (!plan->unspecified_auto_increment.empty()) counter = engine.auto_increment()->get(db, table);

    const std::size_t width = plan->target_positions.size();
    // The first pass decides the syntax and counts the rows the arrays are reserved for.
    const std::optional<std::uint64_t> counted = fi_walk_rows(sql, pos, width, [](std::span<const ScannedLiteral>) {});
    if (!counted) return std::nullopt;

    std::vector<ColumnArray> arrays = empty_batch_with_capacity(columns, static_cast<std::size_t>(*counted));
    // resolve_plan rejects repeated columns, so a width equal to the column count means that every
    // column receives exactly one value and no slot lookup is needed.
    const bool direct = plan->unspecified_auto_increment.empty() && width == columns.size();
    const storage::catalog::AutoIncrementRegistry& registry = *engine.auto_increment();
    const std::optional<std::uint64_t> rows =
        fi_walk_rows(sql, pos, width, [&](std::span<const ScannedLiteral> row) {
            if (direct) {
                // Conversion follows value order here but table order in append_row, so with
                // several bad values in a row the mode decides which error is raised.
                for (std::size_t j = 0; j < row.size(); ++j) {
                    const std::size_t c = plan->target_positions[j];
                    append_literal(arrays[c], columns[c], row[j], tz_offset_hours);
                }
            } else {
                append_row(registry, db, table, counter, *plan, columns, arrays, row, tz_offset_hours);
            }
        });
    // pos is passed by value, so both passes start at the same byte with the same width; this
    // guards that assumption.
    if (!rows) throw InternalFault("fast insert: the second pass disagrees with the first");

    types::RecordBatch batch = types::RecordBatch::try_new(types::Schema{columns}, std::move(arrays));
    // The time covers everything since entry, including the privilege check and both passes.
    // Declined and failed statements record nothing.
    profile_stage("fast_materialize", *rows,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started));
    return FastInsertBatch{std::move(db), std::move(table), std::move(meta), std::move(batch),
                           plan->unspecified_auto_increment};
}

// Nothing is handed to insert_batch until the whole text has been converted, so an error in the
// last row stops the statement before its first row is written.
std::optional<std::uint64_t> try_fast_insert(engine::EngineServices& engine, std::string_view database,
                                             std::string_view sql, std::int32_t tz_offset_hours,
                                             std::uint64_t txn, std::uint8_t bulk_import_mode,
                                             std::string_view user) {
    std::optional<FastInsertBatch> taken = materialize_fast_insert(engine, database, sql, tz_offset_hours, user);
    if (!taken) return std::nullopt;
    // A plain INSERT's options.
    write::InsertOptions options;
    options.bulk_import = bulk_import_mode != 0;
    // Tells insert_batch which columns were filled on the user's behalf. The batch is moved out
    // separately below, so taking this member first leaves it intact.
    options.generated_columns = std::move(taken->unspecified_auto_increment);
    // A copy, because the metadata is shared and const while insert_batch is given a vector of its
    // own.
    std::vector<ColumnDef> columns = taken->meta->columns;
    return write::insert_batch(engine, taken->database, taken->table, *taken->meta, std::move(columns),
                               std::move(taken->batch), txn, options);
}

}  // namespace korvel::sql::execution::dml_insert::fast
