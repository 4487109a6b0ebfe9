#pragma once

#include <QDBusArgument>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QVariantMap>
#include <memory>

#include "platform_services.h"

namespace crvn::ui {

// One call of org.freedesktop.portal.FileChooser.OpenFile. The answer
// comes as a Response signal on a request object; the future resolves with
// the picked URIs, or fails with PortalUnavailable when no portal serves
// the call so the caller can fall back to a dialog of its own.
class PortalFileChooser : public QObject {
    Q_OBJECT
  public:
    static QFuture<QStringList> open(const PickRequest& request);

  private Q_SLOTS:
    void onResponse(uint response, const QVariantMap& results);

  private:
    explicit PortalFileChooser(QObject* parent = nullptr);
    void start(const PickRequest& request);
    void subscribe(const QString& path);
    void finishWith(const QStringList& uris);
    void failWith(std::exception_ptr error);

    QPromise<QStringList> promise_;
    QString requestPath_;
    bool done_ = false;
};

class PortalUnavailable : public QException {
  public:
    explicit PortalUnavailable(QString reason)
        : reason_(std::move(reason)), utf8_(reason_.toUtf8()) {}
    const char* what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    PortalUnavailable* clone() const override { return new PortalUnavailable(*this); }

  private:
    QString reason_;
    QByteArray utf8_;
};

class PickerFailed : public QException {
  public:
    explicit PickerFailed(QString reason) : reason_(std::move(reason)), utf8_(reason_.toUtf8()) {}
    const char* what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    PickerFailed* clone() const override { return new PickerFailed(*this); }

  private:
    QString reason_;
    QByteArray utf8_;
};

}  // namespace crvn::ui
