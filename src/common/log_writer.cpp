#include "common/log_writer.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/std_stream.h"
#include "platform/thread_name.h"

namespace korvel::common::log_writer {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle writer keeps looking before it sleeps on the channel. While it looks, a sender finds
// no sleeper to wake: a line costs the emitting thread no system call during a stream of lines.
constexpr std::chrono::microseconds kLookBeforeSleep{100};

void stderr_line(const std::string& text) { platform::write_std_stream(platform::StdStream::Err, text + "\n"); }

// A system error as the start-up messages show it: "No such file or directory (os error 2)".
std::string cause_text(const DbError& e) { return os_error_text(e); }
std::string cause_text(const std::system_error& e) {
    return fmt::format("{} (os error {})", e.code().message(), e.code().value());
}

void report_invalid_directive(std::string_view directive, std::string_view reason) {
    stderr_line(fmt::format("ignoring `{}`: {}", directive, reason));
}

class StdoutDestination final : public LogDestination {
public:
    void write(std::string_view bytes) override { platform::write_std_stream_checked(platform::StdStream::Out, bytes); }
};

class FileDestination final : public LogDestination {
public:
    explicit FileDestination(platform::File file) : file_(std::move(file)) {}
    void write(std::string_view bytes) override {
        file_.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }

private:
    platform::File file_;
};

// The console pipeline's stand-in when its thread cannot start: each line written whole under one lock.
class SyncStdoutSink final : public log::Sink {
public:
    explicit SyncStdoutSink(log_filter::LogFilter filter) : filter_(std::move(filter)) {}
    log::Level max_level() const override { return filter_.max_level().value_or(log::Level::Error); }
    bool enabled(log::Level level, std::string_view target) const override { return filter_.enabled(level, target); }
    void write(const log::Event& event) override {
        std::string line = log::format_line(event);
        line += '\n';
        std::lock_guard lock(mu_);
        try {
            platform::write_std_stream_checked(platform::StdStream::Out, line);
        } catch (const DbError&) {
            // Nobody to tell: standard output is where the telling goes.
        }
    }

private:
    log_filter::LogFilter filter_;
    std::mutex mu_;
};

// What `close_log_pipeline` needs of the installed pipeline.
struct Installed {
    LineSender sender;
    std::shared_ptr<Backlog> backlog;
    std::shared_ptr<WriterExit> exit;
};

std::mutex& install_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
bool g_installed = false;  // under install_mutex()
std::optional<Installed>& installed_pipeline() {
    static auto* slot = new std::optional<Installed>;
    return *slot;
}

// The first installation wins; a later sink is dropped, which closes its channel and ends its writer.
void install(std::shared_ptr<log::Sink> sink, std::optional<Installed> pipeline) {
    std::lock_guard lock(install_mutex());
    if (g_installed) return;
    g_installed = true;
    installed_pipeline() = std::move(pipeline);
    log::set_sink(std::move(sink));
}

// Starts `body` on a detached thread named `name`, which marks the exit when it ends; throws
// std::system_error when the thread cannot start.
template <class Body>
std::shared_ptr<WriterExit> start_writer(std::string_view name, Body body) {
    auto exit = std::make_shared<WriterExit>();
    std::thread([name, exit, body = std::move(body)]() mutable {
        platform::set_current_thread_name(name);
        body();
        exit->mark();
    }).detach();
    return exit;
}

}  // namespace

bool offer_line(LineSender& sender, Backlog& backlog, std::string line, std::size_t capacity) {
    // The plain load keeps a full channel off the counter's cache line as well as off the channel's lock.
    if (backlog.load(std::memory_order_relaxed) >= capacity) return false;
    if (backlog.fetch_add(1, std::memory_order_relaxed) >= capacity ||
        sender.try_send(std::move(line)) != bounded_channel::SendResult::Sent) {
        backlog.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool request_close(LineSender& sender, Backlog& backlog, Clock::time_point deadline) {
    backlog.fetch_add(1, std::memory_order_relaxed);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() ||
        sender.send_for(std::string(), left) != bounded_channel::SendResult::Sent) {
        backlog.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void WriterExit::mark() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
}

bool WriterExit::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return done_; });
}

void ChannelLogWriter::write_all(std::string_view line) {
    if (line.empty()) return;
    (void)offer_line(sender_, backlog_, std::string(line));
}

void run_log_writer(LineReceiver& lines, Backlog& backlog, LogDestination& out) {
    std::string buffer;
    buffer.reserve(kBufferBytes);
    std::optional<Clock::time_point> flush_at;  // set while the buffer holds lines
    auto write_out = [&](std::string_view bytes) {
        try {
            out.write(bytes);
        } catch (const DbError& e) {
            stderr_line(fmt::format("korvel log write failed: {}", e.display()));
        }
    };
    auto write_buffer = [&] {
        if (!buffer.empty()) write_out(buffer);
        buffer.clear();
        flush_at.reset();
    };
    // Quiet or closing: what the buffer holds goes out, and a failure here is not worth a line.
    auto flush_all = [&] {
        try {
            if (!buffer.empty()) out.write(buffer);
            out.flush();
        } catch (const DbError&) {
        }
        buffer.clear();
        flush_at.reset();
    };
    auto next = [&](std::optional<std::string>& line) {
        bounded_channel::RecvStatus status = lines.try_recv(line);
        if (status != bounded_channel::RecvStatus::Timeout) return status;
        const Clock::time_point stop_looking = Clock::now() + kLookBeforeSleep;
        while (Clock::now() < stop_looking) {
            std::this_thread::yield();
            // The count is read without the channel's lock, which the senders need.
            if (backlog.load(std::memory_order_relaxed) == 0) continue;
            status = lines.try_recv(line);
            if (status != bounded_channel::RecvStatus::Timeout) return status;
        }
        return lines.recv_until(line, flush_at);
    };
    for (;;) {
        std::optional<std::string> line;
        const bounded_channel::RecvStatus status = next(line);
        if (status == bounded_channel::RecvStatus::Closed) break;
        if (status == bounded_channel::RecvStatus::Timeout) {
            flush_all();
            continue;
        }
        backlog.fetch_sub(1, std::memory_order_relaxed);
        if (line->empty()) break;  // the close request
        const std::size_t free = kBufferBytes - buffer.size();
        if (line->size() >= free) {
            if (line->size() > free) write_buffer();
            if (line->size() >= kBufferBytes) {
                write_out(*line);
                continue;
            }
        }
        buffer += *line;
        if (!flush_at) flush_at = Clock::now() + kFlushDelay;
    }
    flush_all();
}

void console_log_writer(LineReceiver lines, Backlog& backlog) {
    StdoutDestination out;
    run_log_writer(lines, backlog, out);
}

void service_log_writer(LineReceiver lines, Backlog& backlog, platform::File file) {
    FileDestination out(std::move(file));
    run_log_writer(lines, backlog, out);
}

ChannelSink::ChannelSink(log_filter::LogFilter filter, LineSender sender, std::shared_ptr<Backlog> backlog)
    : filter_(std::move(filter)), sender_(std::move(sender)), backlog_(std::move(backlog)) {}

log::Level ChannelSink::max_level() const { return filter_.max_level().value_or(log::Level::Error); }

bool ChannelSink::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void ChannelSink::write(const log::Event& event) {
    std::string line = log::format_line(event);
    line += '\n';
    ChannelLogWriter(sender_, *backlog_).write_all(line);
}

void ChannelSink::write_ref(const log::EventRef& event) {
    // A line the full channel would drop is not formatted.
    if (backlog_->load(std::memory_order_relaxed) >= kChannelCapacity) return;
    // Taken out of the thread's buffer while in use: a field's formatter may log a line of its own.
    thread_local std::string buffer;
    std::string line = std::move(buffer);
    line.clear();
    log::format_line_to(line, event);
    line += '\n';
    ChannelLogWriter(sender_, *backlog_).write_all(line);
    buffer = std::move(line);
}

void start_console_logger(std::string_view filter_text) {
    auto [sender, receiver] = bounded_channel::make<std::string>(kChannelCapacity);
    auto backlog = std::make_shared<Backlog>(0);
    std::shared_ptr<WriterExit> exit;
    try {
        exit = start_writer(kConsoleThreadName, [lines = std::move(receiver), backlog]() mutable {
            console_log_writer(std::move(lines), *backlog);
        });
    } catch (const std::system_error& e) {
        stderr_line(fmt::format("failed to start asynchronous console logger: {}", cause_text(e)));
        install(std::make_shared<SyncStdoutSink>(log_filter::LogFilter::parse(filter_text, report_invalid_directive)),
                std::nullopt);
        return;
    }
    auto sink = std::make_shared<ChannelSink>(log_filter::LogFilter::parse(filter_text, report_invalid_directive),
                                              sender, backlog);
    install(std::move(sink), Installed{std::move(sender), std::move(backlog), std::move(exit)});
}

void start_service_logger(const std::string& path, std::string_view filter_text) {
    auto [sender, receiver] = bounded_channel::make<std::string>(kChannelCapacity);
    auto backlog = std::make_shared<Backlog>(0);
    std::shared_ptr<WriterExit> exit;
    try {
        const platform::FileLayer files;
        const std::filesystem::path file_path(path);
        if (file_path.has_parent_path()) files.create_directories(file_path.parent_path());
        platform::File file = files.open(file_path, platform::OpenMode::Append);
        exit = start_writer(kServiceThreadName,
                            [lines = std::move(receiver), backlog, file = std::move(file)]() mutable {
                                service_log_writer(std::move(lines), *backlog, std::move(file));
                            });
    } catch (const DbError& e) {
        stderr_line(fmt::format("failed to initialize service log {}: {}", path, cause_text(e)));
        return;
    } catch (const std::system_error& e) {
        stderr_line(fmt::format("failed to initialize service log {}: {}", path, cause_text(e)));
        return;
    }
    auto sink = std::make_shared<ChannelSink>(log_filter::LogFilter::parse(filter_text, report_invalid_directive),
                                              sender, backlog);
    install(std::move(sink), Installed{std::move(sender), std::move(backlog), std::move(exit)});
}

bool close_log_pipeline(Clock::time_point deadline) {
    std::optional<Installed> pipeline;
    {
        std::lock_guard lock(install_mutex());
        pipeline.swap(installed_pipeline());
    }
    if (!pipeline) return true;
    if (!request_close(pipeline->sender, *pipeline->backlog, deadline)) return false;
    return pipeline->exit->wait_until(deadline);
}

}  // namespace korvel::common::log_writer
