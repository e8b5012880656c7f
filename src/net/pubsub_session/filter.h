#pragma once
// The row filter of a reliable subscription: rows whose filter column, as text, is one of the client's
// values. Pure; any thread.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "types/record_batch.h"

namespace korvel::net::pubsub_session {

// The batch itself when every row passes (shared, no row copied), null when none does, else a new batch
// of the passing rows in their order. NULL never passes. A column the schema lacks (names compared byte
// for byte) is the `Protocol` DbError "filter column {} not found in table schema".
std::shared_ptr<const types::RecordBatch> filter_batch(const std::shared_ptr<const types::RecordBatch>& batch,
                                                       std::string_view column,
                                                       const std::set<std::string, std::less<>>& values);

}  // namespace korvel::net::pubsub_session
