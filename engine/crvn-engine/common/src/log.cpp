/*
 * Turns log events into records and hands them to one process-wide sink, or to standard error when
 * none is set. A write checks the level threshold first, then builds the record and copies the
 * sink pointer under the registry's mutex, but calls the sink after releasing it. Text is escaped
 * when rendered, so records keep the raw strings. ScopedTestSink swaps in a capturing sink and
 * later puts the former sink and level back.
 */
#include "crvn/common/log.h"

#include <atomic>
#include <cstdio>
#include <sstream>

#include "crvn/common/line_text.h"

namespace crvn::log {
namespace {

class StderrSink final : public Sink {
  public:
    void write(const Record& record) override {
        // The text and its line end go out in one fwrite call, so that threads logging at once do
        // not mix pieces of their lines.
        const std::string line = format(record) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

struct Registry {
    std::mutex mutex;
    // None: standard error.
    std::shared_ptr<Sink> sink;
};

// Made before any code runs (constant initialisation), so it is destroyed
// after every static made on first use: whatever still logs while the
// process ends or the library is closed finds it whole.
constinit Registry g_registry;

std::atomic<Level> g_max_level{Level::Info};

}  // namespace

std::string_view to_string(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
    }
    return "INFO";
}

std::string Field::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return escape_line_text(v);
            } else if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
                // Stream formatting drops trailing zeros, giving "0.5" where std::to_string would
                // give "0.500000".
                std::ostringstream out;
                out << v;
                return out.str();
            } else {
                return std::to_string(v);
            }
        },
        value);
}

// The first field of that name wins, and its text comes back escaped, as in the log line.
std::optional<std::string> Record::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name) {
            return f.text();
        }
    }
    return std::nullopt;
}

std::string event_text(const Record& record) {
    std::string line;
    line.reserve(64 + record.message.size());
    line += escape_line_text(record.target);
    line += ": ";
    line += escape_line_text(record.message);
    for (const auto& f : record.fields) {
        line += ' ';
        line += escape_line_text(f.name);
        line += '=';
        line += f.text();
    }
    return line;
}

std::string format(const Record& record) {
    std::string line(to_string(record.level));
    line += ' ';
    line += event_text(record);
    return line;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    {
        std::lock_guard lock(g_registry.mutex);
        std::swap(g_registry.sink, sink);
    }
    // An empty registry slot is handed back as a real standard-error sink, so the caller can write
    // to the result or pass it to set_sink again without a null check.
    return sink ? sink : std::make_shared<StderrSink>();
}

void set_max_level(Level level) {
    g_max_level.store(level, std::memory_order_relaxed);
}

bool enabled(Level level) {
    // Relies on lower enumerators being more severe: with the threshold at Warn, Error passes and
    // Info is dropped.
    return static_cast<int>(level) <= static_cast<int>(g_max_level.load(std::memory_order_relaxed));
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (!enabled(level)) {
        return;
    }
    Record record{level, std::string(target), std::string(message), std::vector<Field>(fields)};
    // This local shared_ptr keeps the sink alive if another thread replaces it during the call.
    // Calling it unlocked lets a sink use set_sink without deadlock, but also means that sinks
    // must cope with concurrent writes.
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(g_registry.mutex);
        sink = g_registry.sink;
    }
    // Logging never fails the caller.
    try {
        if (sink) {
            sink->write(record);
        } else {
            StderrSink().write(record);
        }
    } catch (...) {
    }
}

class ScopedTestSink::Capture final : public Sink {
  public:
    void write(const Record& record) override {
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<Record> records;
};

// Members are initialised in the order the class declares them, so capture_ has to be declared
// before previous_, whose initialiser installs it. The old level is read before the body sets
// Debug.
ScopedTestSink::ScopedTestSink()
    : capture_(std::make_shared<Capture>()),
      previous_(set_sink(capture_)),
      previous_level_(g_max_level.load()) {
    set_max_level(Level::Debug);
}

// Nested instances must end in reverse order of creation, or an earlier sink would be put back
// over a later one.
ScopedTestSink::~ScopedTestSink() {
    set_max_level(previous_level_);
    set_sink(previous_);
}

std::vector<Record> ScopedTestSink::records() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->records;
}

bool ScopedTestSink::contains(std::string_view message) const {
    return find(message).has_value();
}

std::optional<Record> ScopedTestSink::find(std::string_view message) const {
    std::lock_guard lock(capture_->mutex);
    for (const auto& r : capture_->records) {
        if (r.message == message) {
            return r;
        }
    }
    return std::nullopt;
}

void ScopedTestSink::clear() {
    std::lock_guard lock(capture_->mutex);
    capture_->records.clear();
}

}  // namespace crvn::log
