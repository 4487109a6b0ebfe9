/*
 * Sets up the Qt application and its command line, starts the host and runs the event loop until
 * it quits. SIGTERM and SIGINT are turned into an ordinary quit: the handler writes a byte to a
 * socket pair, and a notifier in the event loop answers it. The host is declared after the
 * application, so it is destroyed first, once exec() has returned.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <csignal>

#include "host_app.h"

namespace {

// Index 0 is the end the event loop watches, index 1 the end the handler writes to. It is global
// because a signal handler receives nothing but the signal number.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char b = 1;
    // write() is async-signal-safe, while Qt calls are not, so the handler does nothing else.
    [[maybe_unused]] const ssize_t n = ::write(quitPipe[1], &b, 1);
}

// A session's end (SIGTERM) or Ctrl+C leaves through the event loop, so the
// settings store and the engine are closed and pending writes reach the disk.
void quitOnTermination(QGuiApplication& app) {
    // Without the pair no handler is installed, and the signals keep the disposition they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        // The byte is never read, so the socket stays readable and the notifier would fire again
        // and again if left enabled.
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt honours the rounding policy only when it is set before the application object exists.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("corvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationVersion(QStringLiteral("0.1.0+1"));
    QGuiApplication::setDesktopFileName(QStringLiteral("corvane"));
    quitOnTermination(app);

    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addVersionOption();
    const QCommandLineOption engineLib(QStringLiteral("engine-library"),
                                       QStringLiteral("Load the engine library from <file>."),
                                       QStringLiteral("file"));
    cli.addOption(engineLib);
    // Prints and exits right here for --help, --version or an unknown option, before any host is
    // built.
    cli.process(app);

    // Without the option the value is empty, which makes the host look up the configured library.
    crvn::host::HostApp host({cli.value(engineLib), {}});
    if (!host.start())
        return 1;
    return app.exec();
}
