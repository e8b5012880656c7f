#pragma once
// `Session`: one connection's login session as the engine sees it: who runs the statements, against which
// database, and the transaction the connection has open. Owned by its connection, which runs one statement
// at a time, so the engine changes it in place without a lock.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "sql/execution/prepared/prepared_statements.h"

namespace korvel::sql::execution::engine {

// `txn_state` values.
inline constexpr std::uint8_t kTxnOpen = 0;    // a transaction without writes yet
inline constexpr std::uint8_t kTxnWrites = 1;  // a transaction holding writes
inline constexpr std::uint8_t kTxnNone = 2;    // no transaction

// `txn_outcome` values: how the last transaction begun ended.
inline constexpr std::uint8_t kTxnOutcomePending = 0;
inline constexpr std::uint8_t kTxnOutcomeCommitted = 1;
inline constexpr std::uint8_t kTxnOutcomeRolledBack = 2;

struct Session {
    std::string user;
    std::string database;  // the current database: the target of unqualified names
    // Set at login; refreshed by every statement a logged-in client sends.
    std::chrono::steady_clock::time_point last_activity{};
    std::string session_id;  // the 36-character text of a random version-4 UUID
    std::int32_t tz_offset_hours = 0;  // from the login, for texts read as local times
    std::uint64_t txn_id = 0;
    std::uint8_t txn_outcome = kTxnOutcomePending;
    std::uint8_t txn_state = kTxnNone;
    std::uint8_t bulk_import_mode = 0;
    // The client accepted result chunks at login.
    bool streaming_results = false;
    // Some request of the session wrote rows: its disconnect waits for a write slot before cleaning up.
    bool has_written = false;
    // The reliable subscriptions this session registered and has not removed.
    std::set<std::uint64_t> reliable_sub_ids{};
    // Set when a COMMIT failed its durable wait twice: its rows are visible and may be durable, so the
    // transaction can only be ended, never undone. A COMMIT retries durability; a ROLLBACK ends it.
    bool commit_outcome_unknown = false;
    // Set when a ROLLBACK failed after it had retracted row counts and dropped deferred work: what is left
    // may only be rolled back, never committed alone.
    bool rollback_only = false;
    prepared::PreparedStatements prepared;

    // The transaction id executors are given: 0 when there is none.
    std::uint64_t txn() const { return txn_state == kTxnNone ? 0 : txn_id; }
};

}  // namespace korvel::sql::execution::engine
