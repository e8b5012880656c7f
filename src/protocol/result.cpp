#include "protocol/result.h"

#include "base/error.h"

namespace korvel::protocol::result {

// Stand-in until the encoder lands.
std::vector<std::uint8_t> encode_batches(std::span<const types::ColumnDef>, std::span<const types::RecordBatch>) {
    throw InternalFault("result: stand-in");
}

}  // namespace korvel::protocol::result
