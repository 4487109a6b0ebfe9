/*
 * Holds the two services with real work to do: turning dropped URLs into paths, and opening links
 * through the desktop.
 */
#include "ui_plugins.h"

#include <QDesktopServices>

namespace crvn::host {

QStringList FileDropService::localPaths(const QList<QUrl>& urls) const {
    QStringList out;
    // URLs that are not local files are left out, so the result can be shorter than the input.
    for (const QUrl& u : urls)
        if (u.isLocalFile())
            out << u.toLocalFile();
    return out;
}

bool UrlLauncherService::canLaunch(const QUrl& url) const {
    const QString s = url.scheme();
    return url.isValid() && (s == QLatin1String("https") || s == QLatin1String("http") ||
                             s == QLatin1String("mailto") || s == QLatin1String("file"));
}

bool UrlLauncherService::launch(const QUrl& url) const {
    // A scheme outside the list never reaches the desktop.
    return canLaunch(url) && QDesktopServices::openUrl(url);
}

}  // namespace crvn::host
