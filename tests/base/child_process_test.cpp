// The fresh child process of the tests: it runs the named half with the arguments as the parent passed them,
// and its exit code comes back.

#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::test {
namespace {

// Exits with the number of arguments when they are "", "a b" and "x", in that order or a prefix of it, and
// 100 when one differs.
KORVEL_TEST_CHILD(child_process_echo) {
    const std::vector<std::string> expected{"", "a b", "x"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i >= expected.size() || args[i] != expected[i]) return 100;
    }
    return static_cast<int>(args.size());
}

KORVEL_TEST_CHILD(child_process_throws) {
    throw std::runtime_error("out of the child");
}

int exit_code_of(std::string_view name, const ChildArgs& args) {
    const pid_t pid = spawn_child(name, args);
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(bounded_waitpid(pid, &status), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChildProcess, RunsTheNamedHalfWithTheArgumentsAsPassed) {
    const std::vector<ChildArgs> cases = {{}, {""}, {"", "a b"}, {"", "a b", "x"}};
    for (const ChildArgs& args : cases) {
        EXPECT_EQ(exit_code_of("child_process_echo", args), static_cast<int>(args.size())) << args.size();
    }
    EXPECT_EQ(exit_code_of("child_process_echo", {"y"}), 100);
}

TEST(ChildProcess, AThrowingOrUnknownHalfExitsWithItsOwnCode) {
    EXPECT_EQ(exit_code_of("child_process_throws", {}), kChildThrew);
    EXPECT_EQ(exit_code_of("no_such_child_half", {}), kChildThrew);
}

}  // namespace
}  // namespace korvel::test
