#include "storage/segment_manager/ddl_retry.h"

#include "base/log.h"

namespace korvel::storage::segment_manager::ddl_retry {

namespace {
constexpr std::string_view kDdlRetryTarget = "korvel::storage::segment_manager::ddl_retry";
}  // namespace

void warn_busy(const BusyWarning& warning, std::uint64_t busy_attempts) {
    if (warning.table) {
        common::log::warn(kDdlRetryTarget, warning.message,
                          {{"db", warning.db}, {"table", *warning.table}, {"lock_attempts", busy_attempts}});
    } else {
        common::log::warn(kDdlRetryTarget, warning.message, {{"db", warning.db}, {"lock_attempts", busy_attempts}});
    }
}

}  // namespace korvel::storage::segment_manager::ddl_retry
