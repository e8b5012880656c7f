#pragma once
// Replication tests that count sequences wait for the log's commit thread to number what the statements
// before queued: until the highest sequence stays put for 20 ms (at most about 4 s).

#include <chrono>
#include <cstdint>
#include <thread>

#include "storage/replication/replication.h"

namespace korvel::test {

inline std::uint64_t replication_last_seq(const storage::replication::ReplicationLog& log) { return log.next_seq() - 1; }

inline void settle_replication(const storage::replication::ReplicationLog& log) {
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t before = replication_last_seq(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (replication_last_seq(log) == before && before > 0) return;
    }
}

}  // namespace korvel::test
