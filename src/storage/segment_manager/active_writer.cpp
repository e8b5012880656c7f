/*
 * Computes an active writer's reader-visible lag purely from its virtual counters, and turns a
 * segment path without a usable file name into an exception.
 */
#include "storage/segment_manager/active_writer.h"


#include "base/error.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment_manager {

std::uint64_t ActiveSegmentWriter::unflushed_rows() const {
    std::span<const std::uint64_t> groups = row_group_rows();
    // The clamp keeps the loop inside the span if the metadata count is larger.
    const std::size_t covered_groups = std::min(meta_row_groups(), groups.size());
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < covered_groups; ++i) {
        covered = groups[i] > UINT64_MAX - covered ? UINT64_MAX : covered + groups[i];
    }
    const std::uint64_t written = rows_written();
    // Unsigned subtraction would wrap if covered exceeded written. With groups {100, 50, 30}, two
    // covered, 180 written and 5 buffered: 180 - 150 + 5 = 35.
    const std::uint64_t uncovered = written > covered ? written - covered : 0;
    const std::uint64_t buffered = rows_buffered();
    return uncovered > UINT64_MAX - buffered ? UINT64_MAX : uncovered + buffered;
}

namespace buffered_write {

std::string segment_file_name(const fs::path& segment) {
    auto name = segment::path_text::utf8_file_name(segment);
    if (!name) {
        throw DbError::storage("active segment path has no file name");
    }
    return *name;
}

}  // namespace buffered_write

}  // namespace korvel::storage::segment_manager
