#pragma once
// Structured log events: a level, a target (the module path, e.g. "korvel::common::config"), a message
// and named fields. Call sites only emit; where lines go (the asynchronous writers of common/log_writer,
// a capture in tests) is the installed `Sink`'s business, so sinks can change without touching call sites.
// A call whose level no sink takes costs one relaxed load: the message is a view and the fields refer to
// their values, and nothing is formatted before the level has passed.
// Thread-safe: any thread may emit while another installs a sink.

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace korvel::common::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": five characters each.
std::string_view level_text(Level level);

// Marks a field value to be written in debug form: text in double quotes with its quotes, backslashes and
// control characters escaped (`name="a\"b"`), anything else as displayed.
template <class T>
struct DebugValue {
    const T& value;
};
template <class T>
DebugValue<T> as_debug(const T& value) {
    return {value};
}

// Appends `text` in debug form: quoted, with `"` and `\` escaped and every control character (C0, DEL,
// C1) written as an escape, so the result is safe inside a line as it is.
void append_debug_text(std::string& out, std::string_view text);

namespace detail {
template <class T>
void append_debug(std::string& out, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        append_debug_text(out, std::string_view(value));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}
}  // namespace detail

// A field of an event, formatted.
struct Field {
    std::string name;
    std::string value;
    // The value is in debug form already (see `DebugValue`) and is written without further escaping.
    bool debug = false;

    Field() = default;
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
    template <class T>
    Field(std::string_view n, const DebugValue<T>& v) : name(n), debug(true) {
        detail::append_debug(value, v.value);
    }
};

// A field as a call site names it: the name and a reference to the value, formatted only once the event
// passes the level test. Lives within the call's full expression, as the values it refers to do.
class FieldArg {
public:
    template <class T>
    FieldArg(std::string_view name, const T& value) : name_(name), value_(&value), format_(&format_as<T>) {}
    template <class T>
    FieldArg(std::string_view name, const DebugValue<T>& value)
        : name_(name), value_(&value.value), format_(&format_debug<T>), debug_(true) {}

    Field format() const;
    std::string_view name() const { return name_; }
    bool debug() const { return debug_; }
    // Appends the value's text (its debug form for a debug value).
    void append_value(std::string& out) const { format_(out, value_); }

private:
    template <class T>
    static void format_as(std::string& out, const void* value) {
        fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(value));
    }
    template <class T>
    static void format_debug(std::string& out, const void* value) {
        detail::append_debug(out, *static_cast<const T*>(value));
    }

    std::string_view name_;
    const void* value_;
    void (*format_)(std::string&, const void*);
    bool debug_ = false;
};

using Fields = std::initializer_list<FieldArg>;

struct Event {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// An event as the emitting call holds it: views of its texts and references to its field values, valid for
// the call only. Sinks that format on the emitting thread take it as it is, without an owned `Event`.
struct EventRef {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    Fields fields;
};

// Receives every event that passes its own filter.
class Sink {
public:
    virtual ~Sink() = default;
    // The most verbose level `enabled` may accept for any target; calls above it never reach the sink.
    virtual Level max_level() const { return Level::Trace; }
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
    // What an emitting call hands over; by default the owned `Event` built from it goes to `write`.
    virtual void write_ref(const EventRef& event);
};

// Installs the process's sink and gives back the previous one; a null sink discards everything.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

namespace detail {
// The installed sink's `max_level` (-1 without a sink), kept beside the sink for the inline level test.
extern std::atomic<int> max_level;
bool sink_enabled(Level level, std::string_view target);
void write_event(Level level, std::string_view target, std::string_view message, Fields fields);
}  // namespace detail

// False for a level that the installed sink can never take, without touching the sink.
inline bool level_passes(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

inline bool enabled(Level level, std::string_view target) {
    return level_passes(level) && detail::sink_enabled(level, target);
}
inline void emit(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
    if (level_passes(level)) detail::write_event(level, target, message, fields);
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    emit(Level::Trace, target, message, fields);
}

// "2026-12-15T03:32:15.123456Z  WARN korvel::x: message a=1 b=2" (no newline). Field values and the
// message carry outside text (names of users, databases, directories), so a backslash becomes "\\", a line
// feed, carriage return or tab "\n", "\r", "\t", any other C0 control or DEL "\xNN" and a C1 control
// "\u{NN}": no value can end the line or fake a line of its own.
std::string format_line(const Event& event);
// The same line appended to `out`, its field values formatted straight from the call.
void format_line_to(std::string& out, const EventRef& event);
// The same escaping for outside text quoted in a message that is not a log line.
std::string escape_text(std::string_view text);
// RFC 3339 UTC with six fractional digits and "Z"; a year past 9999 carries a "+", one before year 0 a "-".
std::string format_time(std::chrono::system_clock::time_point time);
void append_time(std::string& out, std::chrono::system_clock::time_point time);

// Writes each line to stderr synchronously, at `max_level` and above: for tools and tests; the process's own
// pipelines are common/log_writer's.
class StderrSink : public Sink {
public:
    explicit StderrSink(Level max_level = Level::Info) : max_level_(max_level) {}
    Level max_level() const override { return max_level_; }
    bool enabled(Level level, std::string_view target) const override;
    void write(const Event& event) override;

private:
    Level max_level_;
};

// Keeps every event in memory, for tests.
class CaptureSink : public Sink {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const Event& event) override;
    std::vector<Event> events() const;
    // True when some event's message equals `message`.
    bool contains(std::string_view message) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    static std::shared_ptr<State> make_state();
};

// Installs a capture sink for the lifetime of the guard and restores the previous sink after.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
};

}  // namespace korvel::common::log
