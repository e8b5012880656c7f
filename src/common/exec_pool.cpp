#include "common/exec_pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/thread_name.h"

namespace korvel::common::exec_pool {

namespace {

// Names each worker thread once, the first time it joins the arena; the threads that call in keep
// their own names.
class Namer : public tbb::task_scheduler_observer {
  public:
    // The arena is initialised first: observing a lazy arena leaves the library's observer record behind
    // when the arena later goes away.
    explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer((arena.initialize(), arena)) {
        observe(true);
    }
    ~Namer() override { observe(false); }

    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        thread_local bool named = false;
        if (named) return;
        named = true;
        platform::set_current_thread_name("korvel-exec-" + std::to_string(next_.fetch_add(1)));
    }

  private:
    std::atomic<std::size_t> next_{0};
};

struct Pool {
    explicit Pool(std::size_t threads) : arena(static_cast<int>(threads)), namer(arena) {}
    tbb::task_arena arena;
    Namer namer;
};

std::mutex g_mutex;
// Every pool built stays until the process ends, so the pointer read without the mutex stays valid for a
// caller that raced with a rebuild; rebuilds are rare (start-up, benchmarks).
std::vector<std::unique_ptr<Pool>> g_pools;
// The pool work goes to; read on every `run`/`submit` without a lock.
std::atomic<Pool*> g_current{nullptr};

// The thread library is not fork-safe: a worker of the parent may have held its allocator's lock at the
// fork, so a forked child that enters the arena can spin for ever. A child runs its pool work on its own
// thread instead, and never touches the parent's pool or its mutex.
std::atomic<bool> g_forked_child{false};
const int g_fork_hook = ::pthread_atfork(nullptr, nullptr, [] { g_forked_child.store(true); });

bool in_forked_child() {
    (void)g_fork_hook;
    return g_forked_child.load(std::memory_order_relaxed);
}

Pool& current() {
    if (Pool* p = g_current.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(g_mutex);
    if (Pool* p = g_current.load(std::memory_order_relaxed)) return *p;
    g_pools.push_back(std::make_unique<Pool>(platform::available_parallelism()));
    g_current.store(g_pools.back().get(), std::memory_order_release);
    return *g_pools.back();
}

}  // namespace

void init(std::size_t threads) {
    if (in_forked_child()) return;
    if (threads == 0) threads = platform::available_parallelism();
    auto pool = std::make_unique<Pool>(threads);
    std::lock_guard lock(g_mutex);
    g_pools.push_back(std::move(pool));
    g_current.store(g_pools.back().get(), std::memory_order_release);
}

std::size_t concurrency() {
    if (in_forked_child()) return 1;
    return static_cast<std::size_t>(current().arena.max_concurrency());
}

namespace {

// The pool whose task the calling thread is running, if any: such a thread holds a slot of that pool's
// arena, so its nested calls can always be finished by the thread itself.
thread_local const Pool* t_running_in = nullptr;

class RunningIn {
  public:
    explicit RunningIn(const Pool* p) : before_(t_running_in) { t_running_in = p; }
    ~RunningIn() { t_running_in = before_; }
    RunningIn(const RunningIn&) = delete;
    RunningIn& operator=(const RunningIn&) = delete;

  private:
    const Pool* before_;
};

// The thread library orders a task after its enqueue and a wait after its tasks, but is not built with the
// thread sanitizer, which then sees every task's reads of its caller's data as races (and slows to a crawl
// matching them to suppressions). Each hand-over below also passes through an atomic of our own, which
// carries the same order where the sanitizer sees it; it costs one atomic operation per task.

// One call from a thread outside the pool: indexes are claimed one at a time by the caller and by the
// helpers it enqueued. Helpers that start after the last index was claimed touch nothing but this state.
struct SharedRun {
    const Pool* pool = nullptr;
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t n = 0;
    std::atomic<bool> handed{false};  // set before the helpers are enqueued
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
    std::exception_ptr error;

    // Runs claimed indexes until none is left.
    void work(bool in_pool) {
        (void)handed.load(std::memory_order_acquire);
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            std::exception_ptr e;
            try {
                if (in_pool) {
                    RunningIn running(pool);
                    tbb::this_task_arena::isolate([&] { (*task)(i); });
                } else {
                    (*task)(i);
                }
            } catch (...) {
                e = std::current_exception();
            }
            std::lock_guard lock(mu);
            if (e && !error) error = e;
            if (++done == n) cv.notify_all();
        }
    }
};

}  // namespace

void run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    if (n == 1 || in_forked_child()) {
        for (std::size_t i = 0; i != n; ++i) task(i);
        return;
    }
    Pool& pool = current();
    if (t_running_in == &pool) {
        // Inside a task of this pool: the thread holds an arena slot and can run all of these itself.
        // Isolated at both levels: while it waits here it takes only this call's tasks, and a task waiting
        // for nested work takes only that work; neither picks up unrelated work that may block on an
        // execution permit the waiting thread holds.
        std::atomic<bool> handed{false};
        std::atomic<std::size_t> ended{0};
        handed.store(true, std::memory_order_release);
        pool.arena.execute([&] {
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(
                    tbb::blocked_range<std::size_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                        (void)handed.load(std::memory_order_acquire);
                        RunningIn running(&pool);
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                            tbb::this_task_arena::isolate([&] { task(i); });
                        ended.fetch_add(1, std::memory_order_release);
                    },
                    tbb::simple_partitioner());
            });
        });
        (void)ended.load(std::memory_order_acquire);
        return;
    }
    // From outside the pool the caller works through the indexes itself and workers join in as they come
    // free. Joining the arena instead could leave the call waiting for a free slot, and every slot may be
    // held by a task blocked on an execution permit that this caller holds (a compaction, a row group read
    // on the query's thread): the call must never depend on a worker.
    auto shared = std::make_shared<SharedRun>();
    shared->pool = &pool;
    shared->task = &task;
    shared->n = n;
    const std::size_t helpers = std::min<std::size_t>(n, static_cast<std::size_t>(pool.arena.max_concurrency())) - 1;
    shared->handed.store(true, std::memory_order_release);
    for (std::size_t h = 0; h != helpers; ++h) pool.arena.enqueue([shared] { shared->work(true); });
    shared->work(false);
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->done == n; });
    if (shared->error) std::rethrow_exception(shared->error);
}

struct Pending::State {
    std::function<void()> task;
    std::atomic<bool> claimed{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    // Runs the task unless the other side took it; true when this call ran it.
    bool run_once() {
        if (claimed.exchange(true)) return false;
        std::exception_ptr e;
        try {
            task();
        } catch (...) {
            e = std::current_exception();
        }
        task = nullptr;
        {
            std::lock_guard lock(mu);
            error = e;
            done = true;
        }
        cv.notify_all();
        return true;
    }
};

Pending submit(std::function<void()> task) {
    auto state = std::make_shared<Pending::State>();
    state->task = std::move(task);
    // Unclaimed, the task runs on the thread that waits.
    if (in_forked_child()) return Pending(std::move(state));
    // The worker's copy keeps the state alive when the handle was waited for (and the task run) first. The
    // worker's claim reads this store, so it sees the task and what the caller wrote before.
    state->claimed.store(false, std::memory_order_release);
    current().arena.enqueue([state] { state->run_once(); });
    return Pending(std::move(state));
}

void Pending::wait() {
    if (!state_) return;
    std::shared_ptr<State> s = std::move(state_);
    if (!s->run_once()) {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->done; });
    }
    if (s->error) std::rethrow_exception(s->error);
}

Pending& Pending::operator=(Pending&& other) noexcept {
    if (this != &other) {
        try {
            wait();
        } catch (...) {
            // A replaced handle's failure had no one to report to.
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Pending::~Pending() {
    try {
        wait();
    } catch (...) {
        // Waited only so the task never outlives what it uses; the owner did not ask for its outcome.
    }
}

// ---- named pools

struct NamedPool::Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool closing = false;
    std::vector<std::thread> threads;

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return closing || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

NamedPool::NamedPool(std::size_t threads, const std::string& prefix)
    : workers_(std::max<std::size_t>(threads, 1)), queue_(std::make_shared<Queue>()) {
    for (std::size_t i = 0; i != workers_; ++i) {
        queue_->threads.emplace_back([q = queue_.get(), name = prefix + std::to_string(i)] {
            platform::set_current_thread_name(name);
            q->work();
        });
    }
}

NamedPool::~NamedPool() {
    {
        std::lock_guard lock(queue_->mu);
        queue_->closing = true;
    }
    queue_->cv.notify_all();
    for (std::thread& t : queue_->threads) t.join();
}

void NamedPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    if (in_forked_child()) {
        for (std::size_t i = 0; i != n; ++i) task(i);
        return;
    }
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::size_t left = n;
    {
        std::lock_guard lock(queue_->mu);
        for (std::size_t i = 0; i != n; ++i) {
            queue_->jobs.push_back([&, i] {
                task(i);
                std::lock_guard done(done_mu);
                if (--left == 0) done_cv.notify_all();
            });
        }
    }
    queue_->cv.notify_all();
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return left == 0; });
}

std::size_t background_decode_threads(std::size_t data_parallel_threads) {
    return std::min<std::size_t>(std::max<std::size_t>(data_parallel_threads / 2, 2), 8);
}

NamedPool& background_decode_pool() {
    static std::once_flag once;
    static NamedPool* pool = nullptr;
    // Leaked on purpose: decode threads still running at exit may use it.
    std::call_once(once, [] { pool = new NamedPool(background_decode_threads(concurrency()), "korvel-bg-decode-"); });
    return *pool;
}

}  // namespace korvel::common::exec_pool
