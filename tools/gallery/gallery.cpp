// Renders the shell and the shared components to PNG in light and dark,
// English and Chinese: gallery <output folder>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "corvane/app/ui_module.h"

// Loads one QML window and saves a picture of it for each language, mode and page, 2 x 2 x 4 = 16
// files with names like shell-en-light.png. The window is reused, so each step switches the page,
// lets the event loop run and then grabs the result. A failed save is counted and the run goes on,
// which ends in exit code 1.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gallery");
  QDir().mkpath(out);
  QQmlEngine engine;
  corvane::app::prepareEngine(engine);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
  QObject* root = component.create();
  if (root == nullptr) {
    qWarning().noquote() << component.errorString();
    return 1;
  }
  auto* window = qobject_cast<QQuickWindow*>(root);
  window->show();
  int failures = 0;
  for (const char* lang : {"en", "zh"}) {
    for (int mode : {1, 2}) {
      for (const char* page : {"shell", "components", "phone", "chrome"}) {
        // Called by name because showPage belongs to the QML object; untyped QML parameters are
        // passed as QVariant.
        QMetaObject::invokeMethod(root, "showPage", Q_ARG(QVariant, QString::fromLatin1(page)),
                                  Q_ARG(QVariant, QString::fromLatin1(lang)), Q_ARG(QVariant, mode));
        // Long enough for the theme's cross-over and a sheet's rise to end.
        QElapsedTimer shown;
        // The app's own event loop is never started, so events are pumped by hand; a plain sleep
        // would leave the animations standing still.
        shown.start();
        while (shown.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QImage img = window->grabWindow();
        const QString file = QStringLiteral("%1/%2-%3-%4.png")
                                 .arg(out, QString::fromLatin1(page), QString::fromLatin1(lang),
                                      mode == 1 ? QStringLiteral("light") : QStringLiteral("dark"));
        if (!img.save(file)) ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
