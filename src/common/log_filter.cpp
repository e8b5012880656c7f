/*
 * Turns the directive text into a list that a lookup can walk until its first match. parse cuts
 * the text at commas, reads each piece as a level, a bare target or a target with a level, and
 * reports a bad piece before going on with the rest. Repeated targets are merged as they arrive;
 * only then is the list sorted by target length and the most verbose level worked out. enabled
 * lets the first matching directive decide alone.
 */
#include "common/log_filter.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"

namespace korvel::common::log_filter {

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The level value of a level name, -1 for "off"; none for anything else.
std::optional<int> parse_level(std::string_view text) {
    const std::pair<std::string_view, int> names[] = {{"off", -1},
                                                      {"error", static_cast<int>(log::Level::Error)},
                                                      {"warn", static_cast<int>(log::Level::Warn)},
                                                      {"info", static_cast<int>(log::Level::Info)},
                                                      {"debug", static_cast<int>(log::Level::Debug)},
                                                      {"trace", static_cast<int>(log::Level::Trace)}};
    // Case is ignored, so "WARN" is a level too.
    for (const auto& [name, level] : names) {
        if (common::ascii_iequals(text, name)) return level;
    }
    return std::nullopt;
}

// Why `target` cannot be a directive's target; empty when it can.
std::string target_problem(std::string_view target) {
    if (target.empty()) return "the target before `=` is empty";
    // Tested before blanks, so a piece such as "a[b c]" gets the message about spans rather than
    // the general one.
    if (target.find_first_of("[]{}") != std::string_view::npos) return "span and field filters are not supported";
    if (target.find_first_of(" \t") != std::string_view::npos) return fmt::format("`{}` is not a target", target);
    return {};
}

bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    // The rest must be empty or begin with "::", so "a::b" takes "a::b::c" but not "a::bc".
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text, const OnInvalid& on_invalid) {
    LogFilter filter;
    auto invalid = [&](std::string_view piece, const std::string& reason) {
        // The callback is optional, and calling an empty std::function would throw.
        if (on_invalid) on_invalid(piece, reason);
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        // The last piece has no comma, so npos is cut to the text's size. For "warn,a=off" the
        // pieces start at 0 and 5, then start becomes 11, past the size of 10, and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = trim_blanks(text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;

        Directive d;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // Level names win over targets: a bare "info" sets the level for every target, while
            // "info=trace" addresses a target of that name.
            if (const std::optional<int> level = parse_level(piece)) {
                d = {std::string(), *level};
            } else if (std::string problem = target_problem(piece); !problem.empty()) {
                invalid(piece, problem);
                continue;
            } else {
                d = {std::string(piece), static_cast<int>(log::Level::Trace)};
            }
        } else {
            // Splits at the first "=", so "a=b=info" leaves "b=info" as the level text and is
            // rejected.
            const std::string_view target = trim_blanks(piece.substr(0, eq));
            const std::string_view level_text = trim_blanks(piece.substr(eq + 1));
            if (std::string problem = target_problem(target); !problem.empty()) {
                invalid(piece, problem);
                continue;
            }
            const std::optional<int> level = parse_level(level_text);
            if (!level) {
                invalid(piece, fmt::format("`{}` is not a level (trace, debug, info, warn, error or off)", level_text));
                continue;
            }
            d = {std::string(target), *level};
        }
        // Bare levels share the empty target, so "warn,debug" leaves one directive, at debug.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& o) { return o.target == d.target; });
        if (same != filter.directives_.end()) {
            same->level = d.level;
        } else {
            filter.directives_.push_back(std::move(d));
        }
    }
    // Different targets of equal length cannot both match one name, so their relative order does
    // not affect the result. The empty target sorts last and serves as the fallback.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    for (const Directive& d : filter.directives_) {
        // Skipping "off" leaves max_level_ empty when no directive enables anything.
        if (d.level < 0) continue;
        const auto level = static_cast<log::Level>(d.level);
        if (!filter.max_level_ || static_cast<int>(level) > static_cast<int>(*filter.max_level_)) {
            filter.max_level_ = level;
        }
    }
    return filter;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        // Relies on log::Level values growing with verbosity. A match ends the search even when it
        // refuses: with "warn,a=off", an error from "a::b" is dropped and never reaches the "warn"
        // directive.
        if (target_matches(d.target, target)) return static_cast<int>(level) <= d.level;
    }
    return false;
}

}  // namespace korvel::common::log_filter
