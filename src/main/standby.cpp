/*
 * Hands back a fresh stop flag, initially false, without reading any argument; each call makes its
 * own.
 */
#include "main/standby.h"

namespace korvel::main::standby {

StandbyHandle start(const std::shared_ptr<sql::execution::engine::Engine>&, const std::string&, const std::string&,
                    const std::string&, const std::string&) {
    return StandbyHandle{std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace korvel::main::standby
