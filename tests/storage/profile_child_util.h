#pragma once
// The insert profile switch is process-wide and set once, so a test of its lines runs the work in a forked
// child with the switch on and standard output in a file, and reads the file back.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/config/settings.h"
#include "support/bounded_wait.h"

namespace korvel::storage::testing {

struct ProfiledChild {
    int exit_code = -1;  // the child's: `body`'s result, 2 when standard output could not move, 3 on a throw
    std::string printed;
};

template <class F>
ProfiledChild run_profiled_child(const std::filesystem::path& out, F&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(2);
        int rc = 3;
        try {
            common::config::install_insert_profile(true);
            rc = body();
        } catch (...) {
            rc = 3;
        }
        std::fflush(stdout);
        ::_exit(rc);
    }
    ProfiledChild child;
    int status = 0;
    if (korvel::test::bounded_waitpid(pid, &status) != pid || !WIFEXITED(status)) return child;
    child.exit_code = WEXITSTATUS(status);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    child.printed = text.str();
    return child;
}

}  // namespace korvel::storage::testing
