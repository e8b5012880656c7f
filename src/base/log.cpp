#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/ascii.h"
#include "base/civil_date.h"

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

// Raised after every install. Each emitting thread keeps the sink it last used with the count it saw, so
// an emit touches no shared reference count (the atomic pointer's lock and the count are one cache line
// that every logging thread would otherwise fight over); a new count sends it back to the slot. A replaced
// sink lives on in those caches until each thread's next event, but receives nothing more.
std::atomic<std::uint64_t> g_install_count{0};
// Set while the thread is inside a sink's write: an event logged from there (a field's formatter, say)
// keeps the cached sink, which the reload would otherwise destroy while it writes.
thread_local bool t_in_write = false;

Sink* emitting_sink() {
    thread_local std::shared_ptr<Sink> cached;
    thread_local std::uint64_t cached_count = UINT64_MAX;
    const std::uint64_t count = g_install_count.load(std::memory_order_acquire);
    if (count != cached_count && !t_in_write) {
        cached = sink_slot().load();
        cached_count = count;
    }
    return cached.get();
}

}  // namespace

namespace detail {

// The default sink is a StderrSink at Info.
std::atomic<int> max_level{static_cast<int>(Level::Info)};

bool sink_enabled(Level level, std::string_view target) {
    Sink* sink = emitting_sink();
    return sink && sink->enabled(level, target);
}

void write_event(Level level, std::string_view target, std::string_view message, Fields fields) {
    Sink* sink = emitting_sink();
    if (!sink || !sink->enabled(level, target)) return;
    const bool outer = !t_in_write;
    t_in_write = true;
    struct Leave {
        bool outer;
        ~Leave() {
            if (outer) t_in_write = false;
        }
    } leave{outer};
    sink->write_ref(EventRef{std::chrono::system_clock::now(), level, target, message, fields});
}

}  // namespace detail

Field FieldArg::format() const {
    Field f;
    f.name = name_;
    f.debug = debug_;
    format_(f.value, value_);
    return f;
}

void Sink::write_ref(const EventRef& ref) {
    Event event{ref.time, ref.level, std::string(ref.target), std::string(ref.message), {}};
    event.fields.reserve(ref.fields.size());
    for (const FieldArg& f : ref.fields) event.fields.push_back(f.format());
    write(event);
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
    g_install_count.fetch_add(1, std::memory_order_release);
    detail::max_level.store(level);
    return previous;
}

std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

// By hand rather than through gmtime_r, which takes the C library's time-zone lock on every call: every
// emitting thread formats its own time.
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const std::int64_t micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t second_of_day = secs % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        days -= 1;
    }
    const base::civil::CivilDate date = base::civil::civil_from_days(days);
    // "-YYYY" or "+YYYYY..." then "-MM-DDTHH:MM:SS.ffffffZ".
    char buf[48];
    char* const end = buf + sizeof buf;
    char* p = end;
    *--p = 'Z';
    p = put_digits(p, static_cast<std::uint64_t>(frac), 6);
    *--p = '.';
    p = put_digits(p, static_cast<std::uint64_t>(second_of_day % 60), 2);
    *--p = ':';
    p = put_digits(p, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    *--p = ':';
    p = put_digits(p, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    *--p = 'T';
    p = put_digits(p, static_cast<std::uint64_t>(date.day), 2);
    *--p = '-';
    p = put_digits(p, static_cast<std::uint64_t>(date.month), 2);
    *--p = '-';
    const std::uint64_t year = date.year < 0 ? static_cast<std::uint64_t>(-date.year)
                                             : static_cast<std::uint64_t>(date.year);
    p = put_digits(p, year, 4);
    if (date.year < 0) {
        *--p = '-';
    } else if (date.year > 9999) {
        *--p = '+';
    }
    out.append(p, static_cast<std::size_t>(end - p));
}

std::string format_time(std::chrono::system_clock::time_point time) {
    std::string out;
    append_time(out, time);
    return out;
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

void append_debug_text(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 0xf];
            out += '}';
            continue;
        }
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
    out += '"';
}

namespace {

void append_head(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message) {
    append_time(out, time);
    out += ' ';
    out += level_text(level);
    out += ' ';
    out += target;
    out += ": ";
    append_escaped(out, message);
}

// A debug value is escaped in its own form already.
void append_field(std::string& out, std::string_view name, std::string_view value, bool debug) {
    out += ' ';
    out += name;
    out += '=';
    if (debug) {
        out += value;
    } else {
        append_escaped(out, value);
    }
}

}  // namespace

std::string format_line(const Event& event) {
    std::string line;
    append_head(line, event.time, event.level, event.target, event.message);
    for (const auto& f : event.fields) append_field(line, f.name, f.value, f.debug);
    return line;
}

void format_line_to(std::string& out, const EventRef& event) {
    append_head(out, event.time, event.level, event.target, event.message);
    // One scratch per thread: a field costs no allocation once the thread has logged a field that long.
    // Taken out while in use, so that an event a field's formatter logs gets a scratch of its own.
    thread_local std::string scratch;
    std::string value = std::move(scratch);
    for (const FieldArg& f : event.fields) {
        value.clear();
        f.append_value(value);
        append_field(out, f.name(), value, f.debug());
    }
    scratch = std::move(value);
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
