/*
 * Keeps rules, kill steps and hooks under one mutex and answers the file layer's question before
 * each call: fail it, or let it go on. The call hook runs first, then the rules are tried in the
 * order they were added and the first that applies decides. Hooks are copied under the lock and
 * run outside it, so they may block or call back into the injector.
 */
#include "platform/fault.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace korvel::platform {

void FaultInjector::add(Fault fault) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{std::move(fault)});
}

void FaultInjector::clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
    kill_steps_.clear();
    hook_ = nullptr;
    call_hook_ = nullptr;
}

void FaultInjector::kill_at(std::string step) {
    std::lock_guard lock(mu_);
    kill_steps_.push_back(std::move(step));
}

void FaultInjector::on_crash_point(CrashHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void FaultInjector::on_call(CallHook hook) {
    std::lock_guard lock(mu_);
    call_hook_ = std::move(hook);
}

std::uint64_t FaultInjector::injected() const {
    std::lock_guard lock(mu_);
    return injected_;
}

std::optional<int> FaultInjector::check(FileOp op, const std::filesystem::path& path) {
    CallHook call_hook;
    {
        std::lock_guard lock(mu_);
        call_hook = call_hook_;
    }
    if (call_hook) call_hook(op, path);
    std::lock_guard lock(mu_);
    for (Rule& r : rules_) {
        if (r.fault.op != op) continue;
        if (!r.fault.path_contains.empty() && path.native().find(r.fault.path_contains) == std::string::npos)
            continue;
        // With `skip` 1 and `times` 1, the first match passes, the second fails and later ones
        // fall through to the next rule. A rule behind the one that fires does not count that
        // call.
        if (r.seen++ < r.fault.skip) continue;
        if (r.fault.times != 0 && r.failed >= r.fault.times) continue;
        ++r.failed;
        ++injected_;
        int e = r.fault.error;
        if (e == 0 && op != FileOp::Read && op != FileOp::Write) e = EIO;
        return e;
    }
    return std::nullopt;
}

void FaultInjector::crash_point(std::string_view step) {
    CrashHook hook;
    {
        std::lock_guard lock(mu_);
        if (std::find(kill_steps_.begin(), kill_steps_.end(), step) != kill_steps_.end()) ::raise(SIGKILL);
        hook = hook_;
    }
    if (hook) hook(step);
}

}  // namespace korvel::platform
