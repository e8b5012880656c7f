#pragma once
// What a delivery session hands to its subscription's notification channel; the server encodes it into the
// reliable-subscription messages. Plain values; the batches are shared with the table log's ring.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/bounded_channel.h"
#include "types/record_batch.h"

namespace korvel::storage::pubsub {

using BatchPtr = std::shared_ptr<const types::RecordBatch>;

// `first_seq` to `last_seq` is the step taken from the log, batches the filter dropped included; `batches`
// holds at least one.
struct ChangeBatch {
    std::string db;
    std::string table;
    std::uint64_t subscription_id = 0;
    std::uint64_t first_seq = 0;
    std::uint64_t last_seq = 0;
    std::vector<BatchPtr> batches;
};

// The batches the subscriber still needed are gone; `floor` is the oldest sequence still retained.
struct Gap {
    std::string db;
    std::string table;
    std::uint64_t subscription_id = 0;
    std::uint64_t floor = 0;
};

using ReliablePush = std::variant<ChangeBatch, Gap>;
using ReliableNotifier = common::bounded_channel::Sender<ReliablePush>;

}  // namespace korvel::storage::pubsub
