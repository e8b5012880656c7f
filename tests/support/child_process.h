#pragma once
// A child process for tests that is sound beside threads. A plain fork copies every lock as it stands, and a
// lock another thread of the parent held at that moment (the sanitizers' allocator lock, a library's pool
// lock) stays held in the child for ever, so a child that allocates may hang. Here the test binary is started
// afresh instead, told the name of a child half registered with KORVEL_TEST_CHILD; it runs only that half,
// before any test, and exits with its result.
//
//   KORVEL_TEST_CHILD(optimize_and_die) {        // `args`: the strings the parent passed
//       ...
//       return 0;
//   }
//   const pid_t pid = korvel::test::spawn_child("optimize_and_die", {dir.string(), step});
//   ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
//
// A child half that throws is reported on standard error and exits with kChildThrew.
//
// Death tests take the threadsafe style for the same reason: the child is the binary started afresh, which
// reruns the test up to the statement. The style is set in the test's body before the statement, so that the
// child, which hands no events to listeners, sets it too. Scratch names that must match between the two take
// owner_pid(); a directory the child must keep to itself takes a suffix when in_death_test_child().

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

using ChildArgs = std::vector<std::string>;
using ChildMain = int (*)(const ChildArgs&);

inline constexpr int kChildThrew = 120;

// Adds a child half under `name`, unique in the binary; the macro below calls it at static initialisation.
bool register_child(const char* name, ChildMain main);

// Starts the child half `name` in a fresh process of this binary; its pid, or -1 (and a test failure) when
// it could not start. The child inherits the parent's descriptors, so a pipe reaches it by number.
pid_t spawn_child(std::string_view name, const ChildArgs& args = {});

// This process's environment with `entries` ("NAME=value") set in place of any of the same names, built
// before a fork or spawn: between fork and exec the child of a process with threads may only make calls that
// take no lock, and setenv allocates.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(std::vector<std::string> entries);
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    // The null-terminated list execve and posix_spawn take; valid while this lives.
    char** data() { return env_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> env_;
};

// True in the fresh process a death test runs its statement in.
bool in_death_test_child();

// The pid of the test process: its own, or its parent's inside a death test's child.
pid_t owner_pid();

}  // namespace korvel::test

#define KORVEL_TEST_CHILD(name)                                                 \
    static int korvel_test_child_##name(const ::korvel::test::ChildArgs& args); \
    [[maybe_unused]] static const bool korvel_test_child_registered_##name =    \
        ::korvel::test::register_child(#name, &korvel_test_child_##name);       \
    static int korvel_test_child_##name([[maybe_unused]] const ::korvel::test::ChildArgs& args)
