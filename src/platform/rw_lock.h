#pragma once
// The writer-preferring reader-writer lock: once a writer waits, new readers queue behind it, so a stream
// of readers cannot starve a writer (glibc's default, and so `std::shared_mutex`, prefers readers). It
// meets the SharedMutex requirements, for `std::unique_lock` and `std::shared_lock`.
// Not recursive: a thread that holds it for reading and asks again while a writer waits deadlocks.
// Not copyable or movable; any thread.

#include <pthread.h>

namespace korvel::platform {

class RwLock {
  public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

  private:
    pthread_rwlock_t lock_;
};

}  // namespace korvel::platform
