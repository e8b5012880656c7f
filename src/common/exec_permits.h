#pragma once
// The process-wide CPU and I/O permits that scans and compaction share: two counting semaphores made on
// first use from the installed buffer settings (`global_cpu_permits`, `global_io_permits`, at least 1 each),
// fixed from then on. A permit is a move-only guard that gives itself back when it goes. Every row-group
// task takes a CPU permit and then an I/O permit, always in that order. Any thread.
//
//   ExecPermits::Permit cpu = ExecPermits::cpu();
//   ExecPermits::Permit io = ExecPermits::io();

#include <cstdint>
#include <memory>

namespace korvel::common {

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

    // Each waits while no permit is free.
    static Permit cpu();
    static Permit io();
    static std::uint64_t cpu_permits();
    static std::uint64_t io_permits();

    // Replaces both semaphores with fresh ones of these counts (at least 1): for tests that need a given
    // count. Permits held keep their old semaphore until they go.
    static void reset_for_testing(std::uint64_t cpu_permits, std::uint64_t io_permits);

    class Semaphore;

  private:
    static Permit take_permit(const std::shared_ptr<Semaphore>& s);
};

}  // namespace korvel::common
