/*
 * Pins the whole version text: release 0.2.7, seven lowercase hex digits of the commit, and a
 * build time with its UTC offset.
 */
#include "common/version.h"

#include <regex>

#include <gtest/gtest.h>

namespace korvel::common {
namespace {

TEST(Version, NamesTheVersionTheRevisionAndTheBuildTime) {
    const std::string text = version_string();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(^0\.2\.7 \(commit: [0-9a-f]{7}, built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\)$)")))
        << text;
}

}  // namespace
}  // namespace korvel::common
