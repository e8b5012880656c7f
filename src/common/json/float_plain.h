#pragma once
// Float text for messages that quote a number as written: the shortest digits that read back to the same
// value, always positional (no exponent), no fraction for an integral value (2.0 is "2").

#include <string>

namespace korvel::common::json {

// Non-finite values come out as "inf", "-inf" and "nan".
void append_f64_plain(std::string& out, double v);

}  // namespace korvel::common::json
