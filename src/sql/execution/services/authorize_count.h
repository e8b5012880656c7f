#pragma once
// How many statements this thread has authorised: a test's view of the rule that a statement's privileges
// are checked once, whichever road it takes.

#include <cstdint>

namespace korvel::sql::execution::engine {

// Calls of `EngineServices::authorize` on the calling thread since it started.
std::uint64_t authorizations_on_this_thread();

}  // namespace korvel::sql::execution::engine
