#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace korvel::common::log {

namespace {

// Every emit reads the sink, so it sits in an atomic shared pointer rather than behind a mutex: a disabled
// level costs the emitting thread no mutex. Never destroyed: threads that outlive `main` (an abandoned
// supervised thread) may still log while the process exits.
std::atomic<std::shared_ptr<Sink>>& sink_slot() {
    static auto* slot = new std::atomic<std::shared_ptr<Sink>>(std::make_shared<StderrSink>());
    return *slot;
}

// Installs are serialised so that the level beside the slot always ends as the last sink's.
std::mutex& install_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

int level_of(const Sink* sink) { return sink ? static_cast<int>(sink->max_level()) : -1; }

}  // namespace

namespace detail {

// The default sink is a StderrSink at Info.
std::atomic<int> max_level{static_cast<int>(Level::Info)};

bool sink_enabled(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void write_event(Level level, std::string_view target, std::string_view message, Fields fields) {
    auto sink = current_sink();
    if (!sink || !sink->enabled(level, target)) return;
    Event event{std::chrono::system_clock::now(), level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const FieldArg& f : fields) event.fields.push_back(f.format());
    sink->write(event);
}

}  // namespace detail

Field FieldArg::format() const {
    Field f;
    f.name = name_;
    format_(f.value, value_);
    return f;
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(install_mutex());
    const int level = level_of(sink.get());
    // A more verbose sink is in the slot before its level lets calls through; a quieter one after.
    detail::max_level.store(std::max(level, detail::max_level.load()));
    auto previous = sink_slot().exchange(std::move(sink));
    detail::max_level.store(level);
    return previous;
}

std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

std::string format_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            continue;
        }
        // U+0080..U+009F (NEL among them) in UTF-8: C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                out += "\\u{";
                out += kHex[next >> 4];
                out += kHex[next & 0xf];
                out += '}';
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
}

}  // namespace

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string format_line(const Event& event) {
    std::string line = fmt::format("{} {} {}: ", format_time(event.time), level_text(event.level), event.target);
    append_escaped(line, event.message);
    for (const auto& f : event.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        append_escaped(line, f.value);
    }
    return line;
}

bool StderrSink::enabled(Level level, std::string_view) const {
    return static_cast<int>(level) <= static_cast<int>(max_level_);
}

void StderrSink::write(const Event& event) {
    std::string line = format_line(event);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<Event> events;
};

std::shared_ptr<CaptureSink::State> CaptureSink::make_state() { return std::make_shared<State>(); }

void CaptureSink::write(const Event& event) {
    std::lock_guard lock(state_->mutex);
    state_->events.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

bool CaptureSink::contains(std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events) {
        if (e.message == message) return true;
    }
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->events.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { previous_ = set_sink(sink_); }

ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace korvel::common::log
