#pragma once
// Structured engine logging: every event has a level, a target (the emitting
// module, e.g. "crvn_engine::tcp_transfer"), a fixed message text and named
// fields. Where code has a snake_case event name it goes in the field "event".
//
// Events go to one process-wide sink. The default sink prints to stderr; the
// engine's exports library installs the log-file sink, tests install a
// capturing sink. Sinks write event_text(), never the raw record texts.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crvn::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };

std::string_view to_string(Level level);

using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;

struct Field {
    std::string name;
    Value value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
        : name(n), value(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
        : name(n), value(static_cast<std::uint64_t>(v)) {}

    // The value as text, the way a log line shows it: a text value is
    // escaped (escape_line_text), so that outside text such as a peer's name
    // can never end its line and forge another.
    std::string text() const;
};

struct Record {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // Text of the named field, or none when the event does not carry it.
    std::optional<std::string> field(std::string_view name) const;
};

// "target: message name=value name=value", every part escaped the same way
// as field values: the common tail of every sink's line.
std::string event_text(const Record& record);

// One line of text: "LEVEL target: message name=value name=value".
std::string format(const Record& record);

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink; returns the previous one. A null sink
// restores the stderr default.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Events above this level are not built at all (default: Info).
void set_max_level(Level level);
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}

// Captures every event (all levels) for the lifetime of the object, then
// puts the previous sink back. Thread-safe: events may come from any thread.
class ScopedTestSink {
  public:
    ScopedTestSink();
    ~ScopedTestSink();
    ScopedTestSink(const ScopedTestSink&) = delete;
    ScopedTestSink& operator=(const ScopedTestSink&) = delete;

    std::vector<Record> records() const;
    bool contains(std::string_view message) const;
    // First record with this message, if any.
    std::optional<Record> find(std::string_view message) const;
    void clear();

  private:
    class Capture;
    std::shared_ptr<Capture> capture_;
    std::shared_ptr<Sink> previous_;
    Level previous_level_;
};

}  // namespace crvn::log
