#pragma once
// The phase profile of one REPLACE statement: which phase ran for how long, how long the table lock was
// held, logged once at the statement's end so a slow REPLACE can be traced to the phase that took the time.
// Owned by the statement on its thread; not synchronised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/execution/replace/replace_core.h"

namespace korvel::sql::execution::dml_insert {

struct ReplaceProfile final : replace::ReplaceCoreProfile {
    using Clock = std::chrono::steady_clock;

    // Draws the next `replace_id`; the statement starts now, in phase "validation".
    ReplaceProfile(std::string database, std::string table_name, std::uint64_t rows);

    void log_phase_start(std::string_view phase) override;
    void start_table_hold() override;

    std::uint64_t replace_id = 0;
    std::string db;
    std::string table;
    std::uint64_t txn_id = 0;  // 0 until the staging id is drawn
    std::uint64_t input_rows = 0;
    bool success = false;
    // Finished phases with their whole microseconds, in order.
    std::vector<std::pair<std::string, std::uint64_t>> phases;
    std::string current_phase = "validation";
    Clock::time_point phase_start;
    Clock::time_point statement_start;
    std::optional<Clock::time_point> table_hold_start;
    std::uint64_t table_hold_us = 0;
};

namespace replace_profile {

// Process-wide, from 1.
std::uint64_t next_replace_id();

// Closes the running phase into the list and makes `phase` the running one; DEBUG "REPLACE phase started".
void log_phase_start(ReplaceProfile& profile, std::string_view phase);
// The table lock was just obtained.
void start_table_hold(ReplaceProfile& profile);
// Adds the time since the hold started to `table_hold_us`; nothing when no hold runs.
void end_table_hold(ReplaceProfile& profile);
// "[(validation, 12), (constraint_wait, 3)]"
std::string render_phases(const std::vector<std::pair<std::string, std::uint64_t>>& phases);
// Ends the statement's profile: the hold ended, the running phase closed by "finished", and one event, WARN
// "slow REPLACE execution" from `storage.mutation_lock_warn_secs` whole seconds on (0 counts as 1), DEBUG
// "REPLACE execution" below.
void finish(ReplaceProfile& profile, std::uint64_t warn_secs);

}  // namespace replace_profile

}  // namespace korvel::sql::execution::dml_insert
