#include "platform/rw_lock.h"

#include <cerrno>
#include <string>

#include "base/error.h"

namespace korvel::platform {

namespace {

void check(int rc, const char* what) {
    // EDEADLK and the rest only come from misuse (a thread relocking what it holds).
    if (rc != 0) {
        throw InternalFault(std::string("reader-writer lock ") + what + " failed: error " +
                            std::to_string(rc));
    }
}

}  // namespace

RwLock::RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    check(rc, "init");
}

RwLock::~RwLock() {
    pthread_rwlock_destroy(&lock_);
}

void RwLock::lock() {
    check(pthread_rwlock_wrlock(&lock_), "write lock");
}

bool RwLock::try_lock() {
    return pthread_rwlock_trywrlock(&lock_) == 0;
}

void RwLock::unlock() {
    pthread_rwlock_unlock(&lock_);
}

void RwLock::lock_shared() {
    int rc;
    // EAGAIN: the reader count is at its maximum; it falls once some reader leaves.
    while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    check(rc, "read lock");
}

bool RwLock::try_lock_shared() {
    return pthread_rwlock_tryrdlock(&lock_) == 0;
}

void RwLock::unlock_shared() {
    pthread_rwlock_unlock(&lock_);
}

}  // namespace korvel::platform
