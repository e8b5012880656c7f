#pragma once
// The repair of a decoded text block whose values are not all valid UTF-8. Stateless; any thread.

#include "types/var_data.h"

namespace korvel::storage::codec {

// Text decoders copy values in unchecked and call this once per block: when some value is not valid UTF-8,
// every value is rewritten with its invalid subparts replaced, as `append_utf8_lossy` does. `Storage`
// "variable-width chunk exceeds 4294967295 bytes" when the repaired values outgrow the offsets.
void repair_utf8_values(types::VarData& data);

}  // namespace korvel::storage::codec
