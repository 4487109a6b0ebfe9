#include <QCommandLineParser>
#include <QGuiApplication>

#include "host_app.h"

int main(int argc, char** argv) {
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("corvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationVersion(QStringLiteral("0.1.0+1"));
    QGuiApplication::setDesktopFileName(QStringLiteral("corvane"));

    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addVersionOption();
    const QCommandLineOption engineLib(QStringLiteral("engine-library"),
                                       QStringLiteral("Load the engine library from <file>."),
                                       QStringLiteral("file"));
    cli.addOption(engineLib);
    cli.process(app);

    crvn::host::HostApp host({cli.value(engineLib), {}});
    if (!host.start())
        return 1;
    return app.exec();
}
