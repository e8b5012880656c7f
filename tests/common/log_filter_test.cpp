/*
 * Pins how a comma-separated filter text decides whether an event of a given level and target is
 * logged. A helper parses the text and gathers the complaints about bad directives, so the tests
 * can check both the resulting filter and what was reported. The tests cover precedence between
 * directives, recovery from invalid ones, texts that enable nothing, and the overall maximum
 * level.
 */
#include "common/log_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::common::log_filter {
namespace {

using log::Level;

struct Parsed {
    LogFilter filter;
    std::vector<std::string> reports;
};

// The callback gets views, so each report is copied into a string of the form "directive: reason"
// that outlives the parse.
Parsed parse(std::string_view text) {
    Parsed p;
    p.filter = LogFilter::parse(text, [&](std::string_view directive, std::string_view reason) {
        p.reports.push_back(std::string(directive) + ": " + std::string(reason));
    });
    return p;
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
    struct Case {
        const char* text;
        Level level;
        const char* target;
        bool enabled;
    };
    // The longest matching target wins whatever the order, and a bare level covers the rest. With
    // "warn,korvel::storage=debug", a Debug event in korvel::storage::segment passes through the
    // storage directive, a Trace event there is too verbose, and an Info event in korvel::sql
    // falls back to warn. A target without a level lets even Trace through.
    const Case cases[] = {
        {"info", Level::Info, "korvel::sql", true},
        {"info", Level::Warn, "korvel", true},
        {"info", Level::Debug, "korvel::sql", false},
        {"warn,korvel::storage=debug", Level::Debug, "korvel::storage::segment", true},
        {"warn,korvel::storage=debug", Level::Debug, "korvel::storage", true},
        {"warn,korvel::storage=debug", Level::Trace, "korvel::storage::segment", false},
        {"warn,korvel::storage=debug", Level::Info, "korvel::sql", false},
        {"warn,korvel::storage=debug", Level::Warn, "korvel::sql", true},
        // A target is a module path: a longer name that only starts alike is another module.
        {"warn,korvel::storage=debug", Level::Info, "korvel::storagex", false},
        {"korvel::storage=debug,warn", Level::Debug, "korvel::storage::segment", true},
        {"debug,korvel::net=off", Level::Error, "korvel::net::server", false},
        {"debug,korvel::net=off", Level::Debug, "korvel::sql", true},
        {"korvel=info,korvel::sql::execution=error", Level::Info, "korvel::sql::execution::engine", false},
        {"korvel=info,korvel::sql::execution=error", Level::Info, "korvel::sql::parser", true},
        // Only the named targets: nothing else.
        {"korvel::sql=trace", Level::Error, "korvel::storage", false},
        {"korvel::sql", Level::Trace, "korvel::sql::parser", true},
        // The later of two directives for one target replaces the earlier.
        {"info,error", Level::Info, "korvel", false},
        {" INFO , korvel::storage = Debug ", Level::Debug, "korvel::storage", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.target);
        const Parsed p = parse(c.text);
        // The streamed part runs only when the expectation fails, so front() is not reached on an
        // empty list.
        EXPECT_TRUE(p.reports.empty()) << p.reports.front();
        EXPECT_EQ(p.filter.enabled(c.level, c.target), c.enabled);
    }
}

TEST(LogFilter, InvalidDirectivesAreReportedAndSkipped) {
    // Five pieces but three reports: `info` is valid, and the empty piece between the two commas
    // is passed over silently.
    const Parsed p = parse("info,korvel=loud,,=debug,korvel[span]=debug");
    ASSERT_EQ(p.reports.size(), 3u);
    EXPECT_EQ(p.reports[0], "korvel=loud: `loud` is not a level (trace, debug, info, warn, error or off)");
    EXPECT_EQ(p.reports[1], "=debug: the target before `=` is empty");
    EXPECT_EQ(p.reports[2], "korvel[span]=debug: span and field filters are not supported");
    EXPECT_TRUE(p.filter.enabled(Level::Info, "korvel"));
    EXPECT_FALSE(p.filter.enabled(Level::Debug, "korvel"));
    // A rejected directive must not raise the maximum, although two of them ask for debug.
    EXPECT_EQ(p.filter.max_level(), Level::Info);
}

TEST(LogFilter, NoValidDirectiveEnablesNothing) {
    // `off` is a valid directive, yet it ends like a text without directives: there is no maximum
    // level at all.
    for (const char* text : {"", " , ", "korvel=loud", "off"}) {
        SCOPED_TRACE(text);
        const Parsed p = parse(text);
        EXPECT_FALSE(p.filter.enabled(Level::Error, "korvel"));
        EXPECT_FALSE(p.filter.max_level().has_value());
    }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    EXPECT_EQ(parse("warn,korvel::storage=debug").filter.max_level(), Level::Debug);
    // The maximum ignores targets, so it is only an upper bound: korvel itself is off here, and
    // enabled() still has to decide.
    EXPECT_EQ(parse("trace,korvel=off").filter.max_level(), Level::Trace);
}

}  // namespace
}  // namespace korvel::common::log_filter
