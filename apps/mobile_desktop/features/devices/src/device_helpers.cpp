/*
 * Turns device ids, host names and pairing QR texts into the names, codes and trust answers the
 * screens show, and draws QR images. QrBootstrap::parse() goes through prefix, base64, JSON and
 * field checks in that order and stops at the first failure with its code. Timers and the clock
 * come from makeTimer() and nowSecs(), which consult a process-wide override first and otherwise
 * use QTimer and the system time.
 */
#include "device_helpers.h"

#include <qrencode.h>

#include <QCryptographicHash>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTimer>

#include "core/engine/engine_error.h"

namespace crvn::ui::devices {

using namespace Qt::StringLiterals;

// An empty host is both named and hashed as "linux". "localhost" is also shown as "linux" but
// hashed under its own text, so the two cases get different fingerprints. The hash is 32-bit
// FNV-1a over UTF-16 units and relies on unsigned wrap-around.
LocalIdentity LocalIdentity::fromHostName(const QString& host, const QString& platform) {
    LocalIdentity id;
    id.name = (host.isEmpty() || host == u"localhost"_s) ? u"linux"_s : host;
    const QString source = host.isEmpty() ? id.name : host;
    quint32 hash = 0x811C9DC5u;
    for (QChar c : source) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    // Zero padding to eight digits keeps the last four complete: a hash of 0x1a2b03cd gives
    // "03CD".
    id.fingerprint = u"%1"_s.arg(hash, 8, 16, QLatin1Char('0')).right(4).toUpper();
    id.platform = platform;
    return id;
}

const LocalIdentity& LocalIdentity::load() {
    static const LocalIdentity identity = fromHostName(QHostInfo::localHostName(), u"linux"_s);
    return identity;
}

QString fingerprintSuffixFromDeviceId(const QString& id) {
    const QByteArray digest = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(8).toHex()).toUpper();
}

// Characters other than hex digits are skipped, so "a1b2-c3d4-99" becomes "A1B2-C3D4". With fewer
// than eight hex digits the code is built from the id's SHA-256 digest instead.
QString shortCodeFromDeviceId(const QString& id) {
    QString hex;
    for (QChar c : id)
        if (c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'))
            hex.append(c.toUpper());
    if (hex.size() >= 8)
        return hex.left(4) + u'-' + hex.mid(4, 4);
    const QString fp = fingerprintSuffixFromDeviceId(id);
    return fp + u'-' + fp;
}

namespace {

// Whole numbers print without fraction or exponent, so a JSON 8080.0 reads as "8080". Null,
// missing, array and object values give an empty string.
QString textOf(const QJsonValue& v) {
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
        return QString::number(d);
    }
    if (v.isBool())
        return v.toBool() ? u"true"_s : u"false"_s;
    return {};
}

// Accepts a number or its text form: 8080 and " 8080 " both give 8080. A fraction such as 1.5, a
// bool or other text gives 0, which callers treat as not set.
qint64 intOf(const QJsonValue& v) {
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == double(qint64(d)))
            return qint64(d);
    }
    bool ok = false;
    const qint64 n = textOf(v).trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

}  // namespace

// `error` may be null and is written only on failure, so a caller reusing the string must clear it
// first.
std::optional<QrBootstrap> QrBootstrap::parse(const QString& text, QString* error) {
    auto fail = [error](const QString& code) -> std::optional<QrBootstrap> {
        if (error)
            *error = code;
        return std::nullopt;
    };
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(u"CRVN1:"_s))
        return fail(u"E_QR_PREFIX"_s);
    QByteArray body = trimmed.mid(6).toLatin1();
    // Base64url text often comes without padding; a body of 10 characters gets two '=' here.
    while (body.size() % 4 != 0)
        body.append('=');
    // Without the abort flag Qt would skip invalid characters and decode the rest into a different
    // payload.
    const auto decoded = QByteArray::fromBase64Encoding(
        body, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(u"E_QR_BASE64"_s);
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(*decoded, &pe);
    if (pe.error != QJsonParseError::NoError)
        return fail(u"E_QR_JSON"_s);
    if (!doc.isObject())
        return fail(u"E_QR_JSON"_s);
    const QJsonObject o = doc.object();
    QrBootstrap q;
    q.host = textOf(o.value(u"host"_s));
    q.id = textOf(o.value(u"id"_s));
    q.name = textOf(o.value(u"name"_s));
    q.fp = textOf(o.value(u"fp"_s));
    q.r = textOf(o.value(u"r"_s));
    q.s = textOf(o.value(u"s"_s));
    q.port = intOf(o.value(u"port"_s));
    q.exp = intOf(o.value(u"exp"_s));
    // The two fields are valid only as a pair, since isCrossNet() needs both. Without the pair,
    // the payload must carry a host and a positive port.
    if (q.r.isEmpty() != q.s.isEmpty())
        return fail(u"E_QR_FORMAT"_s);
    if (q.r.isEmpty() && (q.host.isEmpty() || q.port <= 0))
        return fail(u"E_QR_HOST"_s);
    q.raw = trimmed;
    return q;
}

// With exp 1000 the result is 60 at 940 and 0 at 1010. A payload without exp also gives 0 although
// isExpired() is false for it, so 0 alone does not mean expired.
qint64 QrBootstrap::secondsLeft(qint64 now) const {
    if (exp < 1)
        return 0;
    return std::max<qint64>(0, exp - now);
}

QString QrBootstrap::shortCode() const {
    if (!id.isEmpty())
        return shortCodeFromDeviceId(id);
    if (fp.size() > 3)
        return fp;
    return {};
}

// A chosen peer needs only a trust row and may be absent from `devices`. With no choice, one
// trusted device in `devices` is enough.
bool canSendToPeer(const std::optional<QString>& peerId, const QList<DeviceInfo>& devices,
                   const QList<TrustedDeviceRecord>& rows) {
    if (peerId && !peerId->isEmpty()) {
        // Trust follows the id alone, as everywhere else in the UI.
        for (const auto& r : rows)
            if (r.id == *peerId)
                return true;
        return false;
    }
    for (const auto& d : devices)
        if (deviceIsTrusted(d, rows))
            return true;
    return false;
}

bool trustedDeviceIsOnline(const DeviceInfo& t, const QList<DeviceInfo>& devices) {
    for (const auto& d : devices) {
        if (d.id == t.id)
            return true;
        // The guard keeps two devices from matching merely because both carry the same unknown
        // suffix.
        if (fingerprintKnown(t.fingerprintSuffix) && d.fingerprintSuffix == t.fingerprintSuffix)
            return true;
    }
    return false;
}

QVariantMap deviceToMap(const DeviceInfo& d, bool trusted) {
    return {{u"id"_s, d.id},
            {u"name"_s, d.name},
            {u"fingerprintSuffix"_s, d.fingerprintSuffix},
            {u"trusted"_s, trusted},
            {u"os"_s, d.os.value_or(QString())},
            {u"hasOs"_s, d.os.has_value()},
            {u"via"_s, d.via},
            {u"stableKey"_s, EngineSession::deviceStableKey(d)}};
}

namespace {

class QtDeviceTimer final : public DeviceTimer {
  public:
    // May be called again on a running timer. The old connection has to go first, or a single
    // timeout would run the callback once per earlier start(). The timer repeats until stop().
    void start(std::chrono::milliseconds period, std::function<void()> fire) override {
        timer_.stop();
        QObject::disconnect(conn_);
        fire_ = std::move(fire);
        conn_ = QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The copy keeps the running callback alive if it calls start() and so replaces fire_.
            auto f = fire_;
            if (f)
                f();
        });
        timer_.start(period);
    }
    void stop() override { timer_.stop(); }
    bool active() const override { return timer_.isActive(); }

  private:
    QTimer timer_;
    QMetaObject::Connection conn_;
    std::function<void()> fire_;
};

TimerFactory& factory() {
    static TimerFactory f;
    return f;
}
std::function<qint64()>& clock() {
    static std::function<qint64()> c;
    return c;
}

}  // namespace

std::unique_ptr<DeviceTimer> makeTimer() {
    if (factory())
        return factory()();
    return std::make_unique<QtDeviceTimer>();
}
void setTimerFactoryForTests(TimerFactory f) {
    factory() = std::move(f);
}
qint64 nowSecs() {
    if (clock())
        return clock()();
    return QDateTime::currentSecsSinceEpoch();
}
void setClockForTests(std::function<qint64()> secs) {
    clock() = std::move(secs);
}

// Text that cannot be encoded, for instance because it is too long, yields a plain square in
// `light`. Level H leaves enough redundancy for the tile to cover the centre.
QImage renderQr(const QString& text, int side, int tile, const QColor& dark, const QColor& light) {
    QImage img(side, side, QImage::Format_ARGB32);
    img.fill(light);
    const QByteArray utf8 = text.toUtf8();
    QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_H);
    if (!code)
        return img;
    // At side 330 and 25 modules, one module is 330 / 33 = 10 pixels and the first starts at 40.
    // The extra 0.05 in the rectangles closes gaps from fractional sizes.
    const int n = code->width;
    // Four modules of quiet zone on every side, as scanners expect.
    const double module = double(side) / (n + 8);
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    p.setBrush(dark);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->data[y * n + x] & 1)
                p.drawRect(
                    QRectF((x + 4) * module, (y + 4) * module, module + 0.05, module + 0.05));
    QRcode_free(code);
    if (tile > 0) {
        const QRectF box((side - tile) / 2.0, (side - tile) / 2.0, tile, tile);
        // Enabled only now, so the modules above keep hard edges.
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::white);
        p.drawRoundedRect(box, tile * 0.2, tile * 0.2);
        QSvgRenderer logo(u":/assets/icons/brand/logomark-on-light.svg"_s);
        if (logo.isValid())
            logo.render(&p, box.adjusted(tile * 0.15, tile * 0.15, -tile * 0.15, -tile * 0.15));
    }
    return img;
}

}  // namespace crvn::ui::devices
