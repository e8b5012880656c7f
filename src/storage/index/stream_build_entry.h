#pragma once
// One stored row's key as a full-table scan hands it to a unique-index build.

#include <cstdint>
#include <functional>
#include <string>

#include "storage/index/unique_key.h"

namespace korvel::storage::index::stream_build {

struct KeyEntry {
    KeyTuple key;
    std::string source;  // segment file path; empty for a memtable row
    std::uint64_t position = 0;
};

// Takes one entry over; throws a DbError to stop the scan.
using NextStage = std::function<void(KeyEntry&&)>;

}  // namespace korvel::storage::index::stream_build
