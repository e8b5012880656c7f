// The child half of `EngineTest::run_killed_statement`: args are the data directory, the crash step, which
// time reaching it kills, and the statement. Exits 3 when opening or the statement throws, 4 when the step
// was never reached.

#include "engine_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

KORVEL_TEST_CHILD(engine_killed_statement) {
    try {
        auto faults = std::make_shared<platform::FaultInjector>();
        auto e = Engine::open(engine_test_settings(args.at(0)), config::PubSubSettings{},
                              {.files = platform::FileLayer(faults)});
        kill_at_nth(*faults, args.at(1), std::stoi(args.at(2)));
        Session session{.user = "root", .database = "main"};
        e->execute(session, args.at(3));
    } catch (...) {
        return 3;
    }
    return 4;
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
