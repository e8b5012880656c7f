#pragma once
// The steps of a unique index build that validates keys by a full-table scan.

#include <cstdint>
#include <functional>
#include <string>

#include "storage/index/unique_key.h"

namespace korvel::storage::index::stream_build {

// One stored row's key as the scan hands it on.
struct KeyEntry {
    KeyTuple key;
    std::string source;  // segment file path; empty for a memtable row
    std::uint64_t position = 0;
};

// Takes one entry over; throws a DbError to stop the scan.
using NextStage = std::function<void(KeyEntry&&)>;

// Sits between the scan and the index builder: a stored key that equals one of the statement's new keys
// ends the scan with the duplicate-key error; every other entry goes on to the next stage unchanged. The
// set of new keys is borrowed and must outlive the step; it is not changed while the scan runs. Called from
// the scanning thread only, one entry after another.
class UniqueConflictStep {
  public:
    UniqueConflictStep(const KeySet& new_keys, std::string table, std::string index, NextStage next)
        : new_keys_(&new_keys), table_(std::move(table)), index_(std::move(index)), next_(std::move(next)) {}

    void operator()(KeyEntry&& entry);

  private:
    const KeySet* new_keys_;
    std::string table_;
    std::string index_;
    NextStage next_;
};

inline UniqueConflictStep unique_conflict_step(const KeySet& new_keys, std::string table, std::string index,
                                               NextStage next) {
    return UniqueConflictStep(new_keys, std::move(table), std::move(index), std::move(next));
}

}  // namespace korvel::storage::index::stream_build
