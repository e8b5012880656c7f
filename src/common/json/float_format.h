#pragma once
// The float text of every persisted record: the shortest digits that read back to the same value, in
// positional notation for decimal exponents -5..15 (f64) and -6..12 (f32), otherwise "1e+16" / "1.5e-7";
// integral values end in ".0", negative zero is "-0.0".

#include <string>

namespace korvel::common::json {

// Appends the text of a finite value; a non-finite one is the caller's to handle (writers put null).
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

std::string format_f64(double v);

}  // namespace korvel::common::json
