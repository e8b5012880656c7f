#pragma once
// The insert profile switch is process-wide and set once, so a test of its lines runs the work in a child
// process with the switch on and standard output in a file, and reads the file back.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/config/settings.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::testing {

struct ProfiledChild {
    int exit_code = -1;  // the child's: `body`'s result, 2 when standard output could not move, 3 on a throw
    std::string printed;
};

// Runs the child half `name` (made with KORVEL_PROFILED_CHILD) in a fresh process of this binary, its
// standard output in the file `out`; what it printed and how it ended.
inline ProfiledChild run_profiled_child(const std::filesystem::path& out, std::string_view name,
                                        const korvel::test::ChildArgs& args = {}) {
    korvel::test::ChildArgs all{out.string()};
    all.insert(all.end(), args.begin(), args.end());
    ProfiledChild child;
    const pid_t pid = korvel::test::spawn_child(name, all);
    if (pid < 0) return child;
    int status = 0;
    if (korvel::test::bounded_waitpid(pid, &status) != pid || !WIFEXITED(status)) return child;
    child.exit_code = WEXITSTATUS(status);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    child.printed = text.str();
    return child;
}

// The child half's side: standard output to the file args[0], the switch on, then `body` with the rest
// of the arguments; its result is the exit code.
inline int profiled_child_main(const korvel::test::ChildArgs& args, int (*body)(const korvel::test::ChildArgs&)) {
    if (!std::freopen(args.at(0).c_str(), "w", stdout)) return 2;
    int rc = 3;
    try {
        common::config::install_insert_profile(true);
        rc = body(korvel::test::ChildArgs(args.begin() + 1, args.end()));
    } catch (...) {
        rc = 3;
    }
    std::fflush(stdout);
    return rc;
}

}  // namespace korvel::storage::testing

// A child half for `run_profiled_child`; the body gets `args`, the parent's own, and returns the exit code.
#define KORVEL_PROFILED_CHILD(name)                                                                  \
    static int korvel_profiled_child_##name(const ::korvel::test::ChildArgs& args);                 \
    KORVEL_TEST_CHILD(name) {                                                                        \
        return ::korvel::storage::testing::profiled_child_main(args, &korvel_profiled_child_##name); \
    }                                                                                                \
    static int korvel_profiled_child_##name([[maybe_unused]] const ::korvel::test::ChildArgs& args)
