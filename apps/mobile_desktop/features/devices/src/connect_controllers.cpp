/*
 * Connects to another device by typed address or by QR payload, and shows and draws this device's
 * own QR code. Both controllers fetch the engine from the app context when first needed, chain its
 * answers through await and end a successful run by emitting pairingReady with the peer's id.
 * Answers can arrive late, so the manual path compares attempt numbers, while the QR path runs one
 * load at a time and queues newer requests. A countdown renews the displayed payload when its time
 * is up.
 */
#include "connect_controllers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>

#include "core/context/app_context.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"

namespace crvn::ui::devices {

using namespace Qt::StringLiterals;

namespace {
// May return null; callers store the result and ask again on their next call as long as it is
// null.
EngineApi* contextEngine(QObject* self) {
    AppContext* ctx = AppContext::of(self);
    return ctx ? ctx->engine() : nullptr;
}
}  // namespace

// ---- manual connect -------------------------------------------------------

ManualConnectController::ManualConnectController(QObject* parent) : QObject(parent) {}
ManualConnectController::~ManualConnectController() {
    if (timer_)
        timer_->stop();
}

// Accepts 1 to 65535 with blanks around it: " 8080 " gives 8080, while "0", "65536" and an empty
// text give none. Numbers too long for 64 bits fail through ok.
std::optional<int> ManualConnectController::parsePort(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    // isDigit also accepts digits of other scripts, hence the ASCII limit. Signs and decimal
    // points are refused here too, so "+80" never reaches the conversion.
    for (QChar c : t)
        if (!c.isDigit() || c.unicode() > 0x7f)
            return std::nullopt;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    if (!ok || n < 1 || n > 65535)
        return std::nullopt;
    return int(n);
}

QString ManualConnectController::connState() const {
    switch (state_) {
        case State::input:
            return u"input"_s;
        case State::connecting:
            return u"connecting"_s;
        case State::failed:
            return u"failed"_s;
        case State::timeout:
            return u"timeout"_s;
    }
    return {};
}

void ManualConnectController::backToInput() {
    state_ = State::input;
    Q_EMIT changed();
}

void ManualConnectController::connectTo(const QString& hostText, const QString& portText) {
    if (!engine_)
        engine_ = contextEngine(this);
    const QString host = hostText.trimmed();
    const auto port = parsePort(portText);
    // A missing engine is reported like bad input, so the user sees a failure instead of nothing
    // happening.
    if (host.isEmpty() || !port || !engine_) {
        state_ = State::failed;
        Q_EMIT changed();
        return;
    }
    state_ = State::connecting;
    Q_EMIT changed();
    // Each answer compares its own number with attempt_. If a second call raises it to 2, late
    // answers of attempt 1 stop their timer and change nothing else.
    const int attempt = ++attempt_;
    // Shared between the timer and the answers of this attempt, so an answer that arrives after
    // the timeout cannot overwrite the timeout state or start pairing.
    auto timedOut = std::make_shared<bool>(false);
    auto timer = std::shared_ptr<DeviceTimer>(makeTimer());
    // The timer's own callback holds it weakly: the engine's answers keep it
    // alive until they arrive, and nothing keeps it once they have.
    timer->start(std::chrono::seconds(5), [this, weak = std::weak_ptr(timer), timedOut] {
        if (auto t = weak.lock())
            t->stop();
        *timedOut = true;
        if (state_ == State::connecting) {
            state_ = State::timeout;
            Q_EMIT changed();
        }
    });
    auto failed = [this, timer, timedOut, attempt](const QString& e) {
        timer->stop();
        if (*timedOut || attempt != attempt_)
            return;
        CrvnLog::discovery(u"manual connect failed: "_s + e);
        state_ = State::failed;
        Q_EMIT changed();
    };
    await(
        this, engine_->connectManual(host, *port),
        [this, timer, timedOut, attempt, failed](DeviceInfo d) {
            // An answer without an id cannot be paired with, so it takes the same road as a
            // network error.
            if (d.id.isEmpty())
                return failed(u"E_NET"_s);
            // The five-second timer is still running and covers both steps: if connecting took 3
            // seconds, 2 are left for this one.
            await(
                this, engine_->beginPairing(d.id),
                [this, timer, timedOut, attempt, d] {
                    timer->stop();
                    if (*timedOut || attempt != attempt_)
                        return;
                    CrvnLog::discovery(u"manual connect → pairing peer="_s + d.name + u" id="_s +
                                       d.id);
                    Q_EMIT pairingReady({{u"peerId"_s, d.id}, {u"autoConfirm"_s, false}});
                },
                failed);
        },
        failed);
}

// ---- QR connect -----------------------------------------------------------

QrConnectController::QrConnectController(QObject* parent) : QObject(parent) {}
QrConnectController::~QrConnectController() {
    if (ttl_)
        ttl_->stop();
}

void QrConnectController::start() {
    if (!engine_)
        engine_ = contextEngine(this);
    if (mode_ == u"show"_s)
        load(false);
}

// Requests made during a load merge into one. pending_ is empty when nothing waits, and otherwise
// holds whether any waiting request was forced: load(false) then load(true) leads to a single
// rerun with force.
void QrConnectController::load(bool force) {
    if (inFlight_) {
        pending_ = pending_.value_or(false) || force;
        return;
    }
    runLoad(force);
}

// If a load is already running this one is queued, and the rerun reads the new crossNetwork_ value
// when it starts.
void QrConnectController::toggleCrossNetwork() {
    crossNetwork_ = !crossNetwork_;
    Q_EMIT changed();
    load(false);
}

// Must start with no load in flight. Every way out has to clear inFlight_, through finished() or
// by hand, or later requests would only queue and never run.
void QrConnectController::runLoad(bool force) {
    if (!engine_)
        return;
    inFlight_ = true;
    ++loadsStarted_;
    Q_EMIT changed();
    // Returns true when the caller may use its result. On false a queued request has already
    // started a new load, so the caller must leave the state alone.
    auto finished = [this]() -> bool {
        inFlight_ = false;
        if (pending_) {
            // A newer request supersedes this result: never show a code
            // for a mode or moment that has passed.
            const bool f = *pending_;
            pending_.reset();
            runLoad(f);
            return false;
        }
        Q_EMIT changed();
        return true;
    };
    auto failed = [this, finished](const QString& e) {
        CrvnLog::discovery(u"qr payload export failed: "_s + e);
        if (!finished())
            return;
        // Stops the countdown so that a failed load is not renewed automatically.
        if (ttl_)
            ttl_->stop();
        payload_.clear();
        shortCode_.clear();
        Q_EMIT changed();
    };
    auto withPayload = [this, force, finished, failed](const QString& payload) {
        if (payload.trimmed().isEmpty())
            return failed(u"QR payload export returned an empty payload"_s);
        // The engine's status supplies the local device id, which applyLoaded needs when the
        // payload lacks usable details.
        await(
            this, engine_->status(),
            [this, payload, force, finished](EngineStatus st) {
                if (finished())
                    applyLoaded(payload, force, st);
            },
            failed);
    };
    if (crossNetwork_) {
        await(
            this, engine_->exportCrossnetQr(),
            [this, force, withPayload, finished](CrossnetQrExport x) {
                const QString p = x.payload.value_or(QString()).trimmed();
                if (x.ok && !p.isEmpty())
                    return withPayload(p);
                const QString err = x.error.value_or(QString());
                Q_EMIT problem(err == u"E_RELAY"_s || err == u"E_SIGNAL"_s ||
                                       err == u"E_ROOM_EXPIRED"_s
                                   ? u"relay"_s
                                   : u"crossnetFailed"_s);
                // Falls back to the local-network payload. finished() is not called on this path,
                // so the flags are reset by hand; the new load also takes the place of any queued
                // request.
                crossNetwork_ = false;
                inFlight_ = false;
                pending_.reset();
                runLoad(force);
            },
            failed);
        return;
    }
    await(this, engine_->exportQrPayload(), withPayload, failed);
}

// Takes the short code and fingerprint from the payload if it parses, else derives them from the
// local device id, else clears the code and shows "0000". The force flag affects only the log
// line.
void QrConnectController::applyLoaded(const QString& payload, bool force, const EngineStatus& st) {
    qint64 ttl = 120;
    if (auto q = QrBootstrap::parse(payload)) {
        shortCode_ = q->shortCode();
        // A fingerprint of fewer than four characters is replaced by one derived from the local
        // id.
        fingerprint_ = q->fp.size() >= 4 ? q->fp : fingerprintSuffixFromDeviceId(st.localId);
        ttl = q->secondsLeft(nowSecs());
        if (ttl == 0)
            ttl = 120;
    } else if (!st.localId.isEmpty()) {
        shortCode_ = shortCodeFromDeviceId(st.localId);
        fingerprint_ = fingerprintSuffixFromDeviceId(st.localId);
    } else {
        shortCode_.clear();
        fingerprint_ = u"0000"_s;
    }
    payload_ = payload;
    Q_EMIT changed();
    startTtl(ttl);
    if (force)
        CrvnLog::discovery(u"qr payload refreshed short="_s + shortCode_ + u" ttl="_s +
                           QString::number(ttl));
}

// Counts down once a second and then asks for a new payload. With 3 seconds the display goes 3, 2,
// 1, and the third tick renews, so 0 is never shown. Zero or negative input counts as 120.
void QrConnectController::startTtl(qint64 secs) {
    if (!ttl_)
        ttl_ = makeTimer();
    // The one timer is reused, and stopping it first ends the previous countdown.
    ttl_->stop();
    secondsLeft_ = int(secs <= 0 ? 120 : secs);
    Q_EMIT changed();
    ttl_->start(std::chrono::seconds(1), [this] {
        if (secondsLeft_ > 1) {
            --secondsLeft_;
            Q_EMIT changed();
            return;
        }
        // One renewal per lifetime: the load restarts the timer.
        ttl_->stop();
        load(true);
    });
}

void QrConnectController::copy() {
    if (payload_.isEmpty())
        return;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) {
        Q_EMIT copyFailed();
        return;
    }
    cb->setText(payload_);
    // setText reports no result, so the text is read back to learn whether the copy took effect.
    if (cb->text() == payload_)
        Q_EMIT copied();
    else
        Q_EMIT copyFailed();
}

void QrConnectController::importFailed(const QString& error, bool crossNet) {
    CrvnLog::discovery(u"qr import failed: "_s + error);
    // Relay trouble is named only for cross-network payloads. The codes are searched for within
    // the text, so an error carrying extra detail still matches.
    const bool relay =
        crossNet && (error.contains(u"E_ROOM_EXPIRED"_s) || error.contains(u"E_RELAY"_s));
    // busy_ is still set while this signal goes out, so a directly connected handler that calls
    // importText at once is turned away.
    Q_EMIT problem(relay ? u"relay"_s : u"invalid"_s);
    connecting_ = busy_ = false;
    Q_EMIT changed();
}

void QrConnectController::importText(const QString& text) {
    if (!engine_)
        engine_ = contextEngine(this);
    const QString t = text.trimmed();
    if (t.isEmpty() || busy_ || !engine_)
        return;
    // Set before parsing, so each failure below has to clear both flags again.
    busy_ = connecting_ = true;
    Q_EMIT changed();
    QString err;
    const auto q = QrBootstrap::parse(t, &err);
    if (!q)
        return importFailed(err, false);
    if (q->isExpired(nowSecs())) {
        Q_EMIT problem(u"invalid"_s);
        connecting_ = busy_ = false;
        Q_EMIT changed();
        return;
    }
    CrvnLog::discovery(u"qr scan → connect host="_s + q->host + u':' + QString::number(q->port) +
                       u" code="_s + q->shortCode() + u" name="_s + q->name);
    const bool cross = q->isCrossNet();
    // A payload the engine refused is not paired by another road.
    await(
        this, engine_->importQrPayload(t),
        [this, q, cross] {
            // Starts as the payload's own id and is replaced if the device list holds a match. If
            // the list fails or has no match, the payload's id is used; only an empty id ends in
            // failure.
            auto chosen = std::make_shared<QString>(q->id);
            auto go = [this, q, chosen, cross] {
                if (chosen->isEmpty())
                    return importFailed(u"no listed device for the payload"_s, cross);
                // busy_ stays set, so importText keeps ignoring further text after the peer is
                // handed over.
                connecting_ = false;
                Q_EMIT changed();
                Q_EMIT pairingReady(
                    {{u"peerId"_s, *chosen}, {u"peerName"_s, q->name}, {u"autoConfirm"_s, true}});
            };
            await(
                this, engine_->listDevices(),
                [q, chosen, go](QList<DeviceInfo> list) {
                    // The first device matching by id or fingerprint wins. An empty payload
                    // fingerprint is left out, as it would match any device whose suffix is empty.
                    for (const auto& d : list)
                        if (d.id == q->id || (!q->fp.isEmpty() && d.fingerprintSuffix == q->fp)) {
                            *chosen = d.id;
                            break;
                        }
                    go();
                },
                [go](const QString&) { go(); });
        },
        [this, cross](const QString& e) { importFailed(e, cross); });
}

// ---- QR drawing -----------------------------------------------------------

QrCodeView::QrCodeView(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &QrCodeView::textChanged, this, [this] { update(); });
}

void QrCodeView::setText(const QString& t) {
    if (t == text_)
        return;
    text_ = t;
    Q_EMIT textChanged();
}

void QrCodeView::paint(QPainter* painter) {
    const int side = int(std::min(width(), height()));
    if (side <= 0 || text_.isEmpty())
        return;
    // The code is rendered in device pixels to stay sharp: a side of 200 at a ratio of 1.5 gives a
    // 300-pixel image drawn into 200 logical units. An item without a window uses 1.0.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QImage img = renderQr(text_, int(side * dpr), int(tile_ * dpr), dark_, light_);
    img.setDevicePixelRatio(dpr);
    painter->drawImage(QRectF(0, 0, side, side), img);
}

// Saves without the screen's pixel ratio and at least 220 pixels wide, so an item not yet laid out
// still gives a usable size. Returns false if writing fails.
bool QrCodeView::saveTo(const QString& path) const {
    return renderQr(text_, int(std::max<qreal>(width(), 220)), tile_, dark_, light_).save(path);
}

}  // namespace crvn::ui::devices
