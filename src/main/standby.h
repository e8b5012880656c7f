#pragma once
// The standby's replication applier as the run sequence starts it. Until replication is built the start
// launches nothing: the engine stays read-only and empty of the primary's changes.

#include <atomic>
#include <memory>
#include <string>

namespace korvel::sql::execution::engine {
class Engine;
}  // namespace korvel::sql::execution::engine

namespace korvel::main::standby {

// Holds the applier's stop flag; dropping it never stops the applier.
struct StandbyHandle {
    std::shared_ptr<std::atomic<bool>> stop;
};

StandbyHandle start(const std::shared_ptr<sql::execution::engine::Engine>& engine, const std::string& primary_addr,
                    const std::string& user, const std::string& password, const std::string& database);

}  // namespace korvel::main::standby
