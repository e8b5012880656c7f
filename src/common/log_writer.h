#pragma once
// The process's log pipelines: events formatted on the emitting thread into a per-thread buffer, the line
// offered without waiting to a bounded channel of 8192 lines, and one writer thread draining it through an
// 8 KiB buffer into the destination (standard output for the console, the service log file). A line the
// channel cannot take is dropped; emitting never waits for the console or the disk. At most one pipeline is
// installed per process, for the rest of it; `close_log_pipeline` drains it at the end.
//
//   log_writer::start_console_logger(cfg.log.level);     // or start_service_logger(path, level)
//   ... log::info("korvel", "...");
//   log_writer::close_log_pipeline(steady_clock::now() + 1s);   // before the process exits
//
// Every function may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "common/bounded_channel.h"
#include "common/log_filter.h"
#include "platform/fs.h"

namespace korvel::common::log_writer {

inline constexpr std::size_t kChannelCapacity = 8192;
inline constexpr std::size_t kBufferBytes = 8192;
// The longest a line waits in the writer's buffer.
inline constexpr std::chrono::seconds kFlushDelay{1};
// The threads' logical names; the OS keeps their first 15 bytes.
inline constexpr std::string_view kConsoleThreadName = "korvel-console-log";
inline constexpr std::string_view kServiceThreadName = "korvel-server-log";

using LineSender = bounded_channel::Sender<std::string>;
using LineReceiver = bounded_channel::Receiver<std::string>;
// The lines a channel holds or is being handed, counted beside it: a producer meets a full channel with one
// atomic load instead of the channel's lock (and, for events, before formatting its line). Raised before a
// send and lowered by the writer for each item it takes, so it never falls below what the channel holds.
using Backlog = std::atomic<std::size_t>;

// Hands `line` to the channel without waiting; false when it was dropped (the channel full or its writer
// gone). An empty text is the close request of `request_close`, never a line.
bool offer_line(LineSender& sender, Backlog& backlog, std::string line, std::size_t capacity = kChannelCapacity);
// Queues the close request behind the lines already offered, waiting for room until `deadline`; false when
// it could not be queued.
bool request_close(LineSender& sender, Backlog& backlog, std::chrono::steady_clock::time_point deadline);

// Set once by a writer thread as it ends, after its last write; waited on by the closing thread.
class WriterExit {
public:
    void mark();
    // True once marked; false when `deadline` passed first.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The sending side handed to the formatter: copies each finished line into the channel.
class ChannelLogWriter {
public:
    ChannelLogWriter(LineSender& sender, Backlog& backlog) : sender_(sender), backlog_(backlog) {}
    // Always succeeds: an empty line is ignored, one the channel cannot take is dropped.
    void write_all(std::string_view line);

private:
    LineSender& sender_;
    Backlog& backlog_;
};

// Where a writer thread's bytes go; owned and used by that thread only.
class LogDestination {
public:
    virtual ~LogDestination() = default;
    // The whole text, or the `Io` DbError of the failed write.
    virtual void write(std::string_view bytes) = 0;
    virtual void flush() {}
};

// The writer loop: lines shorter than the buffer's free space are appended; a longer one first writes the
// buffer out, and one of 8192 bytes or more is written straight after it. The buffer goes out at the latest
// `kFlushDelay` after its first line arrived, and with a flush of the destination when the channel closes or
// the close request arrives, where the loop ends. A failed write prints "korvel log write failed: {}" on
// stderr and costs what it held; the loop goes on.
void run_log_writer(LineReceiver& lines, Backlog& backlog, LogDestination& out);
// The two pipelines' thread bodies: the loop over standard output and over the open service log file.
void console_log_writer(LineReceiver lines, Backlog& backlog);
void service_log_writer(LineReceiver lines, Backlog& backlog, platform::File file);

// The installed subscriber of a pipeline: the filter, the formatter and the channel.
class ChannelSink final : public log::Sink {
public:
    ChannelSink(log_filter::LogFilter filter, LineSender sender, std::shared_ptr<Backlog> backlog);
    log::Level max_level() const override;
    bool enabled(log::Level level, std::string_view target) const override;
    void write(const log::Event& event) override;
    void write_ref(const log::EventRef& event) override;

private:
    log_filter::LogFilter filter_;
    LineSender sender_;
    std::shared_ptr<Backlog> backlog_;
};

// Starts the console pipeline ("korvel-console-log", standard output) with the filter of `filter_text` and
// installs it. Never fails outward: a directive that does not parse is reported on stderr as "ignoring `{}`:
// {}"; a writer thread that cannot start is reported as "failed to start asynchronous console logger: {}" and
// lines then go to standard output synchronously; when a pipeline is installed already, the new one closes.
void start_console_logger(std::string_view filter_text);
// Starts the service pipeline ("korvel-server-log") appending to `path` (its missing directories made) and
// installs it. Never fails outward: a file or thread that cannot be set up is reported on stderr as "failed
// to initialize service log {}: {}" and nothing is installed, so events are discarded.
void start_service_logger(const std::string& path, std::string_view filter_text);

// Ends the installed pipeline: lines offered before the call are written and the destination flushed, the
// later ones dropped. Waits for that until `deadline`; true when the writer finished in time (or none ran).
bool close_log_pipeline(std::chrono::steady_clock::time_point deadline);

}  // namespace korvel::common::log_writer
