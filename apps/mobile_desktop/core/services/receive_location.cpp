#include "receive_location.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <stdexcept>

namespace crvn::ui {

QString ReceiveLocationService::defaultDirectory() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty())
        return downloads;
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        throw std::runtime_error("Unable to get application documents directory");
    return QDir(docs).filePath(QStringLiteral("Downloads"));
}

void ReceiveLocationService::validateWritable(const QString& path) {
    const QString dir = path.trimmed();
    if (dir.isEmpty())
        throw std::runtime_error("no folder given");
    if (!QDir().mkpath(dir))
        throw std::runtime_error((QStringLiteral("cannot create folder ") + dir).toStdString());
    if (!QFileInfo(dir).isDir())
        throw std::runtime_error((dir + QStringLiteral(" is not a folder")).toStdString());
    // The platform's own joining, so the probe lands inside the folder.
    const QString probe = QDir(dir).filePath(
        QStringLiteral(".crvn-write-test-") +
        QString::number(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000));
    QFile f(probe);
    QString failure;
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        failure = f.errorString();
    } else {
        const char zero = 0;
        if (f.write(&zero, 1) != 1 || !f.flush())
            failure = f.errorString();
        f.close();
    }
    QFile::remove(probe);
    if (!failure.isEmpty())
        throw std::runtime_error(
            (QStringLiteral("cannot write to ") + dir + QStringLiteral(": ") + failure)
                .toStdString());
}

QString ReceiveLocationService::displayPath(const QString& path) {
    if (path.isEmpty())
        return {};
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() < 3)
        return path;
    return QStringLiteral("…/") + pieces.at(pieces.size() - 2) + QLatin1Char('/') + pieces.last();
}

}  // namespace crvn::ui
