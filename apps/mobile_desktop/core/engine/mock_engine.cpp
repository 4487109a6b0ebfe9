/*
 * Simulates the engine by changing a few member fields and returning futures that are already
 * finished. Discovery, noted peers and manual connections fill devices_; beginPairing then issues
 * a code, and confirmSas marks the matching device as trusted and copies it into trusted_. Sending
 * needs a trusted entry in devices_, so pairing has to come first. There is no timer: a running
 * transfer advances when transferSnapshot is called.
 */
#include "mock_engine.h"

#include <QPromise>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "engine_error.h"

namespace crvn::ui {
namespace {

// The result is stored before the future is handed out, so result() returns at once.
// exportCrossnetQr depends on this.
template <typename T>
QFuture<T> ready(T value) {
    QPromise<T> p;
    p.start();
    p.addResult(std::move(value));
    p.finish();
    return p.future();
}

// The error is stored in the future and rethrown when the caller asks for the result, so nothing
// is thrown at the call itself. T defaults to void, which lets the methods without a result write
// failed(code).
template <typename T = void>
QFuture<T> failed(const QString& code) {
    QPromise<T> p;
    p.start();
    p.setException(std::make_exception_ptr(EngineError::state(code)));
    p.finish();
    return p.future();
}

// Trust flags keep their false defaults, so this peer must be paired before files can be sent to
// it.
DeviceInfo simulatedPeer() {
    DeviceInfo d;
    d.id = QStringLiteral("mock-1");
    d.name = QStringLiteral("Mock Peer");
    d.fingerprintSuffix = QStringLiteral("C0DE");
    d.os = QStringLiteral("macos");
    d.via = QStringLiteral("mdns");
    return d;
}

const QString kLocalId = QStringLiteral("mock-local");
const QString kLocalName = QStringLiteral("Mock Device");
// exportDiagnostics repeats this version and the port below as literal text, so a change here has
// to be made there too.
const QString kVersion = QStringLiteral("0.1.0-mock");
constexpr int kPort = 39551;

}  // namespace

MockEngine::MockEngine(std::function<qint64()> clock, QObject* parent)
    : EngineApi(parent), clock_(std::move(clock)) {}

QFuture<void> MockEngine::done() {
    QPromise<void> p;
    p.start();
    p.finish();
    return p.future();
}

// An injected clock must also count microseconds, because the QR expiry divides the value by
// 1'000'000.
qint64 MockEngine::now() const {
    if (clock_)
        return clock_();
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The last six digits of the clock, padded with zeros: 1700000000001234 gives "001234". The text
// is never empty, which matters because an empty code means that no pairing is open. A fixed clock
// gives a repeatable code.
QString MockEngine::pairingCode() const {
    return QStringLiteral("%1").arg(now() % 1'000'000, 6, 10, QLatin1Char('0'));
}

QFuture<void> MockEngine::setConnected(const ConnectedSettings& s) {
    connected_ = s;
    return done();
}

// The peer is added only to an empty list. Starting twice does not duplicate it, and a list
// already filled by a manual connection stays as it is.
QFuture<void> MockEngine::startDiscovery() {
    discoveryRunning_ = true;
    if (devices_.isEmpty())
        devices_ << simulatedPeer();
    return done();
}

// Devices found so far stay listed; only the flag changes.
QFuture<void> MockEngine::stopDiscovery() {
    discoveryRunning_ = false;
    return done();
}

// The inbound pairing and offer fields keep their defaults, so this engine never reports a request
// from another device. The code from beginPairing shows up here until it is confirmed or
// cancelled.
QFuture<EngineStatus> MockEngine::status() {
    EngineStatus s;
    s.version = kVersion;
    s.discoveryRunning = discoveryRunning_;
    s.limitedDiscovery = true;
    s.listenPort = kPort;
    s.localName = kLocalName;
    s.localId = kLocalId;
    s.pairingSas = pairingSas_;
    return ready(s);
}

QFuture<QList<DeviceInfo>> MockEngine::listDevices() {
    return ready(devices_);
}
QFuture<QList<DeviceInfo>> MockEngine::listTrusted() {
    return ready(trusted_);
}

// The first report of an id wins: later ones change nothing, even with a different name. Host and
// port are ignored.
QFuture<void> MockEngine::noteDiscoveredPeer(const QString& id, const QString& name, const QString&,
                                             int, const QString& fp, const QString& os) {
    const bool known = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const DeviceInfo& d) { return d.id == id; });
    if (!known) {
        DeviceInfo d;
        d.id = id;
        d.name = name;
        // Takes the first four characters, so "ABCDEF" gives "ABCD", while a shorter text such as
        // "AB" falls back to "0000".
        d.fingerprintSuffix = fp.size() < 4 ? QStringLiteral("0000") : fp.left(4);
        d.os = os.isEmpty() ? std::nullopt : std::optional<QString>(os);
        devices_ << d;
    }
    return done();
}

QString MockEngine::manualFingerprint(const QString& host) {
    // A stable 32-bit FNV-1a of the UTF-16 text stands in for a string hash.
    uint32_t h = 2166136261u;
    // Each step mixes in a whole UTF-16 unit, and the unsigned product wraps modulo 2^32, which
    // the hash relies on.
    for (QChar c : host) {
        h ^= c.unicode();
        h *= 16777619u;
    }
    // The hash is read as a signed number and widened before its sign is dropped, so even the
    // lowest 32-bit value has a positive counterpart. A hash of 0x811C9DC5 becomes 0x7EE3623B and
    // yields "7EE3"; 0xFFFFFFFF becomes 1 and yields "0001".
    const qint64 value = std::llabs(qint64(int32_t(h)));
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).left(4).toUpper();
}

// Returns the device directly, not in a future, so importQrPayload can use its id straight away.
// Host "nas" with port 80 gets the id "manual-nas-80" and the name "nas:80".
DeviceInfo MockEngine::connectManualNow(const QString& host, int port) {
    DeviceInfo d;
    d.id = QStringLiteral("manual-%1-%2").arg(host).arg(port);
    d.name = QStringLiteral("%1:%2").arg(host).arg(port);
    d.fingerprintSuffix = manualFingerprint(host);
    d.via = QStringLiteral("manual");
    devices_ << d;
    return d;
}

QFuture<DeviceInfo> MockEngine::connectManual(const QString& host, int port) {
    return ready(connectManualNow(host, port));
}

// Replaces any pairing already open, so an earlier code stops working. The id is not looked up
// until confirmSas.
QFuture<void> MockEngine::beginPairing(const QString& peerId) {
    pairingPeerId_ = peerId;
    pairingSas_ = pairingCode();
    return done();
}

QFuture<bool> MockEngine::confirmSas(const QString& code) {
    // Needed because an empty input would otherwise equal the empty stored code and count as
    // confirmed.
    if (pairingSas_.isEmpty())
        return ready(false);
    // A wrong code leaves the pairing open, so the user can try again with the same code.
    // Surrounding whitespace is ignored.
    if (code.trimmed() != pairingSas_)
        return ready(false);
    if (pairingPeerId_) {
        const QString id = *pairingPeerId_;
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const DeviceInfo& d) { return d.id == id; });
        if (it != devices_.end()) {
            DeviceInfo copy = *it;
            copy.trusted = true;
            copy.remoteTrusted = true;
            copy.via.clear();
            copy.os.reset();
            *it = copy;
            // Any older entry is removed first, so pairing the same device again leaves one entry
            // for its id.
            trusted_.removeIf([&](const DeviceInfo& d) { return d.id == id; });
            trusted_ << copy;
        }
    }
    // Cleared on success, so the same code cannot be confirmed twice.
    pairingSas_.clear();
    return ready(true);
}

QFuture<void> MockEngine::cancelPairing() {
    pairingPeerId_.reset();
    pairingSas_.clear();
    return done();
}

// The device stays in devices_ but loses its trust, so it must be paired again before sending. The
// result tells whether trusted_ held the id, not whether the device was known.
QFuture<bool> MockEngine::forgetDevice(const QString& id) {
    const qsizetype before = trusted_.size();
    trusted_.removeIf([&](const DeviceInfo& d) { return d.id == id; });
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const DeviceInfo& d) { return d.id == id; });
    if (it != devices_.end()) {
        it->trusted = false;
        it->remoteTrusted = false;
        it->via.clear();
        it->os.reset();
    }
    return ready(trusted_.size() < before);
}

QFuture<void> MockEngine::revokeDevice(const QString& id) {
    trusted_.removeIf([&](const DeviceInfo& d) { return d.id == id; });
    return done();
}

void MockEngine::sendFiles(const QStringList&, const std::optional<QString>& peerId) {
    // A missing or empty peerId accepts any trusted device. The check comes before the phase
    // changes, so a refused send leaves a running transfer untouched.
    const bool ok = std::any_of(devices_.begin(), devices_.end(), [&](const DeviceInfo& d) {
        return d.trusted && (!peerId || peerId->isEmpty() || d.id == *peerId);
    });
    if (!ok)
        throw EngineError::state(QStringLiteral("E_UNTRUSTED"));
    phase_ = TransferPhase::transferring;
    progress_ = 0.0;
}

// Turns the exception from sendFiles into a failed future, so callers of the EngineApi method meet
// the error in one place only.
QFuture<void> MockEngine::sendFilesNamed(const QList<SendFileItem>& items,
                                         const std::optional<QString>& peerId) {
    QStringList paths;
    for (const auto& i : items)
        paths << i.path;
    try {
        sendFiles(paths, peerId);
    } catch (const EngineError& e) {
        return failed(e.message());
    }
    return done();
}

// Starts at 0.1, so the next snapshot reports 0.15 and the 18th reports completion.
QFuture<void> MockEngine::acceptTransfer() {
    phase_ = TransferPhase::transferring;
    progress_ = 0.1;
    return done();
}

QFuture<void> MockEngine::rejectTransfer() {
    phase_ = TransferPhase::canceled;
    return done();
}

// Pausing acts only on a running transfer and resuming only on a paused one, so neither can revive
// one that has completed or been canceled.
QFuture<void> MockEngine::pauseTransfer() {
    if (phase_ == TransferPhase::transferring)
        phase_ = TransferPhase::paused;
    return done();
}

QFuture<void> MockEngine::resumeTransfer() {
    if (phase_ == TransferPhase::paused)
        phase_ = TransferPhase::transferring;
    return done();
}

QFuture<void> MockEngine::cancelTransfer() {
    phase_ = TransferPhase::canceled;
    progress_ = 0.0;
    return done();
}

// Reading has a side effect: each call moves a running transfer one step. The step comes before
// the record is filled, so the call that reaches 1.0 already reports completed, with a rate of 0
// and the file paths. Count, size and peer are the same in every phase, idle included.
QFuture<TransferSnapshot> MockEngine::transferSnapshot() {
    if (phase_ == TransferPhase::transferring) {
        // Whole steps of 0.05 kept as an integer count, so 20 calls reach 1.0 exactly.
        progress_ = std::clamp(std::round((progress_ + 0.05) * 100.0) / 100.0, 0.0, 1.0);
        if (progress_ >= 1.0)
            phase_ = TransferPhase::completed;
    }
    TransferSnapshot t;
    t.phase = phase_;
    t.progress = progress_;
    t.bytesPerSecond = phase_ == TransferPhase::transferring ? 12'582'912 : 0;
    t.fileCount = 3;
    t.totalBytes = 188'743'680;
    t.peerName = QStringLiteral("Mock Peer");
    t.peerFingerprint = QStringLiteral("C0DE");
    if (phase_ == TransferPhase::completed)
        t.sessionPaths = {QStringLiteral("mock/a.bin"), QStringLiteral("mock/b.jpg"),
                          QStringLiteral("mock/c.pdf")};
    return ready(t);
}

QFuture<QString> MockEngine::exportDiagnostics() {
    return ready(QStringLiteral("crvn-diagnostics\nversion=0.1.0-mock\nport=39551\ndiscovery=%1\n")
                     .arg(discoveryRunning_ ? QStringLiteral("true") : QStringLiteral("false")));
}

// Keeps the characters that JavaScript's encodeURIComponent keeps and writes every other byte as %
// and two upper-case hex digits: "{" gives "%7B", and the two UTF-8 bytes of "é" give "%C3%A9".
QString MockEngine::percentEncode(const QByteArray& utf8) {
    static const QByteArray keep = "-_.!~*'()";
    QString out;
    // The bytes are read as unsigned: where char is signed, those from 0x80 up would turn negative
    // and give the wrong hex digits.
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            keep.contains(char(c)))
            out += QLatin1Char(char(c));
        else
            out += QStringLiteral("%%1").arg(int(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QFuture<QString> MockEngine::exportQrPayload() {
    // Whole seconds, two minutes ahead: a clock of 1700000000500000 gives 1700000120.
    const qint64 exp = now() / 1'000'000 + 120;
    const QByteArray json =
        compactJsonObject({{QStringLiteral("v"), "1"},
                           {QStringLiteral("id"), jsonString(kLocalId)},
                           {QStringLiteral("name"), jsonString(kLocalName)},
                           {QStringLiteral("host"), jsonString(QStringLiteral("127.0.0.1"))},
                           {QStringLiteral("port"), QByteArray::number(kPort)},
                           {QStringLiteral("fp"), jsonString(QStringLiteral("MOCK"))},
                           {QStringLiteral("exp"), QByteArray::number(exp)}});
    return ready(QStringLiteral("CRVN1:") + percentEncode(json));
}

// Depends on the relay setting last passed to setConnected, which is off until then. The refusal
// is an ordinary result with ok false, not a failed future.
QFuture<CrossnetQrExport> MockEngine::exportCrossnetQr() {
    if (!connected_.relay)
        return ready(
            CrossnetQrExport{false, std::nullopt, std::nullopt, QStringLiteral("E_RELAY")});
    return ready(CrossnetQrExport{true, exportQrPayload().result(),
                                  QStringLiteral("mock-crossnet-session"), std::nullopt});
}

// Only the prefix is checked; the rest of the text is not decoded. Any accepted text adds the same
// local device and opens a pairing with it, so status() then shows a code to confirm. A refused
// text changes nothing.
QFuture<void> MockEngine::importQrPayload(const QString& text) {
    if (!text.trimmed().startsWith(QLatin1String("CRVN1:")))
        return failed(QStringLiteral("E_QR_PREFIX"));
    const DeviceInfo d = connectManualNow(QStringLiteral("127.0.0.1"), kPort);
    return beginPairing(d.id);
}

// Needs at least six characters. The returned text carries the number of trusted devices, not the
// devices themselves.
QFuture<QString> MockEngine::exportTrustVault(const QString& passphrase) {
    if (passphrase.size() <= 5)
        return failed<QString>(QStringLiteral("E_VAULT_FORMAT"));
    return ready(QStringLiteral("CRVNV1:mock-vault:%1").arg(trusted_.size()));
}

// Accepts the prefix that exportTrustVault writes, with the same minimum length, but reports 0
// imported devices and leaves trusted_ as it was. A short passphrase and a wrong prefix give the
// same error.
QFuture<qint64> MockEngine::importTrustVault(const QString& vault, const QString& passphrase) {
    if (passphrase.size() > 5 && vault.startsWith(QLatin1String("CRVNV1:")))
        return ready(qint64(0));
    return failed<qint64>(QStringLiteral("E_VAULT_BADSIG"));
}

}  // namespace crvn::ui
