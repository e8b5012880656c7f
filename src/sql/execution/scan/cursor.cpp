#include "sql/execution/scan/cursor.h"

#include "base/error.h"
#include "sql/execution/scan/scan_exec.h"

namespace korvel::sql::execution::scan {

std::optional<types::RecordBatch> ScanCursor::next_batch() {
    throw DbError::internal("scan cursor: not built yet");
}

namespace cursor {

std::uint64_t decode_depth(std::optional<std::uint64_t>) {
    throw DbError::internal("scan cursor: not built yet");
}
std::uint64_t decode_budget(std::uint64_t) {
    throw DbError::internal("scan cursor: not built yet");
}
bool inline_decode() {
    return true;
}
void set_inline_decode_for_testing(std::optional<bool>) {}
std::uint64_t decode_threads_running() {
    return 0;
}
bool stop_decode_threads(std::chrono::milliseconds) {
    return true;
}

}  // namespace cursor
}  // namespace korvel::sql::execution::scan
