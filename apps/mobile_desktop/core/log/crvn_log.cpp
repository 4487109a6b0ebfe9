/*
 * Formats log lines, prints them and appends them to a size-limited file. Each line is stamped and
 * printed on the calling thread, then its file write goes to a serial queue. Reading the UI log,
 * measuring the folder and clearing it use the same queue, so they see the effect of every line
 * logged before them; the engine's log is read directly on the caller's thread. Until initialize
 * sets the folder, lines reach the standard output only.
 */
#include "crvn_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "../common/serial_executor.h"

namespace crvn::ui {
namespace {

constexpr auto kPlatform = "linux";

// The mutex guards dir and clock. The queue is used without holding it.
struct LogState {
    std::mutex mutex;
    QString dir;
    std::function<qint64()> clock;
    SerialExecutor queue{"crvn-ui-log"};
};

LogState& state() {
    // Built on first use, so a line logged while other static objects are being constructed finds
    // it ready.
    static LogState s;
    return s;
}

qint64 nowMicros() {
    // This is the wall clock, as the stamps become UTC dates; if the system time is set back,
    // later lines can carry earlier stamps.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void appendLine(const QString& dir, const QByteArray& line) {
    const QString path = dir + QStringLiteral("/crvn.log");
    QFileInfo info(path);
    // The size is tested before the write, so the file can pass the limit by one line: at
    // 1,048,575 bytes the next line still goes in, and the one after it starts a new file. Running
    // only on the serial queue keeps two appends from rotating at once.
    if (info.exists() && info.size() >= CrvnLog::kRotateBytes) {
        const QString older = dir + QStringLiteral("/crvn.log.1");
        // QFile::rename does not overwrite, so the previous older file has to go first. One older
        // file is kept.
        if (QFile::exists(older) && !QFile::remove(older))
            throw std::runtime_error("cannot remove crvn.log.1");
        if (!QFile::rename(path, older))
            throw std::runtime_error("cannot rename crvn.log");
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw std::runtime_error(file.errorString().toStdString());
    // It names peers, their ids and addresses: the user's alone, also when an
    // older build left it with looser bits.
    constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
    if (file.permissions() != kOwnerOnly)
        file.setPermissions(kOwnerOnly);
    // Small writes sit in QFile's buffer, so without the flush a full disk could go unnoticed
    // here.
    if (file.write(line) != line.size() || !file.flush())
        throw std::runtime_error(file.errorString().toStdString());
    file.close();
}

QString readPair(const QString& dir, const QString& base) {
    QByteArray all;
    // The rotated file comes first so that the text runs from oldest to newest. A missing file is
    // skipped, and with both missing the result is empty.
    for (const QString& name : {base + QStringLiteral(".1"), base}) {
        QFile f(dir + QLatin1Char('/') + name);
        if (!f.exists())
            continue;
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error(f.errorString().toStdString());
        all += f.readAll();
    }
    return QString::fromUtf8(all);
}

void emitLine(const QString& level, const QString& category, const QString& message) {
    auto& s = state();
    QString dir;
    qint64 now;
    {
        // The clock is called with the mutex held, so a clock set by a test must not log or it
        // would deadlock.
        std::lock_guard lock(s.mutex);
        dir = s.dir;
        now = s.clock ? s.clock() : nowMicros();
    }
    const QString line = CrvnLog::formatLine(level, category, message, now);
    // The newline is added after escaping, which makes it the only real line break in the entry.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    if (dir.isEmpty())
        return;
    // The task takes copies of the folder and the bytes, since it may run after this function has
    // returned.
    s.queue.run([dir, bytes] {
        try {
            appendLine(dir, bytes);
        } catch (const std::exception& ex) {
            // Reported straight to the standard output: logging it the normal way would queue
            // another append that could fail as well.
            std::fprintf(stdout, "[CRVN/log] append failed: %s\n", ex.what());
        }
    });
}

// Messages carry text from peers (device and file names): control
// characters, line and paragraph separators, bidirectional controls and the
// backslash are escaped,
// so no value can end its line and forge another or drive a terminal.
QString escapedValue(const QString& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
            // Escaping the backslash keeps the output unambiguous: a real line break gives \n,
            // while a typed backslash and n give \\n.
            case u'\\':
                out += QLatin1String("\\\\");
                break;
            case u'\n':
                out += QLatin1String("\\n");
                break;
            case u'\r':
                out += QLatin1String("\\r");
                break;
            case u'\t':
                out += QLatin1String("\\t");
                break;
            default:
                // These values are below 0x80, so two hex digits are enough: escape, 0x1B, splits
                // into 1 and b and gives \x1b.
                if (c < 0x20 || c == 0x7F) {
                    out += QLatin1String("\\x");
                    out += QLatin1Char(kHex[c >> 4]);
                    out += QLatin1Char(kHex[c & 0xF]);
                } else if ((c >= 0x80 && c <= 0x9F) || CrvnLog::isFormatControl(c)) {
                    out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

}  // namespace

bool CrvnLog::isFormatControl(char16_t c) {
    return c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString CrvnLog::escapeFormatControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        if (isFormatControl(ch.unicode()))
            out += QStringLiteral("\\u%1").arg(int(ch.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    return out;
}

QString CrvnLog::formatLine(const QString& level, const QString& category, const QString& message,
                            qint64 micros) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(micros / 1000, QTimeZone::utc());
    QString stamp = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // QDateTime keeps milliseconds only, so the last three digits are added by hand: 1,234,567
    // microseconds gives 01.234 and then 567. Zero padding turns 7 into 007, and a whole
    // millisecond gets no extra digits.
    const int extra = int(micros % 1000);
    if (extra != 0)
        stamp += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    stamp += QLatin1Char('Z');
    // One arg call with all values replaces the markers in a single pass, so a "%1" inside a
    // message stays as it is. Chained calls would substitute into it.
    return QStringLiteral("[CRVN/%1/%2] %3 [%4] %5")
        .arg(escapedValue(level), escapedValue(category), stamp, QLatin1String(kPlatform),
             escapedValue(message));
}

void CrvnLog::initialize(const QString& data_dir) {
    const QString dir = QDir(data_dir).filePath(QStringLiteral("logs"));
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create log folder " + dir.toStdString());
    // The execute bit lets the owner enter the folder; without it the files inside could not be
    // opened.
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        // The folder is published only once it exists, and the lock ends before d is called,
        // because emitLine takes the same mutex.
        std::lock_guard lock(state().mutex);
        state().dir = dir;
    }
    d(QStringLiteral("app"), QStringLiteral("persistent logging initialized"));
}

void CrvnLog::d(const QString& category, const QString& message) {
    emitLine(QStringLiteral("INFO"), category, message);
}

void CrvnLog::e(const QString& category, const QString& message) {
    emitLine(QStringLiteral("ERROR"), category, message);
}

QString CrvnLog::logDir() {
    std::lock_guard lock(state().mutex);
    return state().dir;
}

QFuture<void> CrvnLog::flush() {
    return state().queue.drain();
}

QFuture<QString> CrvnLog::readPersisted() {
    const QString dir = logDir();
    // Queued behind every earlier append, so the file holds them all.
    return state().queue.run([dir]() -> QString {
        return dir.isEmpty() ? QString() : readPair(dir, QStringLiteral("crvn.log"));
    });
}

QFuture<QString> CrvnLog::readEnginePersisted() {
    const QString dir = logDir();
    QPromise<QString> p;
    p.start();
    // The work is done before the function returns, but a failure still travels in the future, so
    // callers handle it as they do for readPersisted.
    try {
        p.addResult(dir.isEmpty() ? QString() : readPair(dir, QStringLiteral("crvn-engine.log")));
    } catch (...) {
        p.setException(std::current_exception());
    }
    p.finish();
    return p.future();
}

QFuture<qint64> CrvnLog::persistedLogBytes() {
    const QString dir = logDir();
    return state().queue.run([dir]() -> qint64 {
        if (dir.isEmpty())
            return 0;
        qint64 total = 0;
        // Counts every file directly in the folder, hidden ones and those of other writers
        // included, but not subfolders.
        for (const QFileInfo& fi : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden))
            total += fi.size();
        return total;
    });
}

QFuture<void> CrvnLog::clearPersisted() {
    const QString dir = logDir();
    if (dir.isEmpty())
        return state().queue.drain();
    // A file that does not exist counts as cleared. The first failed deletion ends the task,
    // leaving the later names in place. Appends open the file anew for each line, so the next one
    // creates it again.
    return state().queue.run([dir] {
        for (const char* name :
             {"crvn.log", "crvn.log.1", "crvn-engine.log", "crvn-engine.log.1"}) {
            const QString path = dir + QLatin1Char('/') + QLatin1String(name);
            if (QFile::exists(path) && !QFile::remove(path)) {
                std::fprintf(stdout, "[CRVN/log] clear failed: cannot delete %s\n", name);
                throw std::runtime_error(std::string("cannot delete ") + name);
            }
        }
    });
}

void CrvnLog::resetForTests() {
    // Queued appends carry their own copy of the folder, so clearing dir would not stop them; they
    // are waited for first.
    state().queue.drain().waitForFinished();
    std::lock_guard lock(state().mutex);
    state().dir.clear();
    state().clock = nullptr;
}

void CrvnLog::setClockForTests(std::function<qint64()> micros) {
    std::lock_guard lock(state().mutex);
    state().clock = std::move(micros);
}

}  // namespace crvn::ui
