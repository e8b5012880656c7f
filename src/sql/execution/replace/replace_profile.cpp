/*
 * Times a REPLACE statement phase by phase and logs the result as one event at its end. Each phase
 * start closes the phase before it into a list, so the phases follow one another without gaps from
 * the constructor to `finish`. The time under the table lock is summed separately, over as many
 * holds as the statement takes. The virtual methods forward to free functions, so the core and the
 * checkpoint can mark phases without knowing this type. Apart from the id counter, the state
 * belongs to the statement's profile.
 */
#include "sql/execution/replace/replace_profile.h"

#include <atomic>
#include <iterator>

#include <fmt/format.h>

#include "base/log.h"

namespace korvel::sql::execution::dml_insert {

namespace {

constexpr std::string_view kReplaceProfileTarget = "korvel::sql::execution::dml_insert::replace_profile";
// Room for every phase a statement passes.
constexpr std::size_t kReservedPhases = 20;

// Shared by all threads. The atomic increment alone makes ids unique, so relaxed ordering is
// enough; nothing else is published through it.
std::atomic<std::uint64_t> g_replace_ids{1};

// Parts of a microsecond are cut off: 1999 ns count as 1. An end at or before the start gives 0,
// which keeps the unsigned result from wrapping.
std::uint64_t micros_between(ReplaceProfile::Clock::time_point from, ReplaceProfile::Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

// Both instants come from one clock reading, `phase_start` being declared before
// `statement_start`, so the first phase begins exactly when the statement does.
ReplaceProfile::ReplaceProfile(std::string database, std::string table_name, std::uint64_t rows)
    : replace_id(replace_profile::next_replace_id()),
      db(std::move(database)),
      table(std::move(table_name)),
      input_rows(rows),
      phase_start(Clock::now()),
      statement_start(phase_start) {
    phases.reserve(kReservedPhases);
}

void ReplaceProfile::log_phase_start(std::string_view phase) { replace_profile::log_phase_start(*this, phase); }

void ReplaceProfile::start_table_hold() { replace_profile::start_table_hold(*this); }

namespace replace_profile {

std::uint64_t next_replace_id() { return g_replace_ids.fetch_add(1, std::memory_order_relaxed); }

void log_phase_start(ReplaceProfile& profile, std::string_view phase) {
    // One reading serves as the end of the old phase and the start of the new one, so no time
    // falls between them.
    const ReplaceProfile::Clock::time_point now = ReplaceProfile::Clock::now();
    profile.phases.emplace_back(std::move(profile.current_phase), micros_between(profile.phase_start, now));
    // The name was moved into the list just above and has to be set again before it is logged.
    profile.current_phase = std::string(phase);
    profile.phase_start = now;
    common::log::debug(kReplaceProfileTarget, "REPLACE phase started",
                       {{"replace_id", profile.replace_id},
                        {"db", profile.db},
                        {"table", profile.table},
                        {"txn_id", profile.txn_id},
                        {"phase", profile.current_phase}});
}

// Overwrites a hold still running, whose time would be lost; end one hold before starting the
// next.
void start_table_hold(ReplaceProfile& profile) { profile.table_hold_start = ReplaceProfile::Clock::now(); }

void end_table_hold(ReplaceProfile& profile) {
    // Makes a second call harmless, so `finish` can call this whether or not the statement ended
    // its hold. Two holds of 300 and 500 microseconds add up to 800.
    if (!profile.table_hold_start) return;
    profile.table_hold_us += micros_between(*profile.table_hold_start, ReplaceProfile::Clock::now());
    profile.table_hold_start.reset();
}

std::string render_phases(const std::vector<std::pair<std::string, std::uint64_t>>& phases) {
    std::string out = "[";
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (i != 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "({}, {})", phases[i].first, phases[i].second);
    }
    out += ']';
    return out;
}

void finish(ReplaceProfile& profile, std::uint64_t warn_secs) {
    // A statement that threw under the lock never ended its hold; that time is added here.
    end_table_hold(profile);
    // Copied before the next call replaces it, so the event names the phase the statement ended or
    // failed in.
    const std::string last_phase = profile.current_phase;
    // Closes the running phase into the list. "finished" itself is never closed, so it does not
    // appear in `phases_us`.
    log_phase_start(profile, "finished");
    const std::uint64_t total_us = micros_between(profile.statement_start, ReplaceProfile::Clock::now());
    const std::uint64_t threshold = warn_secs == 0 ? 1 : warn_secs;
    const std::string phases_us = render_phases(profile.phases);
    const common::log::Fields fields = {{"replace_id", profile.replace_id},
                                        {"db", profile.db},
                                        {"table", profile.table},
                                        {"txn_id", profile.txn_id},
                                        {"input_rows", profile.input_rows},
                                        {"success", profile.success},
                                        {"last_phase", last_phase},
                                        {"total_us", total_us},
                                        {"table_hold_us", profile.table_hold_us},
                                        {"phases_us", phases_us}};
    // Whole seconds are compared: with a threshold of 2, 1999999 microseconds give 1 and log at
    // debug level, 2000000 give 2 and warn.
    if (total_us / 1000000 < threshold) {
        common::log::debug(kReplaceProfileTarget, "REPLACE execution", fields);
    } else {
        common::log::warn(kReplaceProfileTarget, "slow REPLACE execution", fields);
    }
}

}  // namespace replace_profile

}  // namespace korvel::sql::execution::dml_insert
