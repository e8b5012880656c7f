#include "common/json/float_plain.h"

#include <charconv>
#include <system_error>

namespace korvel::common::json {

void append_f64_plain(std::string& out, double v) {
    // The longest fixed form of a double is 1.8e308 written out: 309 digits and a sign.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec == std::errc{}) out.append(buf, res.ptr);
}

}  // namespace korvel::common::json
