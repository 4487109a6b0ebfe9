#pragma once

#include <QFuture>
#include <QString>
#include <functional>

namespace crvn::ui {

// The UI's one logger. Lines go to the standard output and, once the data
// directory is known, to "logs/crvn.log" through one serial queue. Callable
// from any thread; file work never blocks the caller.
class CrvnLog {
  public:
    static constexpr qint64 kRotateBytes = 1'048'576;

    static void initialize(const QString& data_dir);
    static void d(const QString& category, const QString& message);
    static void e(const QString& category, const QString& message);

    static void engine(const QString& m) { d(QStringLiteral("engine"), m); }
    static void discovery(const QString& m) { d(QStringLiteral("discovery"), m); }
    static void xfer(const QString& m) { d(QStringLiteral("xfer"), m); }
    static void files(const QString& m) { d(QStringLiteral("files"), m); }
    static void perm(const QString& m) { d(QStringLiteral("perm"), m); }
    static void home(const QString& m) { d(QStringLiteral("home"), m); }
    static void settings(const QString& m) { d(QStringLiteral("settings"), m); }
    static void multicast(const QString& m) { d(QStringLiteral("multicast"), m); }

    static QFuture<QString> readPersisted();
    static QFuture<QString> readEnginePersisted();
    static QFuture<qint64> persistedLogBytes();
    static QFuture<void> clearPersisted();

    // The folder holding the log files, empty until initialize().
    static QString logDir();
    // Completes once every line logged before the call is on disk.
    static QFuture<void> flush();

    // Tests: forget the folder so the next initialize() starts over, and
    // replace the clock the line stamps read.
    static void resetForTests();
    static void setClockForTests(std::function<qint64()> micros_since_epoch);

    // Line and paragraph separators and bidirectional controls (which reorder
    // what a viewer shows after them) as \uHHHH; everything else as it is.
    static bool isFormatControl(char16_t c);
    static QString escapeFormatControls(const QString& text);
    static QString formatLine(const QString& level, const QString& category, const QString& message,
                              qint64 micros_since_epoch);
};

}  // namespace crvn::ui
