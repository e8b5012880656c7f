/*
 * Runs a function on a new thread with a requested stack size and waits for it, carrying an
 * exception back to the caller.
 */
#include "support/run_on_stack.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>

namespace korvel::test {

void run_on_stack(std::size_t stack_bytes, const std::function<void()>& f) {
    struct Job {
        const std::function<void()>* f;
        std::exception_ptr error;
    } job{&f, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            try {
                (*j->f)();
            } catch (...) {
                // An exception leaving the thread function would end the process, so it is stored
                // for the caller.
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
    // `job` lives on this stack frame, so the join must come before any return; it also makes
    // `error` visible here.
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace korvel::test
