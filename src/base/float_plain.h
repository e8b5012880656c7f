#pragma once
// Float text in positional notation: the shortest digits that read back to the same value, never an
// exponent, no fraction for an integral value (2.0 is "2", -0.0 is "-0"). Messages that quote a number as
// written and the value text of SQL (casts to text, concatenation) use these forms; the vector element
// form is the one exception with an exponent. Pure functions; any thread.

#include <string>

namespace korvel::base {

// Non-finite values come out as "inf", "-inf" and "nan".
void append_f64_plain(std::string& out, double v);

// The value text of SQL: as above, with "NaN", "inf" and "-inf" for the non-finite values. The FLOAT32
// form has the shortest digits that read back to the same 32-bit value (0.1f is "0.1").
void append_f64_text(std::string& out, double v);
void append_f32_text(std::string& out, float v);

// One element of a vector's text: the shortest digits with at least one fraction digit ("1.0", "0.5",
// "-0.0"); exponent form without "+" or leading zeros ("1e-5", "1.5e16") for a magnitude below 1e-4 or
// from 1e16 on, zero excepted; "NaN", "inf", "-inf".
void append_vector_element(std::string& out, float v);

}  // namespace korvel::base
