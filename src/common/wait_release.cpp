#include "common/wait_release.h"

namespace korvel::common {

namespace {
thread_local ReleaseHolder* t_holder = nullptr;
}  // namespace

ScopedReleaseHolder::ScopedReleaseHolder(ReleaseHolder* holder) : previous_(t_holder) { t_holder = holder; }

ScopedReleaseHolder::~ScopedReleaseHolder() { t_holder = previous_; }

WaitRelease::WaitRelease() : holder_(t_holder) {
    if (!holder_) return;
    // A wait inside a wait finds no holder and leaves the outer bracket's release alone.
    t_holder = nullptr;
    holder_->release();
}

WaitRelease::~WaitRelease() {
    if (!holder_) return;
    holder_->reacquire();
    t_holder = holder_;
}

}  // namespace korvel::common
