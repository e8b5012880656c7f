#pragma once
// `Session`: one connection's login session as the engine sees it: who runs the statements, against which
// database, and the transaction the connection has open. Owned by its connection, which runs one statement
// at a time, so the engine changes it in place without a lock.

#include <cstdint>
#include <string>

namespace korvel::sql::execution::engine {

// `txn_state` values.
inline constexpr std::uint8_t kTxnOpen = 0;    // a transaction without writes yet
inline constexpr std::uint8_t kTxnWrites = 1;  // a transaction holding writes
inline constexpr std::uint8_t kTxnNone = 2;    // no transaction

struct Session {
    std::string user;
    std::string database;  // the current database: the target of unqualified names
    std::string session_id;
    std::int32_t tz_offset_hours = 0;  // from the login, for texts read as local times
    std::uint64_t txn_id = 0;
    std::uint8_t txn_state = kTxnNone;
    std::uint8_t bulk_import_mode = 0;
    // Set when a COMMIT failed its durable wait twice: its rows are visible and may be durable, so the
    // transaction can only be ended, never undone.
    bool commit_outcome_unknown = false;

    // The transaction id executors are given: 0 when there is none.
    std::uint64_t txn() const { return txn_state == kTxnNone ? 0 : txn_id; }
};

}  // namespace korvel::sql::execution::engine
