#pragma once
// What the calling thread holds on behalf of others (the server's request slots) and may hand back while it
// only waits for another thread's work, such as the durable tail's sync. The server registers a holder for
// the thread that runs a request; a wait that lets others run meanwhile brackets itself with
// `WaitRelease`. Thread-local state only.
//
//   common::ScopedReleaseHolder registered(&holder);   // the request's thread, for the request's run
//   { common::WaitRelease released; wait(); }           // gives back, then takes again when the wait ends

namespace korvel::common {

// Implemented by the upper layer that owns the units; used only from the thread it is registered on.
class ReleaseHolder {
  public:
    virtual ~ReleaseHolder() = default;
    // Hands back what the thread holds; a holder that holds nothing does nothing.
    virtual void release() = 0;
    // Takes back what `release` handed back; may block until it is free again.
    virtual void reacquire() = 0;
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

// Releases the thread's holder for its lifetime; nested brackets release once. Not movable.
class WaitRelease {
  public:
    WaitRelease();
    ~WaitRelease();
    WaitRelease(const WaitRelease&) = delete;
    WaitRelease& operator=(const WaitRelease&) = delete;

  private:
    ReleaseHolder* holder_;
};

}  // namespace korvel::common
