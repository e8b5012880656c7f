#pragma once
// The process-wide CPU and I/O permits that scans and compaction share: counting semaphores created on
// first use with the `buffer` settings' permit counts (at least 1 each). A permit is a move-only guard that
// gives itself back when it goes. Any thread.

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

    // Each waits while no permit is free.
    static Permit cpu();
    static Permit io();
};

}  // namespace korvel::storage::compaction
