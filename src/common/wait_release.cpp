/*
 * Keeps one holder pointer per thread; each scope saves the one before it, so nested scopes must
 * end in reverse order.
 */
#include "common/wait_release.h"

namespace korvel::common {

namespace {
thread_local ReleaseHolder* t_holder = nullptr;
}  // namespace

ScopedReleaseHolder::ScopedReleaseHolder(ReleaseHolder* holder) : previous_(t_holder) { t_holder = holder; }

ScopedReleaseHolder::~ScopedReleaseHolder() { t_holder = previous_; }

void release_held_units() {
    if (t_holder) t_holder->release();
}

}  // namespace korvel::common
