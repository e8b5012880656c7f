/*
 * Starts the test binary again as a child that runs one registered function. spawn_child passes
 * the function's name and encoded arguments through two environment variables. In the new process
 * static initialisation fills the registry and installs a listener, which finds the name at
 * program start, runs the function and exits with its result. Without the name variable the
 * listener does nothing and the tests run as usual.
 */
#include "support/child_process.h"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include <gtest/gtest.h>

extern char** environ;

namespace korvel::test {
namespace {

constexpr const char* kNameVar = "KORVEL_TEST_CHILD";
constexpr const char* kArgsVar = "KORVEL_TEST_CHILD_ARGS";
// Separates the arguments in one environment value; no path or name a test passes holds it.
constexpr char kSeparator = '\x1f';

// A function-local static, because registrations run during static initialisation of other source
// files, in no fixed order; the first caller builds the map.
std::map<std::string, ChildMain, std::less<>>& children() {
    static std::map<std::string, ChildMain, std::less<>> all;
    return all;
}

ChildArgs decode(const char* text) {
    ChildArgs args;
    if (text == nullptr || *text == '\0') return args;
    std::string_view rest(text);
    // strtoul stops at the first separator. The leading count tells no arguments ("0") from one
    // empty argument ("1" and a separator), and two arguments "a" and "" come back as two.
    const std::size_t count = std::strtoul(text, nullptr, 10);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t cut = rest.find(kSeparator);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
        args.emplace_back(rest.substr(0, rest.find(kSeparator)));
    }
    return args;
}

std::string encode(const ChildArgs& args) {
    std::string text = std::to_string(args.size());
    for (const std::string& a : args) {
        text += kSeparator;
        text += a;
    }
    return text;
}

// Runs the named child half when this process was started as one: at the start of the test program, once
// every static registration is done and before any test or fixture runs.
class ChildDispatch : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        const char* name = std::getenv(kNameVar);
        if (name == nullptr) return;
        // An unknown name keeps this code too, so the parent sees a failure in both cases.
        int rc = kChildThrew;
        const auto it = children().find(std::string_view(name));
        if (it == children().end()) {
            std::fprintf(stderr, "no test child half is named %s\n", name);
        } else {
            try {
                rc = it->second(decode(std::getenv(kArgsVar)));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "test child %s threw: %s\n", name, e.what());
            } catch (...) {
                std::fprintf(stderr, "test child %s threw\n", name);
            }
        }
        // _exit skips stdio flushing, static destructors and exit handlers, so buffered output has
        // to be written out here.
        std::fflush(nullptr);
        ::_exit(rc);
    }
};

// GoogleTest takes ownership of the listener; the comma expression only gives the initialiser a
// value.
[[maybe_unused]] const bool dispatch_installed =
    (::testing::UnitTest::GetInstance()->listeners().Append(new ChildDispatch), true);

}  // namespace

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

pid_t owner_pid() { return in_death_test_child() ? ::getppid() : ::getpid(); }

bool register_child(const char* name, ChildMain main) {
    if (!children().emplace(name, main).second) {
        std::fprintf(stderr, "two test child halves are named %s\n", name);
        // Registration happens before main, when there is no running test to fail, so a duplicate
        // name ends the process.
        std::abort();
    }
    return true;
}

ChildEnvironment::ChildEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(entries_.begin(), entries_.end(), [&](const std::string& mine) {
            // Names are compared with their '=' included, so KORVEL_TEST_CHILD does not also drop
            // KORVEL_TEST_CHILD_ARGS.
            return entry.substr(0, entry.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1);
        });
        if (!replaced) env_.push_back(*e);
    }
    // These pointers lead into the strings of `entries_`, which must not change from here on;
    // inherited entries still point into the process's own environment.
    for (std::string& mine : entries_) env_.push_back(mine.data());
    env_.push_back(nullptr);
}

pid_t spawn_child(std::string_view name, const ChildArgs& args) {
    // Everything the new process needs is built before it starts; nothing is shared with it afterwards.
    const std::string name_entry = std::string(kNameVar) + "=" + std::string(name);
    const std::string args_entry = std::string(kArgsVar) + "=" + encode(args);
    ChildEnvironment env({name_entry, args_entry});
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data());
    if (rc != 0) {
        ADD_FAILURE() << "could not start test child " << name << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

}  // namespace korvel::test
