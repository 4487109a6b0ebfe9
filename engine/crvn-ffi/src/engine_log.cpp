/*
 * Writes the engine's log records to a file in a folder set at run time. The folder comes first:
 * setting it also installs the sink that turns each record into a line. The sink passes the line
 * to write, which lets one thread at a time through and calls append to rotate, open, write and
 * close the file. Folder and platform label live in one global state, each under its own mutex.
 * Failures go to stderr.
 */
#include "engine_log.h"

#include <crvn/common/log.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "frame.h"

namespace crvn::engine_log {
namespace {

namespace fs = std::filesystem;

// write_mutex is taken first, and the other two only briefly inside it, never together. Keep that
// order, or two threads can deadlock.
struct State {
    std::mutex dir_mutex;
    std::optional<fs::path> dir;
    std::mutex platform_mutex;
    // None: "unknown".
    std::optional<std::string> platform;
    std::mutex write_mutex;
    std::once_flag installed;
};

// Made before any code runs (constant initialisation), so it is destroyed
// after the engine, whose threads log through it until they are joined.
constinit State g_state;

State& state() {
    return g_state;
}

// UTC, with the part below a second printed as six digits: 345 microseconds become .000345.
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(micros));
    return buf;
}

// Padded to five characters so that the columns line up.
std::string_view level_text(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return "ERROR";
        case log::Level::Warn:
            return " WARN";
        case log::Level::Info:
            return " INFO";
        case log::Level::Debug:
            return "DEBUG";
    }
    return " INFO";
}

// Timestamp, level, thread id, then target, message and every field, escaped
// by the log's own rule so that a peer's text stays inside its line.
class FileSink final : public log::Sink {
  public:
    void write(const log::Record& r) override {
        std::string line = timestamp();
        line += ' ';
        line += level_text(r.level);
        line += " ThreadId(" + std::to_string(::syscall(SYS_gettid)) + ") ";
        line += log::event_text(r);
        // The namespace is needed: a bare write would find this member function instead.
        engine_log::write(line);
    }
};

constexpr mode_t kLogFileMode = 0600;

// The engine's own logs folder under the data folder.
void restrict_folder(const fs::path& dir) {
    // lstat does not follow a symbolic link, so a link is left alone. Mode 0755 has bits in 077
    // and becomes 0700; 0700 has none and stays.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
        (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

std::expected<void, std::string> set_directory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(ec.message());
    restrict_folder(dir);
    auto& s = state();
    {
        std::lock_guard lock(s.dir_mutex);
        s.dir = dir;
    }
    // Later calls change only the folder. The sink stays, since write reads the folder anew for
    // every line.
    std::call_once(s.installed, [] {
        log::set_max_level(log::Level::Debug);
        log::set_sink(std::make_shared<FileSink>());
    });
    return {};
}

void set_platform(std::string_view text) {
    auto label = ffi::platform_label_filter(text, 32);
    auto& s = state();
    std::lock_guard lock(s.platform_mutex);
    s.platform = std::move(label);
}

std::expected<void, std::error_code> append(const fs::path& dir, std::string_view text) {
    const fs::path file = dir / "crvn-engine.log";
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A missing file gives an error here and just skips rotation. The size is checked before
    // writing, so the last line may pass the limit.
    if (!ec && size >= kRotateAtBytes) {
        const fs::path rotated = dir / "crvn-engine.log.1";
        // Removing a file that is not there is no error, so the first rotation passes too. One
        // older file is kept.
        fs::remove(rotated, ec);
        if (ec)
            return std::unexpected(ec);
        fs::rename(file, rotated, ec);
        if (ec)
            return std::unexpected(ec);
    }
    // The log names peers, their ids and addresses: the user's alone, also
    // when an older build left it with looser bits.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLogFileMode);
    // A symbolic link at the log's path also ends here, because O_NOFOLLOW makes open fail.
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat info {};
    // The mode given to open counts only when the file is created, so an existing one is tightened
    // here.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0)
        (void)::fchmod(fd, kLogFileMode);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(::fdopen(fd, "ab"), &std::fclose);
    if (!out) {
        // Saved before close, which may overwrite errno.
        const std::error_code failed(errno, std::generic_category());
        (void)::close(fd);
        return std::unexpected(failed);
    }
    std::string line;
    {
        auto& s = state();
        std::lock_guard lock(s.platform_mutex);
        line = "[platform=" + s.platform.value_or("unknown") + "] ";
    }
    line.append(text);
    if (!text.ends_with('\n'))
        line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Buffered text may reach the disk only now, so a full disk can show up here first. Releasing
    // the pointer prevents a second close.
    if (std::fclose(out.release()) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

void write(std::string_view text) {
    if (text.empty())
        return;
    auto& s = state();
    std::string error;
    {
        std::lock_guard write_lock(s.write_mutex);
        std::optional<fs::path> dir;
        {
            // Copied, so that changing the folder need not wait for file work.
            std::lock_guard lock(s.dir_mutex);
            dir = s.dir;
        }
        if (!dir) {
            error = "Engine log directory is not initialized";
        } else if (auto ok = append(*dir, text); !ok) {
            std::error_code ec;
            // The folder may have been removed while running. It is made again and the line tried
            // once more; if that fails, the line is lost and the error reported.
            if (ok.error() == std::errc::no_such_file_or_directory &&
                fs::create_directories(*dir, ec) && !ec) {
                restrict_folder(*dir);
                ok = append(*dir, text);
            }
            if (!ok)
                error = ok.error().message();
        }
    }
    if (!error.empty())
        std::fprintf(stderr, "[CRVN/engine-log] write failed: %s\n", error.c_str());
}

}  // namespace crvn::engine_log
