#pragma once

#include <QDateTime>
#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/common/future_util.h"
#include "core/engine/engine_records.h"
#include "core/session/engine_session.h"
#include "core/trust/trusted_device_store.h"

namespace crvn::ui::devices {

// This device before the engine names it: host name, its short fingerprint
// and the platform label.
struct LocalIdentity {
    QString name;
    QString fingerprint;  // four upper-case hex digits
    QString platform;     // "linux" here

    static LocalIdentity fromHostName(const QString& host, const QString& platform);
    static const LocalIdentity& load();
};

QString fingerprintSuffixFromDeviceId(const QString& id);
QString shortCodeFromDeviceId(const QString& id);

// The content of a pairing QR text ("CRVN1:" + base64url JSON).
struct QrBootstrap {
    QString host;
    qint64 port = 0;
    QString id;
    QString name;
    QString fp;
    qint64 exp = 0;
    QString raw;
    QString r;
    QString s;

    // The error code ("E_QR_…") when the text is not a pairing payload.
    static std::optional<QrBootstrap> parse(const QString& text, QString* error = nullptr);
    bool isCrossNet() const { return !r.isEmpty() && !s.isEmpty(); }
    bool isExpired(qint64 nowSecs) const { return exp > 0 && exp < nowSecs; }
    qint64 secondsLeft(qint64 nowSecs) const;
    QString shortCode() const;
};

bool canSendToPeer(const std::optional<QString>& peerId, const QList<DeviceInfo>& devices,
                   const QList<TrustedDeviceRecord>& rows);
bool trustedDeviceIsOnline(const DeviceInfo& trusted, const QList<DeviceInfo>& devices);

QVariantMap deviceToMap(const DeviceInfo& d, bool trusted);

// The screens' timers; tests replace the factory to fire them by hand.
class DeviceTimer {
  public:
    virtual ~DeviceTimer() = default;
    virtual void start(std::chrono::milliseconds period, std::function<void()> fire) = 0;
    virtual void stop() = 0;
    virtual bool active() const = 0;
};
using TimerFactory = std::function<std::unique_ptr<DeviceTimer>()>;
std::unique_ptr<DeviceTimer> makeTimer();
void setTimerFactoryForTests(TimerFactory factory);
// Seconds since 1970; tests set it.
qint64 nowSecs();
void setClockForTests(std::function<qint64()> secs);


// Continues with ok(value) once the future is done; err(text) on its
// failure, in the engine's own words. Nothing runs once `guard` is gone.
template <typename T, typename Ok, typename Err>
void await(QObject* guard, QFuture<T> future, Ok ok, Err err) {
    awaitResult(guard, std::move(future), std::move(ok), std::move(err), &failureMessage);
}

// The QR code of `text` at error correction level H, `side` pixels square
// with a quiet zone, dark modules on `light`; a white rounded tile of
// `tile` pixels with the logo in its centre when `tile` > 0.
QImage renderQr(const QString& text, int side, int tile, const QColor& dark = Qt::black,
                const QColor& light = Qt::white);

}  // namespace crvn::ui::devices
