#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

namespace crvn::host {

// The six services the UI reaches beyond Qt Quick. Where Linux has no such
// thing the service answers as a platform without it.

// Files dropped on the window arrive through QML DropArea; this service only
// turns the dropped URLs into local paths.
class FileDropService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE QStringList localPaths(const QList<QUrl>& urls) const;
};

// The desktop has no dynamic (wallpaper) palette: no scheme.
class DynamicColorService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE QVariant corePalette() const { return {}; }
};

// There is no photo gallery on the desktop: nothing is saved there.
class GallerySaverService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE bool isAvailable() const { return false; }
    Q_INVOKABLE bool saveFile(const QString&) const { return false; }
};

// Desktop programs hold no runtime permissions: every one is granted.
class PermissionService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE QString status(const QString&) const { return QStringLiteral("granted"); }
    Q_INVOKABLE QString request(const QString&) const { return QStringLiteral("granted"); }
};

// No system share sheet on this desktop.
class ShareService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE bool isAvailable() const { return false; }
    Q_INVOKABLE bool shareFiles(const QStringList&) const { return false; }
};

// Links and files open with the desktop's default application.
class UrlLauncherService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE bool canLaunch(const QUrl& url) const;
    Q_INVOKABLE bool launch(const QUrl& url) const;
};

}  // namespace crvn::host
