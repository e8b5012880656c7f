#pragma once
// Fault injection for the file layer: tests give a `FileLayer` an injector and let chosen calls fail with an
// errno (EIO from fsync, ENOSPC from write, EMFILE from open, ...), let a read end early, or let the process
// die at a named durable step. Without an injector the layer pays one null test per call.
//
// For later subsystems:
//   auto faults = std::make_shared<FaultInjector>();
//   faults->add({FileOp::Sync, EIO, ".tail"});        // the next fsync of a path containing ".tail" fails
//   faults->add({FileOp::SyncDir, EIO, "", 1});       // the second directory fsync fails
//   faults->kill_at("tail.after_append");             // SIGKILL when that crash point is reached
//   FileLayer files(faults);                           // hand `files` to the code under test
// Crash tests fork, install `kill_at` in the child, act, and reopen the directory in the parent.
// Thread-safe: any thread may hit a fault while another adds one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::platform {

// The calls the file layer lets fail.
enum class FileOp : std::uint8_t {
    Open,      // every open, directories included
    Read,      // pread and the reads of whole files
    Write,     // write and pwrite
    Sync,      // fsync or fdatasync of a file
    SyncDir,   // fsync of a directory
    Rename,
    Unlink,
    Link,
    List,      // opening a directory listing
    Map,
    Truncate,
    Mkdir,
    Stat,      // metadata look-ups by name
};

// One rule: the matching calls after the first `skip` fail, `times` of them (0: every later one).
struct Fault {
    Fault(FileOp o, int e, std::string path = {}, std::uint32_t skip_calls = 0, std::uint32_t fail_times = 1)
        : op(o), error(e), path_contains(std::move(path)), skip(skip_calls), times(fail_times) {}

    FileOp op = FileOp::Open;
    // The errno to fail with. 0 on a read or write means a zero-byte transfer: a read ends early (a short
    // read), a write accepts nothing; on other calls 0 stands for EIO.
    int error = 0;
    std::string path_contains;  // only paths whose text contains this; empty: every path
    std::uint32_t skip = 0;
    std::uint32_t times = 1;
};

using CrashHook = std::function<void(std::string_view step)>;
using CallHook = std::function<void(FileOp op, const std::filesystem::path& path)>;

// Shared by the layers that use it (std::shared_ptr); not copyable.
class FaultInjector {
  public:
    FaultInjector() = default;
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    void add(Fault fault);
    void clear();
    // Raises SIGKILL when `step` is reached.
    void kill_at(std::string step);
    // Called with the name of every crash point reached.
    void on_crash_point(CrashHook hook);
    // Called, on the calling thread and without the injector's lock, with every call the layer checks
    // before any rule applies: lets a test hold one thread at a chosen call.
    void on_call(CallHook hook);
    // How many calls were made to fail so far.
    std::uint64_t injected() const;

    // ---- the layer's side
    // The errno to fail `op` on `path` with (0: a zero-byte transfer), or none to go on.
    std::optional<int> check(FileOp op, const std::filesystem::path& path);
    void crash_point(std::string_view step);

  private:
    struct Rule {
        Fault fault;
        std::uint32_t seen = 0;
        std::uint32_t failed = 0;
    };
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    std::vector<std::string> kill_steps_;
    CrashHook hook_;
    CallHook call_hook_;
    std::uint64_t injected_ = 0;
};

}  // namespace korvel::platform
