#pragma once
// What the calling thread holds on behalf of others (the server's request slots) and hands back for the
// rest of its work once it only waits for another thread's, such as a write waiting for the durable tail's
// sync. The server registers a holder for the thread that runs a request; such a wait calls
// `release_held_units` first. The units are not taken again: a thread that waited for them while holding
// a lock could wait for ever on a request that waits for the lock. Thread-local state only.
//
//   common::ScopedReleaseHolder registered(&holder);   // the request's thread, for the request's run
//   common::release_held_units();                       // before a wait that lets others run meanwhile

namespace korvel::common {

// Implemented by the upper layer that owns the units; used only from the thread it is registered on.
class ReleaseHolder {
  public:
    virtual ~ReleaseHolder() = default;
    // Hands back what the thread holds; a holder that holds nothing does nothing.
    virtual void release() = 0;
};

// Registers `holder` (or none) for the calling thread and restores the previous one on destruction.
class ScopedReleaseHolder {
  public:
    explicit ScopedReleaseHolder(ReleaseHolder* holder);
    ~ScopedReleaseHolder();
    ScopedReleaseHolder(const ScopedReleaseHolder&) = delete;
    ScopedReleaseHolder& operator=(const ScopedReleaseHolder&) = delete;

  private:
    ReleaseHolder* previous_;
};

// Releases what the thread's holder holds; without a holder it does nothing.
void release_held_units();

}  // namespace korvel::common
