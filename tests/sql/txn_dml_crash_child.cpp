// The child halves of `TxnDmlCrashTest`: each runs over an engine of small segments and ends by SIGKILL
// once its statements are answered, when nothing killed it before.

#include <fstream>

#include "txn_dml_crash_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Appends every crash point reached to the log file.
void record_crash_points(platform::FaultInjector& faults, const std::string& log) {
    faults.on_crash_point([log](std::string_view step) { std::ofstream(log, std::ios::app) << step << '\n'; });
}

// Runs BEGIN, the statements from args[from] on, and COMMIT; `before_commit` is armed just before COMMIT.
template <typename Arm>
void run_transaction(EngineChild& child, std::size_t from, Arm before_commit) {
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, "BEGIN");
    for (std::size_t i = from; i < child.args.size(); ++i) child.engine.execute(s, child.args[i]);
    before_commit();
    child.engine.execute(s, "COMMIT");
    ::raise(SIGKILL);
}

KORVEL_ENGINE_CHILD(txn_commit_points) {
    run_transaction(child, 1, [&] { record_crash_points(child.faults, child.args.at(0)); });
}

KORVEL_ENGINE_CHILD(txn_statement_points) {
    record_crash_points(child.faults, child.args.at(0));
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, child.args.at(1));
    ::raise(SIGKILL);
}

// The plan is armed after the stage, so only the COMMIT's own steps count.
KORVEL_ENGINE_CHILD(txn_commit_killed) {
    run_transaction(child, kKillPlanArgs, [&] {
        if (!arm_kill(child.engine, child.faults, child.args)) ::_exit(6);
    });
}

KORVEL_ENGINE_CHILD(txn_statement_killed) {
    if (!arm_kill(child.engine, child.faults, child.args)) ::_exit(6);
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, child.args.at(kKillPlanArgs));
    ::raise(SIGKILL);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
