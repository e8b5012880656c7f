#pragma once
// The listing of a segment directory: its segment files, with interrupted delete-footer rewrites finished
// and the segments of committed replacements and retirements left out. Callers hold the directory lock
// (snapshot.h) around it.

#include <filesystem>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::segment::store {

namespace fs = std::filesystem;

// Segment paths (directory joined with each name) sorted by path; empty when the directory is missing.
// Fails with `Storage` on a journal set aside as corrupt (a replace, retire or delete journal), an
// unreadable committed journal, a committed replace journal that does not match the directory, or a delete
// journal that does not fit its segment (which the repair sets aside); and with `Io` when the directory
// cannot be listed or a segment's delete journal or footer cannot be read for its repair (the journal then
// stays). A repair whose footer rewrite fails is logged and the segment listed.
std::vector<fs::path> scan_segment_dir(const StorageContext& ctx, const fs::path& directory);

// A table's directory is made by CREATE TABLE and never again: a write that finds it gone (the file
// system under the data directory vanished, or it was removed by hand) fails with `Storage` "table
// directory is missing: {}" instead of storing rows in a directory made anew, which would hide every row
// the table held. `Io` when it cannot be looked at.
void require_table_directory(const StorageContext& ctx, const fs::path& table_dir);

}  // namespace korvel::storage::segment::store
