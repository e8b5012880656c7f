#pragma once
// Structured log events: a level, a target (the module path, e.g. "korvel::common::config"), a message
// and named fields. Call sites only emit; where lines go (stderr now, asynchronous writers and a directive
// filter later) is the installed `Sink`'s business, so sinks can change without touching call sites.
// Thread-safe: any thread may emit while another installs a sink.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace korvel::common::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": five characters each.
std::string_view level_text(Level level);

struct Field {
    std::string name;
    std::string value;

    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

struct Event {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// Receives every event that passes its own filter.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs the process's sink and gives back the previous one; a null sink discards everything.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Debug, target, std::move(message), std::move(fields));
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Trace, target, std::move(message), std::move(fields));
}

// "2026-12-15T03:32:15.123456Z  WARN korvel::x: message a=1 b=2" (no newline).
std::string format_line(const Event& event);
// RFC 3339 UTC with six fractional digits and "Z".
std::string format_time(std::chrono::system_clock::time_point time);

// Writes each line to stderr synchronously, at `max_level` and above.
class StderrSink : public Sink {
public:
    explicit StderrSink(Level max_level = Level::Info) : max_level_(max_level) {}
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
