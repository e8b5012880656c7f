/*
 * Words and thins out the warnings that the retry loop emits while a statement keeps finding
 * mutation locks busy.
 */
#include "storage/segment_manager/ddl_retry.h"

#include <fmt/format.h>

#include "base/log.h"

namespace korvel::storage::segment_manager::ddl_retry {

namespace {
constexpr std::string_view kDdlRetryTarget = "korvel::storage::segment_manager::ddl_retry";
}  // namespace

BusyWarning table_busy_warning(std::string_view operation, std::string db, std::string table) {
    return {fmt::format("{}: table mutation lock busy; retrying without the catalog lock", operation), std::move(db),
            std::move(table)};
}

void warn_busy(const BusyWarning& warning, std::uint64_t busy_attempts) {
    // The loop counts from 1 after a failed attempt, so a full run of 1200 warns at 1, 200, 400
    // and so on: seven events, about ten seconds apart at 50 ms a pause.
    if (busy_attempts != 1 && busy_attempts % kWarnEveryBusyAttempts != 0) return;
    if (warning.table) {
        common::log::warn(kDdlRetryTarget, warning.message,
                          {{"db", warning.db}, {"table", *warning.table}, {"lock_attempts", busy_attempts}});
    } else {
        common::log::warn(kDdlRetryTarget, warning.message, {{"db", warning.db}, {"lock_attempts", busy_attempts}});
    }
}

}  // namespace korvel::storage::segment_manager::ddl_retry
