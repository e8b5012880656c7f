#pragma once
// The CPU and I/O permits that scans and compaction share: counting semaphores of the storage context's
// permit counts (at least 1 each), owned by the context. A permit is a move-only guard that gives itself back
// when it goes and keeps its semaphore alive until then. Any thread.

#include <cstdint>
#include <memory>

namespace korvel::storage::compaction {

class ExecPermits {
  public:
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept = default;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;

      private:
        friend class ExecPermits;
        explicit Permit(std::shared_ptr<void> held) : held_(std::move(held)) {}
        std::shared_ptr<void> held_;
    };

    ExecPermits(std::uint64_t cpu_permits, std::uint64_t io_permits);
    ExecPermits(const ExecPermits&) = delete;
    ExecPermits& operator=(const ExecPermits&) = delete;

    // Each waits while no permit is free.
    Permit cpu() const;
    Permit io() const;
    std::uint64_t cpu_permits() const { return cpu_count_; }
    std::uint64_t io_permits() const { return io_count_; }

  private:
    class Semaphore;
    static Permit take(const std::shared_ptr<Semaphore>& s);

    std::uint64_t cpu_count_;
    std::uint64_t io_count_;
    std::shared_ptr<Semaphore> cpu_;
    std::shared_ptr<Semaphore> io_;
};

}  // namespace korvel::storage::compaction
