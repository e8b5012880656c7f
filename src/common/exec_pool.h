#pragma once
// The process-wide data-parallel pool: per-column jobs of the segment writer, parallel column decodes of
// readers, and other data-parallel loops. Threads are named "korvel-exec-<i>". The calling thread takes
// part in the work, so nested use from a pool task does not deadlock. Safe to call from any thread;
// `init` must not race with running work. In a forked child the work runs on the calling thread.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::common::exec_pool {

// (Re)builds the pool with `threads` workers (0: one per available processor). Without a call the pool
// is built on first use with one worker per processor.
void init(std::size_t threads);
// Number of threads work is spread over.
std::size_t concurrency();

// Calls `task(i)` for every i in [0, n) on the pool and returns when all calls have finished. Tasks are
// not given an order; `task` must not throw (use `map`/`for_each` for fallible work). A caller that may
// hold something pool tasks wait for (an execution permit) is never stuck behind them: a thread outside
// the pool works through its own call, with workers joining in as they come free, and never waits for a
// worker or a slot; inside a pool task the call runs isolated, so the waiting thread takes only this
// call's tasks, never other work that may block on what it holds.
void run(std::size_t n, const std::function<void(std::size_t)>& task);

// One task handed to the pool by `submit`. `wait` returns once it has run and rethrows what it threw; a
// task no worker has started yet runs on the waiting thread, so waiting never depends on a free worker.
// Dropping an unwaited handle waits (and drops a failure).
class Pending {
  public:
    Pending() = default;
    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&& other) noexcept;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();

    // True while a task was submitted and not waited for.
    bool active() const { return state_ != nullptr; }
    void wait();

    struct State;

  private:
    friend Pending submit(std::function<void()> task);
    explicit Pending(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Starts `task` on a pool worker and returns at once; the caller works on meanwhile and waits through the
// handle. For work that overlaps the caller's own, such as a blocking sync beside an encoding pass.
Pending submit(std::function<void()> task);

// Runs `f(i)` for i in [0, n) and returns the results in index order. Once a call has thrown, calls not
// yet started are skipped and the first exception recorded is rethrown; the other results are dropped.
template <class F>
auto map(std::size_t n, F&& f) -> std::vector<decltype(f(std::size_t{}))> {
    using R = decltype(f(std::size_t{}));
    std::vector<std::optional<R>> slots(n);
    std::exception_ptr first;
    std::mutex mu;
    bool failed = false;
    run(n, [&](std::size_t i) {
        {
            std::lock_guard lock(mu);
            if (failed) return;
        }
        try {
            slots[i].emplace(f(i));
        } catch (...) {
            std::lock_guard lock(mu);
            if (!failed) {
                failed = true;
                first = std::current_exception();
            }
        }
    });
    if (first) std::rethrow_exception(first);
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// `map` for tasks without a result.
template <class F>
void for_each(std::size_t n, F&& f) {
    (void)map(n, [&](std::size_t i) {
        f(i);
        return true;
    });
}

// A pool of its own fixed, named threads, beside the data-parallel pool: its workers can be told apart
// and its work never competes for the data-parallel workers. A caller hands in a chunk of tasks and waits
// for all of them. Any thread; the pool must outlive its callers. In a forked child the work runs on the
// calling thread.
class NamedPool {
  public:
    // `threads` workers (at least 1) named "<prefix><i>", i from 0.
    NamedPool(std::size_t threads, const std::string& prefix);
    NamedPool(const NamedPool&) = delete;
    NamedPool& operator=(const NamedPool&) = delete;
    ~NamedPool();

    std::size_t threads() const { return workers_; }

    // Calls `task(i)` for every i in [0, n) on the workers; returns once all have finished. `task` must not
    // throw.
    void run(std::size_t n, const std::function<void(std::size_t)>& task);

    // Runs `f(i)` for i in [0, n) and returns the results in index order; the exception of the lowest index
    // that threw is rethrown once all have finished.
    template <class F>
    auto map(std::size_t n, F&& f) -> std::vector<decltype(f(std::size_t{}))> {
        using R = decltype(f(std::size_t{}));
        std::vector<std::optional<R>> slots(n);
        std::vector<std::exception_ptr> errors(n);
        run(n, [&](std::size_t i) {
            try {
                slots[i].emplace(f(i));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
        for (std::exception_ptr& e : errors)
            if (e) std::rethrow_exception(e);
        std::vector<R> out;
        out.reserve(n);
        for (auto& s : slots) out.push_back(std::move(*s));
        return out;
    }

    struct Queue;

  private:
    std::size_t workers_;
    std::shared_ptr<Queue> queue_;
};

// The scans' background decode pool: made once, on the first call, with half the data-parallel pool's
// threads, at least 2 and at most 8, named "korvel-bg-decode-<i>"; never torn down.
NamedPool& background_decode_pool();
// The size of that pool for a data-parallel pool of `data_parallel_threads`.
std::size_t background_decode_threads(std::size_t data_parallel_threads);

}  // namespace korvel::common::exec_pool
