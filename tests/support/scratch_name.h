#pragma once
// The name of a test's scratch directory under the temporary directory: a prefix, the test process and the
// test. A parameterised test's names hold a '/', which would make the directory two levels deep and leave
// the upper one behind at every removal, so it becomes '_'.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvel::test {

inline std::string scratch_name(std::string_view prefix, pid_t pid = ::getpid()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(prefix) + "-" + std::to_string(pid) + "-" + info->test_suite_name() + "-" +
                       info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

}  // namespace korvel::test
