#pragma once
// The filter of the process's log pipelines, built from a directive text such as "warn,korvel::storage=debug":
// comma-separated directives, each a level (trace, debug, info, warn, error, off) for every target, a
// target and "=" and a level, or a bare target (every level of it). A target matches itself and the modules
// below it ("korvel::storage" matches "korvel::storage::segment", not "korvel::storagex"); the longest
// matching target decides, a later directive for the same target replaces an earlier one. No default is
// added: a text without a valid directive enables nothing. Immutable once built; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace korvel::common::log_filter {

class LogFilter {
public:
    // Called with the text of each directive that does not parse and the reason.
    using OnInvalid = std::function<void(std::string_view directive, std::string_view reason)>;

    static LogFilter parse(std::string_view text, const OnInvalid& on_invalid = {});

    bool enabled(log::Level level, std::string_view target) const;
    // The most verbose level some directive enables; none when nothing is enabled.
    std::optional<log::Level> max_level() const { return max_level_; }

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // -1: off, else a `log::Level` value
    };
    // Longest target first, so the first match is the most specific.
    std::vector<Directive> directives_;
    std::optional<log::Level> max_level_;
};

}  // namespace korvel::common::log_filter
