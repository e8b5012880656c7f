/*
 * Lets replication code build with in-memory substitutes: `decode_event` throws whatever its
 * input, and `AppliedSeqFile` touches no file.
 */
#pragma once
// TEMPORARY: stands in for the event codec and the applied-sequence file until they land.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/replication/replication.h"

namespace korvel::storage::replication {

struct SegmentsRemovedEvent {
    std::string database;
    std::string table;
    std::vector<std::string> segments;
};

inline ReplicationEvent decode_event(std::span<const std::uint8_t>) {
    throw DbError::storage("replication event decoding is not built yet");
}

class AppliedSeqFile {
  public:
    // Both arguments are ignored, so the sequence starts at 0 on each open.
    static AppliedSeqFile open(const segment::StorageContext&, const std::filesystem::path&) { return {}; }
    std::uint64_t persisted() const { return persisted_; }
    // Keeps the highest sequence seen: 7 followed by 5 stays 7.
    void record(std::uint64_t seq) { persisted_ = std::max(persisted_, seq); }

  private:
    std::uint64_t persisted_ = 0;
};

}  // namespace korvel::storage::replication
